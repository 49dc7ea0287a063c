#!/usr/bin/env bash
# ThreadSanitizer over the parallel kernels: clang with -fsanitize=thread
# against LLVM's OpenMP runtime, with its Archer tool telling ThreadSanitizer
# about the runtime's own synchronisation (barriers, joins), which the
# uninstrumented runtime cannot show it.
#
# Runs, in build/tsan:
#   1. the GoogleTest suite of the pure C++ pieces, instrumented;
#   2. tests/native/tsan_kernels.cpp, a driver that puts both parallel kernels (BPR with and without zero
#      capacities, row sums over every memory layout) on teams of 2 to 16
#      threads, also from several caller threads at once.
# Fails on any test failure and on any ThreadSanitizer report.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"
setup_env --gtest --clang

clangxx=${CLANGXX:-clang++-14}
llvm_lib=/usr/lib/llvm-14/lib
archer=$llvm_lib/libarcher.so
[ -f "$archer" ] || { echo "tsan.sh: no Archer at $archer (libomp-14-dev)" >&2; exit 1; }

build=build/tsan
omp_flags=-fopenmp=libomp
.venv/bin/cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$clangxx" \
    -DOpenMP_CXX_FLAGS="$omp_flags" -DOpenMP_CXX_LIB_NAMES=omp \
    -DOpenMP_omp_LIBRARY="$llvm_lib/libomp.so" \
    -DFLOWKERN_BUILD_EXTENSION=OFF -DFLOWKERN_BUILD_NATIVE_TESTS=ON \
    -DFLOWKERN_SANITIZE=thread >/dev/null
.venv/bin/cmake --build "$build" --target flowkern_core flowkern_native_tests

driver_source=tests/native/tsan_kernels.cpp
driver=$build/tsan_kernels
"$clangxx" -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=thread "$omp_flags" \
    -ffp-contract=off -Isrc/core "$driver_source" "$build/libflowkern_core.a" \
    -L"$llvm_lib" -Wl,-rpath,"$llvm_lib" -o "$driver"

logs=$build/reports
rm -rf "$logs"
mkdir -p "$logs"
export OMP_TOOL_LIBRARIES="$archer"
# The runtime itself is not instrumented; Archer supplies its happens-before.
export TSAN_OPTIONS="ignore_noninstrumented_modules=1:halt_on_error=0:log_path=$PWD/$logs/tsan"
status=0
"$build/flowkern_native_tests" --gtest_brief=1 || status=$?
"$driver" || status=$?

if compgen -G "$logs/*" >/dev/null; then
    echo "tsan.sh: ThreadSanitizer reports:" >&2
    cat "$logs"/* >&2
    exit 1
fi
[ "$status" -eq 0 ] || exit "$status"
echo "tsan.sh: no ThreadSanitizer reports"
