"""trailurl-tool.exe under Wine: the cases every platform shares, a folder
whose name is outside the ANSI code page, long paths, the read-only
attribute, runs interrupted or under a file another program rewrites, and
the Windows launcher reading what the tool wrote."""

import hashlib
import os
import shutil
import stat
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import signing  # noqa: E402
from harness import URL, TempDirTest, Tool, Wine, make_zip, parse_args, trailer, windows_path  # noqa: E402
import harness  # noqa: E402
from launcher_cases import LauncherCases  # noqa: E402
from link_cases import SignedLinkCases  # noqa: E402
from signed_cases import SIGNED_URL  # noqa: E402
from signing_tool_cases import SigningToolCases, ToolKey  # noqa: E402
from tool_cases import ToolCases, ToolChecks  # noqa: E402

ARGS = None
WINE = None
FIXTURES = None


def setUpModule():
    global WINE, FIXTURES
    WINE = Wine(ARGS.wine, ARGS.prefix, ARGS.runcmd)
    FIXTURES = signing.Fixtures(tempfile.mkdtemp(prefix="trailurl-signed-"))


def tearDownModule():
    WINE.stop()
    shutil.rmtree(FIXTURES.folder, True)


class Program(TempDirTest):
    """The Windows program under Wine."""

    def setUp(self):
        super().setUp()
        self.tool = Tool(ARGS.tool, WINE)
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
        self.fixtures = FIXTURES


class Signing(SigningToolCases, Program):
    """key, --sign-key and --public-key over bcrypt.dll."""

    def setUp(self):
        super().setUp()
        self.exe = ARGS.exe
        self.host = ARGS.host
        self.fixtures = FIXTURES

    def extracted(self, name, launcher=None):
        exe = windows_path(os.path.abspath(ARGS.exe) if launcher is None else self.path(launcher))
        code, log = WINE.run(exe, ("trailurl.exe %s/%s" % (windows_path(self.path(name)),
                                                           windows_path(self.path(name + ".link")))).encode())
        self.assertEqual(code, 0, log)
        return self.get(name + ".link")

    def test_keys_move_between_the_windows_and_the_linux_tool(self):
        """A key pair made by either tool signs with the other: the records
        verify in the maker's show and under openssl, and a launcher keyed
        by the other tool takes them."""
        if ARGS.linux_tool == "-" or not os.path.exists(ARGS.linux_tool):
            raise harness.Lacking("no Linux trailurl-tool named (TRAILURL_LINUX_TOOL)")
        windows, linux = self.tool, Tool(ARGS.linux_tool)
        self.put("host.dat", b"installer bytes " * 20)
        with open(ARGS.exe, "rb") as f:
            self.put("trailurl.exe", f.read())
        for maker_name, maker, user in (("windows", windows, linux), ("linux", linux, windows)):
            with self.subTest(made_by=maker_name):
                made = maker.run("key", "-o", maker_name + ".key", cwd=self.dir)
                self.assertEqual(made.code, 0, made.err)
                key = ToolKey(self.dir, maker_name)
                signed, link, keyed = maker_name + "-signed.dat", maker_name + ".link", maker_name + "-keyed.exe"
                private, public = maker_name + ".key", maker_name + ".pub"
                for args in (("stamp", "-o", signed, "--sign-key", private, "host.dat", SIGNED_URL),
                             ("urlfile", "-o", link, "--sign-key", private, SIGNED_URL),
                             ("launcher", "-o", keyed, "--public-key", public, "trailurl.exe")):
                    result = user.run(*args, cwd=self.dir)
                    self.assertEqual(result.code, 0, (args, result.err))
                self.assertTrue(key.verifies(SIGNED_URL, self.record_of(self.get(signed), SIGNED_URL)))
                self.assertTrue(key.verifies(SIGNED_URL, self.get(link)[-64:]))
                for args in (("show", "--strict", "--public-key", public, signed),
                             ("show", "--strict", "--launcher", keyed, signed)):
                    shown = maker.run(*args, cwd=self.dir)
                    self.assertEqual((shown.code, shown.out), (0, SIGNED_URL + b"\n"), (args, shown.err))
                # The maker's fingerprint is the one the other tool prints
                # for the launcher it keyed.
                fingerprint = hashlib.sha256(key.point).hexdigest().encode()
                self.assertEqual(made.out, b"public key fingerprint: " + fingerprint + b"\n")
                self.assertIn(b"public key: " + fingerprint, user.run("launcher", keyed, cwd=self.dir).out)


