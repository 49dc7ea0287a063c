#!/usr/bin/env bash
# Fuzzes the buffer format matcher with libFuzzer (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) for the given number of seconds (default 60).
#   scripts/fuzz.sh [seconds]     fuzz, growing build/fuzz/corpus from the seeds
#   scripts/fuzz.sh replay        run every seed and every grown input once
# A crashing input is written to build/fuzz/artifacts/ and the script fails.
set -euo pipefail
mode=${1:-60}
source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"
setup_env --clang

clangxx=${CLANGXX:-clang++-14}

build=build/fuzz
.venv/bin/cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$clangxx" \
    -DFLOWKERN_BUILD_EXTENSION=OFF -DFLOWKERN_BUILD_FUZZER=ON >/dev/null
.venv/bin/cmake --build "$build" --target fuzz_format_matcher

seeds=tests/native/format_corpus
corpus=$build/corpus
artifacts=$build/artifacts
mkdir -p "$corpus" "$artifacts"

# Tokens of the format syntax, so that mutations build structures and groups.
dict=$build/format.dict
cat >"$dict" <<'EOF'
"T{"
"}"
"Zd"
"Zf"
"Zg"
"("
")"
"( 2, 3)"
"()"
":name:"
"@"
"="
"<"
"^"
">"
"!"
"x"
"d"
"g"
"2"
"4294967296"
"9223372036854775807"
EOF

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fuzzer=$build/fuzz_format_matcher
common=(-dict="$dict" -max_len=1024 -timeout=10 -rss_limit_mb=2048
        -artifact_prefix="$artifacts/" -print_final_stats=1)

if [ "$mode" = replay ]; then
    # Every seed and every input the fuzzer kept, each matched once.
    exec "$fuzzer" "${common[@]}" -runs=0 "$corpus" "$seeds"
fi

seconds=$mode
# New inputs go to the first directory only; the seeds stay as committed.
# The fuzzer's progress goes to a log; its closing figures are shown.
log=$build/fuzz.log
status=0
"$fuzzer" "${common[@]}" -max_total_time="$seconds" "$corpus" "$seeds" >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    tail -n 60 "$log" >&2
    echo "fuzz.sh: the fuzzer failed (status $status); inputs in $artifacts" >&2
    exit "$status"
fi
grep -E '^(Done|stat::)|cov: ' "$log" | tail -n 7
echo "fuzz.sh: no findings in $seconds s"
