"""trailurl in the installers vendors build, under Wine: the example NSIS
script and WiX source (examples/) built, signed with a throwaway
certificate, stamped, installed silently into a prefix of this suite's own,
their shortcut answered OK, and uninstalled; from and into folders with
blanks, Latin-1 and Cyrillic letters. Then each way the vendor guide (docs/guide.md) names in
which an installer ends up with no URL file of its own, without a word.

Every program is started with an exact command line (runcmd), apart from the
shortcut, which the shell starts as a double click does (start.exe)."""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import signing  # noqa: E402
from harness import (CAPTION, URL, FakeXdgOpen, TempDirTest, Tool, Wine, Xvfb, require, shell_calls, trailer,  # noqa: E402
                     windows_path)
import harness  # noqa: E402

ARGS = None
WINE = None
X = None
FIXTURES = None
WORK = None

# The URL file that the examples install first, for a copy without a
# trailer.
DEFAULT = b"https://www.example.com/trial\0"
# A URL file that an earlier install left.
EARLIER = b"https://www.example.com/earlier\0"

# The folder the installer is started from and the folder it installs into.
FOLDERS = [
    ("blanks", "Downloads Folder", "Example App"),
    ("latin1", "T\u00e9l\u00e9chargements", "\u00c4pp \u00d6ffnen"),
    ("cyrillic", "\u0417\u0430\u0433\u0440\u0443\u0437\u043a\u0438",
     "\u041f\u0440\u043e\u0433\u0440\u0430\u043c\u043c\u0430 \u041f\u0440\u0438\u043c\u0435\u0440"),
]

# The line of the NSIS example that runs the extraction.
EXTRACT_LINE = "ExecWait '\"$INSTDIR\\trailurl.exe\" $EXEPATH/$INSTDIR\\Link.dat'"


def setUpModule():
    global WINE, X, FIXTURES, WORK
    require("makensis", "wixl", "msibuild")
    signing.require()
    # A prefix of this suite's own, of the build's architecture. Shortcuts
    # stay in the prefix: no menu entries are made for the desktop outside.
    os.environ["WINEARCH"] = "win32" if ARGS.arch == "x86" else "win64"
    os.environ["WINEDLLOVERRIDES"] = "winemenubuilder.exe=d;mscoree,mshtml="
    WINE = Wine(ARGS.wine, ARGS.prefix, ARGS.runcmd)
    X = Xvfb()
    # Every program of the suite sees the display, as on a desktop: the
    # first one that needs a window brings up the prefix's desktop for all
    # that follow, the box included.
    WINE.env["DISPLAY"] = X.display
    WORK = tempfile.mkdtemp(prefix="trailurl-installers-")
    FIXTURES = signing.Fixtures(os.path.join(WORK, "signing"))


def tearDownModule():
    WINE.stop()
    X.stop()
    shutil.rmtree(WORK, True)


def run_checked(args, **options):
    result = subprocess.run(args, capture_output=True, timeout=120, **options)
    if result.returncode != 0:
        raise AssertionError("%s: %s%s" % (" ".join(args), result.stdout.decode(errors="replace"),
                                           result.stderr.decode(errors="replace")))


def build_nsis(out, trailurl_exe=None, script=None, shortcut_name=None):
    """The example NSIS installer with this build's trailurl.exe (or
    `trailurl_exe`), the sample program and the default URL file; `script`
    replaces the example's text, and `shortcut_name` names the shortcut."""
    folder = tempfile.mkdtemp(dir=WORK)
    with open(os.path.join(ARGS.examples, "installer.nsi"), encoding="utf-8") as f:
        text = f.read() if script is None else script
    with open(os.path.join(folder, "installer.nsi"), "w", encoding="utf-8") as f:
        f.write(text)
    with open(os.path.join(folder, "Link.dat"), "wb") as f:
        f.write(DEFAULT)
    run_checked(["makensis", "-V2", "-DTRAILURL_EXE=" + os.path.abspath(trailurl_exe or ARGS.exe),
                 "-DAPP_EXE=" + FIXTURES.exe(ARGS.arch), "-DDEFAULT_URL_FILE=" + os.path.join(folder, "Link.dat"),
                 "-DOUTFILE=" + out] + (["-DSHORTCUT_NAME=" + shortcut_name] if shortcut_name else []) +
                [os.path.join(folder, "installer.nsi")])
    return out


