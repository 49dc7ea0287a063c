"""`python examples/assignment ARGS` or `python -m assignment ARGS`."""

import pathlib
import sys

if not __package__:  # run as a folder: make examples/ importable
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

from assignment.cli import main  # noqa: E402

sys.exit(main())
