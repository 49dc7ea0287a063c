# Sourced by the pow scripts: builds scripts/pow_tool.cpp with the vector pow
# into build/pow_tool, with the module's own floating-point flags.
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pow_tool="$repo/build/pow_tool"
build_pow_tool() {
    mkdir -p "$repo/build"
    local flags=(-O2 -std=c++20 -ffp-contract=off -fno-fast-math -pthread -I"$repo/src/core" -I"$repo/tests/native")
    local simd="$repo/src/core/simd"
    local sources=("$repo/scripts/pow_tool.cpp" "$simd/dispatch.cpp" "$simd/cpu_features.cpp" "$simd/pow_tables.cpp"
                   "$simd/rowsum_portable.cpp" "$simd/whole_power_portable.cpp")
    local objects=()
    if [ "$(uname -m)" = x86_64 ]; then
        g++ "${flags[@]}" -mavx2 -mfma -c "$simd/kernels_avx2.cpp" -o "$repo/build/kernels_avx2.o"
        g++ "${flags[@]}" -mavx2 -mfma -mavx512f -mavx512dq -mavx512vl -c "$simd/kernels_avx512.cpp" \
            -o "$repo/build/kernels_avx512.o"
        objects+=("$repo/build/kernels_avx2.o" "$repo/build/kernels_avx512.o")
        flags+=(-DFLOWKERN_SIMD_AVX2 -DFLOWKERN_SIMD_AVX512)
    fi
    g++ "${flags[@]}" "${sources[@]}" "${objects[@]}" -o "$pow_tool"
}
