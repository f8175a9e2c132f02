"""trailurl-tool.exe under Wine on Windows Installer packages: the cases
every platform shares, the Windows launcher reading each stamped package, and
Wine's msiexec installing stamped packages."""

import glob
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import msi  # noqa: E402
import signing  # noqa: E402
from harness import URL, TempDirTest, Tool, Wine, parse_args, trailer, windows_path  # noqa: E402
import harness  # noqa: E402
from msi_cases import SIGNED, MsiCases, MsiChecks  # noqa: E402

ARGS = None
WINE = None
PACKAGES = None


def setUpModule():
    global WINE, PACKAGES
    msi.require()
    WINE = Wine(ARGS.wine, ARGS.prefix, ARGS.runcmd)
    folder = tempfile.mkdtemp(prefix="trailurl-msi-")
    PACKAGES = msi.Packages(folder, signing.Fixtures(folder))


def tearDownModule():
    if WINE is not None:
        WINE.stop()
    if PACKAGES is not None:
        shutil.rmtree(PACKAGES.folder, True)


class Packages(TempDirTest):
    """The Windows program under Wine on the packages of this run."""

    def setUp(self):
        super().setUp()
        self.tool = Tool(ARGS.tool, WINE)
        self.packages = PACKAGES


class Shared(MsiCases, Packages):
    pass


class WindowsOnly(MsiChecks, Packages):
    def test_the_launcher_reads_each_stamped_package(self):
        exe = windows_path(os.path.abspath(ARGS.exe))
        for size, kind in SIGNED + [("small", None)]:
            with self.subTest(size=size, kind=kind):
                self.put_package(size, kind)
                self.assert_done(self.tool_run("stamp", "setup.msi", URL))
                line = b"trailurl.exe " + windows_path(self.path("setup.msi")).encode() + b"/" + \
                    windows_path(self.path("link.dat")).encode()
                code, log = WINE.run(exe, line)
                self.assertEqual(code, 0, log)
                self.assertEqual(self.get("link.dat"), URL + b"\0")

    def msiexec(self, *args):
        result = subprocess.run([WINE.loader, "msiexec", *args, "/qn"], env=WINE.env, capture_output=True,
                                timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))

    def installed(self):
        return glob.glob(os.path.join(WINE.env["WINEPREFIX"], "drive_c", "users", "*", "AppData", "Local",
                                      "trailurl-test", msi.INSTALLED_FILE))

    def test_msiexec_installs_stamped_packages(self):
        """Slow (a few seconds each): two packages, 512- and 4096-byte sectors."""
        for size, kind in (("small", "dual"), ("large", "single")):
            with self.subTest(size=size, kind=kind):
                self.put_package(size, kind)
                self.assert_done(self.tool_run("stamp", "setup.msi", URL))
                self.assertEqual(msi.problems(self.path("setup.msi"), self.packages, size, kind,
                                              trailer(URL)), [])
                package = windows_path(self.path("setup.msi"))
                self.msiexec("/i", package)
                found = self.installed()
                self.assertEqual(len(found), 1, found)
                self.assertEqual(signing.read(found[0]), signing.read(self.packages.path(size + ".bin")))
                self.msiexec("/x", package)
                self.assertEqual(self.installed(), [])


if __name__ == "__main__":
    ARGS, argv = parse_args("tool", "exe", "runcmd", "wine", "prefix")
    harness.main(argv=argv, verbosity=2)
