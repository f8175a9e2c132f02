"""The per-download Worker (scripts/edge.sh) in front of an origin that lies
(lying_origin.py): a Content-Length short or long, chunked bodies short or
long, a gzip-encoded body, the Content-Range of another range, a connection
cut half-way, a template replaced between two requests; and honest origins
whose ETags are strong, weak or missing.

Every answer must be the copy's exact bytes with the exact length, an aborted
connection (curl fails), or an error status with its reason; and every
download from an honest origin succeeds, whatever its ETags."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import lying_origin  # noqa: E402
import signing  # noqa: E402
import edge_server  # noqa: E402
from edge_server import SECRET, curl  # noqa: E402

ARGS = None
URL = "https://www.example.com/buy?ref=4711"

# What each lie gets when it meets a request that needs the origin's body:
# refused before a byte (502 and the reason), or aborted mid-way.
WHEN_HIT = {
    "honest": ("exact", None),
    "short-length": ("refused", "origin sent another length"),
    "long-length": ("refused", "origin sent another length"),
    "gzip": ("refused", "origin sent an encoded body"),
    "other-range": ("refused", "origin sent another range"),
    "short-chunked": ("aborted", None),
    "long-chunked": ("aborted", None),
    "cut": ("aborted", None),
    "whole-unranged": ("exact", None),
}
# The same lies in the answer for the template's last bytes, which the
# Worker reads whole before it answers.
WHEN_END_HIT = {
    "honest": ("exact", None),
    "short-length": ("refused", "origin sent another length"),
    "long-length": ("refused", "origin sent another length"),
    "gzip": ("refused", "origin sent an encoded body"),
    "other-range": ("refused", "origin sent another range"),
    "short-chunked": ("refused", "origin sent another length"),
    "long-chunked": ("refused", "origin sent another length"),
    "cut": ("refused", "origin failed"),
    "whole-unranged": ("exact", None),
}


class LyingOriginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="trailurl-origins-")
        folder = os.path.join(cls.dir, "origin")
        os.makedirs(folder)
        cls.secret_file = os.path.join(cls.dir, "secret")
        with open(cls.secret_file, "w") as f:
            f.write(SECRET)
        cls.copies = {}

        def template(name, host, placeholder):
            path = os.path.join(folder, name)
            subprocess.run([ARGS.tool, "template", "-o", path, host, placeholder], check=True)
            out = os.path.join(cls.dir, "copy-" + name)
            subprocess.run([ARGS.tool, "stamp", "-o", out, path, URL], check=True)
            with open(out, "rb") as f:
                cls.copies[name] = f.read()

        host = os.path.join(cls.dir, "host.dat")
        with open(host, "wb") as f:
            f.write(os.urandom(200 * 1024 + 3))
        template("t.dat", host, URL)
        cls.k = len(subprocess.run([ARGS.tool, "tail", os.path.join(folder, "t.dat"), URL], check=True,
                                   capture_output=True).stdout)
        cls.size = len(cls.copies["t.dat"])
        # For the swap, two templates of one size whose tails differ: a signed
        # exe's CheckSum compensator depends on the address the template was
        # made with. (A plain file's tail is the address alone: a mix of two
        # would be the bytes of one of them.)
        cls.signed = not signing.missing_programs()
        if cls.signed:
            exe = signing.Fixtures(os.path.join(cls.dir, "signing")).signed("x64", "single")
            template("a.exe", exe, "https://www.example.com/a")
            template("b.exe", exe, "https://www.example.com/b")
            cls.k_exe = len(subprocess.run([ARGS.tool, "tail", os.path.join(folder, "a.exe"), URL], check=True,
                                           capture_output=True).stdout)
            assert len(cls.copies["a.exe"]) == len(cls.copies["b.exe"])
            assert cls.copies["a.exe"][-cls.k_exe:] != cls.copies["b.exe"][-cls.k_exe:]
        cls.origin = lying_origin.LyingOrigin(folder)
        cls.edge = edge_server.Edge(cls.origin.url, cls.secret_file)

    @classmethod
    def tearDownClass(cls):
        cls.edge.stop()
        cls.origin.stop()
        shutil.rmtree(cls.dir, True)

    def link(self, name):
        path = subprocess.run(["node", os.path.join(ARGS.source, "edge", "sign-link.mjs"), "--wasm", ARGS.wasm, "--secret-file",
                               self.secret_file, name, URL], capture_output=True, check=True, text=True).stdout
        return self.edge.base + path.strip()

    def ranges(self, size=None, k=None):
        """(what, Range header or None, first, last) of a copy of SIZE bytes
        (t.dat's by default) whose tail is K bytes."""
        n = size or self.size
        k = k or self.k
        cut = n - k
        return [
            ("whole", None, 0, n - 1),
            ("start", "bytes=0-9999", 0, 9999),
            ("before the last bytes", "bytes=%d-%d" % (n - 600, n - 520), n - 600, n - 520),
            ("last bytes before the tail", "bytes=%d-%d" % (n - 500, cut - 1), n - 500, cut - 1),
            ("across the tail", "bytes=%d-%d" % (cut - 1000, cut + 10), cut - 1000, cut + 10),
            ("to the end", "bytes=1000-", 1000, n - 1),
            ("the tail alone", "bytes=-%d" % (k - 5), cut + 5, n - 1),
        ]

    def outcome(self, reply, first, last, copies):
        """What an answer is ("exact", "aborted", "refused") and its reason;
        fails the test for anything else."""
        if reply.code != 0:
            # 18: the body ended short of its Content-Length; 56: the
            # connection broke.
            self.assertIn(reply.code, (18, 56), reply)
            self.assertLess(len(reply.body), last - first + 1)
            return "aborted", None
        if reply.status >= 400:
            self.assertEqual(reply.headers.get("content-type"), "text/plain; charset=utf-8")
            self.assertEqual(reply.headers.get("cache-control"), "no-store")
            self.assertRegex(reply.body, rb"^[a-z0-9 ]+\n$")
            return "refused", reply.body.decode().rstrip("\n")
        size = len(copies[0])
        whole = (first, last) == (0, size - 1)
        self.assertIn(reply.status, (200,) if whole else (206,), reply)
        self.assertEqual(reply.headers.get("content-length"), str(last - first + 1))
        if not whole:
            self.assertEqual(reply.headers.get("content-range"), "bytes %d-%d/%d" % (first, last, size))
        self.assertTrue(any(reply.body == copy[first:last + 1] for copy in copies),
                        "%r: not the bytes of one copy" % reply)
        return "exact", None

    def test_every_answer_is_exact_aborted_or_refused(self):
        for lie in lying_origin.LIES:
            for validator in lying_origin.VALIDATORS:
                for everywhere in (False, True):
                    name = "%s.%s%s_t.dat" % (lie, validator, ".all" if everywhere else "")
                    link = self.link(name)
                    for what, header, first, last in self.ranges():
                        with self.subTest(name=name, range=what):
                            reply = curl(link, *(["-H", "Range: " + header] if header else []))
                            got = self.outcome(reply, first, last, [self.copies["t.dat"]])
                            needs_body = first < self.size - self.k
                            if everywhere:
                                expected = WHEN_END_HIT[lie]
                            else:
                                expected = WHEN_HIT[lie] if needs_body else ("exact", None)
                            self.assertEqual(got, expected, reply)

    def test_a_template_replaced_between_requests_is_never_mixed(self):
        # The origin answers the template's last bytes from a.exe and all else
        # from b.exe. A strong ETag tells (If-Match); without one the Worker
        # makes the tail of the body's own answer.
        if not self.signed:
            raise harness.Lacking("not installed: " + ", ".join(signing.missing_programs()))
        a, b = self.copies["a.exe"], self.copies["b.exe"]
        for validator in lying_origin.VALIDATORS:
            link = self.link("swap.%s_a.exe_b.exe" % validator)
            for what, header, first, last in self.ranges(len(a), self.k_exe):
                with self.subTest(validator=validator, range=what):
                    reply = curl(link, *(["-H", "Range: " + header] if header else []))
                    got = self.outcome(reply, first, last, [a, b])
                    if first >= len(a) - self.k_exe:
                        self.assertTrue(reply.body == a[first:last + 1], "the tail alone comes from the end's answer")
                    elif validator == "strong":
                        self.assertEqual(got, ("refused", "template changed"))
                    else:
                        self.assertEqual(got, ("exact", None))
                        self.assertTrue(reply.body == b[first:last + 1], "the body's template")

    def test_what_the_worker_asks_the_origin(self):
        before = len(self.origin.requests())
        for validator in lying_origin.VALIDATORS:
            self.assertEqual(curl(self.link("honest.%s_t.dat" % validator), "-r", "0-9").status, 206)
        asked = self.origin.requests()[before:]
        self.assertTrue(asked)
        for name, headers in asked:
            with self.subTest(name=name, headers=headers):
                self.assertEqual(headers.get("accept-encoding"), "identity")
                # If-Match only on a strong ETag, which is all it can match.
                self.assertEqual("if-match" in headers, ".strong_" in name and headers.get("range") != "bytes=-512")

    def test_refusals_are_logged_without_the_query(self):
        link = self.link("gzip.weak_t.dat")
        self.assertEqual(curl(link).status, 502)
        log = self.edge.stderr()
        self.assertIn("trailurl: 502 origin sent an encoded body /gzip.weak_t.dat\n", log)
        query = link.split("?", 1)[1]
        for field in query.split("&"):
            self.assertNotIn(field.split("=", 1)[1], log)


if __name__ == "__main__":
    ARGS, rest = harness.parse_args("tool", "wasm", "source", "exe")
    for name in ("tool", "wasm", "source", "exe"):
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    edge_server.ARGS = ARGS
    if edge_server.missing():
        harness.skip_suite("not installed: " + ", ".join(edge_server.missing()))
    harness.main(argv=rest)
