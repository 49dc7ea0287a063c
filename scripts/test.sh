#!/usr/bin/env bash
# Builds the module and every test, then runs them all: the GoogleTest suite
# of the pure C++ pieces, the pytest suite against the installed module (on
# a processor with AVX-512 a second time as on one with AVX2 only), the same
# suite against an AddressSanitizer/UndefinedBehaviorSanitizer build,
# ThreadSanitizer over the parallel kernels and a short fuzzing run of the
# buffer format matcher.
#
# Each step's full output goes to build/logs/STEP.log. The terminal shows one
# line per step, the closing lines of ctest and pytest as they wrote them,
# and at the end one line saying what ran. A failing step shows the end of
# its log, and the script exits with that step's status.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"
cd "$repo"
logs=build/logs
mkdir -p "$logs"

source "$repo/scripts/step.sh"

# The last line of a step's log that matches a pattern (its closing line).
closing() {
    grep -E "$2" "$logs/$1.log" | tail -n 1 || true
}

count() {  # the number before a word in a closing line, or 0
    local n
    n=$(grep -oE "[0-9]+ $2" <<<"$1" | head -n 1 | cut -d' ' -f1) || true
    echo "${n:-0}"
}

native_build() {
    .venv/bin/cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DFLOWKERN_BUILD_EXTENSION=OFF -DFLOWKERN_BUILD_NATIVE_TESTS=ON
    .venv/bin/cmake --build build/native
}

pytest_summary='^(=+ )?[0-9]+ (passed|failed)|( passed| failed| error).* in [0-9.]+s'

step setup setup_env --gtest "pytest>=7" mypy "dask[array]" distributed "scipy>=1.10"
step build install_flowkern
step native-build native_build
step ctest .venv/bin/ctest --test-dir build/native --output-on-failure -j4
ctest_line=$(closing ctest 'tests passed')
echo "$ctest_line"
# The source tree holds no importable flowkern, so this tests the installed module.
step pytest .venv/bin/python -m pytest -q tests
pytest_line=$(closing pytest "$pytest_summary")
echo "$pytest_line"

# On a processor with AVX-512 the suite runs again as on one with AVX2 only:
# glibc's AVX-512 features masked (the module's AVX2 path) and NumPy's own
# AVX-512 code switched off, so that NumPy's pow is the C library's there too.
# A test that holds on one class of processor and not the other fails here.
avx2_class=""
if grep -qw avx512f /proc/cpuinfo 2>/dev/null; then
    numpy_avx512=$(.venv/bin/python -c '
try:
    from numpy._core._multiarray_umath import __cpu_dispatch__
except ImportError:  # NumPy 1
    from numpy.core._multiarray_umath import __cpu_dispatch__
print(" ".join(f for f in __cpu_dispatch__ if f.startswith(("AVX512", "X86_V4"))))')
    step pytest-avx2-class env GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX512F \
        NPY_DISABLE_CPU_FEATURES="$numpy_avx512" .venv/bin/python -m pytest -q tests
    avx2_line=$(closing pytest-avx2-class "$pytest_summary")
    echo "$avx2_line"
    avx2_class=" AVX2-class pytest $(count "$avx2_line" passed),"
fi
step sanitizers ./scripts/sanitize.sh
sanitized_line=$(closing sanitizers "$pytest_summary")
echo "$sanitized_line"
step tsan ./scripts/tsan.sh
step fuzz ./scripts/fuzz.sh 30
closing fuzz '^fuzz.sh: '

echo "all tests passed: ctest $(grep -oE '[0-9]+$' <<<"$ctest_line"), pytest $(count "$pytest_line" passed)" \
    "($(count "$pytest_line" skipped) skipped),$avx2_class sanitizers (pytest $(count "$sanitized_line" passed))," \
    "tsan, fuzz 30 s; logs in $logs/"
