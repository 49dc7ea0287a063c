#!/usr/bin/env bash
# Runs the vector pow check and a BPR sample under other releases of glibc:
# the libc6 package of each Debian suite given (default: trixie sid), taken
# from Debian's archive and unpacked into a temporary folder, each program
# started through that release's own dynamic loader. For a maintainer who
# wants to know whether the vector paths still give the C library's bits
# (and are still chosen) under a newer glibc, before a distribution ships it.
#
#   scripts/check_other_glibcs.sh [SUITE...]     e.g. trixie sid
#
# POW_SAMPLES (default 10^8) sets the pow check's sample count, BPR_LINKS
# (default 200,000) the BPR sample's links. Needs apt-get and dpkg-deb
# (Debian and its derivatives), the module installed in .venv (scripts/run.sh
# or setup_env; install_flowkern), and network access to Debian's archive.
#
# apt-get runs with a configuration of its own under the temporary folder
# (its own sources list, lists and package cache): the machine's apt sources
# and state are neither read nor changed. The host's libstdc++ and libgcc_s
# serve every release (the loader finds them after the release's own
# folder); each release brings its own libc, libm and loader.
#
# For each release it prints the pow check of scripts/check_vector_pow.sh
# (which kernels the process selects, each vector width's self-check and
# its count of samples that differ from that release's pow), and for the
# module: how many BPR results differ from the C formula computed with that
# release's pow, serially and on every processor, and the serial time per
# link with the vector features available and masked
# (GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA), which tells whether the
# module's vector path ran (several times faster) or the C library's pow.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/pow_tool.sh"
venv_python="$repo/.venv/bin/python"
if ! [ -x "$venv_python" ] || ! "$venv_python" -c "import flowkern" 2>/dev/null; then
    echo "check_other_glibcs.sh: no flowkern in $repo/.venv; run ./scripts/run.sh first" >&2
    exit 1
fi
[ "$(uname -m)" = x86_64 ] || { echo "check_other_glibcs.sh: the vector paths are x86-64's" >&2; exit 1; }
suites=("$@")
[ ${#suites[@]} -gt 0 ] || suites=(trixie sid)
samples=${POW_SAMPLES:-100000000}
links=${BPR_LINKS:-200000}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/apt/parts" "$work/apt/preferences" "$work/apt/state/lists/partial" \
    "$work/apt/cache/archives/partial"
touch "$work/apt/state/status"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
for suite in "${suites[@]}"; do
    echo "deb [signed-by=$keyring] http://deb.debian.org/debian $suite main"
done >"$work/apt/sources.list"
apt_options=(
    -o Dir::Etc::SourceList="$work/apt/sources.list"
    -o Dir::Etc::SourceParts="$work/apt/parts"
    -o Dir::Etc::Preferences="$work/apt/preferences/none"
    -o Dir::Etc::PreferencesParts="$work/apt/preferences"
    -o Dir::State="$work/apt/state"
    -o Dir::State::status="$work/apt/state/status"
    -o Dir::Cache="$work/apt/cache"
    -o APT::Architecture=amd64
    -o APT::Architectures::=amd64
    -o Acquire::Languages=none
    -o APT::Sandbox::User=root
)
echo "Reading the package lists of ${suites[*]} (private apt configuration in $work/apt) ..."
apt-get "${apt_options[@]}" -qq update

build_pow_tool

# The BPR sample: links whose flows / capacity is x exactly (capacity,
# alpha and fftime 1), so that any pow difference shows in the result; x
# uniform in [0, 10] or log-uniform over 2^-20..2^20, some zeros; beta 4, an
# integer 1-8 or a real in [0.5, 10]. The reference is the C formula with
# this process's pow, link by link.
bpr_sample='
import ctypes, sys, time
import numpy as np
import flowkern

n = int(sys.argv[1])
rng = np.random.default_rng(20261229)
kind = rng.integers(0, 2, n)
x = np.where(kind == 0, rng.uniform(0.0, 10.0, n), np.exp2(rng.uniform(-20.0, 20.0, n)))
x[rng.integers(0, n, n // 64)] = 0.0
pick = rng.integers(0, 3, n)
beta = np.select([pick == 0, pick == 1], [np.full(n, 4.0), rng.integers(1, 9, n).astype(float)],
                 rng.uniform(0.5, 10.0, n))
ones = np.ones(n)
pow_ = ctypes.CDLL("libm.so.6").pow
pow_.restype = ctypes.c_double
pow_.argtypes = [ctypes.c_double, ctypes.c_double]
reference = np.array([1.0 * (1.0 + 1.0 * pow_(f / 1.0, b)) for f, b in zip(x.tolist(), beta.tolist())])
processors = len(__import__("os").sched_getaffinity(0))
differ = {}
for cores in (1, processors):
    got = flowkern.bpr_new_array(x, ones, ones, ones, beta, cores)
    differ[cores] = int(np.count_nonzero(got.view(np.uint64) != reference.view(np.uint64)))
out = np.empty(n)
best = float("inf")
for _ in range(7):
    start = time.perf_counter()
    flowkern.bpr(out, x, ones, ones, ones, beta, 1)
    best = min(best, time.perf_counter() - start)
libc = ctypes.CDLL(None)
libc.gnu_get_libc_version.restype = ctypes.c_char_p
print("  BPR: glibc %s in the process; %d links, %s" % (libc.gnu_get_libc_version().decode(), n, ", ".join("%d differ at cores=%d" % (d, c) for c, d in differ.items())))
print("  BPR serial: %.1f ns a link" % (best / n * 1e9))
sys.exit(1 if any(differ.values()) else 0)
'

# run_under ROOT COMMAND...: COMMAND started by the loader of the release
# unpacked in ROOT, with its libraries first.
run_under() {
    local root=$1
    shift
    local loader libdir
    loader=$(find "$root" -name ld-linux-x86-64.so.2 -path '*lib64*' | head -n 1)
    libdir=$(dirname "$(find "$root" -name libc.so.6 | head -n 1)")
    "$loader" --library-path "$libdir:/usr/lib/x86_64-linux-gnu:/lib/x86_64-linux-gnu" "$@"
}

# report LABEL RUNNER...: the pow check and the BPR sample, each started by
# RUNNER; fails if either found a difference.
report() {
    echo
    echo "== $1"
    shift
    local failed=0
    "$@" "$pow_tool" check "$samples" | sed 's/^/  /' || failed=1
    "$@" "$venv_python" -c "$bpr_sample" "$links" || failed=1
    GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA "$@" "$venv_python" -c "$bpr_sample" "$links" |
        sed -n 's/BPR serial:/BPR serial with AVX2 and FMA masked:/p' || failed=1
    return $failed
}

echo "Processor:$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
status=0
report "this machine: $(ldd --version | head -n 1)" env || status=1
for suite in "${suites[@]}"; do
    mkdir -p "$work/$suite"
    (cd "$work/$suite" && apt-get "${apt_options[@]}" -qq download "libc6/$suite")
    deb=$(ls "$work/$suite"/libc6_*.deb)
    dpkg-deb -x "$deb" "$work/$suite/root"
    report "Debian $suite: libc6 $(dpkg-deb -f "$deb" Version)" run_under "$work/$suite/root" || status=1
done
exit $status
