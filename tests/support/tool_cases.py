"""What trailurl-tool must do on every platform: the cases that the Linux
suite runs with the Linux program and the Windows suite with both Windows
programs under Wine. A suite mixes ToolCases into a TempDirTest and sets
`self.tool` (a harness.Tool) and `self.version`; ToolChecks alone brings
the checks without the cases."""

import os
import struct
import subprocess
import sys

from harness import BAD_URLS, REWRITER, SLOT_SIZE, URL, make_zip, not_a_moment, slot_trailer, trailer, zip_problems

OTHER = b"http://other.example/shop?id=7"


def tiny_pe(machine=0x8664):
    """The headers of a PE32+ (or, for machine 0x14C, PE32) image with no
    sections and no Security directory: an unsigned PE as far as the headers
    tell."""
    pe32_plus = machine == 0x8664
    optional = bytearray(240 if pe32_plus else 224)
    struct.pack_into("<H", optional, 0, 0x20B if pe32_plus else 0x10B)
    struct.pack_into("<I", optional, 108 if pe32_plus else 92, 16)  # NumberOfRvaAndSizes
    coff = struct.pack("<HHIIIHH", machine, 0, 0, 0, 0, len(optional), 0x22)
    dos = bytearray(64)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 60, 64)
    return bytes(dos) + b"PE\0\0" + coff + bytes(optional) + b"\0" * 200


# Addresses with the options that name the hosts of the launcher that will
# read them, which such a launcher would not open, and a part of the reason:
# stamp refuses each, and show warns of each.
HOST_REFUSALS = [
    ("other_host", ["--allowed-hosts", "example.com"], b"https://other.example/buy", "host other.example is not among"),
    ("name_ends_alike", ["--allowed-hosts", "example.com"], b"https://notexample.com/buy",
     "host notexample.com is not among"),
    ("listed_name_inside", ["--allowed-hosts", "example.com"], b"https://example.com.other.example/", "is not among"),
    ("user_information", ["--allowed-hosts", "example.com"], b"https://www.example.com@other.example/",
     "byte 24 is '@'"),
    ("port", ["--allowed-hosts", "example.com"], b"https://www.example.com:8443/", "byte 24 is ':'"),
    ("trailing_dot", ["--allowed-hosts", "example.com"], b"https://www.example.com./", "trailing dot"),
    ("other_purchase_domain", ["--purchase-host", "www.example.com"], b"https://other.example/", "(example.com)"),
    ("parent_of_purchase_host", ["--purchase-host", "shop.example.com"], b"https://www.example.com/",
     "(shop.example.com)"),
]

# Addresses that such a launcher opens: stamp writes them, show says nothing.
HOST_ACCEPTED = [
    ("subdomain", ["--allowed-hosts", "example.com"], b"https://shop.eu.example.com/buy"),
    ("case_and_semicolons", ["--allowed-hosts", "EXAMPLE.com;reseller.example"], b"https://WWW.Reseller.Example/buy"),
    ("commas", ["--allowed-hosts", "example.com,reseller.example"], b"https://reseller.example/buy"),
    ("purchase_domain", ["--purchase-host", "www.example.com"], b"https://example.com/buy"),
    ("any_host", ["--allowed-hosts", "*"], b"https://user@other.example:8443/buy"),
]

# Command names that are none, and the line the tool answers with: the
# nearest command when one is a slip away, else the pointer to --help.
UNKNOWN_COMMANDS = [
    (["stmp", "a", "b"], 'unknown command "stmp"; did you mean "stamp"?'),
    (["tsamp", "host.dat", URL.decode()], 'unknown command "tsamp"; did you mean "stamp"?'),
    (["shwo", "host.dat"], 'unknown command "shwo"; did you mean "show"?'),
    (["templat", "host.dat", URL.decode()], 'unknown command "templat"; did you mean "template"?'),
    (["urlfiles", "-o", "Link.dat", URL.decode()], 'unknown command "urlfiles"; did you mean "urlfile"?'),
    (["ky", "-o", "x.key"], 'unknown command "ky"; did you mean "key"?'),
    (["Stamp", "host.dat", URL.decode()], 'unknown command "Stamp"; did you mean "stamp"?'),
    (["frobnicate", "host.dat"], 'unknown command "frobnicate" (see trailurl-tool --help)'),
    (["x"], 'unknown command "x" (see trailurl-tool --help)'),
    (["stamp\x01"], 'unknown command "stamp\\x01"; did you mean "stamp"?'),
]

