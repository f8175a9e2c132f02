"""trailurl-tool on Authenticode-signed executables: real mingw programs,
signed by osslsigncode at test time, checked by osslsigncode, OpenSSL and the
checks of tests/support/signing.py after every step."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import msi  # noqa: E402
import signing  # noqa: E402
from harness import URL, TempDirTest, parse_args, trailer, url_of_length  # noqa: E402
import harness  # noqa: E402

ARGS = None
FIXTURES = None  # signing.Fixtures for the whole suite

OTHER_URL = b"http://other.example/a"


def setUpModule():
    global FIXTURES
    signing.require()
    FIXTURES = signing.Fixtures(tempfile.mkdtemp(prefix="trailurl-signed-"))
    FIXTURES.all()


def tearDownModule():
    if FIXTURES is not None:
        shutil.rmtree(FIXTURES.folder, True)


class Signed(TempDirTest):
    def tool(self, *args):
        return subprocess.run([ARGS.tool, *args], capture_output=True, timeout=60)

    def ok(self, *args):
        """Runs the tool; it must succeed silently but for standard output."""
        result = self.tool(*args)
        self.assertEqual((result.returncode, result.stderr), (0, b""), args)
        return result

    def fixture(self, arch, kind, name="host.exe"):
        path = self.path(name)
        shutil.copyfile(FIXTURES.signed(arch, kind), path)
        return path

    def assert_good(self, path, kind, url=None):
        signatures, timestamps = signing.KINDS[kind]
        expected = trailer(url) if url is not None else None
        self.assertEqual(signing.problems(path, FIXTURES, signatures, timestamps, expected), [])


class StampShowStrip(Signed):
    def test_each_fixture(self):
        for arch in signing.ARCHES:
            for kind in signing.KINDS:
                with self.subTest(arch=arch, kind=kind):
                    for leftover in self.listing():
                        os.remove(self.path(leftover))
                    original = signing.read(FIXTURES.signed(arch, kind))
                    host = self.fixture(arch, kind)
                    self.assert_good(host, kind)

                    self.ok("stamp", host, URL)
                    self.assert_good(host, kind, URL)
                    self.assertEqual(self.ok("show", host).stdout, URL + b"\n")

                    # Stamped again: the trailer is replaced, not added.
                    self.ok("stamp", host, OTHER_URL)
                    self.assert_good(host, kind, OTHER_URL)
                    self.assertEqual(self.ok("show", host).stdout, OTHER_URL + b"\n")

                    self.ok("strip", host)
                    self.assertEqual(self.get("host.exe"), original)
                    show = self.tool("show", host)
                    self.assertEqual(show.returncode, 1)
                    self.assertIn(b"no trailer: the file is signed, and a trailer written before signing is lost when "
                                  b"it is signed", show.stderr)

                    # With -o the source stays as it was.
                    out = self.path("out.exe")
                    self.ok("stamp", "-o", out, host, URL)
                    self.assertEqual(self.get("host.exe"), original)
                    self.assert_good(out, kind, URL)
                    self.ok("strip", "-o", self.path("back.exe"), out)
                    self.assertEqual(self.get("back.exe"), original)
                    self.assertEqual(self.listing(), ["back.exe", "host.exe", "out.exe"])

    def test_every_url_length_on_a_dual_signed_file(self):
        # Two signatures: the new attribute must sort after the nested one,
        # a length form changes on the way, and every length must still give
        # an 8-aligned table with nothing after the DER.
        host = self.fixture("x64", "dual")
        original = self.get("host.exe")
        out, back = self.path("out.exe"), self.path("back.exe")
        for n in range(8, 260):
            with self.subTest(length=n):
                url = url_of_length(n)
                self.ok("stamp", "-o", out, host, url)
                self.assert_good(out, "dual", url)
                self.ok("strip", "-o", back, out)
                self.assertEqual(self.get("back.exe"), original)
                os.remove(out)
                os.remove(back)

    def test_signing_again_after_stamping_asks_to_stamp_again(self):
        # osslsigncode re-encodes the attributes in DER order, so the
        # trailer is no longer last; show says so and stamping again mends it.
        for name, redo, kind in (
                ("nested signature", lambda src, dst: FIXTURES.sign(src, dst, nest=True), "dual"),
                ("timestamp", FIXTURES.add_timestamp, "timestamped")):
            with self.subTest(name):
                host = self.fixture("x64", "single")
                self.ok("stamp", host, URL)
                again = self.path("again.exe")
                redo(host, again)
                # Its signatures hold; the trailer is inside, but not last.
                self.assertEqual(signing.signature_problems(again, FIXTURES, *signing.KINDS[kind]), [])
                self.assertFalse(signing.read(again).endswith(trailer(URL)))
                show = self.tool("show", again)
                self.assertEqual(show.returncode, 1)
                self.assertEqual(show.stdout, b"")
                self.assertRegex(show.stderr.decode(), r"\A[^\n]*signed or timestamped again[^\n]*stamp it again\n\Z")
                self.ok("stamp", again, OTHER_URL)
                self.assert_good(again, kind, OTHER_URL)


class AppendedByHand(Signed):
    def test_a_trailer_appended_after_the_signature_moves_inside(self):
        # What a hand encoder makes of a signed file: the signature no longer
        # ends the file, so Windows sees none. show warns; stamp puts the new
        # trailer inside; strip of the appended one gives the signed file back.
        original = signing.read(FIXTURES.signed("x86", "timestamped"))
        self.put("host.exe", original + trailer(URL))
        self.assertNotEqual(signing.signature_problems(self.path("host.exe"), FIXTURES, 1, 1), [])

        show = self.tool("show", self.path("host.exe"))
        self.assertEqual((show.returncode, show.stdout), (0, URL + b"\n"))
        self.assertIn(b"the trailer follows the signature", show.stderr)
        strict = self.tool("show", "--strict", self.path("host.exe"))
        self.assertEqual((strict.returncode, strict.stdout, strict.stderr), (5, show.stdout, show.stderr))

        self.ok("strip", "-o", self.path("plain.exe"), self.path("host.exe"))
        self.assertEqual(self.get("plain.exe"), original)

        stamp = self.tool("stamp", self.path("host.exe"), OTHER_URL)
        self.assertEqual(stamp.returncode, 0, stamp.stderr)
        self.assertIn(b"removed the trailer that followed the signature", stamp.stderr)
        self.assert_good(self.path("host.exe"), "timestamped", OTHER_URL)
        self.ok("strip", self.path("host.exe"))
        self.assertEqual(self.get("host.exe"), original)


class BadTables(Signed):
    # What the tool says for each variant of signing.bad_tables.
    REASONS = {
        "headers cut short": "PE headers are cut short",
        "directory past the end": "certificate table runs past the end of the file",
        "directory overflowing": "certificate table's offset and size overflow 32 bits",
        "table not at end": "certificate table is not at end of file",
        "two entries": "certificate table holds more than one certificate entry",
        "entry not 8-aligned": "certificate table offset is not a multiple of 8",
        "dwLength != Size": r"certificate entry length \(\d+\) differs from the directory's table size \(\d+\)",
        "dwLength not a multiple of 8": "certificate entry length is not a multiple of 8",
        "ContentInfo longer than the table": "signature is not valid DER: length runs past its container",
        "indefinite length": "signature is not valid DER: indefinite length",
        "certificate length corrupt": "signature is not valid DER: length runs past its container",
    }

    def test_refused_with_one_line_and_nothing_written(self):
        seen = set()
        for arch, kind in (("x64", "single"), ("x86", "timestamped")):
            for name, data in signing.bad_tables(signing.read(FIXTURES.signed(arch, kind))):
                seen.add(name)
                for args in (["stamp"], ["stamp", "-o", self.path("out.exe")], ["strip"],
                             ["strip", "-o", self.path("out.exe")]):
                    with self.subTest(arch=arch, kind=kind, variant=name, args=args):
                        for leftover in self.listing():
                            os.remove(self.path(leftover))
                        host = self.put("host.exe", data)
                        result = self.tool(*args, host, *([URL] if args[0] == "stamp" else []))
                        self.assertEqual(result.returncode, 2)
                        self.assertEqual(result.stdout, b"")
                        self.assertRegex(result.stderr.decode(),
                                         r"\Atrailurl-tool: %s: %s\n\Z" % (re.escape(host), self.REASONS[name]))
                        self.assertEqual(self.get("host.exe"), data)
                        self.assertEqual(self.listing(), ["host.exe"])
        self.assertEqual(seen, set(self.REASONS))


# What a later step does to a signed file once it is stamped, row by row
# as docs/faq.md's table says: (row, the step's osslsigncode command before
# -in and -out, the end of what show says once the URL is lost, whether the
# URL may be kept). A timestamp added to a file timestamped before keeps the
# URL at times: the signature's attributes are sorted by their bytes, and
# then the new timestamp may come before the trailer's attribute.
SEEN_AGAIN = "signed or timestamped again after it was stamped, which moved the trailer; stamp it again"
LOST_IN_SIGNING = "a trailer written before signing is lost when it is signed; stamp it after signing"


def sign_command():
    """osslsigncode sign with the fixtures' certificate."""
    FIXTURES.certificates()
    return ["osslsigncode", "sign", "-certs", FIXTURES.path("cs.pem"), "-key", FIXTURES.path("cs.key"), "-h", "sha256"]