def wixl_package(out, source=None, shortcut_name=None):
    """The example package as wixl builds it from installer.wxs (or the
    text `source`), with this build's trailurl.exe, the sample program and
    the default URL file; `shortcut_name` names the shortcut."""
    folder = tempfile.mkdtemp(dir=WORK)
    with open(os.path.join(ARGS.examples, "installer.wxs"), encoding="utf-8") as f:
        text = f.read() if source is None else source
    with open(os.path.join(folder, "installer.wxs"), "w", encoding="utf-8") as f:
        f.write(text)
    shutil.copy(ARGS.exe, os.path.join(folder, "trailurl.exe"))
    shutil.copy(FIXTURES.exe(ARGS.arch), os.path.join(folder, "app.exe"))
    with open(os.path.join(folder, "Link.dat"), "wb") as f:
        f.write(DEFAULT)
    run_checked(["wixl", "-a", "x86", "-D", "TrailurlExe=trailurl.exe", "-D", "AppExe=app.exe",
                 "-D", "LinkDat=Link.dat"] + (["-D", "ShortcutName=" + shortcut_name] if shortcut_name else []) +
                ["-o", out, "installer.wxs"], cwd=folder)
    return out


def build_msi(out, source=None, options=(), shortcut_name=None):
    """The example package: wixl, then the rows msibuild adds."""
    wixl_package(out, source, shortcut_name)
    run_checked(["sh", os.path.join(ARGS.examples, "msi-extract-action.sh"), *options, out])
    return out


def renamed_ids():
    """installer.wxs with every id that msi-extract-action.sh needs renamed,
    as a vendor's own source names them, and the options that name them."""
    with open(os.path.join(ARGS.examples, "installer.wxs"), encoding="utf-8") as f:
        text = f.read()
    for old, new in (('Id="TrailurlExe"', 'Id="LauncherExe"'), ("[#TrailurlExe]", "[#LauncherExe]"),
                     ('Id="Trailurl"', 'Id="Launcher"'), ('Id="UrlFile"', 'Id="DefaultLink"'),
                     ("INSTALLDIR", "APPDIR")):
        assert old in text, old
        text = text.replace(old, new)
    return text, ["--launcher-file", "LauncherExe", "--launcher-component", "Launcher",
                  "--url-file-component", "DefaultLink", "--folder", "APPDIR"]


def shortcut_strings(path):
    """The strings of a shell link (.lnk): name, relative path, working
    folder, arguments and icon, those that it holds."""
    with open(path, "rb") as f:
        data = f.read()
    flags = int.from_bytes(data[0x14:0x18], "little")
    at = int.from_bytes(data[0:4], "little")
    if flags & 0x01:  # an item id list
        at += 2 + int.from_bytes(data[at:at + 2], "little")
    if flags & 0x02:  # link info
        at += int.from_bytes(data[at:at + 4], "little")
    unicode = flags & 0x80
    strings = {}
    for bit, name in ((0x04, "name"), (0x08, "relative_path"), (0x10, "working_folder"), (0x20, "arguments"),
                      (0x40, "icon")):
        if flags & bit:
            count = int.from_bytes(data[at:at + 2], "little")
            at += 2
            size = count * 2 if unicode else count
            text = data[at:at + size].decode("utf-16-le" if unicode else "cp1252")
            at += size
            # Wine counts a terminating NUL in, which the format does not.
            strings[name] = text[:-1] if text.endswith("\0") else text
    return strings


