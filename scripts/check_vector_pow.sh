#!/usr/bin/env bash
# Checks the vector pow against this machine's own pow on 10^9 BPR-like
# samples (or the count given), on every processor. For a new platform: a
# nonzero mismatch count means the vector path must not be trusted there,
# even if its self-check passes. Usage: scripts/check_vector_pow.sh [N [THREADS]]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/pow_tool.sh"
build_pow_tool
echo "$(ldd --version | head -1); $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
time "$pow_tool" check "${1:-1000000000}" ${2:-}
