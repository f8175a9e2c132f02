"""No DLL planted beside the Windows program or in its working folder runs in
its process, not even once the user answered OK and the shell took the
address. Vendors put the program in download and install folders, where
anyone may have left a DLL.

The plants are one small DLL (plant.c), built at test time with the exe's own
compiler and copied under the name of every DLL that the box and the shell
call load. Which DLLs those are is taken at test time from a run answered OK,
so the list follows the Wine that runs the suite."""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import (URL, FakeXdgOpen, TempDirTest, Wine, Xvfb, modules_loaded_by, parse_args,  # noqa: E402
                     trailer, windows_path)
import harness  # noqa: E402
from signed_cases import Key, keyed, record  # noqa: E402

ARGS = None
WINE = None
X = None
FIXTURES = None
PLANT = None
NAMES = None
# What the program itself loads whatever the mode, and is given by the
# loader before any of its code runs.
LOADED_AT_START = {"trailurl.exe", "kernel32.dll", "kernelbase.dll", "msvcrt.dll"}
# What the program loads by name at the point of use; with a key in its
# settings, bcrypt.dll too.
LOADED_BY_NAME = {"user32.dll", "shell32.dll", "ole32.dll"}
LOADED_WITH_A_KEY = LOADED_BY_NAME | {"bcrypt.dll"}
# The key of the keyed launcher, made once; its exe and the signed URL
# file's bytes.
KEYED_EXE = None
SIGNED_LINK = None


def setUpModule():
    global WINE, X, FIXTURES, PLANT, NAMES, KEYED_EXE, SIGNED_LINK
    WINE = Wine(ARGS.wine, ARGS.prefix, ARGS.runcmd)
    X = Xvfb()
    FIXTURES = tempfile.mkdtemp(prefix="trailurl-plants-")
    key = Key(FIXTURES, "vendor")
    SIGNED_LINK = URL + b"\0" + record(key.sign(URL))
    KEYED_EXE = os.path.join(FIXTURES, "keyed", "trailurl.exe")
    os.makedirs(os.path.dirname(KEYED_EXE))
    with open(ARGS.exe, "rb") as f, open(KEYED_EXE, "wb") as out:
        out.write(keyed(f.read(), key.point))
    PLANT = os.path.join(FIXTURES, "plant.dll")
    subprocess.run([ARGS.cc, "-shared", "-O2", "-s", "-o", PLANT, os.path.join(os.path.dirname(__file__), "plant.c")],
                   check=True)
    NAMES = libraries_of_the_box_and_the_shell_call(os.path.join(FIXTURES, "measure"))
    print("planted as: " + " ".join(sorted(NAMES)), file=sys.stderr)


def tearDownModule():
    WINE.stop()
    X.stop()
    shutil.rmtree(FIXTURES, True)


def libraries_of_the_box_and_the_shell_call(folder):
    """The DLLs that a run answered OK loads and an extraction run does not,
    with nothing planted: lower-case file names. The run is the keyed
    launcher's on a signed URL file, which loads what a launcher without a
    key loads and bcrypt.dll with what it needs."""
    os.makedirs(folder)
    shutil.copy(KEYED_EXE, folder)
    exe = windows_path(os.path.join(folder, os.path.basename(KEYED_EXE)))
    with open(os.path.join(folder, "host.dat"), "wb") as f:
        f.write(trailer(URL))
    with open(os.path.join(folder, "link.dat"), "wb") as f:
        f.write(SIGNED_LINK)
    # Each run is given the display: the first one starts the prefix's
    # desktop process, and without a display that one never shows a window.
    code, log = WINE.run(exe, b"trailurl.exe " + windows_path(os.path.join(folder, "host.dat")).encode() + b"/" +
                         windows_path(os.path.join(folder, "new.dat")).encode(), debug="+pid,+loaddll",
                         display=X.display)
    extraction = modules_loaded_by(log, "trailurl.exe")
    if code != 0 or "kernel32.dll" not in extraction:
        raise RuntimeError("the extraction run that the list starts from failed: " + log)
    xdg = FakeXdgOpen(folder)
    with tempfile.TemporaryFile() as out:
        process = WINE.start(exe, b"trailurl.exe " + windows_path(os.path.join(folder, "link.dat")).encode(),
                             debug="+pid,+loaddll", display=X.display, path=xdg.path(), log=out)
        X.press(X.wait_window(), "Return")
        process.wait(timeout=60)
        out.seek(0)
        redirect = modules_loaded_by(out.read().decode("utf-8", "replace"), "trailurl.exe")
    lines = xdg.wait()
    if lines is None or lines[0] != "arg " + URL.decode():
        raise RuntimeError("the run answered OK that the list comes from did not reach the browser")
    names = redirect - extraction
    # The list must hold what the program loads by name and what those
    # load in turn, or it shows nothing about their dependencies.
    if not LOADED_WITH_A_KEY < names:
        raise RuntimeError("the list of an OK run lacks a DLL the program loads: %s" % sorted(names))
    return names