def in_ansi_code_page(text):
    """Whether Wine's ANSI calls (Western code page here) keep `text`."""
    try:
        text.encode("cp1252")
        return True
    except UnicodeEncodeError:
        return False


class InstallerTest(TempDirTest):
    def setUp(self):
        self.parent = WORK
        super().setUp()
        self.xdg = FakeXdgOpen(self.dir)
        # What a failed case leaves in the prefix goes.
        self.addCleanup(lambda: [shutil.rmtree(menu, True) for menu in self.menus()])

    def tool(self, *args):
        return Tool(ARGS.tool, wine=WINE).run(*args, cwd=self.dir)

    def signed_and_stamped(self, built, name):
        """Signs, then stamps: the order that keeps both."""
        FIXTURES.sign(built, self.path(name))
        result = self.tool("stamp", name, URL)
        self.assertEqual(result.code, 0, result.err)
        shown = self.tool("show", name)
        self.assertEqual((shown.code, shown.out), (0, URL + b"\n"), shown.err)
        return self.path(name)

    def place(self, installer, folder):
        """A copy of `installer` in the folder `folder` of the test's own, as a
        download would lie; returns its Windows path."""
        os.makedirs(self.path(folder), exist_ok=True)
        target = self.path(folder, os.path.basename(installer))
        shutil.copy(installer, target)
        return windows_path(target)

    def start(self, exe, line, **options):
        code, log = WINE.run(exe, line.encode("utf-8"), mode="w", timeout=120, **options)
        self.assertEqual(code, 0, log)
        return log

    def install(self, kind, installer, folder, property="INSTALLDIR"):
        if kind == "nsis":
            # /D comes last and takes no quotes.
            self.start(installer, '"%s" /S /D=%s' % (installer, folder))
        else:
            self.start("C:\\windows\\system32\\msiexec.exe",
                       'msiexec /i "%s" /qn %s="%s"' % (installer, property, folder))

    def uninstall(self, kind, installer, folder, property="INSTALLDIR"):
        if kind == "nsis":
            program = folder + "\\uninstall.exe"
            self.start(program, '"%s" /S' % program)
            # The uninstaller runs on from a copy of itself and removes the
            # folder last.
            unix = self.unix(folder)
            deadline = time.monotonic() + 60
            while os.path.exists(unix) and time.monotonic() < deadline:
                time.sleep(0.1)
        else:
            # Windows takes an installed component's folder from where it
            # was installed; Wine's msi resolves the folders anew, so the
            # folder is named again.
            self.start("C:\\windows\\system32\\msiexec.exe",
                       'msiexec /x "%s" /qn %s="%s"' % (installer, property, folder))

    def unix(self, windows):
        self.assertTrue(windows.startswith("Z:"))
        return windows[2:].replace("\\", "/")

    @staticmethod
    def menus():
        """The examples' folders in the prefix's start menus, for all users
        and for one."""
        drive = os.path.join(WINE.env["WINEPREFIX"], "drive_c")
        programs = os.path.join("Microsoft", "Windows", "Start Menu", "Programs", "Example App")
        return (glob.glob(os.path.join(drive, "ProgramData", programs)) +
                glob.glob(os.path.join(drive, "users", "*", "AppData", "Roaming", programs)))

    def shortcut(self):
        """The "Vollversion erwerben" shortcut wherever the installer put it
        in the prefix's start menus, or None."""
        found = [os.path.join(menu, CAPTION + ".lnk") for menu in self.menus()
                 if os.path.exists(os.path.join(menu, CAPTION + ".lnk"))]
        self.assertLessEqual(len(found), 1, found)
        return found[0] if found else None

    def answer_ok(self, process, log):
        try:
            window = X.wait_window()
        except subprocess.TimeoutExpired:
            process.kill()
            log.seek(0)
            self.fail("no box: " + log.read().decode("utf-8", "replace")[-2000:])
        X.press(window, "Return")
        self.assertEqual(process.wait(timeout=60), 0)
        lines = self.xdg.wait()
        self.assertIsNotNone(lines, "the browser hand-off did not reach xdg-open")
        self.assertEqual(lines[0], "arg " + URL.decode())
        calls, text = shell_calls(log)
        self.assertEqual(len([line for line in text.splitlines() if "trace:msgbox:MSGBOX_OnInit" in line]), 1, text)
        self.assertEqual(len(calls), 1, text)
        self.assertTrue(calls[0].endswith(',"open","%s",(null),(null),5' % URL.decode()), calls[0])

    def open_shortcut(self, lnk, folder):
        """Starts the shortcut as a double click does and answers OK. Wine
        keeps a shortcut's target in the ANSI code page only, so a shortcut
        into a folder outside it starts nothing under Wine (Windows keeps
        the Unicode path): there its command line is run as the shell would
        build it, the quoted target and the arguments."""
        with tempfile.TemporaryFile() as log:
            env = dict(WINE.env, WINEDEBUG="+msgbox,+exec", PATH=self.xdg.path())
            if in_ansi_code_page(folder):
                # The start menu as the prefix's own drive C: names it.
                menu_path = "C:\\" + os.path.relpath(lnk, os.path.join(WINE.env["WINEPREFIX"], "drive_c")).replace("/", "\\")
                process = subprocess.Popen([ARGS.wine, "start", "/wait", menu_path], env=env,
                                           stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            else:
                program = folder + "\\trailurl.exe"
                line = '"%s" %s' % (program, shortcut_strings(lnk)["arguments"])
                process = WINE.start(program, line.encode("utf-8"), mode="w", debug="+msgbox,+exec",
                                     display=X.display, path=self.xdg.path(), log=log)
            self.answer_ok(process, log)


class EndToEnd(InstallerTest):
    def test_installers_write_the_url_file_and_their_shortcut_opens_it(self):
        built = {"nsis": build_nsis(os.path.join(WORK, "ExampleApp-1.0.exe")),
                 "msi": build_msi(os.path.join(WORK, "ExampleApp-1.0.msi"))}
        for kind in ("nsis", "msi"):
            installer = self.signed_and_stamped(built[kind], os.path.basename(built[kind]))
            # The signature still holds once stamped. (NSIS checks its own
            # data when it starts, which the stamp leaves alone.)
            if kind == "nsis":
                self.assertEqual(signing.problems(installer, FIXTURES, signatures=1,
                                                  trailer=trailer(URL)), [])
            else:
                code, out = signing.osslsigncode_verify(installer, FIXTURES)
                self.assertEqual(code, 0, out)
            for name, downloads, program_folder in FOLDERS:
                with self.subTest(kind=kind, folders=name):
                    source = self.place(installer, downloads)
                    folder = windows_path(self.path(kind, program_folder))
                    self.install(kind, source, folder)
                    try:
                        self.check_installed(kind, folder)
                    finally:
                        self.uninstall(kind, source, folder)
                    self.assertFalse(os.path.exists(self.unix(folder + "\\Link.dat")))
                    self.assertEqual(os.listdir(self.unix(folder)) if os.path.exists(self.unix(folder)) else [], [])
                    self.assertIsNone(self.shortcut())

    def check_installed(self, kind, folder):
        files = sorted(os.listdir(self.unix(folder)))
        self.assertEqual(files, ["Link.dat", "app.exe", "trailurl.exe"] + (["uninstall.exe"] if kind == "nsis" else []))
        with open(self.unix(folder + "\\Link.dat"), "rb") as f:
            self.assertEqual(f.read(), URL + b"\0")
        lnk = self.shortcut()
        self.assertIsNotNone(lnk, "no shortcut")
        # The URL file's path, whole and without quotes.
        self.assertEqual(shortcut_strings(lnk)["arguments"], folder + "\\Link.dat")
        self.xdg = FakeXdgOpen(tempfile.mkdtemp(dir=self.dir))
        self.open_shortcut(lnk, folder)


class ShortcutName(InstallerTest):
    """The examples' shortcut is named by a setting (SHORTCUT_NAME,
    ShortcutName), German when none is given; uninstalling removes it by
    that name."""

    def test_each_example_names_its_shortcut_as_it_is_told(self):
        for kind in ("nsis", "msi"):
            for name in (None, "Buy the full version"):
                with self.subTest(kind=kind, name=name):
                    out = self.path("named-%s-%s.%s" % (kind, bool(name), "exe" if kind == "nsis" else "msi"))
                    built = (build_nsis(out, shortcut_name=name) if kind == "nsis"
                             else build_msi(out, shortcut_name=name))
                    folder = windows_path(self.path(kind, "Example App"))
                    self.install(kind, windows_path(built), folder)
                    try:
                        shortcuts = sorted(n for menu in self.menus() for n in os.listdir(menu)
                                           if n != "Example App.lnk")
                        self.assertEqual(shortcuts, [(name or CAPTION) + ".lnk"])
                    finally:
                        self.uninstall(kind, windows_path(built), folder)
                    self.assertEqual([n for menu in self.menus() for n in os.listdir(menu)], [])


class Pitfalls(InstallerTest):
    """What writes no URL file of the installer's own and says nothing. Both
    examples install their default URL file first, so that the shortcut
    still leads somewhere: that is what each case leaves."""

    def install_and_read(self, installer, kind="nsis", earlier=None, property="INSTALLDIR"):
        """Installs into a fresh folder (that holds the URL file `earlier`
        when given) and gives the URL file the install left; uninstalling
        must remove it."""
        folder = windows_path(self.path("Example App"))
        if earlier is not None:
            os.makedirs(self.path("Example App"))
            with open(self.path("Example App", "Link.dat"), "wb") as f:
                f.write(earlier)
        self.install(kind, windows_path(installer), folder, property)
        try:
            with open(self.path("Example App", "Link.dat"), "rb") as f:
                return f.read()
        finally:
            self.uninstall(kind, windows_path(installer), folder, property)
            self.assertFalse(os.path.exists(self.path("Example App", "Link.dat")))

    def install_nsis(self, installer):
        return self.install_and_read(installer)

    def unstamped(self, kind):
        built = build_nsis(self.path("plain.exe")) if kind == "nsis" else build_msi(self.path("plain.msi"))
        return FIXTURES.sign(built, self.path("signed." + ("exe" if kind == "nsis" else "msi")))

    def test_unstamped_installer_leaves_the_default(self):
        for kind in ("nsis", "msi"):
            with self.subTest(kind):
                self.assertEqual(self.install_and_read(self.unstamped(kind), kind), DEFAULT)

    def test_default_never_overwrites_a_url_file_that_is_there(self):
        for kind in ("nsis", "msi"):
            with self.subTest(kind):
                self.assertEqual(self.install_and_read(self.unstamped(kind), kind, earlier=EARLIER), EARLIER)

    def test_extraction_action_refuses_a_package_without_its_ids(self):
        """A .wxs whose ids differ from the example's: without the options
        that name them, msi-extract-action.sh says which one it lacks,
        exits 2 and leaves the package as it was (rows naming ids that are
        not there would install without a word and write no URL file); with
        them, the stamped package writes the URL file."""
        source, options = renamed_ids()
        package = wixl_package(self.path("renamed.msi"), source)
        with open(package, "rb") as f:
            built = f.read()
        script = os.path.join(ARGS.examples, "msi-extract-action.sh")
        for given, missing in ((0, "no File row TrailurlExe"), (2, "no Component row Trailurl"),
                               (4, "no Component row UrlFile"), (6, "no Directory row INSTALLDIR")):
            with self.subTest(missing):
                result = subprocess.run(["sh", script, *options[:given], package], capture_output=True, timeout=60)
                self.assertEqual(result.returncode, 2, result.stderr)
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertIn(missing, lines[0])
                self.assertEqual(lines[0].split(": ")[:2], ["msi-extract-action.sh", package])
                with open(package, "rb") as f:
                    self.assertEqual(f.read(), built)
        self.assertEqual([name for name in os.listdir(self.path()) if name.startswith("renamed.msi")],
                         ["renamed.msi"])
        run_checked(["sh", script, *options, package])
        installer = self.signed_and_stamped(package, "renamed-signed.msi")
        self.assertEqual(self.install_and_read(installer, "msi", property="APPDIR"), URL + b"\0")

    def test_stamped_then_signed_has_no_trailer(self):
        built = build_nsis(self.path("built.exe"))
        self.assertEqual(self.tool("stamp", "built.exe", URL).code, 0)
        FIXTURES.sign(built, self.path("signed.exe"))
        shown = self.tool("show", "signed.exe")
        self.assertEqual((shown.code, shown.out), (1, b""), shown.err)
        self.assertEqual(self.install_nsis(self.path("signed.exe")), DEFAULT)

    def test_quotes_around_the_argument_text_write_nothing(self):
        with open(os.path.join(ARGS.examples, "installer.nsi"), encoding="utf-8") as f:
            script = f.read()
        self.assertEqual(script.count(EXTRACT_LINE), 1)
        for name, line in (("whole", "ExecWait '\"$INSTDIR\\trailurl.exe\" \"$EXEPATH/$INSTDIR\\Link.dat\"'"),
                           ("each_path", "ExecWait '\"$INSTDIR\\trailurl.exe\" \"$EXEPATH\"/\"$INSTDIR\\Link.dat\"'")):
            with self.subTest(name):
                built = build_nsis(self.path(name + ".exe"), script=script.replace(EXTRACT_LINE, line))
                installer = self.signed_and_stamped(built, name + "-signed.exe")
                self.assertEqual(self.install_nsis(installer), DEFAULT)

    def test_unquoted_program_path_or_quoted_shortcut_argument_does_nothing(self):
        """Windows starts an unquoted program path with blanks in it as it
        was written, and the program's name then ends at the first blank
        (Wine's CreateProcess would quote it, so the exact line is given)."""
        installer = self.signed_and_stamped(build_nsis(self.path("built.exe")), "signed.exe")
        folder = windows_path(self.path("Example App"))
        self.install("nsis", windows_path(installer), folder)
        program = folder + "\\trailurl.exe"
        os.remove(self.path("Example App", "Link.dat"))
        self.start(program, "%s %s/%s\\Link.dat" % (program, windows_path(installer), folder))
        self.assertFalse(os.path.exists(self.path("Example App", "Link.dat")))
        # A shortcut whose argument is quoted: no box, nothing opened.
        with open(self.path("Example App", "Link.dat"), "wb") as f:
            f.write(URL + b"\0")
        log = self.start(program, '"%s" "%s\\Link.dat"' % (program, folder), debug="+msgbox,+exec",
                         display=X.display, path=self.xdg.path())
        self.assertNotIn("MSGBOX_OnInit", log)
        self.assertNotIn("ShellExecuteA", log)
        self.assertFalse(self.xdg.opened())
        self.uninstall("nsis", windows_path(installer), folder)

    def test_x64_launcher_on_32_bit_windows_writes_nothing(self):
        if ARGS.arch != "x86":
            self.skipTest("a 32-bit prefix only")
        if not ARGS.x64_exe or not os.path.exists(ARGS.x64_exe):
            raise harness.Lacking("no x64 trailurl.exe given")
        installer = self.signed_and_stamped(build_nsis(self.path("built.exe"), trailurl_exe=ARGS.x64_exe),
                                            "signed.exe")
        self.assertEqual(self.install_nsis(installer), DEFAULT)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for name in ("exe", "tool", "runcmd", "wine", "prefix", "examples", "arch"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--x64_exe", default="")
    ARGS, rest = parser.parse_known_args()
    harness.main(argv=[sys.argv[0]] + rest, verbosity=2)
