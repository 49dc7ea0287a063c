# Sourced by the pow scripts: builds scripts/pow_tool.cpp with the vector pow
# into build/pow_tool, with the module's own floating-point flags.
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pow_tool="$repo/build/pow_tool"
build_pow_tool() {
    mkdir -p "$repo/build"
    local flags=(-O2 -std=c++20 -ffp-contract=off -fno-fast-math -pthread -I"$repo/src/core" -I"$repo/tests/native")
    local sources=("$repo/scripts/pow_tool.cpp" "$repo/src/core/vector_pow.cpp" "$repo/src/core/pow_tables.cpp")
    local objects=()
    if [ "$(uname -m)" = x86_64 ]; then
        g++ "${flags[@]}" -mavx2 -mfma -c "$repo/src/core/vector_pow_avx2.cpp" -o "$repo/build/vector_pow_avx2.o"
        objects+=("$repo/build/vector_pow_avx2.o")
    fi
    g++ "${flags[@]}" "${sources[@]}" "${objects[@]}" -o "$pow_tool"
}
