#!/usr/bin/env bash
# The main job: congested link travel times for a road network (a generated
# one, or the TNTP networks of --networks DIR / $FLOWKERN_TNTP_DIR, checked
# against their published costs), then the benchmark against NumPy and numexpr:
# one table on stdout, a chart in bench/out/. Options: ./scripts/run.sh --help
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"
setup_env "numexpr>=2.8" "matplotlib>=3.6"

install_flowkern

exec "$venv_python" "$repo/bench/bench.py" "$@"
