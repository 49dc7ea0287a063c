#!/usr/bin/env bash
# Finds, for each whole n of 2 to 16, the inputs x whose x^n glibc's pow
# misrounds farthest from a midpoint (in this process and under
# GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA, glibc's SSE2 variant) and a few
# just outside the integer path's window, and prints them as the lines of
# src/core/simd/whole_beta_witnesses.inc (after its header and first line).
# The farthest distance per n goes to stderr.
# Usage: scripts/find_whole_beta_witnesses.sh [N_PER_POWER [N_PER_POWER_SSE2]]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/pow_tool.sh"
build_pow_tool
"$pow_tool" misroundings "${1:-100000000}" 8 | sed 's/misrounded$/misrounded (FMA variant)/'
GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA "$pow_tool" misroundings "${2:-20000000}" 8 |
    grep misrounded | awk -F'[{,]' '{ c[$2]++; if (c[$2] <= 3) print }' |
    sed 's/misrounded$/misrounded (SSE2 variant)/'
