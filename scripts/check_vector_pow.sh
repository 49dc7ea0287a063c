#!/usr/bin/env bash
# Checks the vector pow and the integer path for whole-number betas against
# this machine's own pow on 10^9 samples each (or the count given), on every
# processor: the pow on BPR-like samples, the integer path on each n of
# 1..16 over several families of x (near-midpoint ones among them) in round
# to nearest, and then every rounding mode and FTZ/DAZ on N/16 samples each
# through the table a call would take there; then the integer path's
# portable form on N/10. For a new platform: a nonzero
# mismatch count means the vector path must not be trusted there, even if
# its self-check passes. For a release, 10^10 samples.
# Usage: scripts/check_vector_pow.sh [N [THREADS]]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/pow_tool.sh"
build_pow_tool
echo "$(ldd --version | head -1); $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
time "$pow_tool" check "${1:-1000000000}" ${2:-}
time "$pow_tool" whole "${1:-1000000000}" "${2:-$(nproc)}" all
# The same test in its portable form, whose other links go to this process's
# own pow: with GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2 it checks the window
# against glibc's SSE2 variant.
time "$pow_tool" whole "$(( ${1:-1000000000} / 10 ))" "${2:-$(nproc)}" portable
