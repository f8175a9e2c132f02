"""EdgeTest's copies: full downloads and ranges byte for byte what
`trailurl-tool stamp -o` makes, If-Range, HEAD, a sparse template, signed
copies that verify, and a client that goes away."""

import hashlib
import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import signing  # noqa: E402
from edge_server import URLS, curl, single_ranges  # noqa: E402


class CopyCases:
    """The cases of EdgeTest (test_edge.py) on what the edge serves."""

    def test_full_downloads_are_the_tools_copies(self):
        for name in self.templates:
            size = os.path.getsize(os.path.join(self.origin, name))
            etags = set()
            for url in URLS:
                with self.subTest(name=name, url=url):
                    expected, k = self.copy(name, url)
                    self.assertLessEqual(k, 300)
                    self.assertEqual(len(expected), size)
                    reply = curl(self.link(name, url))
                    self.assertCopy(reply, expected, name)
                    self.assertRegex(reply.headers.get("etag", ""), r'^"[^"]+"$')
                    self.assertExtracts(reply.body, url)
                    etags.add(reply.headers["etag"])
                    # The same link again, and a fresh link for the same copy.
                    again = curl(self.link(name, url, expires=7200))
                    self.assertEqual(again.headers.get("etag"), reply.headers["etag"])
                    self.assertTrue(again.body == expected)
            self.assertEqual(len(etags), len(URLS), "each copy has its own ETag")

    def test_ranges_are_those_of_the_tools_copies(self):
        for name in self.templates:
            url = URLS[2]
            expected, k = self.copy(name, url)
            link = self.link(name, url)
            for header, first, last in single_ranges(len(expected), k):
                with self.subTest(name=name, range=header):
                    reply = curl(link, "-H", "Range: " + header)
                    self.assertEqual((reply.code, reply.status), (0, 206), reply)
                    self.assertEqual(reply.headers.get("content-range"), "bytes %d-%d/%d" % (first, last, len(expected)))
                    self.assertEqual(reply.headers.get("content-length"), str(last - first + 1))
                    self.assertTrue(reply.body == expected[first:last + 1], "the range differs from the copy's")

    def test_a_sparse_template_of_several_gib(self):
        # 5 GiB, mostly a hole: the ranges that are not most of the file
        # compared as they are, and the whole copy by its hash as it comes.
        name, url = "huge.dat", URLS[2]
        host = os.path.join(self.made, "huge-host.dat")
        with open(host, "wb") as f:
            f.write(os.urandom(1 << 20))
            f.seek((5 << 30) - (1 << 20))
            f.write(os.urandom(1 << 20))
        template = os.path.join(self.origin, name)
        self.run_tool("template", "-o", template, host, URLS[0])
        os.remove(host)
        expected = os.path.join(self.made, "huge-copy.dat")
        self.run_tool("stamp", "-o", expected, template, url)
        self.addCleanup(os.remove, expected)
        k = len(self.run_tool("tail", template, url))
        size = os.path.getsize(expected)
        self.assertGreater(size, 5 << 30)
        link = self.link(name, url)
        with open(expected, "rb") as f:
            for header, first, last in single_ranges(size, k):
                if last - first >= 64 << 20:
                    continue
                with self.subTest(range=header):
                    reply = curl(link, "-H", "Range: " + header)
                    self.assertEqual((reply.status, reply.headers.get("content-range")),
                                     (206, "bytes %d-%d/%d" % (first, last, size)))
                    f.seek(first)
                    self.assertTrue(reply.body == f.read(last - first + 1), "the range differs from the copy's")
            f.seek(0)
            want = hashlib.sha256()
            for chunk in iter(lambda: f.read(8 << 20), b""):
                want.update(chunk)
        got = hashlib.sha256()
        client = subprocess.Popen(["curl", "-sS", "--fail", "--max-time", "300", link], stdout=subprocess.PIPE)
        count = 0
        for chunk in iter(lambda: client.stdout.read(8 << 20), b""):
            got.update(chunk)
            count += len(chunk)
        client.stdout.close()
        self.assertEqual(client.wait(), 0)
        self.assertEqual(count, size)
        self.assertEqual(got.digest(), want.digest(), "the copy differs from stamp -o of the template")

    def test_resume_with_if_range(self):
        name, url = "plain.dat", URLS[1]
        expected, k = self.copy(name, url)
        link = self.link(name, url)
        etag = curl(link, head=True).headers["etag"]
        cut = len(expected) - k - 50
        # The ETag as it is, and between blanks and tabs.
        for validator in (etag, "\t" + etag + "\t", " \t" + etag + " "):
            with self.subTest(validator=validator):
                resumed = curl(link, "-H", "Range: bytes=%d-" % cut, "-H", "If-Range: " + validator)
                self.assertEqual(resumed.status, 206)
                self.assertTrue(resumed.body == expected[cut:])
                self.assertEqual(resumed.count("accept-ranges"), 1, resumed.fields)
        # A validator of another copy, or a date, gets the whole copy.
        other = curl(self.link(name, URLS[0]), head=True).headers["etag"]
        for validator in (other, "Sun, 20 Dec 2026 10:00:00 GMT", '"x"', "W/" + etag):
            with self.subTest(validator=validator):
                self.assertCopy(curl(link, "-H", "Range: bytes=%d-" % cut, "-H", "If-Range: " + validator),
                                expected, name)

    def test_if_unmodified_since_is_ignored_as_the_copy_has_no_date(self):
        name, url = "plain.dat", URLS[0]
        expected, _ = self.copy(name, url)
        link = self.link(name, url)
        for date in ("Thu, 01 Jan 1970 00:00:00 GMT", "Sun, 20 Dec 2026 10:00:00 GMT", "Fri, 31 Dec 9999 23:59:59 GMT",
                     "not a date"):
            with self.subTest(date=date):
                reply = curl(link, "-H", "If-Unmodified-Since: " + date)
                self.assertCopy(reply, expected, name)
                self.assertNotIn("last-modified", reply.headers)
                ranged = curl(link, "-H", "If-Unmodified-Since: " + date, "-H", "Range: bytes=5-9")
                self.assertEqual((ranged.status, ranged.body), (206, expected[5:10]))

    def test_a_range_between_blanks_and_tabs(self):
        name, url = "plain.dat", URLS[0]
        expected, _ = self.copy(name, url)
        for header in ("bytes=\t5-9", "bytes= 5-9 ", "bytes=5-9\t", "bytes=\t-3"):
            with self.subTest(range=header):
                reply = curl(self.link(name, url), "-H", "Range: " + header)
                first = 5 if "5" in header else len(expected) - 3
                last = 9 if "9" in header else len(expected) - 1
                self.assertEqual((reply.status, reply.headers.get("content-range")),
                                 (206, "bytes %d-%d/%d" % (first, last, len(expected))))
                self.assertTrue(reply.body == expected[first:last + 1])

    def test_whole_copy_for_several_ranges_and_bad_range_headers(self):
        name, url = "archive.zip", URLS[1]
        expected, _ = self.copy(name, url)
        link = self.link(name, url)
        for header in ("bytes=0-0,5-9", "bytes=0-1, -1", "bytes=5-2", "bytes=-", "lines=0-5", "bytes=a-b",
                       "bytes=0-1-2", "bytes=" + "9" * 20 + "-" + "9" * 19, "bytes=" + "9" * 21 + "-" + "9" * 20):
            with self.subTest(range=header):
                self.assertCopy(curl(link, "-H", "Range: " + header), expected, name)
        # Two Range fields, even alike, are no single range (the Worker sees
        # them joined by a comma).
        for fields in (("bytes=0-5", "bytes=10-20"), ("bytes=0-5", "bytes=0-5")):
            with self.subTest(fields=fields):
                self.assertCopy(curl(link, *[a for f in fields for a in ("-H", "Range: " + f)]), expected, name)

    def test_unsatisfiable_ranges(self):
        name, url = "plain.dat", URLS[0]
        expected, _ = self.copy(name, url)
        link = self.link(name, url)
        for header in ("bytes=%d-" % len(expected), "bytes=%d-%d" % (len(expected) + 5, len(expected) + 9),
                       "bytes=-0", "bytes=" + "9" * 20 + "-", "bytes=" + "9" * 19 + "-" + "9" * 20, "bytes=-000"):
            for head in (False, True):
                with self.subTest(range=header, head=head):
                    reply = curl(link, "-H", "Range: " + header, head=head)
                    self.assertEqual(reply.status, 416)
                    self.assertEqual(reply.headers.get("content-range"), "bytes */%d" % len(expected))
                    self.assertEqual(reply.headers.get("content-length"), "0")
                    self.assertEqual(reply.body, b"")

    def test_head_has_the_headers_of_get_and_no_body(self):
        name, url = "setup-x64-single.exe" if self.signed else "plain.dat", URLS[2]
        expected, k = self.copy(name, url)
        link = self.link(name, url)
        get = curl(link)
        head = curl(link, head=True)
        self.assertEqual(head.status, 200)
        self.assertEqual(head.body, b"")
        for field in ("content-length", "etag", "accept-ranges", "cache-control", "content-disposition",
                      "content-type"):
            self.assertEqual(head.headers.get(field), get.headers.get(field), field)
        ranged = curl(link, "-H", "Range: bytes=-%d" % (k + 2), head=True)
        self.assertEqual((ranged.status, ranged.headers.get("content-length")), (206, str(k + 2)))

    def test_signed_copies_verify_and_carry_their_url(self):
        if not self.signed:
            raise harness.Lacking("not installed: " + ", ".join(signing.missing_programs()))
        for name, problems in self.signed:
            for url in (URLS[0], URLS[2]):
                with self.subTest(name=name, url=url):
                    reply = curl(self.link(name, url))
                    self.assertEqual(reply.status, 200)
                    path = os.path.join(self.made, "download-" + name)
                    with open(path, "wb") as f:
                        f.write(reply.body)
                    self.assertEqual(problems(path), [])
                    self.assertExtracts(reply.body, url)


    def test_a_client_that_goes_away_leaves_the_worker_serving(self):
        name, url = "big.dat", URLS[1]
        expected, _ = self.copy(name, url)
        target = self.link(name, url)[len(self.edge.base):]
        for _ in range(5):
            with socket.create_connection(("127.0.0.1", self.edge.port), timeout=30) as s:
                s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % target).encode())
                got = 0
                while got < (1 << 20):
                    chunk = s.recv(65536)
                    self.assertTrue(chunk, "the edge closed the connection first")
                    got += len(chunk)
        reply = curl(self.edge.base + target)
        self.assertEqual((reply.status, len(reply.body)), (200, len(expected)))
        self.assertEqual(hashlib.sha256(reply.body).digest(), hashlib.sha256(expected).digest())
        self.assertIsNone(self.edge.process.poll())


# Where a signed copy's signature lies, counted from its end: the record's 64
# bytes after its 16-byte mark, right before the URL's 259 bytes and the