# Without those options: addresses that no launcher built with its default
# hosts opens, and the byte named; stamp and show both warn.
DEFAULT_HOST_WARNINGS = [
    ("user_information", b"https://www.example.com@other.example/", "byte 24 is '@'"),
    ("port", b"https://www.example.com:8443/buy", "byte 24 is ':'"),
]


class ToolChecks:
    """Running the tool in the test folder and checking what it left."""

    def tool_run(self, *args):
        return self.tool.run(*args, cwd=self.dir)

    def assert_done(self, result, out=b""):
        self.assertEqual(result.code, 0, result.err)
        self.assertEqual(result.out, out)

    def assert_refused(self, result, before, code=2, reason=None):
        """Exit `code`, exactly one line on stderr of the form
        'trailurl-tool: ...', nothing on stdout, and the folder exactly as it
        was (no file changed, none created, no temporary file left)."""
        self.assertEqual(result.code, code, result.err)
        self.assertEqual(result.out, b"")
        lines = result.error_lines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("trailurl-tool: "), lines[0])
        if reason is not None:
            self.assertIn(reason, lines[0])
        self.assertEqual(self.snapshot(), before)

    def snapshot(self):
        """Every file in the test folder and its bytes."""
        files = {}
        for root, _, names in os.walk(self.dir):
            for name in names:
                path = os.path.join(root, name)
                with open(path, "rb") as f:
                    files[os.path.relpath(path, self.dir)] = f.read()
        return files

    def check_stamps_under_a_writer(self, runs, refusal=None):
        """`runs` runs of stamp -o while another program rewrites the file
        over and over from its start, in place or after cutting it short:
        each run writes the file stamped as it was at one moment, or refuses
        (with exactly `refusal` on stderr, when given) and writes nothing."""
        size = 4 * 2**20
        path = self.put("host.dat", bytes([4]) * size)
        writer = subprocess.Popen([sys.executable, "-c", REWRITER, path, str(size)])
        self.addCleanup(writer.wait)
        self.addCleanup(writer.kill)
        outcomes = {"written": 0, "refused": 0}
        for i in range(runs):
            out = "out%d.dat" % i
            result = self.tool_run("stamp", "-o", out, "host.dat", URL)
            if result.code == 0:
                outcomes["written"] += 1
                written = self.get(out)
                self.assertTrue(written.endswith(trailer(URL)))
                why = not_a_moment(written[:-len(trailer(URL))], size)
                self.assertIsNone(why, "run %d wrote %d bytes: %s" % (i, len(written), why))
                os.remove(self.path(out))
            else:
                outcomes["refused"] += 1
                self.assertEqual(result.code, 2, result.err)
                if refusal is not None:
                    self.assertEqual(result.err, refusal)
                self.assertFalse(os.path.exists(self.path(out)))
        print("runs under a writer: %(written)d written, %(refused)d refused" % outcomes, file=sys.stderr)
        writer.kill()
        self.assertEqual(self.listing(), ["host.dat"])


