"""trailurl-tool on Linux: the cases every platform shares, and what only
Linux shows (permissions, holes, a full disk, FIFOs, the launcher reading
what the tool wrote)."""

import os
import shutil
import stat
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import signing  # noqa: E402
from harness import URL, TempDirTest, Tool, make_zip, parse_args, trailer  # noqa: E402
import harness  # noqa: E402
from launcher_cases import LauncherCases  # noqa: E402
from link_cases import SignedLinkCases  # noqa: E402
from signing_tool_cases import SigningToolCases  # noqa: E402
from tool_cases import ToolCases, ToolChecks  # noqa: E402

ARGS = None


class Program(TempDirTest):
    """The Linux program."""

    def setUp(self):
        super().setUp()
        self.tool = Tool(ARGS.tool)
        self.version = ARGS.version


class Shared(ToolCases, Program):
    pass


class Links(SignedLinkCases, ToolChecks, Program):
    def sign(self, args):
        return self.tool_run("link", *args)


class Launcher(LauncherCases, Program):
    def setUp(self):
        super().setUp()
        self.exe = ARGS.exe
        self.host = ARGS.host
        self.fixtures = signing.Fixtures(self.path("fixtures"))


class Signing(SigningToolCases, Program):
    def setUp(self):
        super().setUp()
        self.exe = ARGS.exe
        self.host = ARGS.host
        self.fixtures = signing.Fixtures(self.path("fixtures"))

    def extracted(self, name, launcher=None):
        link = self.path(name + ".link")
        exe = ARGS.exe if launcher is None else self.path(launcher)
        os.chmod(exe, 0o755)
        subprocess.run([exe, self.path(name), link], check=True, timeout=20)
        return self.get(name + ".link")


class LinuxOnly(ToolChecks, Program):
    def test_permissions_are_kept(self):
        self.put("host.dat", b"data")
        os.chmod(self.path("host.dat"), 0o751)
        self.assert_done(self.tool_run("stamp", "host.dat", URL))
        self.assertEqual(stat.S_IMODE(os.stat(self.path("host.dat")).st_mode), 0o751)
        self.assert_done(self.tool_run("strip", "-o", "out.dat", "host.dat"))
        self.assertEqual(stat.S_IMODE(os.stat(self.path("out.dat")).st_mode), 0o751)

    def test_holes_are_kept_and_show_reads_only_the_end(self):
        big = self.path("big.iso")
        with open(big, "wb") as f:
            f.write(b"start")
            f.truncate(64 * 2**30)
        self.assert_done(self.tool_run("stamp", "-o", "stamped.iso", "big.iso", URL))
        stamped = os.stat(self.path("stamped.iso"))
        self.assertEqual(stamped.st_size, 64 * 2**30 + len(trailer(URL)))
        self.assertLess(stamped.st_blocks * 512, 2**20, "the holes were filled")
        with open(self.path("stamped.iso"), "rb") as f:
            self.assertEqual(f.read(5), b"start")
            f.seek(-len(trailer(URL)), os.SEEK_END)
            self.assertEqual(f.read(), trailer(URL))
        self.assert_done(self.tool_run("show", "stamped.iso"), URL + b"\n")

    def test_fifo_is_refused_without_waiting(self):
        os.mkfifo(self.path("fifo"))
        for args in (["show", "fifo"], ["stamp", "fifo", URL], ["strip", "fifo"]):
            with self.subTest(args=args):
                result = self.tool.run(*args, cwd=self.dir, timeout=10)
                self.assertEqual(result.code, 2)
                self.assertEqual(result.error_lines(), ["trailurl-tool: fifo: not a regular file"])
                self.assertEqual(self.listing(), ["fifo"])

    def test_full_disk_leaves_the_file_as_it_was(self):
        if os.geteuid() != 0:
            raise harness.Lacking("mounting a tmpfs needs root")
        disk = self.path("disk")
        os.mkdir(disk)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", disk], capture_output=True)
        if mounted.returncode != 0:
            raise harness.Lacking("cannot mount a tmpfs here")
        self.addCleanup(subprocess.run, ["umount", "-l", disk])
        original = os.urandom(300 * 1024)
        with open(os.path.join(disk, "host.dat"), "wb") as f:
            f.write(original)
        before = self.snapshot()
        self.assert_refused(self.tool_run("stamp", os.path.join("disk", "host.dat"), URL), before)

    def test_the_launcher_reads_what_the_tool_wrote(self):
        signing.require()
        self.put("plain.dat", b"installer bytes " * 64)
        make_zip(self.path("setup.zip"), b"comment")
        shutil.copy(signing.Fixtures(self.path("fixtures")).signed("x64", "dual"), self.path("signed.exe"))
        for name in ("plain.dat", "setup.zip", "signed.exe"):
            with self.subTest(name):
                self.assert_done(self.tool_run("stamp", name, URL))
                link = self.path(name + ".link")
                subprocess.run([ARGS.exe, self.path(name), link], check=True, timeout=20)
                self.assertEqual(self.get(name + ".link"), URL + b"\0")


if __name__ == "__main__":
    ARGS, argv = parse_args("tool", "exe", "host", "version")
    harness.main(argv=argv, verbosity=2)
