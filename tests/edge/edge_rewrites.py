"""Templates that change while a download of them goes on, and what only
the module does (direct I/O)."""

import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from edge_server import ARGS, SERVER, URLS, refused, Edge, curl  # noqa: E402
from edge_hosts import AllowedHostsTest  # noqa: E402
from edge_signed import masked, signature_span  # noqa: E402


# nginx's open file cache, which keeps a template's descriptor and size from
# one request to the next.
OPEN_FILE_CACHE = "open_file_cache max=16 inactive=60s; open_file_cache_valid 60s;"


def with_big_template(test):
    """TEST's folders (AllowedHostsTest's) and big.dat, a template of a
    64 MiB host, mostly a hole, as test.big."""
    AllowedHostsTest.setUp(test)
    big = os.path.join(test.dir, "big.dat")
    with open(big, "wb") as f:
        f.write(os.urandom(1 << 20))
        f.truncate(64 << 20)
        f.write(os.urandom(4096))
    test.big = os.path.join(test.origin, "big.dat")
    subprocess.run([ARGS.tool, "template", "-o", test.big, big, URLS[0]], check=True)


class RewriteTest(unittest.TestCase):
    """A template written to in place while a client that has stopped
    reading downloads it."""

    def setUp(self):
        with_big_template(self)

    def paused_download(self, edge, target, during, headers=""):
        """GET TARGET by a client that reads 1 MiB of the body, stops reading
        while DURING() runs, then reads on to the end: the status, the
        Content-Length and the body's bytes as they came."""
        with socket.create_connection(("127.0.0.1", edge.port), timeout=60) as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%sConnection: close\r\n\r\n"
                       % (target, headers)).encode())
            data = b""
            while b"\r\n\r\n" not in data or len(data) < (1 << 20):
                chunk = s.recv(65536)
                self.assertTrue(chunk, "the connection closed at once")
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            # Nothing more is read: the socket's buffers fill, and nginx
            # waits with the rest while the file changes.
            time.sleep(0.5)
            during()
            parts = [body]
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                parts.append(chunk)
        length = int(re.search(rb"\r\ncontent-length: *(\d+)", head, re.I).group(1))
        return int(head.split(b" ", 2)[1]), length, b"".join(parts)

    def test_a_template_rewritten_in_place_during_a_download_is_cut_off(self):
        # Cut to nothing, then another template of the same size written
        # into it, while a client has stopped reading: the download ends
        # before its last byte, for the whole copy and, on the module, a
        # range that ends before the tail (the Worker passes such a range on
        # as the origin sends it). Unchanged, the same client gets the copy
        # whole.
        size = os.path.getsize(self.big)
        other = os.path.join(self.dir, "other-host.dat")
        with open(other, "wb") as f:
            f.write(os.urandom(1 << 20))
            f.truncate(64 << 20)
            f.write(os.urandom(4096))
        other_template = os.path.join(self.dir, "other.dat")
        subprocess.run([ARGS.tool, "template", "-o", other_template, other, URLS[0]], check=True)
        self.assertEqual(os.path.getsize(other_template), size)
        with open(self.big, "rb") as f:
            original = f.read()
        with open(other_template, "rb") as f:
            replacement = f.read()
        expected = os.path.join(self.dir, "expected-copy")
        subprocess.run([ARGS.tool, "stamp", "-o", expected, self.big, URLS[1]], check=True)
        with open(expected, "rb") as f:
            copy = f.read()
        path = subprocess.run(["node", os.path.join(ARGS.source, "edge", "sign-link.mjs"), "--wasm", ARGS.wasm,
                               "--secret-file", self.secret_file, "big.dat", URLS[1]], capture_output=True,
                              check=True, text=True).stdout.strip()

        def rewrite(data):
            def during():
                with open(self.big, "r+b") as f:
                    f.truncate(0)
                    f.write(data)
            return during

        cases = [("", 0, size - 1)]
        locations = [""]
        if SERVER == "nginx-module":
            cases.append(("Range: bytes=0-%d\r\n" % (48 << 20), 0, 48 << 20))
            # The descriptor kept open by nginx's open file cache from the
            # download before, where the file is written to.
            locations.append(OPEN_FILE_CACHE)
        for location in locations:
            edge = Edge(self.origin, self.secret_file, location=location)
            self.addCleanup(edge.stop)
            for headers, first, last in cases:
                with self.subTest(range=headers.strip(), location=location):
                    status, length, body = self.paused_download(edge, path, lambda: None, headers)
                    self.assertEqual((status, length, len(body)), (206 if headers else 200, last - first + 1,
                                                                   last - first + 1))
                    self.assertTrue(body == copy[first:last + 1], "unchanged, the copy whole")
                    status, length, body = self.paused_download(edge, path, rewrite(replacement), headers)
                    rewrite(original)()
                    self.assertEqual(length, last - first + 1)
                    self.assertLess(len(body), length, "a whole download of a template changed on its way")
            self.assertIsNone(edge.process.poll())
            if SERVER == "worker":
                self.assertIn("trailurl: template changed during the download, cut off before its end /big.dat\n",
                              edge.stderr())
            else:
                with open(edge.error_log) as f:
                    self.assertIn('big.dat" changed during the download, closed before its end, client: 127.0.0.1, '
                                  'uri: "/big.dat"', f.read())


