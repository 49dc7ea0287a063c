#!/usr/bin/env bash
# Builds the module and every test, then runs them all: the GoogleTest suite
# of the pure C++ pieces, the pytest suite against the installed module, the
# same suite against an AddressSanitizer/UndefinedBehaviorSanitizer build,
# ThreadSanitizer over the parallel kernels and a short fuzzing run of the
# buffer format matcher.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"
setup_env --gtest "pytest>=7" mypy "dask[array]" distributed "scipy>=1.10"

install_flowkern

native_build=build/native
.venv/bin/cmake -S . -B "$native_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DFLOWKERN_BUILD_EXTENSION=OFF -DFLOWKERN_BUILD_NATIVE_TESTS=ON >/dev/null
.venv/bin/cmake --build "$native_build"
.venv/bin/ctest --test-dir "$native_build" --output-on-failure -j4

# The source tree holds no importable flowkern, so this tests the installed module.
.venv/bin/python -m pytest -q tests

./scripts/sanitize.sh -q
./scripts/tsan.sh
./scripts/fuzz.sh 30
