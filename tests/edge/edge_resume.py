"""Resumed downloads and the answers to Range and If-Range, on the server
under test.

The resume table: for each kind of copy, a client has the first P bytes of
one download and asks for the rest with "Range: bytes=P-", with the ETag
of the first answer in If-Range and without, for every P across the tail,
the signature's bytes included. What it then holds must be the copy (the
bytes the tool makes), and a signed one must verify under the vendor's key:

- a template of the first version: a strong ETag, so If-Range gives the
  rest (206), and so does a plain Range;
- a signed template the server signs for each request (its key): each
  answer has a signature of its own and a weak ETag, so If-Range gets the
  whole copy again (200), which verifies; a plain Range puts the first
  answer's bytes before the second's, and where P falls within the
  signature's 64 bytes the two signatures are joined and the copy does not
  verify (but where both happen to begin alike).

The table of answers (tests/support/range_cases.txt), which the unit tests
of the rule read as well, runs against a copy with a strong ETag and one
with a weak ETag. nginx answers a request with two If-Range fields 400
before the module sees it."""

import hashlib
import http.client
import os
import subprocess
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import range_cases  # noqa: E402
import edge_server  # noqa: E402
from edge_server import ARGS, URLS, Edge, EdgeFolders  # noqa: E402
from edge_signed import masked, signature_span  # noqa: E402

# What a template's copy's tail is: K bytes for a plain file's slot of the
# first version, and of the second (the signature's record before the URL).
UNSIGNED_K, SIGNED_K = 263, 343
MESSAGE_PREFIX = b"trailurl/signed-url/1\n"  # the signed-URL message's start (docs/formats.md)


class Client:
    """Requests on one kept-alive connection to the server under test."""

    def __init__(self, base):
        self.address = urllib.parse.urlsplit(base)
        self.connection = http.client.HTTPConnection(self.address.hostname, self.address.port, timeout=60)

    def get(self, target, fields=()):
        """(status, headers with lower-case names, body) of GET TARGET with
        the request FIELDS, (name, value) each."""
        for attempt in (0, 1):
            try:
                self.connection.putrequest("GET", target, skip_accept_encoding=True)
                for name, value in fields:
                    self.connection.putheader(name, value)
                self.connection.endheaders()
                reply = self.connection.getresponse()
                body = reply.read()
                return reply.status, {k.lower(): v for k, v in reply.getheaders()}, body
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                # A server may close a kept-alive connection between two
                # requests: once more on a new one.
                self.connection.close()
                if attempt:
                    raise

    def close(self):
        self.connection.close()


