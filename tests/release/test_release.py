"""The release command end to end: it runs twice, from two copies of the
sources in two folders, and once more signed with a certificate made here;
then the packages are checked as a vendor and a Debian user meet them.

Run as: test_release.py --source CLONE --work FOLDER
The work folder is emptied first and kept afterwards for a look.

The cases are in the modules of their concern beside this one (release_*.py),
the runs and helpers they share in release_runs.py."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import parse_args  # noqa: E402
import harness  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import release_runs  # noqa: E402
from release_debian import DebianPackage, NginxModulePackage  # noqa: E402,F401
from release_pages import EdgePackage, Guide, ModulePage, PastedCommands, QuickStart, ReleasedPages  # noqa: E402,F401
from release_reproducible import Checksums, Reproducible  # noqa: E402,F401
from release_signed import Signed, SigningSettings  # noqa: E402,F401
from release_windows import WindowsPackage  # noqa: E402,F401


if __name__ == "__main__":
    release_runs.ARGS, argv = parse_args("source", "work")
    harness.main(argv=argv, verbosity=2)