class ModuleTest(unittest.TestCase):
    """What only the module does: the template read from its own folder while
    a download of it goes on, direct I/O."""

    def setUp(self):
        if SERVER != "nginx-module":
            self.skipTest("the module's own cases")
        with_big_template(self)

    link = AllowedHostsTest.link
    expected = AllowedHostsTest.expected

    def slow_download(self, edge, url, out):
        """A download at 8 MB/s, once its first MiB has come."""
        path = subprocess.run(["node", os.path.join(ARGS.source, "edge", "sign-link.mjs"), "--wasm", ARGS.wasm, "--secret-file",
                               self.secret_file, "big.dat", url], capture_output=True, check=True,
                              text=True).stdout.strip()
        client = subprocess.Popen(["curl", "-sS", "--max-time", "60", "--limit-rate", "8M", "-o", out,
                                   edge.base + path], stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and (not os.path.exists(out) or os.path.getsize(out) < (1 << 20)):
            time.sleep(0.02)
        self.assertLess(os.path.getsize(out), 32 << 20, "the download is still under way")
        return client

    def copy_of(self, template, url):
        out = os.path.join(self.dir, "expected")
        subprocess.run([ARGS.tool, "stamp", "-o", out, template, url], check=True)
        with open(out, "rb") as f:
            digest = hashlib.sha256(f.read()).digest()
        os.remove(out)
        return digest

    def digest(self, path):
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).digest()

    def test_a_template_replaced_during_a_download_is_sent_whole_from_one(self):
        edge = Edge(self.origin, self.secret_file)
        self.addCleanup(edge.stop)
        old = self.copy_of(self.big, URLS[1])
        out = os.path.join(self.dir, "download")
        client = self.slow_download(edge, URLS[1], out)
        # Another template put in its place (a new file renamed over it), as
        # trailurl-tool template -o does.
        other = os.path.join(self.dir, "other.dat")
        with open(other, "wb") as f:
            f.write(os.urandom(1 << 20))
            f.truncate(40 << 20)
        subprocess.run([ARGS.tool, "template", "-o", self.big, other, URLS[0]], check=True)
        self.assertEqual(client.wait(timeout=90), 0)
        self.assertEqual(self.digest(out), old, "the download is the copy of the template it began with")
        fresh = os.path.join(self.dir, "fresh")
        path = subprocess.run(["node", os.path.join(ARGS.source, "edge", "sign-link.mjs"), "--wasm", ARGS.wasm, "--secret-file",
                               self.secret_file, "big.dat", URLS[1]], capture_output=True, check=True,
                              text=True).stdout.strip()
        self.assertEqual(curl(edge.base + path).status, 200)
        subprocess.run(["curl", "-sS", "-o", fresh, edge.base + path], check=True)
        self.assertEqual(self.digest(fresh), self.copy_of(self.big, URLS[1]), "the next download is the new one's")

    def test_a_template_rewritten_in_place_between_downloads_gives_the_new_copy(self):
        # The worker keeps a template's end for the file unchanged, and nginx
        # its descriptor. A signed template of the same size written over an
        # unsigned one, with the times of access and modification put back
        # as cp -p does, leaves only the time of change moved: the next
        # download is the signed template's copy (carrying the link's
        # signature), never its body with the unsigned one's tail.
        edge = Edge(self.origin, self.secret_file, location=OPEN_FILE_CACHE)
        self.addCleanup(edge.stop)
        key = os.path.join(self.dir, "vendor.key")
        subprocess.run([ARGS.tool, "key", "-o", key], check=True, capture_output=True)
        host = os.path.join(self.dir, "small.host")
        with open(host, "wb") as f:
            f.write(os.urandom(64 << 10))
        signed, unsigned = os.path.join(self.dir, "signed.dat"), os.path.join(self.dir, "unsigned.dat")
        subprocess.run([ARGS.tool, "template", "--sign-key", key, "-o", signed, host, URLS[0]], check=True)
        subprocess.run([ARGS.tool, "template", "-o", unsigned, host, URLS[0]], check=True)
        with open(host, "ab") as f:  # the unsigned record is the shorter
            f.write(os.urandom(os.path.getsize(signed) - os.path.getsize(unsigned)))
        subprocess.run([ARGS.tool, "template", "-o", unsigned, host, URLS[0]], check=True)
        self.assertEqual(os.path.getsize(unsigned), os.path.getsize(signed))
        small = os.path.join(self.origin, "small.dat")
        shutil.copyfile(unsigned, small)
        expected = os.path.join(self.dir, "expected-signed")
        subprocess.run([ARGS.tool, "stamp", "--sign-key", key, "-o", expected, signed, URLS[1]], check=True)
        with open(expected, "rb") as f:
            signed_copy = f.read()
        # An end is kept once the file's last change is a few seconds old.
        while time.time() - os.stat(small).st_ctime < 3:
            time.sleep(0.1)
        path = subprocess.run(["node", os.path.join(ARGS.source, "edge", "sign-link.mjs"), "--wasm", ARGS.wasm,
                               "--secret-file", self.secret_file, "--sign-key", key, "small.dat", URLS[1]],
                              capture_output=True, check=True, text=True).stdout.strip()
        before = self.copy_of(small, URLS[1])
        for _ in range(2):
            reply = curl(edge.base + path)
            self.assertEqual(reply.status, 200)
            self.assertEqual(hashlib.sha256(reply.body).digest(), before)
        kept = os.stat(small)
        with open(signed, "rb") as f, open(small, "r+b") as out:
            out.write(f.read())
        os.utime(small, ns=(kept.st_atime_ns, kept.st_mtime_ns))
        now = os.stat(small)
        self.assertEqual((now.st_size, now.st_mtime_ns), (kept.st_size, kept.st_mtime_ns))
        reply = curl(edge.base + path)
        self.assertEqual(reply.status, 200)
        self.assertTrue(masked(reply.body, len(signed_copy)) == masked(signed_copy, len(signed_copy)),
                        "the download after the rewrite is not the signed template's copy")
        g = dict(field.split("=", 1) for field in path.split("?", 1)[1].split("&"))["g"]
        first, end = signature_span(len(reply.body))
        self.assertEqual(reply.body[first:end].hex(), g, "the copy does not carry the link's signature")

    def test_a_template_cut_short_in_place_fails_the_download(self):
        edge = Edge(self.origin, self.secret_file)
        self.addCleanup(edge.stop)
        out = os.path.join(self.dir, "download")
        client = self.slow_download(edge, URLS[1], out)
        os.truncate(self.big, 16 << 20)
        code = client.wait(timeout=90)
        # 18: the body ended short of Content-Length; 56: the connection broke.
        self.assertIn(code, (18, 56), "curl took a cut-off download for a whole one")
        self.assertIsNone(edge.process.poll())

    def test_its_own_error_lines_name_neither_signature_nor_address(self):
        # A template the workers (nobody, when the suite runs as root) may
        # not read, and one that disable_symlinks refuses: 500, and the
        # module's lines say which call failed on which file, and not the
        # request line, which holds the link.
        os.chmod(self.dir, 0o755)
        locked = os.path.join(self.origin, "locked.dat")
        shutil.copy(self.template, locked)
        os.chmod(locked, 0)
        os.symlink("t.dat", os.path.join(self.origin, "linked.dat"))
        edge = Edge(self.origin, self.secret_file, location="disable_symlinks on;",
                    env={"TRAILURL_NGINX_WORKERS": "1"})
        self.addCleanup(edge.stop)
        links = {}
        for name in ("locked.dat", "linked.dat"):
            links[name] = subprocess.run(["node", os.path.join(ARGS.source, "edge", "sign-link.mjs"), "--wasm", ARGS.wasm,
                                          "--secret-file", self.secret_file, name, URLS[1]], capture_output=True,
                                         check=True, text=True).stdout.strip()
            with self.subTest(name=name):
                refused(self, curl(edge.base + links[name]), 500, "template unreadable")
        self.assertEqual(curl(self.link(edge, URLS[1])).status, 200, "the template itself is served")
        with open(edge.error_log, encoding="latin-1") as f:
            log = f.read().splitlines()
        for name, link in links.items():
            with self.subTest(name=name):
                failed = [line for line in log if "/%s\" failed" % name in line]
                self.assertEqual(len(failed), 1, log)
                self.assertRegex(failed[0], r" \[error\] \d+#\d+: \*\d+ trailurl: \S+ \"%s\" failed \(\d+: [^)]+\)$"
                                 % re.escape(os.path.join(self.origin, name)))
                self.assertEqual(len([line for line in log if line.endswith(
                    'trailurl: 500 template unreadable, client: 127.0.0.1, uri: "/%s"' % name)]), 1)
                signature, address = link.split("&s=")[1], link.split("u=")[1].split("&")[0]
                self.assertFalse([line for line in log if signature in line or address in line or "4711" in line])

    def test_direct_io_and_threads_send_the_same_copies(self):
        edge = Edge(self.origin, self.secret_file, location="directio 1m; directio_alignment 4k; aio threads;")
        self.addCleanup(edge.stop)
        path = subprocess.run(["node", os.path.join(ARGS.source, "edge", "sign-link.mjs"), "--wasm", ARGS.wasm, "--secret-file",
                               self.secret_file, "big.dat", URLS[2]], capture_output=True, check=True,
                              text=True).stdout.strip()
        out = os.path.join(self.dir, "download")
        subprocess.run(["curl", "-sS", "-o", out, edge.base + path], check=True)
        self.assertEqual(self.digest(out), self.copy_of(self.big, URLS[2]))
        size = os.path.getsize(self.big)
        expected = os.path.join(self.dir, "expected-copy")
        subprocess.run([ARGS.tool, "stamp", "-o", expected, self.big, URLS[2]], check=True)
        with open(expected, "rb") as f:
            for first, last in ((0, 0), (size - 300, size - 1), (size - 5000, size - 200), (12345, 3 << 20)):
                with self.subTest(range=(first, last)):
                    reply = curl(edge.base + path, "-H", "Range: bytes=%d-%d" % (first, last))
                    f.seek(first)
                    self.assertEqual(reply.status, 206)
                    self.assertTrue(reply.body == f.read(last - first + 1))
        # The small template stays below directio's size.
        self.assertTrue(curl(self.link(edge, URLS[1])).body == self.expected(URLS[1]))
