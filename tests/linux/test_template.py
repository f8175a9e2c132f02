"""Templates on real files: signed mingw programs (x64 and x86; one
signature, two, and one with a timestamp) made at test time, a ZIP archive,
a plain file and an unsigned PE. For every URL length from the shortest to
259, the copy that stamp makes of the template has the template's size N and
its first N - K bytes, its last K bytes are what tail gives, show and the
launcher read its URL, strip gives the original back, and the CheckSum of a
signed one is right; osslsigncode and OpenSSL check the signatures of the
template and of copies across the lengths. Signed templates (template
--sign-key) of each kind the same way, over a spread of lengths, with
stamp -o --sign-key: each copy's record holds a signature of its own URL
that show --public-key verifies, and the launcher keeps it."""

import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import signing  # noqa: E402
from harness import TempDirTest, make_zip, parse_args, slot_trailer, url_of_length, zip_problems  # noqa: E402
import harness  # noqa: E402

ARGS = None
FIXTURES = None

FIRST = b"https://www.example.com/buy?edition=full"
SHORTEST, LONGEST = 8, 259
# The lengths whose copies osslsigncode verifies too: the ends, the lengths
# at which a DER length would change size if it followed the URL, and a
# spread between. The checks of every length show that all copies share
# the bytes before N - K, which is all that the signatures cover.
VERIFIED_LENGTHS = (8, 9, 10, 64, 117, 118, 119, 127, 128, 129, 200, 255, 256, 257, 258, 259)


def run(*args):
    return subprocess.run([str(a) if not isinstance(a, bytes) else a for a in args], capture_output=True, timeout=60)


def setUpModule():
    global FIXTURES
    signing.require()
    FIXTURES = signing.Fixtures(tempfile.mkdtemp(prefix="trailurl-template-"))
    FIXTURES.all()


def tearDownModule():
    if FIXTURES is not None:
        shutil.rmtree(FIXTURES.folder, True)


