"""The assignment example (the package examples/assignment) and the TNTP trips
reader it uses."""

import csv
import decimal
import math
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))

pytest.importorskip("scipy", reason="the assignment example needs scipy")
import assignment  # noqa: E402
import assignment.cli  # noqa: E402
import assignment.paths  # noqa: E402
import tntp  # noqa: E402

TNTP_DIR = os.environ.get("FLOWKERN_TNTP_DIR")


def bits(a):
    return np.asarray(a).view(np.uint64)


def node_balance(problem, flows):
    """Inflow - outflow at every node, less what the demand makes it: zero
    wherever the flows carry exactly the demand."""
    balance = (np.bincount(problem.term, flows, problem.nodes)
               - np.bincount(problem.init, flows, problem.nodes))
    demand = problem.demand.copy()
    np.fill_diagonal(demand, 0.0)
    balance[:problem.zones] -= demand.sum(axis=0) - demand.sum(axis=1)
    return balance


def small_problem(**changes):
    """Zones 0, 1, 2 and through nodes 3, 4. From zone 0 to zone 2 the
    cheapest path passes through zone 1; the other one has two parallel links
    3 -> 4, of which the second is cheaper. Zone 1's trips stay inside it."""
    links = [(0, 1, 1.0), (1, 2, 1.0), (0, 3, 2.0), (3, 4, 5.0), (3, 4, 4.0), (4, 2, 1.0)]
    init, term, fftime = (np.array(column) for column in zip(*links))
    demand = np.zeros((3, 3))
    demand[0, 2], demand[1, 1] = 3.0, 5.0
    fields = dict(name="small", nodes=5, zones=3, first_thru=3, init=init, term=term,
                  capacity=np.ones(len(links)), fftime=fftime.astype(np.float64),
                  alpha=np.zeros(len(links)), beta=np.ones(len(links)), demand=demand)
    fields.update(changes)
    return assignment.Problem(**fields)


@pytest.mark.parametrize("first_thru, expected, sptt", [
    # zone 1 is not passed through: 0 -> 3 -> 4 (the cheaper parallel link) -> 2
    (3, [0.0, 0.0, 3.0, 0.0, 3.0, 3.0], 21.0),
    # every node is a through node: 0 -> 1 -> 2
    (0, [3.0, 3.0, 0.0, 0.0, 0.0, 0.0], 6.0),
])
def test_all_or_nothing_on_shortest_paths(first_thru, expected, sptt):
    problem = small_problem(first_thru=first_thru)
    graph = assignment.Graph(problem)
    graph.set_costs(problem.fftime)
    flows, total = graph.load(*graph.shortest_paths())
    assert flows.tolist() == expected
    assert total == sptt
    assert not node_balance(problem, flows).any()


def path_walk_flows(problem, graph, predecessor):
    """All-or-nothing flows the plain way: every trip walks its path from
    the destination back to the origin, link by link."""
    flows = np.zeros(problem.links)
    for row, origin in enumerate(graph.origins):
        source = graph.sources[row]
        for destination in np.flatnonzero(graph.demand[row] > 0):
            node = destination
            while node != source:
                tail = predecessor[row, node]
                edge = np.searchsorted(graph.edge_key, tail * graph.size + node)
                flows[graph.edge_link[edge]] += graph.demand[row, destination]
                node = tail
    return flows


LOADING_LOOPS = [pytest.param(False, id="python")]
if assignment.paths.COMPILED:
    LOADING_LOOPS.append(pytest.param(True, id="numba"))


@pytest.mark.parametrize("compiled", LOADING_LOOPS)
@pytest.mark.parametrize("connector_time, threads", [
    (0.5, 1),
    (0.5, 3),
    # zero-cost connectors: nodes as near as their parents
    (0.0, 2),
])
def test_tree_walk_loads_what_walking_every_path_loads(connector_time, threads, compiled,
                                                       monkeypatch):
    problem = assignment.generated_city(links=1_200, zones=40, seed=5)
    problem.demand = np.round(10 * problem.demand)  # whole trips: every order of adding is exact
    problem.fftime[problem.alpha == 0] = connector_time
    if not compiled:  # the loop as Python (NUMBA_DISABLE_JIT leaves no py_func)
        loop = assignment.paths._load_trees
        monkeypatch.setattr(assignment.paths, "_load_trees", getattr(loop, "py_func", loop))
    monkeypatch.setattr(assignment.paths, "CHUNK_NODES", 4 * (problem.nodes + problem.first_thru))
    graph = assignment.Graph(problem, threads)
    graph.set_costs(problem.fftime * (1 + np.arange(problem.links) % 3))
    distance, predecessor = graph.shortest_paths()
    try:
        flows, _ = graph.load(distance, predecessor)
    finally:
        graph.close()
    tied = distance[np.arange(len(graph.origins))[:, None], np.maximum(predecessor, 0)] == distance
    assert ((predecessor >= 0) & tied).any() == (connector_time == 0)
    assert len(graph.chunks) == 10  # chunks of 4 origins
    assert flows.tolist() == path_walk_flows(problem, graph, predecessor).tolist()
    assert not node_balance(problem, flows).any()


