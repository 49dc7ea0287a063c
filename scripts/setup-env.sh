# Sourced by the other scripts: makes the virtual environment in .venv and the
# Debian packages the build needs, reusing whatever is already there.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

need_debian=()
command -v g++ >/dev/null 2>&1 || need_debian+=(g++)
if [ "${FLOWKERN_NEED_GTEST:-0}" = 1 ] && ! [ -f /usr/include/gtest/gtest.h ]; then
    need_debian+=(libgtest-dev)
fi
# clang, for ThreadSanitizer and libFuzzer builds.
if [ "${FLOWKERN_NEED_CLANG:-0}" = 1 ] && ! command -v clang++-14 >/dev/null 2>&1; then
    need_debian+=(clang-14)
fi
if [ ${#need_debian[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" = 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need_debian[@]}"
fi

python=${PYTHON:-python3}
if ! [ -x .venv/bin/python ]; then
    "$python" -m venv .venv
fi
venv_python="$repo/.venv/bin/python"

# Build requirements go into the venv once, so rebuilds need no network and
# reuse the CMake build tree under build/.
"$venv_python" -m pip install -q --disable-pip-version-check \
    "scikit-build-core>=0.10" "cmake>=3.21" ninja "numpy>=1.23" "$@"

install_flowkern() {
    "$venv_python" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps "$repo"
}