class Templates(TempDirTest):
    def ok(self, *args):
        result = run(ARGS.tool, *args)
        self.assertEqual(result.returncode, 0, (args, result.stderr))
        return result

    def hosts(self):
        """(name, original path, signatures or None, timestamps, K)."""
        out = [("%s-%s" % (arch, kind), path, *signing.KINDS[kind], 265)
               for (arch, kind), path in sorted(FIXTURES.all().items())]
        zip_path = make_zip(self.path("setup.zip"), b"Release 4.2")
        plain = self.path("data.bin")
        with open(plain, "wb") as f:
            f.write(os.urandom(100_001))
        return out + [("zip", zip_path, None, 0, 263), ("plain", plain, None, 0, 263),
                      ("unsigned-pe", FIXTURES.exe("x64"), None, 0, 263)]

    def copy_problems(self, folder, template, original, url, signatures, k):
        """Everything wrong with the copy of `template` for `url`, checked
        with stamp, tail, show, strip and the launcher."""
        copy, link, stripped = (os.path.join(folder, n) for n in ("copy", "link.dat", "stripped"))
        problems = []
        made = run(ARGS.tool, "stamp", "-o", copy, template, url)
        if made.returncode != 0:
            return ["stamp: %r" % made.stderr]
        data, before = signing.read(copy), signing.read(template)
        if len(data) != len(before):
            problems.append("size %d, the template's %d" % (len(data), len(before)))
        if data[:-k] != before[:-k]:
            problems.append("differs from the template before its last %d bytes" % k)
        if data[-263:] != slot_trailer(url):
            problems.append("does not end with the URL's slot")
        tail = run(ARGS.tool, "tail", template, url)
        if (tail.returncode, tail.stdout) != (0, data[-k:]):
            problems.append("tail gave %d, %r" % (tail.returncode, tail.stdout[:20]))
        show = run(ARGS.tool, "show", copy)
        if show.stdout != url + b"\n":
            problems.append("show printed %r" % show.stdout)
        if not re.search(rb"template: .* \(K = %d\)" % k, show.stderr):
            problems.append("show did not say it is a template: %r" % show.stderr)
        if os.path.exists(link):
            os.remove(link)
        run(ARGS.exe, copy, link)
        if not os.path.exists(link) or signing.read(link) != url + b"\0":
            problems.append("the launcher did not write the URL")
        if run(ARGS.tool, "strip", "-o", stripped, copy).returncode != 0 or \
                signing.read(stripped) != signing.read(original):
            problems.append("strip did not give the original back")
        if signatures is not None:
            pe = signing.pe_layout(data)
            if pe["checksum"] != signing.pe_checksum(data, pe["checksum_offset"]):
                problems.append("CheckSum %#x, the file's is %#x" % (pe["checksum"],
                                                                      signing.pe_checksum(data, pe["checksum_offset"])))
        return problems

    def test_every_url_length_changes_only_the_last_k_bytes(self):
        hosts = self.hosts()
        templates = {}
        for name, original, signatures, timestamps, k in hosts:
            with self.subTest(name):
                template = self.path(name + ".template")
                result = self.ok("template", "-o", template, original, FIRST)
                show = self.ok("show", template)
                self.assertEqual(show.stdout, FIRST + b"\n")
                self.assertIn(b"(K = %d)" % k, show.stderr)
                if signatures is not None:
                    self.assertEqual(result.stderr, b"")
                    self.assertEqual(signing.problems(template, FIXTURES, signatures, timestamps,
                                                      slot_trailer(FIRST)), [])
                templates[name] = template

        def check(job):
            name, original, signatures, timestamps, k, length = job
            folder = tempfile.mkdtemp(dir=self.dir)
            url = url_of_length(length)
            found = self.copy_problems(folder, templates[name], original, url, signatures, k)
            if signatures is not None and length in VERIFIED_LENGTHS:
                found += signing.problems(os.path.join(folder, "copy"), FIXTURES, signatures, timestamps,
                                          slot_trailer(url))
            if name == "zip":
                found += zip_problems(os.path.join(folder, "copy"))
            shutil.rmtree(folder)
            return name, length, found

        jobs = [(*host, length) for host in hosts for length in range(SHORTEST, LONGEST + 1)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(16, (os.cpu_count() or 2) * 2)) as pool:
            failures = [(name, length, found) for name, length, found in pool.map(check, jobs) if found]
        self.assertEqual(failures[:10], [])

    def test_signed_templates_carry_each_copys_signature(self):
        key = self.path("vendor.key")
        self.ok("key", "-o", key)
        public_key = self.path("vendor.pub")
        record_mark = b"trailurl/sig/\x01\x01\x00"

        def verifies(path):
            show = run(ARGS.tool, "show", "--public-key", public_key, path)
            return show.returncode == 0 and b"signature: verifies" in show.stderr

        failures = []
        for name, original, signatures, timestamps, k in self.hosts():
            k += 80
            template = self.path(name + ".signed")
            self.ok("template", "--sign-key", key, "-o", template, original, FIRST)
            show = self.ok("show", "--public-key", public_key, template)
            self.assertEqual(show.stdout, FIRST + b"\n")
            self.assertIn(b"(K = %d)" % k, show.stderr)
            self.assertIn(b"signature: verifies", show.stderr)
            before = signing.read(template)
            for length in VERIFIED_LENGTHS:
                url = url_of_length(length)
                copy, link, stripped = self.path("copy"), self.path("link.dat"), self.path("stripped")
                self.ok("stamp", "--sign-key", key, "-o", copy, template, url)
                data = signing.read(copy)
                found = []
                if len(data) != len(before) or data[:-k] != before[:-k]:
                    found.append("not the template but for its last %d bytes" % k)
                if data[-343:-327] != record_mark or data[-263:] != slot_trailer(url):
                    found.append("does not end with the record and the URL's slot")
                if not verifies(copy):
                    found.append("its signature does not verify")
                if os.path.exists(link):
                    os.remove(link)
                run(ARGS.exe, copy, link)
                if not os.path.exists(link) or signing.read(link) != url + b"\0" + data[-343:-263]:
                    found.append("the launcher did not write the URL and its record")
                if run(ARGS.tool, "strip", "-o", stripped, copy).returncode != 0 or \
                        signing.read(stripped) != signing.read(original):
                    found.append("strip did not give the original back")
                if signatures is not None:
                    found += signing.problems(copy, FIXTURES, signatures, timestamps, data[-343:])
                if found:
                    failures.append((name, length, found))
            # Without the key no copy is made, and tail makes none either:
            # they would carry the template's signature for another URL.
            for args in (("stamp", "-o", self.path("unsigned"), template, url_of_length(50)),
                         ("tail", template, url_of_length(50))):
                result = run(ARGS.tool, *args)
                self.assertEqual(result.returncode, 2, args)
                self.assertIn(b"the template is signed", result.stderr)
                self.assertFalse(os.path.exists(self.path("unsigned")))
        self.assertEqual(failures[:10], [])
        # A template without a signature has no room for one.
        plain = self.path("plain.template")
        self.ok("template", "-o", plain, FIXTURES.exe("x64"), FIRST)
        result = run(ARGS.tool, "stamp", "--sign-key", key, "-o", self.path("x"), plain, url_of_length(50))
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"no room for a signature", result.stderr)

    def test_checks_catch_a_copy_that_is_off(self):
        """Negative controls: a copy whose CheckSum balance is off, and one
        changed before its last K bytes, are caught."""
        original = FIXTURES.signed("x64", "dual")
        template = self.path("t.exe")
        self.ok("template", "-o", template, original, FIRST)
        url = url_of_length(100)
        copy = self.path("copy")
        self.ok("stamp", "-o", copy, template, url)
        data = bytearray(signing.read(copy))
        data[-265] ^= 0x01  # the balance
        with open(copy, "wb") as f:
            f.write(data)
        self.assertTrue(any("CheckSum" in p for p in
                            signing.problems(copy, FIXTURES, 2, 0, slot_trailer(url))))
        data[-265] ^= 0x01
        data[0x400] ^= 0x01  # code
        with open(copy, "wb") as f:
            f.write(data)
        self.assertNotEqual(signing.signature_problems(copy, FIXTURES, 2), [])

    def test_ordinary_stamps_move_the_checksum_and_the_size(self):
        """Why the slot: two ordinary stamps of a single-signed exe differ in
        size, and two of a dual-signed one at the CheckSum."""
        for kind, differ in (("single", "size"), ("dual", "checksum")):
            with self.subTest(kind):
                original = FIXTURES.signed("x64", kind)
                a, b = self.path("a"), self.path("b")
                self.ok("stamp", "-o", a, original, url_of_length(40))
                self.ok("stamp", "-o", b, original, url_of_length(240))
                da, db = signing.read(a), signing.read(b)
                if differ == "size":
                    self.assertNotEqual(len(da), len(db))
                else:
                    offset = signing.pe_layout(da)["checksum_offset"]
                    self.assertEqual(len(da), len(db))
                    self.assertNotEqual(da[offset:offset + 4], db[offset:offset + 4])

    def test_sparse_template_of_5_gib(self):
        """A template past 4 GiB: stamp and tail read only its end, and the
        copy keeps the holes."""
        path = self.path("big.dat")
        with open(path, "wb") as f:
            f.truncate(5 << 30)
        self.ok("template", path, FIRST)
        size = os.path.getsize(path)
        self.assertEqual(size, (5 << 30) + 281)
        url = url_of_length(200)
        tail = self.ok("tail", path, url).stdout
        self.ok("stamp", "-o", self.path("copy.dat"), path, url)
        self.assertEqual(os.path.getsize(self.path("copy.dat")), size)
        with open(self.path("copy.dat"), "rb") as f:
            f.seek(size - 4096)
            end = f.read()
        with open(path, "rb") as f:
            f.seek(size - 4096)
            before = f.read()
        self.assertEqual(end, before[:-263] + tail)
        self.assertLess(os.stat(self.path("copy.dat")).st_blocks * 512, 1 << 20)
        self.ok("strip", path)
        self.assertEqual(os.path.getsize(path), 5 << 30)

    def test_a_template_signed_again_is_refused(self):
        """Signing a template again puts a new signature over the slot: the
        result is no template, and stamp of it replaces the trailer the
        ordinary way."""
        template = self.path("t.exe")
        self.ok("template", "-o", template, FIXTURES.exe("x64"), FIRST)
        signed = FIXTURES.sign(template, self.path("signed.exe"))
        result = run(ARGS.tool, "tail", signed, FIRST)
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"not a template", result.stderr)


if __name__ == "__main__":
    ARGS, rest = parse_args("tool", "exe")
    harness.main(argv=rest)
