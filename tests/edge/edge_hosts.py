"""An edge with an allow-list, and one whose origin changes or stops."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import unittest.mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import edge_server  # noqa: E402
from edge_server import (ARGS, SERVER, SECRET, KEEP_SECONDS, URLS, refused, unchecked_link, Edge, curl,  # noqa: E402
                         free_port)


class AllowedHostsTest(unittest.TestCase):
    """An edge with an allow-list, and one whose origin stops."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="trailurl-edge-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.secret_file = os.path.join(self.dir, "secret")
        with open(self.secret_file, "w") as f:
            f.write(SECRET)
        self.origin = os.path.join(self.dir, "origin")
        os.makedirs(self.origin)
        host = os.path.join(self.dir, "host.dat")
        with open(host, "wb") as f:
            f.write(os.urandom(20000))
        self.template = os.path.join(self.origin, "t.dat")
        subprocess.run([ARGS.tool, "template", "-o", self.template, host, URLS[0]], check=True)

    def link(self, edge, url):
        path = subprocess.run(["node", os.path.join(ARGS.source, "edge", "sign-link.mjs"), "--wasm", ARGS.wasm, "--secret-file",
                               self.secret_file, "t.dat", url], capture_output=True, check=True, text=True).stdout
        return edge.base + path.strip()

    def expected(self, url):
        out = os.path.join(self.dir, "copy")
        subprocess.run([ARGS.tool, "stamp", "-o", out, self.template, url], check=True)
        with open(out, "rb") as f:
            return f.read()

    def test_hosts_outside_the_list_get_400(self):
        edge = Edge(self.origin, self.secret_file, "example.com;shop.reseller.example")
        self.addCleanup(edge.stop)
        for url in ("https://www.example.com/buy", "https://shop.reseller.example/x?ref=1", "http://example.com/"):
            with self.subTest(url=url):
                reply = curl(self.link(edge, url))
                self.assertEqual(reply.status, 200)
                self.assertTrue(reply.body == self.expected(url))
        for url in ("https://other.example/buy", "https://notexample.com/", "https://www.example.com.evil.example/",
                    "https://www.example.com@other.example/", "https://www.example.com:8443/"):
            with self.subTest(url=url):
                refused(self, curl(edge.base + unchecked_link(self.secret_file, "t.dat", url)), 400,
                        "host not allowed")

    def test_an_allow_list_as_long_as_the_worker_takes(self):
        # 1,023 characters: the Worker's buffer and its NUL; one more is
        # refused, by the module as it starts, by the Worker for every
        # request.
        def hosts(length):
            names = []
            while len(";".join(names + ["example.com"])) + 30 < length:
                names.append("h%04d.example" % len(names))
            filler = length - len(";".join(names + ["example.com"])) - 1 - len(".example")
            text = ";".join(names + ["f" * filler + ".example", "example.com"])
            self.assertEqual(len(text), length)
            return text

        edge = Edge(self.origin, self.secret_file, hosts(1023))
        self.addCleanup(edge.stop)
        url = "https://www.example.com/buy"
        self.assertTrue(curl(self.link(edge, url)).body == self.expected(url))
        refused(self, curl(edge.base + unchecked_link(self.secret_file, "t.dat", "https://other.example/")), 400,
                "host not allowed")
        if SERVER == "worker":
            edge = Edge(self.origin, self.secret_file, hosts(1024))
            self.addCleanup(edge.stop)
            refused(self, curl(self.link(edge, url)), 500, "worker not configured")
        else:
            with self.assertRaisesRegex(RuntimeError, r"\[emerg\] \d+#\d+: \"trailurl_allowed_hosts\" directive is "
                                                      r"longer than 1023 characters in "):
                Edge(self.origin, self.secret_file, hosts(1024))

    def test_a_template_replaced_meanwhile_is_served_as_it_is_now(self):
        edge = Edge(self.origin, self.secret_file)
        self.addCleanup(edge.stop)
        link = self.link(edge, URLS[1])
        first = curl(link)
        self.assertTrue(first.body == self.expected(URLS[1]))
        # Another template of another size, with another time (nginx's ETag
        # is made of both), while the Worker still keeps the old one's end.
        host = os.path.join(self.dir, "host2.dat")
        with open(host, "wb") as f:
            f.write(os.urandom(30000))
        subprocess.run([ARGS.tool, "template", "-o", self.template, host, URLS[0]], check=True)
        os.utime(self.template, (time.time() + 100, time.time() + 100))
        second = curl(link)
        self.assertEqual(second.status, 200)
        self.assertTrue(second.body == self.expected(URLS[1]), "a copy of the template as it is now")
        self.assertNotEqual(second.headers.get("etag"), first.headers.get("etag"))

    def test_an_origin_that_stops_mid_way_fails_the_download(self):
        if SERVER != "worker":
            self.skipTest("the module reads its templates itself, from no origin")
        big = os.path.join(self.dir, "big.dat")
        with open(big, "wb") as f:
            f.write(os.urandom(1 << 20))
            f.truncate(64 << 20)
        template = os.path.join(self.origin, "big.dat")
        subprocess.run([ARGS.tool, "template", "-o", template, big, URLS[0]], check=True)
        # The whole copy, and a range that ends before the tail (which the
        # Worker passes on from the origin as it comes).
        for extra in ([], ["-r", "0-%d" % (48 << 20)]):
            with self.subTest(extra=extra):
                edge = Edge(self.origin, self.secret_file)
                self.addCleanup(edge.stop)
                path = subprocess.run(["node", os.path.join(ARGS.source, "edge", "sign-link.mjs"), "--wasm", ARGS.wasm, "--secret-file",
                                       self.secret_file, "big.dat", URLS[1]], capture_output=True, check=True,
                                      text=True).stdout.strip()
                out = os.path.join(self.dir, "partial")
                client = subprocess.Popen(["curl", "-sS", "--max-time", "60", "--limit-rate", "4M", "-o", out,
                                           *extra, edge.base + path], stderr=subprocess.DEVNULL)
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline and (not os.path.exists(out) or os.path.getsize(out) < (1 << 20)):
                    time.sleep(0.05)
                os.kill(edge.nginx_pid, signal.SIGTERM)
                code = client.wait(timeout=90)
                # 18: the body ended short of Content-Length; 56: the connection broke.
                self.assertIn(code, (18, 56), "curl took a cut-off download for a whole one")
                self.assertLess(os.path.getsize(out), 48 << 20)
                os.remove(out)

    def test_a_stopped_origin_gets_502(self):
        if SERVER != "worker":
            self.skipTest("the module reads its templates itself, from no origin")
        edge = Edge(self.origin, self.secret_file)
        self.addCleanup(edge.stop)
        link = self.link(edge, URLS[1])
        self.assertEqual(curl(link).status, 200)
        os.kill(edge.nginx_pid, signal.SIGTERM)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and os.path.exists("/proc/%d" % edge.nginx_pid):
            time.sleep(0.05)
        stopped = time.monotonic()
        # What needs the body needs the origin.
        for extra in ([], ["-H", "Range: bytes=0-10"]):
            with self.subTest(extra=extra):
                refused(self, curl(link, *extra), 502, "origin unreachable")
        # The template's end is kept for a few seconds; after that, nothing
        # is answered without the origin.
        time.sleep(max(0, KEEP_SECONDS + 0.5 - (time.monotonic() - stopped)))
        for head in (False, True):
            for extra in ([], ["-H", "Range: bytes=-10"], ["-H", "Range: bytes=0-10"]):
                with self.subTest(head=head, extra=extra):
                    refused(self, curl(link, *extra, head=head), 502, "origin unreachable", head)
        self.assertIsNone(edge.process.poll(), "edge.sh goes on without its origin")
        self.assertEqual(edge.stop(), 0)


class StartTest(unittest.TestCase):
    """A port that another program takes after the suite picked it, before
    the server binds it: the server starts on another, as the suites and
    their controls run side by side."""

    def setUp(self):
        AllowedHostsTest.setUp(self)

    def test_a_port_taken_before_the_server_binds_it_is_tried_again(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        self.addCleanup(taken.close)
        picked = []

        def pick():
            picked.append(taken.getsockname()[1] if not picked else free_port())
            return picked[-1]

        with unittest.mock.patch.object(edge_server, "free_port", pick):
            edge = Edge(self.origin, self.secret_file)
        self.addCleanup(edge.stop)
        self.assertEqual(len(picked), 2, picked)
        self.assertEqual(edge.port, picked[1])
        reply = curl(AllowedHostsTest.link(self, edge, URLS[0]))
        self.assertEqual(reply.status, 200)
        self.assertTrue(reply.body == AllowedHostsTest.expected(self, URLS[0]))
