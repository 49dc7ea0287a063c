"""The command line: which networks, which method, which limits."""

from __future__ import annotations

import argparse
import pathlib
import sys

import tntp

from . import __doc__ as package_doc
from .costs import COSTS, choose_cores
from .methods import DEFAULT_GAP, DEFAULT_MAX_ITERATIONS, METHODS, assign
from .network import GENERATED, problem_from_files
from .paths import COMPILED, MAX_LOADING_THREADS, loading_threads
from .report import IterationPrinter, draw_chart, summarise, write_flows

METHOD_NAMES = {"fw": "Frank-Wolfe", "cfw": "conjugate Frank-Wolfe",
                "bfw": "bi-conjugate Frank-Wolfe"}


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="assignment", description=package_doc.split("\n\n")[0])
    source = parser.add_mutually_exclusive_group()
    source.add_argument("--networks", type=pathlib.Path, metavar="DIR",
                        help="assign every TNTP network of DIR that has *_net.tntp and "
                             "*_trips.tntp (default: a generated network)")
    source.add_argument("--generated", choices=sorted(GENERATED), default="small",
                        help="the generated network: small (168 nodes, 24 zones; the default) "
                             "or city (the size of Berlin-Center: 28,376 links, 865 zones)")
    parser.add_argument("--network", metavar="NAME",
                        help="with --networks: only the network of NAME_net.tntp")
    parser.add_argument("--method", choices=list(METHODS), default="bfw",
                        help="fw: Frank-Wolfe; cfw: conjugate, bfw: bi-conjugate Frank-Wolfe "
                             "(the default)")
    parser.add_argument("--gap", type=float, default=DEFAULT_GAP,
                        help=f"stop below this relative gap (default {DEFAULT_GAP:g})")
    limit = parser.add_mutually_exclusive_group()
    limit.add_argument("--max-iterations", type=int, default=DEFAULT_MAX_ITERATIONS,
                       metavar="N", help="fail if not converged after N iterations "
                                         f"(default {DEFAULT_MAX_ITERATIONS:,})")
    limit.add_argument("--iterations", type=int, default=None, metavar="N",
                       help="a timing run: stop after N iterations, converged or not")
    parser.add_argument("--seconds", type=float, default=None, metavar="S",
                        help="stop after S seconds with the flows reached (checked once "
                             "an iteration)")
    parser.add_argument("--output", type=pathlib.Path, default=None, metavar="CSV",
                        help="write the final flows: link, init_node, term_node, flow, "
                             "travel_time (with several networks, one file each, the "
                             "network's name added to the file name)")
    parser.add_argument("--costs", choices=sorted(COSTS), default="flowkern",
                        help="link costs by flowkern.bpr (default) or by a NumPy expression")
    parser.add_argument("--cores", type=int, default=None,
                        help="cores of the flowkern.bpr calls (default: the fastest in a "
                             "short timed trial on each network)")
    parser.add_argument("--every", type=int, default=0, metavar="N",
                        help="print every N-th iteration (default: 1-10, 20, 30, ..., 100, 200, ...)")
    parser.add_argument("--chart", type=pathlib.Path, default=pathlib.Path("assignment.png"),
                        metavar="PNG", help="convergence chart (default: assignment.png)")
    args = parser.parse_args(argv)
    if args.network is not None and args.networks is None:
        parser.error("--network NAME needs --networks DIR")
    if args.seconds is not None and args.seconds <= 0:
        parser.error("--seconds must be positive")
    return args


def load_problems(args):
    """The problems to assign, or an error message."""
    if args.networks is None:
        return [GENERATED[args.generated]()], None
    if not args.networks.is_dir():
        return None, f"--networks {args.networks}: not a folder"
    found = list(tntp.find_networks(args.networks))
    if args.network is not None:
        found = [files for files in found if files.name == args.network]
        if not found:
            return None, f"no {args.network}_net.tntp in {args.networks}"
    problems = []
    for files in found:
        if files.trips is None:
            print(f"{files.name}: no {files.name}_trips.tntp, left out")
            continue
        problems.append(problem_from_files(files))
    if not problems:
        return None, f"no *_net.tntp with its *_trips.tntp in {args.networks}"
    return problems, None


def output_path(path, name, several):
    return path.with_name(f"{path.stem}-{name}{path.suffix}") if several else path


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    problems, error = load_problems(args)
    if error:
        print(f"assignment: {error}", file=sys.stderr)
        return 2
    timing_run = args.iterations is not None
    runs = []
    for problem in problems:
        print(problem.describe())
        if args.cores is not None:
            cores, reason = args.cores, "as given by --cores"
        else:
            cores, reason = choose_cores(problem)
        threads = loading_threads()
        print(f"  {METHOD_NAMES[args.method]} to a relative gap below {args.gap:g}, link costs "
              f"by {COSTS[args.costs].label}")
        print(f"  cores={cores} for the link costs: {reason}")
        compiled = "compiled by Numba" if COMPILED else "as Python: install numba for speed"
        print(f"  loading on {threads} threads (the processors of the affinity mask, at most "
              f"{MAX_LOADING_THREADS}), {compiled}", flush=True)
        report = IterationPrinter(args.every)
        result = assign(problem, method=args.method, costs=args.costs, gap=args.gap,
                        max_iterations=args.iterations if timing_run else args.max_iterations,
                        seconds=args.seconds, cores=cores, threads=threads, report=report)
        report.finish()
        summarise(problem, result, args.costs, args.gap, cores, args.seconds)
        if args.output is not None:
            write_flows(problem, result, output_path(args.output, problem.name, len(problems) > 1))
        runs.append((problem.name, result))
        print()
    draw_chart(runs, args.gap, args.chart)
    # A run that stops where it was asked to (--iterations, --seconds) succeeds.
    return 0 if all(result.stopped != "iterations" or timing_run for _, result in runs) else 1