class ResumeTest(EdgeFolders):
    """An edge with the vendor's key in front of a template of each version
    made of one plain file."""

    @classmethod
    def setUpClass(cls):
        cls.make_folders("trailurl-edge-resume-")
        cls.key = os.path.join(cls.dir, "vendor.key")
        cls.public_key = os.path.join(cls.dir, "vendor.pub")
        cls.run_tool("key", "-o", cls.key)
        plain = os.path.join(cls.made, "plain.dat")
        with open(plain, "wb") as f:
            f.write(os.urandom(20 * 1024 + 5))
        cls.run_tool("template", "-o", os.path.join(cls.origin, "unsigned.dat"), plain, URLS[0])
        cls.run_tool("template", "--sign-key", cls.key, "-o", os.path.join(cls.origin, "signed.dat"), plain, URLS[0])
        cls.edge = Edge(cls.origin, cls.secret_file, env={"TRAILURL_URL_SIGNING_KEY": cls.key})
        cls.client = Client(cls.edge.base)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        super().tearDownClass()

    def stamped(self, name, url, signed):
        """What stamp -o (with the vendor's key for a signed template) makes
        of the template NAME for URL."""
        out = os.path.join(self.made, "stamped")
        self.run_tool("stamp", *(["--sign-key", self.key] if signed else []), "-o", out,
                      os.path.join(self.origin, name), url)
        with open(out, "rb") as f:
            data = f.read()
        os.remove(out)
        return data

    def target(self, name, url, sign_key=None):
        """The path and query of a link for the copy of NAME for URL, which
        carries the URL's signature by SIGN_KEY when given."""
        signed = ["--sign-key", sign_key] if sign_key else []
        return subprocess.run(["node", os.path.join(ARGS.source, "edge", "sign-link.mjs"), "--wasm", ARGS.wasm,
                               "--secret-file", self.secret_file, *signed, name, url],
                              capture_output=True, check=True, text=True).stdout.strip()

    def verifies(self, body):
        """Whether show --public-key says that the copy BODY's signature
        verifies under the vendor's key."""
        path = os.path.join(self.made, "joined")
        with open(path, "wb") as f:
            f.write(body)
        result = self.tool.run("show", "--public-key", self.public_key, path)
        os.remove(path)
        return "signature: verifies" in result.err.decode()

    def signature_is_valid(self, body, url):
        """Whether the 64 bytes where BODY's signature lies are an ECDSA
        signature of URL's message under the vendor's key, by the
        cryptography package, apart from the tool."""
        from cryptography.exceptions import InvalidSignature
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
        with open(self.public_key, "rb") as f:
            key = serialization.load_pem_public_key(f.read())
        first, end = signature_span(len(body))
        r, s = int.from_bytes(body[first:first + 32], "big"), int.from_bytes(body[first + 32:end], "big")
        try:
            key.verify(encode_dss_signature(r, s), MESSAGE_PREFIX + url.encode(), ec.ECDSA(hashes.SHA256()))
            return True
        except InvalidSignature:
            return False

    def resumes(self, target, first_answer, k, if_range):
        """For each split point P across the copy's tail (and the byte
        before it): (P, status, what the client holds), the client holding
        FIRST_ANSWER's first P bytes and asking for the rest, with its ETag
        in If-Range when IF_RANGE. A 206 is joined to the first part; a
        200 is the whole copy, which the client keeps instead."""
        size, etag = len(first_answer[2]), first_answer[1].get("etag")
        held = []
        for p in range(size - k - 1, size):
            fields = [("Range", "bytes=%d-" % p)] + ([("If-Range", etag)] if if_range else [])
            status, headers, body = self.client.get(target, fields)
            if status == 206:
                self.assertEqual(headers.get("content-range"), "bytes %d-%d/%d" % (p, size - 1, size))
                held.append((p, status, first_answer[2][:p] + body))
            else:
                held.append((p, status, body))
        return held

    def resume_table(self, name, target, url, copy):
        """The resume table of the copy of NAME for URL that TARGET gives:
        COPY "unsigned" (a template of the first version), "per request"
        (the server signs each answer) or "in link" (the link carries the
        signature)."""
        signed = copy != "unsigned"
        expected = self.stamped(name, url, signed)
        size = len(expected)
        first = self.client.get(target)
        self.assertEqual(first[0], 200)
        self.assertRegex(first[1].get("etag", ""), r'^W/"[0-9a-f]{32}"$' if copy == "per request" else
                         r'^"[0-9a-f]{32}"$')
        if signed:
            self.assertTrue(masked(first[2], size) == masked(expected, size),
                            "the copy differs from stamp -o --sign-key's outside the signature")
            self.assertTrue(self.verifies(first[2]), "the copy's signature does not verify")
        else:
            self.assertTrue(first[2] == expected, "the copy differs from stamp -o's")
        sig_first, sig_end = signature_span(size)
        for if_range in (True, False):
            joined_signatures = 0
            for p, status, held in self.resumes(target, first, SIGNED_K if signed else UNSIGNED_K, if_range):
                with self.subTest(name=name, copy=copy, split=p - size, if_range=if_range):
                    # A weak ETag never matches: the whole copy again.
                    self.assertEqual(status, 200 if copy == "per request" and if_range else 206)
                    self.assertEqual(len(held), size)
                    if copy != "per request":
                        # Every answer is the same bytes: the join is the
                        # first answer whole, which verified above.
                        self.assertTrue(held == first[2], "the joined copy differs from the whole download")
                        continue
                    self.assertTrue(masked(held, size) == masked(expected, size),
                                    "the joined copy differs from the copy outside the signature")
                    if status == 200 or not sig_first < p < sig_end:
                        # One answer's signature whole.
                        self.assertTrue(self.verifies(held), "the copy's signature does not verify")
                        continue
                    whole_first = held[sig_first:sig_end] == first[2][sig_first:sig_end]
                    joined_signatures += not whole_first
                    # Two signatures joined: no signature, unless the second
                    # began as the first did (so that it is whole), which the
                    # key alone can tell.
                    verdict = self.verifies(held)
                    self.assertEqual(verdict, whole_first or (verdict and self.signature_is_valid(held, url)))
            if copy == "per request" and not if_range:
                # The answers' signatures differ: most joins within the
                # signature's bytes hold two.
                self.assertGreater(joined_signatures, 60)

    def test_resume_table(self):
        self.resume_table("unsigned.dat", self.target("unsigned.dat", URLS[1]), URLS[1], "unsigned")
        self.resume_table("signed.dat", self.target("signed.dat", URLS[1]), URLS[1], "per request")

    def test_resume_table_of_a_link_that_carries_its_signature(self):
        target = self.target("signed.dat", URLS[1], sign_key=self.key)
        self.assertIn("&g=", target)
        self.resume_table("signed.dat", target, URLS[1], "in link")
        # Another link for the URL carries another signature: another copy,
        # whose ETag is another, so that If-Range does not join the two.
        other = self.target("signed.dat", URLS[1], sign_key=self.key)
        first, second = self.client.get(target), self.client.get(other)
        self.assertNotEqual(first[2], second[2])
        self.assertNotEqual(first[1]["etag"], second[1]["etag"])
        status, _, body = self.client.get(other, [("Range", "bytes=100-"), ("If-Range", first[1]["etag"])])
        self.assertEqual((status, body), (200, second[2]))

    def validator(self, name):
        """What the server under test hashes for the ETags of NAME's copies:
        the origin's ETag of the template (the Worker), the file's identity
        (the module)."""
        if edge_server.SERVER == "worker":
            origin = Client(self.edge.origin_base)
            status, headers, _ = origin.get("/" + name)
            origin.close()
            self.assertEqual(status, 200)
            return headers["etag"]
        st = os.stat(os.path.join(self.origin, name))
        return "%d-%d-%d.%09d" % (st.st_ino, st.st_size, st.st_mtime_ns // 10**9, st.st_mtime_ns % 10**9)

    def test_etags_by_the_rule(self):
        def etag(message, weak=False):
            return ("W/" if weak else "") + '"%s"' % hashlib.sha256(message.encode()).hexdigest()[:32]

        url = URLS[2]
        copies = [("unsigned.dat", self.target("unsigned.dat", url), etag(self.validator("unsigned.dat") + "\n" + url)),
                  ("signed.dat", self.target("signed.dat", url), etag(self.validator("signed.dat") + "\n" + url, True))]
        target = self.target("signed.dat", url, sign_key=self.key)
        g = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)["g"][0]
        copies.append(("signed.dat in link", target, etag(self.validator("signed.dat") + "\n" + g + "\n" + url)))
        for name, target, expected in copies:
            with self.subTest(name=name):
                self.assertEqual(self.client.get(target)[1].get("etag"), expected)

    def test_the_shared_range_table(self):
        for name, signed in (("unsigned.dat", False), ("signed.dat", True)):
            url = URLS[0]
            target = self.target(name, url)
            expected = self.stamped(name, url, signed)
            size = len(expected)
            etag = self.client.get(target)[1]["etag"]
            other = self.client.get(self.target(name, URLS[2]))[1]["etag"]
            same = masked if signed else (lambda data, size: data)
            for case in range_cases.cases(size, SIGNED_K if signed else UNSIGNED_K, etag, other, weak=signed):
                fields = [("Range", v) for v in case.range] + [("If-Range", v) for v in case.if_range]
                with self.subTest(name=name, case=case.name):
                    status, headers, body = self.client.get(target, fields)
                    if edge_server.SERVER == "nginx-module" and len(case.if_range) > 1:
                        # nginx itself refuses a request with two If-Range
                        # fields ("client sent duplicate header line").
                        self.assertEqual(status, 400)
                    elif case.answer == "whole":
                        self.assertEqual(status, 200)
                        self.assertTrue(same(body, size) == same(expected, size), "not the whole copy")
                    elif case.answer == "unsatisfiable":
                        self.assertEqual((status, headers.get("content-range"), body), (416, "bytes */%d" % size, b""))
                    else:
                        first, last = case.answer
                        self.assertEqual((status, headers.get("content-range"), len(body)),
                                         (206, "bytes %d-%d/%d" % (first, last, size), last - first + 1))
                        self.assertTrue(same(expected[:first] + body + expected[last + 1:], size) == same(expected, size),
                                        "the part differs from the copy's bytes %d-%d" % (first, last))
