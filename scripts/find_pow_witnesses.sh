#!/usr/bin/env bash
# Finds inputs that separate this process's pow from glibc's SSE2 variant
# (the same samples evaluated under GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA)
# and from the algorithm built without contraction, and prints them as the
# lines of src/core/pow_witnesses.inc. Usage: scripts/find_pow_witnesses.sh [N [KEEP]]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/pow_tool.sh"
build_pow_tool
n=${1:-30000000}
dump=$(mktemp)
trap 'rm -f "$dump"' EXIT
GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA "$pow_tool" dump "$n" >"$dump"
"$pow_tool" witnesses "$n" "$dump" "${2:-24}"
