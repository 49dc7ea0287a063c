#!/usr/bin/env bash
# The main job, in three parts:
#   1. the benchmark: flowkern against NumPy, numexpr and Numba, with the
#      congested link travel times of the TNTP networks of --networks DIR or
#      $FLOWKERN_TNTP_DIR checked against their published costs; one table on
#      stdout, a chart in bench/out/ (options: ./scripts/run.sh --help);
#   2. the assignment example (bi-conjugate Frank-Wolfe) on the same networks
#      (those with trips files; a small generated one otherwise), at most
#      120 s each (--seconds), compared with their published equilibrium
#      flows, its chart in bench/out/assignment.png;
#   3. a timing run of the example on a generated network of the size of
#      Berlin-Center (28,376 links, 865 zones): where an iteration's time goes.
# `./scripts/run.sh assignment [ARGS]` runs the example alone, with its own
# options (--help). The example is the package examples/assignment.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"
cd "$repo"
mkdir -p build/logs
setup_log=build/logs/run-setup.log
echo "Setting up .venv and building flowkern (log: $setup_log) ..."
if ! { setup_env "numexpr>=2.8" "matplotlib>=3.6" "scipy>=1.10" numba && install_flowkern; } \
        >"$setup_log" 2>&1; then
    tail -n 40 "$setup_log" >&2
    echo "run.sh: the set-up failed (full log: $setup_log)" >&2
    exit 1
fi

chart=(--chart "$repo/bench/out/assignment.png")
if [ "${1:-}" = assignment ]; then
    shift
    exec "$venv_python" "$repo/examples/assignment" "${chart[@]}" "$@"
fi

# The assignment takes the benchmark's --networks, or else $FLOWKERN_TNTP_DIR.
networks=()
[ -n "${FLOWKERN_TNTP_DIR:-}" ] && networks=(--networks "$FLOWKERN_TNTP_DIR")
previous=""
for arg in "$@"; do
    case "$arg" in
        -h | --help) exec "$venv_python" "$repo/bench/bench.py" "$@" ;;
        --networks=*) networks=(--networks "${arg#--networks=}") ;;
    esac
    [ "$previous" = --networks ] && networks=(--networks "$arg")
    previous=$arg
done

echo
echo "== 1. Benchmark: flowkern against NumPy, numexpr and Numba"
"$venv_python" "$repo/bench/bench.py" "$@"
echo
echo "== 2. Bi-conjugate Frank-Wolfe assignment with flowkern.bpr for the link costs"
if [ ${#networks[@]} -eq 0 ]; then
    echo "(on a small generated network: set FLOWKERN_TNTP_DIR or pass --networks DIR for TNTP networks)"
fi
"$venv_python" "$repo/examples/assignment" "${chart[@]}" "${networks[@]}" \
    --seconds 120
echo
echo "== 3. The assignment at the size of a city: a timing run of 4 iterations"
exec "$venv_python" "$repo/examples/assignment" --generated city --iterations 4 \
    --chart "$repo/bench/out/assignment-city.png"
