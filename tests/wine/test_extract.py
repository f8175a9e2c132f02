"""The Windows program under Wine: exact command lines, extraction mode on
real files, and what an extraction run loads."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import (FOREIGN_FOLDERS, OLD, TRAILER_CASES, URL, TempDirTest, Wine, code_page_ignored,  # noqa: E402
                     modules_loaded_by, parse_args, trailer, windows_path)
import harness  # noqa: E402

ARGS = None
WINE = None


def setUpModule():
    global WINE
    WINE = Wine(ARGS.wine, ARGS.prefix, ARGS.runcmd)


def tearDownModule():
    WINE.stop()


class WineTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.exe = windows_path(os.path.abspath(ARGS.exe))
        self.put("host.dat", b"installer bytes" + trailer(URL))

    def w(self, *names):
        """The Windows path of a file in the test folder, as bytes."""
        return windows_path(self.path(*names)).encode()

    def run_line(self, command_line, **options):
        code, log = WINE.run(self.exe, command_line, **options)
        self.assertEqual(code, 0, log)
        return log


class CommandLines(WineTest):
    """How the argument text is taken out of the command line, shown by the
    file that extraction writes (or does not)."""

    def test_lines_that_extract(self):
        host, link = self.w("host.dat"), self.w("link.dat")
        cases = [
            ("quoted_name", b'"C:\\Program Files\\trailurl.exe" ' + host + b"/" + link),
            ("unquoted_name", b"trailurl.exe " + host + b"/" + link),
            ("blanks_before_name", b" \t trailurl.exe " + host + b"/" + link),
            ("tab_and_blanks_after_name", b"trailurl.exe\t   " + host + b"/" + link),
            ("no_blank_after_quote", b'"trailurl.exe"' + host + b"/" + link),
            ("tab_ends_quoted_name", b'"trail\t  ' + host + b"/" + link),
            ("quote_in_unquoted_name", b'trail"url.exe ' + host + b"/" + link),
            ("forward_slashes_in_target", b"trailurl.exe " + host + b"/" + link.replace(b"\\", b"/")),
        ]
        for name, line in cases:
            with self.subTest(name):
                if os.path.exists(self.path("link.dat")):
                    os.remove(self.path("link.dat"))
                self.run_line(line)
                self.assertEqual(self.get("link.dat"), URL + b"\0")
                self.assertEqual(self.listing(), ["host.dat", "link.dat"])

    def test_lines_that_do_nothing(self):
        host, link = self.w("host.dat"), self.w("link.dat")
        cases = [
            ("name_only", b"trailurl.exe"),
            ("quoted_name_and_blanks", b'"trailurl.exe" \t '),
            ("unclosed_quote", b'"trailurl.exe ' + host + b"/" + link),
            ("argument_in_quotes", b'trailurl.exe "' + host + b"/" + link + b'"'),
            ("slash_first", b"trailurl.exe /" + link),
            ("slash_last", b"trailurl.exe " + host + b"/"),
            ("slash_alone", b"trailurl.exe /"),
            ("web_address", b"trailurl.exe https://www.example.com/buy"),
        ]
        self.put("link.dat", OLD)
        for name, line in cases:
            with self.subTest(name):
                self.run_line(line)
                self.assertEqual(self.get("link.dat"), OLD)
                self.assertEqual(self.listing(), ["host.dat", "link.dat"])

    def test_path_with_blanks(self):
        os.mkdir(self.path("My Files"))
        self.put("My Files/host file.dat", trailer(URL))
        self.run_line(b"trailurl.exe " + self.w("My Files", "host file.dat") + b"/" + self.w("My Files", "link.dat"))
        self.assertEqual(self.get("My Files/link.dat"), URL + b"\0")

    def test_path_outside_the_ansi_code_page(self):
        """A folder named in Polish reaches the file calls intact on a
        Western code page, with the manifest as built (see WithoutTheCodePage
        for a Windows that ignores its code page)."""
        self.assertNotEqual(WINE.ansi_code_page(), "65001", "the prefix itself uses UTF-8; the case shows nothing")
        folder = "Łódź"
        os.mkdir(self.path(folder))
        self.put(folder + "/host.dat", trailer(URL))
        line = "trailurl.exe %s/%s" % (windows_path(self.path(folder, "host.dat")),
                                       windows_path(self.path(folder, "link.dat")))
        self.run_line(line.encode("utf-8"), mode="w")
        self.assertEqual(self.get(folder + "/link.dat"), URL + b"\0")


class WithoutTheCodePage(WineTest):
    """A Windows before 10 1903 ignores the manifest's UTF-8 code page, and a
    copy of the program whose manifest names none runs as it would there.
    The command line and the file calls are the wide ones, so a folder
    outside the ANSI code page works all the same: the program in it, the
    host, the target replaced, and the temporary file removed when the
    replacement fails."""

    def test_folders_outside_the_ansi_code_page(self):
        self.assertNotEqual(WINE.ansi_code_page(), "65001", "the prefix itself uses UTF-8; the case shows nothing")
        for folder in FOREIGN_FOLDERS:
            with self.subTest(folder):
                os.mkdir(self.path(folder))
                exe = windows_path(code_page_ignored(ARGS.exe, self.path(folder, "trailurl.exe")))
                host = windows_path(self.put(folder + "/host.dat", trailer(URL)))
                link = windows_path(self.put(folder + "/link.dat", OLD))
                code, log = WINE.run(exe, ('"%s" %s/%s' % (exe, host, link)).encode("utf-8"), mode="w")
                self.assertEqual(code, 0, log)
                self.assertEqual(self.get(folder + "/link.dat"), URL + b"\0")
                # A target that cannot be replaced, a folder: nothing is left.
                os.mkdir(self.path(folder, "taken"))
                code, log = WINE.run(exe, ('"%s" %s/%s' % (exe, host, windows_path(self.path(folder, "taken"))))
                                     .encode("utf-8"), mode="w")
                self.assertEqual(code, 0, log)
                self.assertEqual(self.listing(self.path(folder)), ["host.dat", "link.dat", "taken", "trailurl.exe"])
                self.assertEqual(self.listing(self.path(folder, "taken")), [])


class Extraction(WineTest):
    def test_cases(self):
        for name, source, expected in TRAILER_CASES:
            with self.subTest(name):
                self.put("host.dat", source)
                self.put("link.dat", OLD)
                self.run_line(b"trailurl.exe " + self.w("host.dat") + b"/" + self.w("link.dat"))
                self.assertEqual(self.get("link.dat"), OLD if expected is None else expected)
                self.assertEqual(self.listing(), ["host.dat", "link.dat"])

    def test_target_naming_the_source_replaces_it(self):
        self.run_line(b"trailurl.exe " + self.w("host.dat") + b"/" + self.w("host.dat"))
        self.assertEqual(self.get("host.dat"), URL + b"\0")

    def test_missing_folder_leaves_nothing(self):
        self.run_line(b"trailurl.exe " + self.w("host.dat") + b"/" + self.w("none", "link.dat"))
        self.assertEqual(self.listing(), ["host.dat"])

    def test_source_held_open_by_another_program(self):
        """A running installer holds its file open for writing and lets
        others only read it."""
        self.run_line(b"trailurl.exe " + self.w("host.dat") + b"/" + self.w("link.dat"),
                      hold=self.w("host.dat").decode())
        self.assertEqual(self.get("link.dat"), URL + b"\0")

    def test_sparse_host_over_4_gib(self):
        with open(self.path("big.iso"), "wb") as f:
            f.truncate(5 * 2**30)
            f.seek(0, os.SEEK_END)
            f.write(trailer(URL))
        self.run_line(b"trailurl.exe " + self.w("big.iso") + b"/" + self.w("link.dat"))
        self.assertEqual(self.get("link.dat"), URL + b"\0")


class LongNames(WineTest):
    """The temporary file beside the target must fit wherever the target
    does: a name of 255 characters, and a path of 259, the longest that
    the file calls take without a long-path prefix."""

    def test_target_with_a_255_character_name(self):
        name = "n" * 251 + ".dat"
        self.run_line(b"trailurl.exe " + self.w("host.dat") + b"/" + self.w(name))
        self.assertEqual(self.get(name), URL + b"\0")
        self.assertEqual(self.listing(), sorted(["host.dat", name]))

    def test_target_path_of_259_characters(self):
        folder = "d" * (259 - len(windows_path(self.dir)) - len("\\\\link.dat"))
        os.mkdir(self.path(folder))
        target = self.w(folder, "link.dat")
        self.assertEqual(len(target), 259)
        self.run_line(b"trailurl.exe " + self.w("host.dat") + b"/" + target)
        self.assertEqual(self.get(folder + "/link.dat"), URL + b"\0")
        self.assertEqual(self.listing(self.path(folder)), ["link.dat"])


class Loading(WineTest):
    def test_extraction_loads_no_gui_library(self):
        log = self.run_line(b"trailurl.exe " + self.w("host.dat") + b"/" + self.w("link.dat"), debug="+loaddll")
        modules = modules_loaded_by(log, "trailurl.exe")
        self.assertIn("kernel32.dll", modules)
        self.assertFalse(modules & {"user32.dll", "shell32.dll", "ole32.dll", "comctl32.dll", "gdi32.dll"},
                         sorted(modules))
        self.assertEqual(self.get("link.dat"), URL + b"\0")


if __name__ == "__main__":
    ARGS, argv = parse_args("exe", "runcmd", "wine", "prefix", "host")
    harness.main(argv=argv, verbosity=2)
