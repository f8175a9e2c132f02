"""The Windows program runs on a clean Windows: it imports only DLLs that
every Windows has, and at start only kernel32 and the C runtime; it carries
its manifest and version information, and it stays within its size budget.
The Windows trailurl-tool.exe imports only kernel32 and the C runtime too."""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import parse_args  # noqa: E402
import harness  # noqa: E402

ARGS = None


def objdump(*options, exe=None):
    return subprocess.run([ARGS.objdump, *options, exe or ARGS.exe], capture_output=True, text=True,
                          check=True).stdout


class Executable(unittest.TestCase):
    def test_imports_only_kernel32_and_msvcrt(self):
        dlls = sorted(name.lower() for name in re.findall(r"DLL Name: (\S+)", objdump("-p")))
        self.assertEqual(dlls, ["kernel32.dll", "msvcrt.dll"])

    def test_is_a_gui_program(self):
        # Subsystem 2 is the Windows GUI: no console opens with it.
        self.assertRegex(objdump("-p"), r"Subsystem\s+0+2\s")

    def test_within_size_budget(self):
        size = os.path.getsize(ARGS.exe)
        self.assertLessEqual(size, int(ARGS.max_size), "%d bytes, budget %s" % (size, ARGS.max_size))

    def test_carries_manifest_and_version(self):
        with open(ARGS.exe, "rb") as f:
            data = f.read()
        for needed in (b'level="asInvoker"', b"Microsoft.Windows.Common-Controls",
                       b"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", b"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
                       b"PerMonitorV2", b"<activeCodePage", b">UTF-8</activeCodePage>"):
            self.assertIn(needed, data)
        # VERSIONINFO strings are UTF-16.
        for needed in ("ProductName", "trailurl", "FileVersion"):
            self.assertIn(needed.encode("utf-16-le"), data)



class ToolExecutable(unittest.TestCase):
    def test_imports_only_kernel32_and_msvcrt(self):
        """trailurl-tool.exe loads the DLLs of its cryptography and of a
        private key's permissions (bcrypt.dll, advapi32.dll) from the system
        folder where it needs them; it imports none of them."""
        dlls = sorted(name.lower() for name in re.findall(r"DLL Name: (\S+)", objdump("-p", exe=ARGS.tool)))
        self.assertEqual(dlls, ["kernel32.dll", "msvcrt.dll"])


if __name__ == "__main__":
    ARGS, argv = parse_args("objdump", "exe", "max-size", "tool")
    harness.main(argv=argv, verbosity=2)