class ToolCases(ToolChecks):
    # -- the command line --------------------------------------------------

    def test_help_and_version_go_to_standard_output(self):
        for args in (["--help"], ["stamp", "--help"], ["show", "--help"], ["strip", "--help"], ["link", "--help"]):
            with self.subTest(args=args):
                result = self.tool_run(*args)
                self.assertEqual((result.code, result.err), (0, b""))
                self.assertIn(b"Usage: trailurl-tool", result.out)
        result = self.tool_run("--version")
        self.assertEqual((result.code, result.out, result.err), (0, b"trailurl-tool %s\n" % self.version.encode(), b""))

    def test_usage_errors(self):
        self.put("host.dat", b"data")
        before = self.snapshot()
        for args in ([], ["frobnicate", "host.dat"], ["stamp", "host.dat"], ["show"], ["show", "host.dat", "more"],
                     ["stamp", "-x", "host.dat", URL], ["link", "host.dat", URL],
                     ["link", "--secret-file", "host.dat", "--allowed-hosts", "example.com", "--launcher", "host.dat",
                      "host.dat", URL]):
            with self.subTest(args=args):
                self.assert_refused(self.tool_run(*args), before)

    def test_an_unknown_command_is_named_with_the_nearest_one(self):
        self.put("host.dat", b"data")
        before = self.snapshot()
        for args, line in UNKNOWN_COMMANDS:
            with self.subTest(args=args):
                result = self.tool_run(*args)
                self.assert_refused(result, before)
                self.assertEqual(result.error_lines(), ["trailurl-tool: " + line])

    # -- URLs --------------------------------------------------------------

    def test_urls_the_launcher_would_not_open_are_refused(self):
        self.put("host.dat", b"host bytes" + trailer(URL))
        before = self.snapshot()
        for name, url, reason in BAD_URLS:
            with self.subTest(name):
                self.assert_refused(self.tool_run("stamp", "host.dat", url), before, reason=reason)
                self.assert_refused(self.tool_run("stamp", "-o", "out.dat", "host.dat", url), before, reason=reason)

    def test_shortest_and_longest_urls(self):
        for url in (b"http://a", b"https://a.example/" + b"p" * 241):
            with self.subTest(length=len(url)):
                self.put("host.dat", b"host bytes")
                self.assert_done(self.tool_run("stamp", "host.dat", url))
                self.assertEqual(self.get("host.dat"), b"host bytes" + trailer(url))

    def test_urls_a_launcher_with_these_hosts_would_not_open_are_refused(self):
        self.put("host.dat", b"host bytes")
        before = self.snapshot()
        for name, options, url, reason in HOST_REFUSALS:
            with self.subTest(name):
                self.assert_refused(self.tool_run("stamp", *options, "host.dat", url), before, reason=reason)

    def test_urls_a_launcher_with_these_hosts_opens(self):
        for name, options, url in HOST_ACCEPTED:
            with self.subTest(name):
                self.put("host.dat", b"host bytes")
                self.assert_done(self.tool_run("stamp", *options, "host.dat", url))
                self.assertEqual(self.get("host.dat"), b"host bytes" + trailer(url))

    def test_show_warns_of_what_a_launcher_with_these_hosts_would_not_open(self):
        for name, options, url, reason in HOST_REFUSALS:
            with self.subTest(name):
                self.put("host.dat", b"host bytes" + trailer(url))
                before = self.snapshot()
                result = self.tool_run("show", *options, "host.dat")
                self.assertEqual((result.code, result.out), (0, url + b"\n"))
                lines = result.error_lines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("trailurl-tool: host.dat: warning: "), lines[0])
                self.assertIn(reason, lines[0])
                self.assertEqual(self.snapshot(), before)
        for name, options, url in HOST_ACCEPTED:
            with self.subTest(name):
                self.put("host.dat", b"host bytes" + trailer(url))
                self.assert_done(self.tool_run("show", *options, "host.dat"), url + b"\n")
                self.assertEqual(self.tool_run("show", *options, "host.dat").err, b"")

    def test_host_options_that_are_not_host_names(self):
        self.put("host.dat", b"host bytes")
        before = self.snapshot()
        for options in (["--allowed-hosts", "*,example.com"], ["--allowed-hosts", "a;;b"],
                        ["--allowed-hosts", "example.com:80"], ["--allowed-hosts", ""],
                        ["--purchase-host", "www.example.com/"], ["--purchase-host", "a_b.example"]):
            with self.subTest(options=options):
                self.assert_refused(self.tool_run("stamp", *options, "host.dat", URL), before, reason="must be")

    def test_user_information_or_a_port_gets_a_warning_without_a_list(self):
        for name, url, byte in DEFAULT_HOST_WARNINGS:
            for command in ("stamp", "show"):
                with self.subTest(name, command=command):
                    if command == "stamp":
                        self.put("host.dat", b"host bytes")
                        result = self.tool_run("stamp", "host.dat", url)
                        self.assertEqual((result.code, result.out), (0, b""))
                    else:
                        result = self.tool_run("show", "host.dat")
                        self.assertEqual((result.code, result.out), (0, url + b"\n"))
                    lines = result.error_lines()
                    self.assertEqual(len(lines), 1, lines)
                    self.assertIn("warning: URL " + byte, lines[0])
                    self.assertIn("no launcher built with its default allowed hosts opens", lines[0])
                    self.assertEqual(self.get("host.dat"), b"host bytes" + trailer(url))
        self.put("host.dat", b"host bytes")
        self.assertEqual(self.tool_run("stamp", "host.dat", OTHER).err, b"")
        self.assertEqual(self.tool_run("show", "host.dat").err, b"")

    # -- any file ----------------------------------------------------------

    def test_plain_file_round_trip(self):
        original = b"any file at all " * 100
        self.put("host.dat", original)
        self.assert_done(self.tool_run("stamp", "host.dat", URL))
        self.assertEqual(self.get("host.dat"), original + trailer(URL))
        self.assert_done(self.tool_run("show", "host.dat"), URL + b"\n")

        # Stamped again: replaced, never stacked.
        self.assert_done(self.tool_run("stamp", "host.dat", OTHER))
        self.assertEqual(self.get("host.dat"), original + trailer(OTHER))

        self.assert_done(self.tool_run("strip", "host.dat"))
        self.assertEqual(self.get("host.dat"), original)
        self.assertEqual(self.listing(), ["host.dat"])

    def test_empty_file(self):
        self.put("host.dat", b"")
        self.assert_done(self.tool_run("stamp", "host.dat", URL))
        self.assertEqual(self.get("host.dat"), trailer(URL))
        self.assert_done(self.tool_run("strip", "host.dat"))
        self.assertEqual(self.get("host.dat"), b"")

    def test_no_trailer(self):
        self.put("host.dat", b"nothing here" + trailer(b"ftp://a.example/"))
        before = self.snapshot()
        self.assert_refused(self.tool_run("show", "host.dat"), before, code=1, reason="host.dat: no trailer")
        self.assertEqual(self.tool_run("show", "host.dat").error_lines(), ["trailurl-tool: host.dat: no trailer"])
        self.assert_refused(self.tool_run("strip", "host.dat"), before, code=1, reason="no trailer")
        self.assert_refused(self.tool_run("strip", "-o", "out.dat", "host.dat"), before, code=1)

    def test_show_strict_fails_on_each_warning_with_its_status(self):
        cases = [
            ("good", trailer(URL), [], 0),
            ("not_web", trailer(b"httpfoo"), [], 3),
            ("unsafe_address", trailer(b"http://a.example/a b"), ["--allowed-hosts", "a.example"], 3),
            ("host_not_listed", trailer(b"https://other.example/buy"), ["--allowed-hosts", "example.com"], 4),
            ("host_not_the_purchase_hosts", trailer(b"https://other.example/"), ["--purchase-host", "www.example.com"],
             4),
            ("user_info_without_a_list", trailer(b"https://www.example.com@other.example/"), [], 4),
            ("port_without_a_list", trailer(b"https://www.example.com:8443/buy"), [], 4),
        ]
        for name, data, options, status in cases:
            with self.subTest(name):
                self.put("host.dat", b"host" + data)
                relaxed = self.tool_run("show", *options, "host.dat")
                strict = self.tool_run("show", "--strict", *options, "host.dat")
                self.assertEqual(relaxed.code, 0, relaxed.err)
                self.assertEqual((strict.code, strict.out, strict.err), (status, relaxed.out, relaxed.err))
                self.assertEqual(strict.err != b"", status != 0, strict.err)
        self.put("host.dat", b"nothing here")
        before = self.snapshot()
        self.assert_refused(self.tool_run("show", "--strict", "host.dat"), before, code=1, reason="no trailer")

    def test_urlfile_writes_the_url_and_one_nul(self):
        for url in (URL, b"http://a.b", b"https://www.example.com/" + b"p" * (259 - 24)):
            with self.subTest(url=url[:30]):
                self.assert_done(self.tool_run("urlfile", "-o", "Link.dat", url))
                self.assertEqual(self.get("Link.dat"), url + b"\0")
        # An existing file is replaced whole, in one step.
        self.put("Link.dat", b"x" * 1000)
        self.assert_done(self.tool_run("urlfile", "-o", "Link.dat", "--allowed-hosts", "example.com", URL))
        self.assertEqual(self.get("Link.dat"), URL + b"\0")
        self.assertEqual(self.listing(), ["Link.dat"])

    def test_urlfile_refuses_what_stamp_refuses(self):
        self.put("Link.dat", b"old")
        os.mkdir(self.path("folder"))
        before = self.snapshot()
        for name, url, reason in BAD_URLS:
            with self.subTest(name):
                self.assert_refused(self.tool_run("urlfile", "-o", "Link.dat", url), before, reason=reason)
                self.assert_refused(self.tool_run("urlfile", "-o", "new.dat", url), before, reason=reason)
        for name, options, url, reason in HOST_REFUSALS:
            with self.subTest(name):
                self.assert_refused(self.tool_run("urlfile", "-o", "new.dat", *options, url), before, reason=reason)
        for args in (["urlfile", URL], ["urlfile", "-o", "new.dat"], ["urlfile", "-o", "folder", URL]):
            with self.subTest(args=args):
                self.assert_refused(self.tool_run(*args), before)
        self.assertEqual(sorted(self.listing()), ["Link.dat", "folder"])

    def test_show_gives_what_extraction_would_take(self):
        cases = [
            ("nul_inside", trailer(b"http://a.example/x\0junk"), b"http://a.example/x\n", None),
            ("unsafe_address", trailer(b"http://a.example/a b"), b"http://a.example/a b\n", "byte 19 is a blank"),
            ("not_web", trailer(b"httpfoo"), b"httpfoo\n", "does not open this address"),
        ]
        for name, data, out, warning in cases:
            with self.subTest(name):
                self.put("host.dat", b"host" + data)
                result = self.tool_run("show", "host.dat")
                self.assertEqual((result.code, result.out), (0, out))
                lines = result.error_lines()
                if warning is None:
                    self.assertEqual(lines, [])
                else:
                    self.assertEqual(len(lines), 1, lines)
                    self.assertIn(warning, lines[0])

    def test_output_elsewhere(self):
        original = b"installer bytes"
        self.put("host.dat", original)
        self.assert_done(self.tool_run("stamp", "-o", "stamped.dat", "host.dat", URL))
        self.assertEqual(self.get("host.dat"), original)
        self.assertEqual(self.get("stamped.dat"), original + trailer(URL))

        self.assert_done(self.tool_run("strip", "--output", "plain.dat", "stamped.dat"))
        self.assertEqual(self.get("stamped.dat"), original + trailer(URL))
        self.assertEqual(self.get("plain.dat"), original)

        # OUT may name FILE.
        self.assert_done(self.tool_run("stamp", "-o", "host.dat", "host.dat", URL))
        self.assertEqual(self.get("host.dat"), original + trailer(URL))
        self.assertEqual(self.listing(), ["host.dat", "plain.dat", "stamped.dat"])

    def test_failures_write_nothing(self):
        self.put("host.dat", b"installer bytes")
        os.mkdir(self.path("folder"))
        before = self.snapshot()
        for args in (["stamp", "missing.dat", URL], ["stamp", "-o", os.path.join("no", "such", "out.dat"), "host.dat", URL],
                     ["stamp", "folder", URL], ["show", "folder"], ["strip", "missing.dat"],
                     ["stamp", "-o", "folder", "host.dat", URL]):
            with self.subTest(args=args):
                self.assert_refused(self.tool_run(*args), before)

    def test_messages_name_the_file_as_written(self):
        """A missing folder of OUT: the message names OUT, not its folder."""
        self.put("host.dat", b"installer bytes" + trailer(URL))
        before = self.snapshot()
        out = "/".join(["no", "such", "out.dat"])
        for args, name in ((["stamp", "-o", out, "host.dat", OTHER], out), (["strip", "-o", out, "host.dat"], out),
                           (["show", "missing.dat"], "missing.dat")):
            with self.subTest(args=args):
                result = self.tool_run(*args)
                self.assert_refused(result, before)
                self.assertTrue(result.error_lines()[0].startswith("trailurl-tool: %s: " % name), result.error_lines())

    def test_paths_that_begin_with_a_slash_are_paths(self):
        """An absolute path (rooted on the current drive under Windows) is a
        path for every command, and so is a name that reads like a
        Windows-style option."""
        self.put("host.dat", b"installer bytes")
        rooted = self.path("host.dat").replace(os.sep, "/")
        self.assert_done(self.tool_run("stamp", rooted, URL))
        self.assertEqual(self.get("host.dat"), b"installer bytes" + trailer(URL))
        self.assert_done(self.tool_run("show", rooted), URL + b"\n")
        self.assert_done(self.tool_run("strip", "-o", rooted + ".out", rooted))
        self.assertEqual(self.get("host.dat.out"), b"installer bytes")
        self.assert_done(self.tool_run("strip", rooted))
        self.assertEqual(self.get("host.dat"), b"installer bytes")
        os.remove(self.path("host.dat.out"))
        before = self.snapshot()
        # "/o" is a path here, so stamp has one argument too many; "/x/a.exe"
        # is a file that is not there.
        self.assert_refused(self.tool_run("stamp", "/o", "out.dat", "host.dat", URL), before)
        self.assert_refused(self.tool_run("strip", "/o", "out.dat", "host.dat"), before)
        self.assert_refused(self.tool_run("show", "/x/a.exe"), before, reason="/x/a.exe: ")

    # -- ZIP archives ------------------------------------------------------

    def test_zip_archive_keeps_its_comment_and_reads_cleanly(self):
        for comment in (b"", b"Release 4.2, built on the usual machine"):
            with self.subTest(comment=comment):
                original = open(make_zip(self.path("setup.zip"), comment), "rb").read()
                self.assert_done(self.tool_run("stamp", "setup.zip", URL))
                stamped = self.get("setup.zip")
                self.assertTrue(stamped.endswith(trailer(URL)))
                self.assertEqual(len(stamped), len(original) + len(trailer(URL)))
                self.assertEqual(zip_problems(self.path("setup.zip")), [])
                import zipfile
                with zipfile.ZipFile(self.path("setup.zip")) as archive:
                    self.assertEqual(archive.comment, comment + trailer(URL))
                self.assert_done(self.tool_run("show", "setup.zip"), URL + b"\n")

                self.assert_done(self.tool_run("stamp", "setup.zip", OTHER))
                self.assertEqual(zip_problems(self.path("setup.zip")), [])
                self.assertTrue(self.get("setup.zip").endswith(comment + trailer(OTHER)))

                self.assert_done(self.tool_run("strip", "setup.zip"))
                self.assertEqual(self.get("setup.zip"), original)

    def test_zip_comment_that_would_grow_too_long(self):
        make_zip(self.path("setup.zip"), b"c" * (65535 - 20))
        before = self.snapshot()
        self.assert_refused(self.tool_run("stamp", "setup.zip", URL), before, reason="comment would be")

    def test_files_the_trailer_would_make_read_otherwise_are_refused(self):
        """Bytes that read as an archive's end record once the trailer
        follows them (strip would take the trailer for the comment and change
        that record), and a file that starts like a PE whose headers lie
        just past its end, where the trailer would go (strip would refuse the
        file): stamp refuses rather than write what strip cannot undo."""
        record = b"PK\5\6" + bytes(16) + struct.pack("<H", len(trailer(URL)))
        make_zip(self.path("setup.zip"), record)
        self.put("data.bin", b"measurements" + record)
        headers_past_the_end = bytearray(4096)
        headers_past_the_end[0:2] = b"MZ"
        struct.pack_into("<I", headers_past_the_end, 0x3C, 4096 + 10)
        self.put("dos.exe", bytes(headers_past_the_end))
        before = self.snapshot()
        for name in ("data.bin", "setup.zip", "dos.exe"):
            with self.subTest(name):
                self.assert_refused(self.tool_run("stamp", name, URL), before, reason="strip could not give")

    def test_self_extracting_archive_is_an_archive(self):
        archive = open(make_zip(self.path("a.zip")), "rb").read()
        self.put("setup.exe", tiny_pe() + archive)
        os.remove(self.path("a.zip"))
        # unzip remarks on the program in front of the archive; the stamp
        # must add nothing to what the readers say.
        inherent = zip_problems(self.path("setup.exe"))
        result = self.tool_run("stamp", "setup.exe", URL)
        self.assertEqual(result.code, 0, result.err)
        self.assertIn("not signed", result.err.decode())
        self.assertEqual(zip_problems(self.path("setup.exe")), inherent)
        # The record's comment length (its last two bytes, the comment being
        # empty) now counts the trailer that follows.
        self.assertEqual(self.get("setup.exe"),
                         tiny_pe() + archive[:-2] + struct.pack("<H", len(trailer(URL))) + trailer(URL))
        self.assert_done(self.tool_run("strip", "setup.exe"))
        self.assertEqual(self.get("setup.exe"), tiny_pe() + archive)

    # -- unsigned PE -------------------------------------------------------

    def test_unsigned_pe_is_appended_with_a_warning(self):
        for machine in (0x8664, 0x14C):
            with self.subTest(machine=hex(machine)):
                self.put("app.exe", tiny_pe(machine))
                result = self.tool_run("stamp", "app.exe", URL)
                self.assertEqual((result.code, result.out), (0, b""))
                lines = result.error_lines()
                self.assertEqual(len(lines), 1, lines)
                self.assertIn("not signed", lines[0])
                self.assertIn("sign first, then stamp", lines[0])
                self.assertEqual(self.get("app.exe"), tiny_pe(machine) + trailer(URL))

    # -- templates ---------------------------------------------------------

    def test_template_of_a_plain_file_and_of_an_archive(self):
        """A template's copies (stamp, tail) have its size and differ from it
        only in the last 263 bytes; strip of any of them gives the file back;
        show says it is a template."""
        make_zip(self.path("setup.zip"), b"Release 4.2")
        cases = [("host.dat", b"any file at all " * 100), ("empty.dat", b""),
                 ("setup.zip", self.get("setup.zip"))]
        for name, original in cases:
            with self.subTest(name):
                self.put(name, original)
                self.assert_done(self.tool_run("template", "-o", "template", name, URL))
                self.assertEqual(self.get(name), original)
                made = self.get("template")
                self.assertEqual(len(made), len(original) + SLOT_SIZE)
                self.assertEqual(made[-263:], slot_trailer(URL))
                result = self.tool_run("show", "template")
                self.assertEqual((result.code, result.out), (0, URL + b"\n"))
                self.assertEqual(result.error_lines(), [
                    "trailurl-tool: template: template: a copy for another URL differs from it in the last 263 "
                    "bytes (K = 263)"])
                for url in (b"http://a", OTHER, b"https://a.example/" + b"p" * 241):
                    self.assert_done(self.tool_run("stamp", "-o", "copy", "template", url))
                    copy = self.get("copy")
                    self.assertEqual(copy[:-263], made[:-263])
                    self.assertEqual(copy[-263:], slot_trailer(url))
                    self.assert_done(self.tool_run("tail", "template", url), copy[-263:])
                    self.assert_done(self.tool_run("tail", "-o", "tail.bin", "template", url))
                    self.assertEqual(self.get("tail.bin"), copy[-263:])
                    if name == "setup.zip":
                        self.assertEqual(zip_problems(self.path("copy")), [])
                    self.assert_done(self.tool_run("strip", "-o", "stripped", "copy"))
                    self.assertEqual(self.get("stripped"), original)
                # A template made again, of a template or of a stamped file,
                # is the same template.
                self.assert_done(self.tool_run("template", "-o", "again", "copy", URL))
                self.assertEqual(self.get("again"), made)
                self.assert_done(self.tool_run("stamp", "-o", "stamped", name, OTHER))
                self.assert_done(self.tool_run("template", "-o", "again", "stamped", URL))
                self.assertEqual(self.get("again"), made)
                for leftover in ("template", "copy", "tail.bin", "stripped", "again", "stamped"):
                    os.remove(self.path(leftover))

    def test_an_ordinary_stamp_with_259_bytes_stays_ordinary(self):
        url259 = b"https://a.example/" + b"p" * 241
        self.put("host.dat", b"host bytes")
        self.assert_done(self.tool_run("stamp", "host.dat", url259))
        self.assertEqual(self.tool_run("show", "host.dat").err, b"")
        self.assert_done(self.tool_run("stamp", "host.dat", URL))
        self.assertEqual(self.get("host.dat"), b"host bytes" + trailer(URL))
        before = self.snapshot()
        self.assert_refused(self.tool_run("tail", "host.dat", URL), before, reason="not a template")

    def test_tail_refuses_what_stamp_refuses(self):
        self.put("host.dat", b"host bytes")
        self.assert_done(self.tool_run("template", "host.dat", URL))
        before = self.snapshot()
        for name, url, reason in BAD_URLS:
            with self.subTest(name):
                self.assert_refused(self.tool_run("tail", "host.dat", url), before, reason=reason)
        for options, url in ((["--allowed-hosts", "example.com"], b"https://other.example/buy"),
                             (["--purchase-host", "www.example.com"], b"https://www.example.com@other.example/")):
            with self.subTest(options=options):
                self.assert_refused(self.tool_run("tail", *options, "host.dat", url), before)
                self.assert_refused(self.tool_run("template", *options, "host.dat", url), before)
        self.assert_done(self.tool_run("tail", "--allowed-hosts", "example.com", "host.dat", URL), slot_trailer(URL))
        self.assert_refused(self.tool_run("tail", "-o", "out.bin", "missing.dat", URL), before)

    def test_files_the_slot_would_make_read_otherwise_are_refused(self):
        """A file ending in what reads as a slot's mark once an ordinary
        259-byte trailer follows it: strip would take the mark away too."""
        url259 = b"https://a.example/" + b"p" * 241
        self.put("data.bin", b"measurements" + b"trailurl/slot/\x01\x00" + b"\0\0")
        before = self.snapshot()
        self.assert_refused(self.tool_run("stamp", "data.bin", url259), before, reason="template's slot mark")
        self.assert_done(self.tool_run("stamp", "data.bin", URL))

