#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer
# (GCC) into build/asan-site and runs the whole pytest suite against it.
# Extra arguments go to pytest. Fails on any test failure and on any
# sanitizer report, including one written by a subprocess that a test ran.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"
setup_env "pytest>=7"

build=build/asan
site=build/asan-site
"$venv_python" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
    --upgrade --target "$site" \
    -Cbuild-dir="$build" -Ccmake.build-type=RelWithDebInfo \
    -Ccmake.define.FLOWKERN_SANITIZE=address,undefined .

extension=$(ls "$site"/flowkern.*.so)
# grep -c reads all of nm's output: grep -q could stop early and, under
# pipefail, turn nm's broken pipe into a false alarm.
if ! nm -D "$extension" | grep -c __asan_report >/dev/null; then
    echo "sanitize.sh: $extension is not instrumented" >&2
    exit 1
fi

# The interpreter is not built with ASan, so its runtime must come first.
runtime=$(g++ -print-file-name=libasan.so)
[ -f "$runtime" ] || { echo "sanitize.sh: no libasan at $runtime" >&2; exit 1; }

logs=$build/reports
rm -rf "$logs"
mkdir -p "$logs"
# The interpreter's own allocations at exit are not the module's leaks
# (tests/test_leaks.py measures those); PYTHONMALLOC=malloc routes every
# object allocation through ASan so overruns of Python objects are caught.
# ASan reports also go to files, so that one from a subprocess whose output a
# test swallowed still fails the run. UBSan (GCC's runtime ignores log_path
# here) prints to stderr and, built with -fno-sanitize-recover, ends the
# process with status 1, which fails the test that ran it.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:log_path=$PWD/$logs/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export PYTHONMALLOC=malloc
status=0
LD_PRELOAD="$runtime" PYTHONPATH="$PWD/$site" \
    "$venv_python" -m pytest -q -p no:cacheprovider tests "$@" || status=$?

if compgen -G "$logs/*" >/dev/null; then
    echo "sanitize.sh: sanitizer reports:" >&2
    for report in "$logs"/*; do
        echo "== $report" >&2
        cat "$report" >&2
    done
    exit 1
fi
if [ "$status" -ne 0 ]; then
    exit "$status"
fi
echo "sanitize.sh: no sanitizer reports"
