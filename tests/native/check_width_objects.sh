#!/usr/bin/env bash
# Checks the objects built with per-width instruction-set flags: each may
# define one global symbol (its getter) and no weak or unique ones. A weak
# definition there (an inline function or template instantiation compiled
# with, say, -mavx512f) could be the copy the linker keeps for every caller,
# and would then run wide instructions on processors without them.
# Usage: check_width_objects.sh OBJECT...
set -euo pipefail
status=0
for object in "$@"; do
    defined=$(nm --defined-only "$object" | awk '$2 ~ /^[A-Z]$/ || $2 == "u" || $2 == "v" || $2 == "w" {print $2, $3}')
    weak=$(printf '%s\n' "$defined" | awk '$1 ~ /^[VWuvw]$/')
    globals=$(printf '%s\n' "$defined" | awk '$1 ~ /^[TDBR]$/' | grep -c . || true)
    if [ -n "$weak" ]; then
        echo "$object: weak or unique definitions:"; printf '  %s\n' "$weak"; status=1
    fi
    if [ "$globals" -ne 1 ]; then
        echo "$object: $globals global definitions, expected one getter:"
        printf '  %s\n' "$defined"; status=1
    fi
done
[ "$status" = 0 ] && echo "$# per-width objects: one getter each, no weak definitions"
exit "$status"
