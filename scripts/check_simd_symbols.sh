#!/usr/bin/env bash
# Checks a per-width kernel object (src/core/simd/kernels_*.cpp): it defines
# no weak or unique symbol (an inline function or template copy that the
# linker could pick for callers built without its -m flags) and exactly one
# global one, its table getter. Usage: check_simd_symbols.sh OBJECT...
set -euo pipefail
status=0
for object in "$@"; do
    weak=$(nm -C --defined-only "$object" | awk '$2 ~ /^[VWuvw]$/')
    if [ -n "$weak" ]; then
        echo "$object defines weak or unique symbols:"
        echo "$weak"
        status=1
    fi
    global=$(nm -C --defined-only --extern-only "$object" | awk '{ $1 = ""; $2 = ""; print }' | sed 's/^ *//')
    if [ "$(echo "$global" | grep -c .)" -ne 1 ] || ! echo "$global" | grep -q '_kernel_table()$'; then
        echo "$object: expected one global symbol, its table getter; found:"
        echo "$global"
        status=1
    fi
done
exit $status