class PlantedLibraries(TempDirTest):
    def setUp(self):
        super().setUp()
        self.app = self.path("app")
        self.work = self.path("work")
        os.mkdir(self.app)
        os.mkdir(self.work)
        shutil.copy(ARGS.exe, self.app)
        self.exe = windows_path(os.path.join(self.app, os.path.basename(ARGS.exe)))
        for folder in (self.app, self.work):
            for name in NAMES:
                shutil.copy(PLANT, os.path.join(folder, name))
        self.link = windows_path(self.put("work/link.dat", URL + b"\0")).encode()
        self.xdg = FakeXdgOpen(self.dir)

    def markers(self):
        """Each plant that ran: its folder and name, and the program that
        loaded it."""
        found = []
        for folder in (self.app, self.work):
            for name in sorted(os.listdir(folder)):
                if name.endswith(".ran"):
                    with open(os.path.join(folder, name), "rb") as f:
                        program = f.read().decode("utf-8", "replace")
                    found.append("%s/%s in %s" % (os.path.basename(folder), name[:-4], program))
        return found

    def test_ok_runs_no_planted_dll_and_opens_the_address(self):
        self.check_ok_run(LOADED_BY_NAME)

    def test_keyed_launcher_runs_no_planted_dll_and_opens_the_signed_address(self):
        shutil.copy(KEYED_EXE, self.app)
        self.put("work/link.dat", SIGNED_LINK)
        self.check_ok_run(LOADED_WITH_A_KEY)

    def check_ok_run(self, by_name):
        log = tempfile.TemporaryFile()
        self.addCleanup(log.close)
        process = WINE.start(self.exe, b"trailurl.exe " + self.link, debug="+pid,+loaddll", display=X.display,
                             path=self.xdg.path(), cwd=windows_path(self.work), log=log)
        try:
            window = X.wait_window(timeout=20)
        except subprocess.TimeoutExpired:
            window = None
        if window:
            X.press(window, "Return")
        try:
            code = process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            code = process.wait()
        log.seek(0)
        loaded = modules_loaded_by(log.read().decode("utf-8", "replace"), "trailurl.exe")
        self.assertEqual(self.markers(), [])
        self.assertIsNotNone(window, "no box was shown")
        self.assertEqual(code, 0)
        # The run did load DLLs of the planted names, from elsewhere.
        self.assertTrue(by_name < loaded, sorted(loaded))
        lines = self.xdg.wait()
        self.assertIsNotNone(lines, "the browser hand-off did not reach xdg-open")
        self.assertEqual(lines[0], "arg " + URL.decode())

    def test_plants_run_where_nothing_restricts_the_search(self):
        """The control: a program beside the plants that loads a DLL by its
        name alone runs the plant beside it, and a plant of a name found
        nowhere else runs from the working folder. So the plants are DLLs
        of this architecture that leave their marker, and both folders are
        on the search Wine makes."""
        shutil.copy(ARGS.runcmd, self.app)
        shutil.copy(PLANT, os.path.join(self.app, "shcore.dll"))
        shutil.copy(PLANT, os.path.join(self.work, "trailurl-probe.dll"))
        loader = windows_path(os.path.join(self.app, os.path.basename(ARGS.runcmd)))
        cases = [("shcore.dll", "app/shcore.dll"), ("trailurl-probe.dll", "work/trailurl-probe.dll")]
        for name, plant in cases:
            with self.subTest(name):
                code, log = WINE.run(loader, b"runcmd.exe load " + name.encode(), cwd=windows_path(self.work))
                self.assertEqual(code, 0, log)
                self.assertIn("%s in %s" % (plant, loader), self.markers())


if __name__ == "__main__":
    ARGS, argv = parse_args("exe", "runcmd", "wine", "prefix", "cc")
    harness.main(argv=argv, verbosity=2)