def timestamp_command():
    """osslsigncode add, with a timestamp from the fixtures' authority."""
    FIXTURES.certificates()
    return ["osslsigncode", "add", *FIXTURES.tsa_args()]


LATER_STEPS = [
    ("`osslsigncode add`", timestamp_command, SEEN_AGAIN, True),
    ("`osslsigncode sign -nest`", lambda: sign_command() + ["-nest"], SEEN_AGAIN, False),
    ("`osslsigncode sign`", sign_command, LOST_IN_SIGNING, False),
]


class LaterSteps(Signed):
    """A signed exe (each kind) and a signed MSI package, stamped, then
    timestamped, signed once more beside its signature, or signed again:
    each still verifies, and either its URL is gone and show says to stamp
    again (exit 1), or (where the table says it may be) show reads the URL;
    stamped again, show reads the new URL and the file verifies."""

    def signed_files(self):
        files = [("exe-%s" % kind, FIXTURES.signed("x64", kind)) for kind in signing.KINDS]
        msi.require()
        packages = msi.Packages(self.path("msi"), FIXTURES)
        return files + [("msi", packages.signed("small", "single"))]

    def assert_verifies(self, path):
        code, out = signing.osslsigncode_verify(path, FIXTURES)
        verdicts = re.findall(r"^Signature verification: (.*?)\s*$", out, re.M)
        self.assertEqual(code, 0, out)
        self.assertTrue(verdicts and all(v == "ok" for v in verdicts), out)

    def test_each_step_leaves_the_signature_and_show_says_to_stamp_again(self):
        for name, original in self.signed_files():
            stamped = self.path("stamped-" + name)
            self.ok("stamp", "-o", stamped, original, URL.decode())
            for row, step, says, may_keep in LATER_STEPS:
                with self.subTest(file=name, step=row):
                    later = self.path("later-" + name)
                    if os.path.exists(later):
                        os.remove(later)
                    signing.run([*step(), "-in", stamped, "-out", later])
                    self.assert_verifies(later)
                    shown = self.tool("show", later)
                    if may_keep and shown.returncode == 0:
                        self.assertEqual((shown.stdout.strip(), shown.stderr), (URL, b""))
                    else:
                        self.assertEqual((shown.returncode, shown.stdout), (1, b""))
                        lines = shown.stderr.decode().splitlines()
                        self.assertEqual(len(lines), 1, lines)
                        self.assertTrue(lines[0].endswith(says), lines[0])
                    self.ok("stamp", later, OTHER_URL.decode())
                    self.assertEqual(self.ok("show", later).stdout.strip(), OTHER_URL)
                    self.assert_verifies(later)

    def test_the_faq_table_says_what_each_step_does(self):
        with open(os.path.join(ARGS.source, "docs", "faq.md"), encoding="utf-8") as f:
            rows = [line for line in f if line.startswith("| ")]
        for row, _, says, may_keep in LATER_STEPS:
            with self.subTest(step=row):
                found = [line for line in rows if line.split("|")[1].strip().endswith(row)]
                self.assertEqual(len(found), 1, rows)
                self.assertIn(says, found[0])
                self.assertEqual("kept" in found[0].split("|")[3], may_keep, found[0])