def test_unreachable_destination_is_refused():
    problem = small_problem(init=np.array([0]), term=np.array([3]), capacity=np.ones(1),
                            fftime=np.ones(1), alpha=np.zeros(1), beta=np.ones(1))
    graph = assignment.Graph(problem)
    graph.set_costs(problem.fftime)
    with pytest.raises(ValueError, match="zone 3 cannot be reached from zone 1"):
        graph.load(*graph.shortest_paths())


class CLibraryCosts:
    """The formula with the C library's pow, one link at a time: the exact
    reference of flowkern.bpr on every processor (NumPy's np.power is a SIMD
    routine of its own on some). math.pow calls the C library's pow for
    finite operands, which these are, and is much faster than ctypes."""

    def __init__(self, problem, cores=None):
        self.problem = problem
        self.pow = np.frompyfunc(math.pow, 2, 1)

    def __call__(self, flows, out):
        p = self.problem
        powers = self.pow(flows / p.capacity, p.beta).astype(np.float64)
        out[:] = p.fftime * (1 + p.alpha * powers)
        return out


def test_generated_network_converges_bitwise_alike_with_module_and_c_library_costs(monkeypatch):
    monkeypatch.setitem(assignment.COSTS, "c library", CLibraryCosts)
    problem = assignment.generated_problem()
    flows = np.resize(np.linspace(0.0, 3.0, 1001) * problem.capacity.max(), problem.links)
    module_times, c_times = (assignment.COSTS[name](problem, 1)(flows, np.empty(problem.links))
                             for name in ("flowkern", "c library"))
    assert np.array_equal(bits(module_times), bits(c_times))

    module = assignment.assign(problem, costs="flowkern", gap=1e-4)
    reference = assignment.assign(problem, costs="c library", gap=1e-4)
    assert module.converged and module.gaps[-1] < 1e-4
    assert module.iterations == reference.iterations
    assert np.array_equal(bits(module.gaps), bits(reference.gaps))
    assert np.array_equal(bits(module.flows), bits(reference.flows))
    assert np.allclose(node_balance(problem, module.flows), 0.0, atol=1e-9 * problem.demand.sum())
    # Equilibrium spreads the demand over several routes: a second iteration
    # moves flow off the free-flow shortest paths.
    assert module.gaps[0] > 10 * module.gaps[-1]


@pytest.mark.skipif(not TNTP_DIR, reason="FLOWKERN_TNTP_DIR is not set")
@pytest.mark.parametrize("name, gap, iterations, weighted", [
    # plain Frank-Wolfe takes 1,042 and 424 iterations
    ("SiouxFalls", 1e-4, 104, 0.01),
    ("Anaheim", 1e-6, 106, 0.001),
])
def test_bfw_reaches_the_published_equilibrium(name, gap, iterations, weighted):
    files = {f.name: f for f in tntp.find_networks(pathlib.Path(TNTP_DIR))}
    assert name in files, f"no {name}_net.tntp in {TNTP_DIR}"
    problem = assignment.problem_from_files(files[name])
    trips = tntp.read_trips(files[name].trips)
    assert trips.demand.sum() == pytest.approx(float(trips.metadata["TOTAL OD FLOW"]), rel=1e-12)

    result = assignment.assign(problem, gap=gap)  # bi-conjugate Frank-Wolfe
    assert result.converged and result.gaps[-1] < gap
    assert result.iterations <= iterations
    assert result.directions["bfw"] > result.iterations / 2
    comparison = assignment.published_difference(problem, result.flows, result.times)
    assert comparison.weighted < weighted
    assert comparison.worst is not None and max(comparison.congestion) > 1.001


TRIPS = """\
<NUMBER OF ZONES> 3
<TOTAL OD FLOW> 12.5
<END OF METADATA>

~ a comment
Origin 1
    2 :    4.0;     3 :   1.5;
Origin 3
    1 : 7;
"""


def test_trips_reader(tmp_path):
    path = tmp_path / "Small_trips.tntp"
    path.write_text(TRIPS)
    trips = tntp.read_trips(path)
    assert trips.metadata["TOTAL OD FLOW"] == "12.5"
    assert trips.demand.tolist() == [[0.0, 4.0, 1.5], [0.0, 0.0, 0.0], [7.0, 0.0, 0.0]]


