#!/usr/bin/env bash
# ThreadSanitizer over the parallel kernels and the worker pool (clang,
# -fsanitize=thread). The pool synchronises through C++ atomics only, which
# ThreadSanitizer sees directly.
#
# Runs, in build/tsan:
#   1. the GoogleTest suite of the pure C++ pieces, instrumented;
#   2. tests/native/tsan_kernels.cpp, a driver that puts both parallel kernels (BPR with and without zero
#      capacities, row sums over every memory layout) on the pool with 2 to
#      16 threads, also from several caller threads at once.
# Fails on any test failure and on any ThreadSanitizer report.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"
setup_env --gtest --clang

clangxx=${CLANGXX:-clang++-14}
build=build/tsan
.venv/bin/cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$clangxx" \
    -DFLOWKERN_BUILD_EXTENSION=OFF -DFLOWKERN_BUILD_NATIVE_TESTS=ON -DFLOWKERN_BUILD_TSAN=ON \
    -DFLOWKERN_SANITIZE=thread >/dev/null
.venv/bin/cmake --build "$build" --target flowkern_native_tests tsan_kernels

logs=$build/reports
rm -rf "$logs"
mkdir -p "$logs"
export TSAN_OPTIONS="halt_on_error=0:log_path=$PWD/$logs/tsan"
status=0
"$build/flowkern_native_tests" --gtest_brief=1 || status=$?
"$build/tsan_kernels" || status=$?

if compgen -G "$logs/*" >/dev/null; then
    echo "tsan.sh: ThreadSanitizer reports:" >&2
    cat "$logs"/* >&2
    exit 1
fi
[ "$status" -eq 0 ] || exit "$status"
echo "tsan.sh: no ThreadSanitizer reports"