class NegativeControls(Signed):
    """The checks that every test above relies on, shown to fail on files
    that are broken: each change must be reported, by the check named."""

    def test_the_checks_catch_broken_files(self):
        host = self.fixture("x64", "dual")
        self.ok("stamp", host, URL)
        stamped = self.get("host.exe")
        ours = trailer(URL)
        self.assertEqual(signing.problems(host, FIXTURES, 2, 0, ours), [])
        pe = signing.pe_layout(stamped)
        text = next(s for s in pe["sections"] if s["name"] == ".text")

        def flipped_code_byte(b):
            at = text["offset"] + text["size"] // 2
            return b[:at] + bytes([b[at] ^ 0x01]) + b[at + 1:]

        def checksum_off_by_one(b):
            at = pe["checksum_offset"]
            return b[:at] + (pe["checksum"] + 1).to_bytes(4, "little") + b[at + 4:]

        def zero_padding(b):
            # Eight zero bytes after the DER, dwLength and Size with them,
            # the CheckSum right: valid, but no longer what stamp writes.
            grown = bytearray(b + b"\0" * 8)
            size = pe["table_size"] + 8
            grown[pe["security_entry"] + 4:pe["security_entry"] + 8] = size.to_bytes(4, "little")
            grown[pe["table_offset"]:pe["table_offset"] + 4] = size.to_bytes(4, "little")
            grown[pe["checksum_offset"]:pe["checksum_offset"] + 4] = signing.pe_checksum(
                bytes(grown), pe["checksum_offset"]).to_bytes(4, "little")
            return bytes(grown)

        cases = [
            # name, change, a problem it must cause
            ("flipped code byte", flipped_code_byte, "osslsigncode digests"),
            ("plain append", lambda b: b + ours, "osslsigncode verify exited"),
            ("checksum off by one", checksum_off_by_one, "CheckSum"),
            ("zero padding after the DER", zero_padding, "8 bytes after the DER"),
        ]
        for name, change, expected in cases:
            with self.subTest(name):
                broken = self.put("broken.exe", change(stamped))
                found = signing.problems(broken, FIXTURES, 2, 0, ours)
                self.assertTrue(any(expected in p for p in found), found)
                # The file still ends with the trailer: only the other checks
                # tell it is broken.
                self.assertTrue(self.get("broken.exe").endswith(ours) or name == "zero padding after the DER")


if __name__ == "__main__":
    ARGS, rest = parse_args("tool", "source")
    harness.main(argv=rest)