@pytest.mark.parametrize("change, message", [
    (("Origin 1\n", "Origin 4\n"), r":6: origin 4 is not a zone \(1..3\)"),
    (("3 :   1.5;", "5 :   1.5;"), r":7: destination 5 is not a zone"),
    (("3 :   1.5;", "2 :   1.5;"), r":7: second demand from 1 to 2"),
    (("3 :   1.5;", "3 :   lots;"), r":7: expected 'dest : demand;', got 3 : lots"),
    (("Origin 1\n", ""), r":6: demand before the first 'Origin' line"),
    (("    1 : 7;", "    1 7;"), r":9: expected 'dest : demand;' entries"),
    (("<NUMBER OF ZONES> 3\n", ""), r"no <NUMBER OF ZONES>"),
    (("<END OF METADATA>", "<END>"), r"no <END OF METADATA> line"),
])
def test_trips_reader_refuses_malformed_files(tmp_path, change, message):
    path = tmp_path / "Small_trips.tntp"
    path.write_text(TRIPS.replace(*change))
    with pytest.raises(ValueError, match=message):
        tntp.read_trips(path)


def test_cores_come_from_a_trial_within_the_affinity_mask():
    problem = assignment.generated_problem()
    cores, reason = assignment.choose_cores(problem, seconds=0.01)
    processors = len(os.sched_getaffinity(0))
    assert 1 <= cores <= processors
    # the reason shows every count tried, the chosen one among them
    assert "cores= 1: " in reason and f"{cores}: " in reason
    assert f"{processors} processors in this process's affinity mask" in reason


def tanh_sinh(f, upper, digits=40, h=decimal.Decimal(1) / 32, reach=4):
    """The integral of f from 0 to upper by the tanh-sinh rule in decimal
    arithmetic of `digits` digits: exact far beyond double precision for
    smooth integrands, even those like x ** 4.5 whose higher derivatives
    blow up at an end."""
    with decimal.localcontext() as context:
        context.prec = digits
        half_pi = decimal.Decimal("1.5707963267948966192313216916397514420985846996876")
        half = upper / 2
        total = decimal.Decimal(0)
        for k in range(-int(reach / h), int(reach / h) + 1):
            u = k * h
            sinh_u, cosh_u = (u.exp() - (-u).exp()) / 2, (u.exp() + (-u).exp()) / 2
            e = (half_pi * sinh_u).exp()
            cosh_v = (e + 1 / e) / 2
            t = (e - 1 / e) / (e + 1 / e)
            weight = half_pi * cosh_u / (cosh_v * cosh_v)
            total += weight * f(half * (1 + t))
        return total * h * half


@pytest.mark.parametrize("beta", [1.0, 4.0, 4.5, 0.5])
def test_beckmann_objective_is_the_integral_of_the_link_costs(beta):
    # capacity 1 with a tiny alpha (as some TNTP files write), free flow,
    # near and far above capacity, and a link without flow
    capacity = np.array([1.0, 2000.0, 900.0, 1500.0, 49500.0, 700.0])
    flows = np.array([3000.0, 10.0, 880.0, 4500.0, 12345.6, 0.0])
    problem = small_problem(
        init=np.zeros(6, dtype=np.int64), term=np.ones(6, dtype=np.int64), capacity=capacity,
        fftime=np.array([0.5, 1.7, 3.25, 12.0, 0.01, 2.0]),
        alpha=np.array([1e-13, 0.15, 0.15, 1.0, 0.83, 0.15]), beta=np.full(6, beta))
    integrals = assignment.Beckmann(problem, 1).link_integrals(flows)
    D = decimal.Decimal
    for link in range(problem.links):
        fftime, alpha = D(problem.fftime[link]), D(problem.alpha[link])
        cap, b = D(capacity[link]), D(beta)
        exact = tanh_sinh(lambda x: fftime * (1 + alpha * (x / cap) ** b), D(flows[link]))
        assert abs(D(integrals[link]) - exact) <= D("1.5e-16") * exact, link


def test_comparison_takes_the_worst_congested_link():
    # link 0: the largest difference, but uncongested at both flows;
    # link 2: capacity 1 and alpha 1e-25, yet far above free flow at its
    # published flow; link 3: congested only at the assigned flow.
    problem = small_problem(
        capacity=np.array([5000.0, 800.0, 1.0, 5000.0, 900.0, 900.0]),
        fftime=np.ones(6), alpha=np.array([0.15, 0.15, 1e-25, 0.15, 0.15, 0.15]),
        beta=np.full(6, 4.0),
        published=np.array([100.0, 1000.0, 1e7, 500.0, 50.0, 900.0]))
    times = assignment.LinkCosts(problem, 1)
    for flows, worst, compared, uncongested in [
            ([200.0, 1100.0, 1.15e7, 500.0, 50.0, 900.0], 2, 3, 3),
            ([200.0, 1050.0, 1e7, 600.0, 50.0, 900.0], 1, 3, 3),
            ([200.0, 1000.0, 1e7, 2000.0, 50.0, 900.0], 3, 4, 2)]:
        flows = np.array(flows)
        c = assignment.published_difference(problem, flows, times(flows, np.empty(6)))
        assert (c.worst, c.compared, c.uncongested) == (worst, compared, uncongested)
        assert max(c.congestion) > 1.001
        assert c.largest == pytest.approx(abs(flows[worst] / problem.published[worst] - 1))


