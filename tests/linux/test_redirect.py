"""Redirect mode of the Linux program: the real GTK box under Xvfb, a
recording xdg-open."""

import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from harness import CAPTION, FakeXdgOpen, TempDirTest, Xvfb, parse_args  # noqa: E402

ARGS = None
URL = b"https://www.example.com/buy?edition=full"


def gtk_library():
    out = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.strip().startswith("libgtk-3.so.0 ") and "x86-64" in line:
            return line.split("=>")[1].strip()
    return None


class Redirect(TempDirTest):
    @classmethod
    def setUpClass(cls):
        cls.x = Xvfb()

    @classmethod
    def tearDownClass(cls):
        cls.x.stop()

    def setUp(self):
        super().setUp()
        self.xdg = FakeXdgOpen(self.dir, linger=30)

    def start(self, url_file, display=True, prefix=()):
        env = self.x.env(PATH=self.xdg.path(), LANG="C", LC_ALL="C")
        if not display:
            env.pop("DISPLAY")
        # Files, not pipes: xdg-open inherits them and outlives the run.
        self.out = open(self.path("out"), "w+b")
        self.addCleanup(self.out.close)
        return subprocess.Popen([*prefix, ARGS.exe, url_file], env=env, stdout=self.out, stderr=self.out)

    def finish(self, process, timeout=20):
        """The run must end by itself with 0 and print nothing."""
        self.assertEqual(process.wait(timeout=timeout), 0)
        self.out.seek(0)
        self.assertEqual(self.out.read(), b"")

    def answer(self, how):
        window = self.x.wait_window()
        self.assertEqual(self.x.xdotool("getwindowname", window), CAPTION)
        if how == "close":
            self.x.close(window)
        else:
            self.x.press(window, how)

    def test_ok_opens_the_address_and_does_not_wait(self):
        process = self.start(self.put("link.dat", URL + b"\0"))
        self.answer("Return")
        started = time.monotonic()
        self.finish(process)
        lines = self.xdg.wait()
        self.assertIsNotNone(lines, "xdg-open was not started")
        self.assertEqual(lines[0], "arg " + URL.decode())
        self.assertEqual(len([line for line in lines if line.startswith("arg")]), 1)
        # xdg-open lingers 30 s; the run did not wait for it, and xdg-open
        # leads a session of its own.
        self.assertLess(time.monotonic() - started, 10)
        pid = lines[1].split()[1]
        self.assertEqual(lines[2], "sid " + pid)

    def test_answers_other_than_ok_open_nothing(self):
        for how in ("Escape", "alt+c", "close"):
            with self.subTest(how):
                process = self.start(self.put("link.dat", URL + b"\0"))
                self.answer(how)
                self.finish(process)
                time.sleep(0.3)
                self.assertFalse(self.xdg.opened())

    def test_only_the_text_before_the_nul_is_opened(self):
        process = self.start(self.put("link.dat", b"http://a.example/\0http://b.example/" + b"z" * 400))
        self.answer("Return")
        self.finish(process)
        self.assertEqual(self.xdg.wait()[0], "arg http://a.example/")

    def test_files_that_show_no_box(self):
        cases = [
            ("missing", None),
            ("program", b"/usr/bin/xterm\0"),
            ("http_dotdot", b"http/../../usr/bin/xterm\0"),
            ("quote", b'http://a.example/" --new-window\0'),
            ("no_nul", b"http://a.example/" + b"p" * 300),
            ("empty", b""),
        ]
        for name, data in cases:
            with self.subTest(name):
                url_file = self.path(name) if data is None else self.put(name, data)
                process = self.start(url_file)
                self.finish(process, timeout=10)
                self.assertFalse(self.x.has_window())
                self.assertFalse(self.xdg.opened())

    def test_no_display_shows_nothing(self):
        process = self.start(self.put("link.dat", URL + b"\0"), display=False)
        self.finish(process, timeout=10)
        self.assertFalse(self.xdg.opened())

    def test_no_gtk_on_the_machine(self):
        library = gtk_library()
        if library is None:
            self.skipTest("GTK 3 is not installed, so every redirect run is this case")
        if shutil.which("unshare") is None:
            self.skipTest("unshare is not installed")
        # A private mount namespace in which the toolkit's file is empty.
        hide = ["unshare", "-m" if os.geteuid() == 0 else "-rm", "sh", "-c",
                'mount --bind /dev/null "$0" && exec "$@"', library]
        probe = subprocess.run(hide + ["true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("cannot hide GTK in a mount namespace: " + probe.stderr.decode().strip())
        process = self.start(self.put("link.dat", URL + b"\0"), prefix=hide)
        self.finish(process, timeout=10)
        self.assertFalse(self.x.has_window())
        self.assertFalse(self.xdg.opened())


if __name__ == "__main__":
    ARGS, argv = parse_args("exe", "host")
    unittest.main(argv=argv, verbosity=2)
