"""Negative control of the Windows launcher's signature check: the tamper
tables of test_redirect.py under Wine against the launcher built (with this
build's toolchain) with the check's verdict dropped must fail in exactly the
rows only that check refuses (tests/support/launcher_control.py)."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import launcher_control  # noqa: E402

if __name__ == "__main__":
    sys.exit(launcher_control.main(os.path.join(os.path.dirname(os.path.abspath(__file__)), "test_redirect.py")))