def write_tntp(folder, name, problem):
    """problem as NAME_net.tntp and NAME_trips.tntp in folder."""
    links = "\n".join(
        f"{i + 1} {j + 1} {c!r} 1.0 {t!r} {a!r} {b!r} 0 0 1 ;" for i, j, c, t, a, b in zip(
            problem.init.tolist(), problem.term.tolist(), problem.capacity.tolist(),
            problem.fftime.tolist(), problem.alpha.tolist(), problem.beta.tolist()))
    (folder / f"{name}_net.tntp").write_text(
        f"<NUMBER OF ZONES> {problem.zones}\n<NUMBER OF NODES> {problem.nodes}\n"
        f"<FIRST THRU NODE> {problem.first_thru + 1}\n<NUMBER OF LINKS> {problem.links}\n"
        f"<END OF METADATA>\n~ init term capacity length fftime b power speed toll type ;\n"
        f"{links}\n")
    origins = "\n".join(
        f"Origin {o + 1}\n" + " ".join(f"{d + 1} : {float(problem.demand[o, d])!r};"
                                       for d in range(problem.zones) if problem.demand[o, d])
        for o in range(problem.zones) if problem.demand[o].any())
    (folder / f"{name}_trips.tntp").write_text(
        f"<NUMBER OF ZONES> {problem.zones}\n<END OF METADATA>\n{origins}\n")


def test_network_output_and_method_options(tmp_path, capsys):
    congested = small_problem(capacity=np.full(6, 2.0), alpha=np.full(6, 0.15),
                              beta=np.full(6, 4.0))
    write_tntp(tmp_path, "Other", small_problem())
    write_tntp(tmp_path, "Small", congested)
    output = tmp_path / "out" / "flows.csv"
    common = ["--networks", str(tmp_path), "--network", "Small", "--chart",
              str(tmp_path / "gap.png"), "--cores", "1", "--gap", "1e-9"]
    assert assignment.cli.main(common + ["--method", "fw", "--output", str(output)]) == 0
    printed = capsys.readouterr().out
    assert "Small:" in printed and "Other" not in printed
    assert "targets taken: fw " in printed and "cfw" not in printed
    rows = list(csv.reader(output.open()))
    assert rows[0] == ["link", "init_node", "term_node", "flow", "travel_time"]
    # the assignment itself, on the problem the files were written from
    expected = assignment.assign(congested, method="fw", gap=1e-9, cores=1)
    assert [row[:3] for row in rows[1:]] == [
        [str(link), str(i + 1), str(j + 1)]
        for link, (i, j) in enumerate(zip(congested.init, congested.term), 1)]
    assert [float(row[3]) for row in rows[1:]] == expected.flows.tolist()
    assert [float(row[4]) for row in rows[1:]] == expected.times.tolist()

    # both networks, by bi-conjugate Frank-Wolfe (the default): a file each
    del common[2:4]
    assert assignment.cli.main(common + ["--output", str(output)]) == 0
    assert "targets taken: fw " in capsys.readouterr().out
    assert sorted(p.name for p in output.parent.iterdir()) == [
        "flows-Other.csv", "flows-Small.csv", "flows.csv"]


def test_seconds_stop_the_iterations(capsys):
    argv = ["--generated", "small", "--gap", "1e-12", "--cores", "1", "--chart", os.devnull]
    assert assignment.cli.main(argv + ["--seconds", "1e-9"]) == 0  # stopped where asked
    printed = capsys.readouterr().out
    assert "stopped at the time limit of 1e-09 s: relative gap" in printed
    assert " after 1 iteration," in printed
    assert assignment.cli.main(argv + ["--max-iterations", "3"]) == 1
    assert "stopped at the iteration limit" in capsys.readouterr().out


@pytest.mark.parametrize("argv, message", [
    (["--network", "Small"], "--network NAME needs --networks DIR"),
    (["--networks", ".", "--network", "Nowhere"], "no Nowhere_net.tntp in ."),
    (["--seconds", "0"], "--seconds must be positive"),
])
def test_options_refused(argv, message):
    # as a user runs it: the folder, from anywhere
    run = subprocess.run([sys.executable, str(EXAMPLES / "assignment"), *argv],
                         capture_output=True, text=True, cwd=EXAMPLES.parent)
    assert run.returncode == 2
    assert message in run.stderr