class WindowsOnly(ToolChecks, Program):
    def test_folder_outside_the_ansi_code_page(self):
        """The manifest makes UTF-8 the program's code page, so a Polish
        folder name reaches the file calls intact on a Western one."""
        self.assertNotEqual(WINE.ansi_code_page(), "65001", "the prefix itself uses UTF-8; the case shows nothing")
        folder = "Łódź"
        os.mkdir(self.path(folder))
        self.put(folder + "/host.dat", b"installer bytes")
        name = os.path.join(folder, "host.dat")
        self.assert_done(self.tool_run("stamp", name, URL))
        self.assertEqual(self.get(name), b"installer bytes" + trailer(URL))
        self.assert_done(self.tool_run("show", name), URL + b"\n")
        self.assert_done(self.tool_run("strip", "-o", os.path.join(folder, "plain.dat"), name))
        self.assertEqual(self.get(os.path.join(folder, "plain.dat")), b"installer bytes")

    def test_signed_exe_in_a_folder_outside_the_ansi_code_page(self):
        signing.require()
        folder = "Łódź"
        os.mkdir(self.path(folder))
        name = os.path.join(folder, "setup.exe")
        shutil.copy(FIXTURES.signed("x64", "dual"), self.path(name))
        self.assert_done(self.tool_run("stamp", name, URL))
        self.assertEqual(signing.problems(self.path(name), FIXTURES, signatures=2, trailer=trailer(URL)), [])
        self.assert_done(self.tool_run("show", name), URL + b"\n")
        self.assert_done(self.tool_run("strip", name))
        self.assertEqual(self.get(name), signing.read(FIXTURES.signed("x64", "dual")))

    def test_interrupted_runs_leave_nothing(self):
        """A console Ctrl+C, or the process terminated, while the tool
        copies a large host: no temporary file is left, OUT is not made and
        FILE is as it was."""
        size = 2**30
        with open(self.path("big.dat"), "wb") as f:
            f.write(b"start")
            f.truncate(size)
        tool = windows_path(os.path.abspath(ARGS.tool))
        pattern = windows_path(self.path("~*"))
        for how in ("ctrlc", "kill"):
            for args in (b"stamp -o out.dat big.dat " + URL, b"stamp big.dat " + URL):
                with self.subTest(how=how, args=args):
                    code, log = WINE.run(tool, b"trailurl-tool.exe " + args, cwd=windows_path(self.dir),
                                         interrupt=(how, pattern), timeout=120)
                    self.assertNotIn("runcmd:", log)
                    self.assertEqual(self.listing(), ["big.dat"])
                    self.assertEqual(os.path.getsize(self.path("big.dat")), size)

    def test_read_only_is_kept(self):
        self.put("host.dat", b"installer bytes")
        os.chmod(self.path("host.dat"), 0o444)
        self.assert_done(self.tool_run("stamp", "host.dat", URL))
        self.assertEqual(self.get("host.dat"), b"installer bytes" + trailer(URL))
        self.assertEqual(stat.S_IMODE(os.stat(self.path("host.dat")).st_mode) & 0o222, 0, "made writable")
        self.assert_done(self.tool_run("strip", "-o", "out.dat", "host.dat"))
        self.assertEqual(stat.S_IMODE(os.stat(self.path("out.dat")).st_mode) & 0o222, 0, "made writable")
        self.put("plain.dat", b"data")
        self.assert_done(self.tool_run("stamp", "plain.dat", URL))
        self.assertNotEqual(stat.S_IMODE(os.stat(self.path("plain.dat")).st_mode) & 0o200, 0)

    def test_failures_leave_nothing_whatever_the_attributes(self):
        """A result that cannot be put in place (OUT a folder, or FILE held
        open by another program that does not share it for deletion): exit
        2, FILE as it was and nothing beside it, for a read-only FILE as for
        a writable one; and where the same commands succeed, the result keeps
        FILE's read-only attribute."""
        tool = windows_path(os.path.abspath(ARGS.tool))
        host = b"installer bytes" + trailer(b"http://old.example/")
        commands = {"stamp": [b"stamp", b"host.dat", URL], "strip": [b"strip", b"host.dat"],
                    "template": [b"template", b"host.dat", URL]}
        for read_only in (True, False):
            for command, args in commands.items():
                for failure in ("OUT a folder", "FILE held open"):
                    with self.subTest(command=command, read_only=read_only, failure=failure):
                        for name in self.listing():
                            path = self.path(name)
                            os.rmdir(path) if os.path.isdir(path) else os.remove(path)
                        self.put("host.dat", host)
                        os.chmod(self.path("host.dat"), 0o444 if read_only else 0o644)
                        options = {}
                        line = args
                        if failure == "OUT a folder":
                            os.mkdir(self.path("out"))
                            line = args[:1] + [b"-o", b"out"] + args[1:]
                        else:
                            options["lock"] = windows_path(self.path("host.dat"))
                        code, log = WINE.run(tool, b" ".join([b"trailurl-tool.exe"] + line),
                                             cwd=windows_path(self.dir), **options)
                        self.assertNotIn("runcmd:", log)
                        self.assertEqual(code, 2, log)
                        self.assertEqual(self.listing(), ["host.dat", "out"] if failure == "OUT a folder"
                                         else ["host.dat"])
                        if failure == "OUT a folder":
                            self.assertEqual(self.listing(self.path("out")), [])
                        self.assertEqual(self.get("host.dat"), host)
                        mode = stat.S_IMODE(os.stat(self.path("host.dat")).st_mode)
                        self.assertEqual(mode & 0o200 == 0, read_only, "FILE's attribute changed")
        # The controls: the same commands where nothing is in the way.
        for command, args in commands.items():
            for out in (None, "out.dat"):
                with self.subTest(command=command, out=out):
                    for name in self.listing():
                        os.remove(self.path(name))
                    self.put("host.dat", host)
                    os.chmod(self.path("host.dat"), 0o444)
                    line = [a.decode() for a in args]
                    if out:
                        line = line[:1] + ["-o", out] + line[1:]
                    self.assert_done(self.tool_run(*line))
                    result = out or "host.dat"
                    self.assertEqual(self.listing(), sorted({"host.dat", result}))
                    self.assertNotEqual(self.get(result), host)
                    self.assertEqual(stat.S_IMODE(os.stat(self.path(result)).st_mode) & 0o222, 0, "made writable")

    def test_long_paths(self):
        """A short name in a folder near MAX_PATH, and a path far past it."""
        for length in (250, 400):
            with self.subTest(length=length):
                folder = self.dir
                while len(windows_path(folder)) < length - 12:
                    folder = os.path.join(folder, "f" * min(60, length - 12 - len(windows_path(folder))))
                os.makedirs(folder, exist_ok=True)
                host = os.path.join(folder, "a.dat")
                with open(host, "wb") as f:
                    f.write(b"installer bytes")
                name = windows_path(host)
                self.assertLess(abs(len(name) - length), 12)
                self.assert_done(self.tool_run("stamp", name, URL))
                self.assert_done(self.tool_run("show", name), URL + b"\n")
                self.assert_done(self.tool_run("strip", "-o", name[:-5] + "b.dat", name))
                self.assertEqual(sorted(os.listdir(folder)), ["a.dat", "b.dat"])
                with open(os.path.join(folder, "b.dat"), "rb") as f:
                    self.assertEqual(f.read(), b"installer bytes")

    def test_a_real_writer_rewriting_the_file(self):
        """The writer case of ToolChecks, 30 runs under Wine."""
        self.check_stamps_under_a_writer(30)

    def test_the_launcher_reads_what_the_tool_wrote(self):
        signing.require()
        self.put("plain.dat", b"installer bytes " * 64)
        make_zip(self.path("setup.zip"), b"comment")
        shutil.copy(FIXTURES.signed("x86", "timestamped"), self.path("signed.exe"))
        exe = windows_path(os.path.abspath(ARGS.exe))
        for name in ("plain.dat", "setup.zip", "signed.exe"):
            with self.subTest(name):
                self.assert_done(self.tool_run("stamp", name, URL))
                line = b"trailurl.exe " + windows_path(self.path(name)).encode() + b"/" + \
                    windows_path(self.path(name + ".link")).encode()
                code, log = WINE.run(exe, line)
                self.assertEqual(code, 0, log)
                self.assertEqual(self.get(name + ".link"), URL + b"\0")

    def test_the_launcher_reads_a_copy_of_a_signed_template(self):
        """The Windows tool makes a template of a signed exe and a copy of it
        for a second URL; the copy verifies, keeps all but the template's last
        265 bytes, and the launcher extracts the second URL from it."""
        signing.require()
        shutil.copy(FIXTURES.signed("x64", "dual"), self.path("signed.exe"))
        second = b"https://www.example.com/buy?ref=4711"
        self.assert_done(self.tool_run("template", "-o", "template.exe", "signed.exe", URL))
        self.assert_done(self.tool_run("stamp", "-o", "copy.exe", "template.exe", second))
        template, copy = self.get("template.exe"), self.get("copy.exe")
        self.assertEqual((len(copy), copy[:-265]), (len(template), template[:-265]))
        self.assert_done(self.tool_run("tail", "template.exe", second), copy[-265:])
        slot = second.ljust(259, b"\0") + (259).to_bytes(4, "little")
        self.assertEqual(signing.problems(self.path("copy.exe"), FIXTURES, signatures=2, trailer=slot), [])
        line = b"trailurl.exe " + windows_path(self.path("copy.exe")).encode() + b"/" + \
            windows_path(self.path("copy.link")).encode()
        code, log = WINE.run(windows_path(os.path.abspath(ARGS.exe)), line)
        self.assertEqual(code, 0, log)
        self.assertEqual(self.get("copy.link"), second + b"\0")
        self.assert_done(self.tool_run("strip", "copy.exe"))
        self.assertEqual(self.get("copy.exe"), signing.read(FIXTURES.signed("x64", "dual")))


if __name__ == "__main__":
    ARGS, argv = parse_args("tool", "exe", "runcmd", "wine", "prefix", "host", "version", "linux_tool")
    harness.main(argv=argv, verbosity=2)
