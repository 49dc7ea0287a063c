"""User-equilibrium traffic assignment with flowkern.bpr for the link costs.

Bi-conjugate Frank-Wolfe by default (--method fw, cfw, bfw). Every
iteration: link costs at the current flows (flowkern.bpr); shortest paths
from every origin zone (scipy.sparse.csgraph.dijkstra); all-or-nothing
loading of each origin's tree; the relative gap (TSTT - SPTT) / TSTT and
the Beckmann objective (flowkern.bpr again); a target and a line search.

The files, each short:

    costs.py       every flowkern.bpr call: link costs, the Beckmann
                   objective, the timed trial that picks `cores`
    network.py     the problems: TNTP files or generated networks
    paths.py       shortest paths and the loading (compiled by Numba when
                   installed)
    methods.py     fw, cfw, bfw and the line search
    report.py      what is printed, the comparison with published flows,
                   the CSV and the chart
    exactness.py   flowkern.bpr against NumPy: speed and bits
    cli.py         the command line

Run from the repository as `python examples/assignment --networks DIR`
(or `python -m assignment` with examples/ on the path); --help lists the
options.
"""

from .costs import COSTS, Beckmann, LinkCosts, NumpyCosts, choose_cores, dot
from .methods import METHODS, Result, assign
from .network import GENERATED, Problem, generated_city, generated_problem, problem_from_files
from .paths import Graph
from .report import published_difference

__all__ = ["COSTS", "GENERATED", "METHODS", "Beckmann", "Graph", "LinkCosts", "NumpyCosts",
           "Problem", "Result", "assign", "choose_cores", "dot", "generated_city",
           "generated_problem", "problem_from_files", "published_difference"]
