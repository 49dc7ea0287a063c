#!/usr/bin/env bash
# The main job: congested link travel times for a road network (a generated
# one, or the TNTP networks of --networks DIR / $FLOWKERN_TNTP_DIR, checked
# against their published costs), then the benchmark against NumPy and numexpr:
# one table on stdout, a chart in bench/out/. Options: ./scripts/run.sh --help
#
# After the benchmark, the Frank-Wolfe assignment example runs on the same
# networks (those with trips files; a generated one otherwise), its chart in
# bench/out/assignment.png. `./scripts/run.sh assignment [ARGS]` runs the
# example alone, with its own options (--help).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"
setup_env "numexpr>=2.8" "matplotlib>=3.6" "scipy>=1.10"

install_flowkern

chart=(--chart "$repo/bench/out/assignment.png")
if [ "${1:-}" = assignment ]; then
    shift
    exec "$venv_python" "$repo/examples/assignment.py" "${chart[@]}" "$@"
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

"$venv_python" "$repo/bench/bench.py" "$@"
echo
exec "$venv_python" "$repo/examples/assignment.py" "${chart[@]}" "${networks[@]}"
