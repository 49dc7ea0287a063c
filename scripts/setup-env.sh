# Sourced by the other scripts, which then call its functions:
#
#   setup_env [--gtest] [--clang] [pip-requirement...]
#       Makes the virtual environment in .venv with the build requirements and
#       the given pip requirements, and the Debian packages the build needs
#       (--gtest: GoogleTest; --clang: clang), reusing
#       whatever is already there; leaves the shell in the repository root.
#   install_flowkern
#       Builds the module from the working tree and installs it into .venv.
#
# Sourcing defines $repo, $venv_python and the functions, and does nothing
# else, so an interactive shell can source it too.
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv_python="$repo/.venv/bin/python"

setup_env() {
    local need_gtest=0 need_clang=0
    while [ $# -gt 0 ]; do
        case $1 in
            --gtest) need_gtest=1 ;;
            --clang) need_clang=1 ;;
            --) shift; break ;;
            -*) echo "setup_env: unknown option $1" >&2; return 2 ;;
            *) break ;;
        esac
        shift
    done
    cd "$repo" || return

    local need_debian=()
    command -v g++ >/dev/null 2>&1 || need_debian+=(g++)
    if [ "$need_gtest" = 1 ] && ! [ -f /usr/include/gtest/gtest.h ]; then
        need_debian+=(libgtest-dev)
    fi
    # clang, for ThreadSanitizer and libFuzzer builds.
    if [ "$need_clang" = 1 ] && ! command -v clang++-14 >/dev/null 2>&1; then
        need_debian+=(clang-14)
    fi
    if [ ${#need_debian[@]} -gt 0 ]; then
        local sudo=""
        [ "$(id -u)" = 0 ] || sudo="sudo"
        $sudo apt-get update -qq || return
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need_debian[@]}" || return
    fi

    if ! [ -x .venv/bin/python ]; then
        "${PYTHON:-python3}" -m venv .venv || return
    fi
    # Build requirements go into the venv once, so rebuilds need no network and
    # reuse the CMake build tree under build/.
    "$venv_python" -m pip install -q --disable-pip-version-check \
        "scikit-build-core>=0.10" "cmake>=3.21" ninja "numpy>=1.23" "$@"
}

install_flowkern() {
    if ! [ -x "$venv_python" ]; then
        echo "install_flowkern: no $venv_python; run setup_env first" >&2
        return 1
    fi
    "$venv_python" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps "$repo"
}
