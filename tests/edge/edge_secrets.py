"""The secret files of the table every reader is held to, on both servers."""

import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import secret_cases  # noqa: E402
from edge_server import SERVER, URLS, refused, unchecked_link, Edge, curl  # noqa: E402
from edge_hosts import AllowedHostsTest  # noqa: E402


class SecretTest(unittest.TestCase):
    """The secret files of the table every reader is held to
    (tests/support/secret_cases.txt): a file that all take keys the links
    that sign-link.mjs signs and those signed here with the table's key; any
    other stops the server as it starts, with a line that names the file and
    the reason (the module: nginx's emerg, also at a reload, which keeps the
    secret it had; the Worker: edge.sh's check, and, handed the file
    unchecked, the Worker's own 500)."""

    def setUp(self):
        AllowedHostsTest.setUp(self)

    expected = AllowedHostsTest.expected

    def write(self, data):
        with open(self.secret_file, "wb") as f:
            f.write(data)

    def signed(self, edge, url, key=None):
        if key is None:
            return AllowedHostsTest.link(self, edge, url)
        return edge.base + unchecked_link(self.secret_file, "t.dat", url, key=key)

    def test_secrets_that_every_reader_takes(self):
        url = URLS[1]
        for case in secret_cases.taken():
            with self.subTest(case=case.name):
                self.write(case.file)
                edge = Edge(self.origin, self.secret_file)
                try:
                    for key in (None, case.key):
                        reply = curl(self.signed(edge, url, key))
                        self.assertEqual(reply.status, 200, reply.body[:200])
                        self.assertTrue(reply.body == self.expected(url))
                    refused(self, curl(self.signed(edge, url, case.key + b"x")), 403, "signature does not match")
                finally:
                    edge.stop()

    def failed_start(self, env=None):
        """What the server wrote when it did not start with
        self.secret_file; None when it started (and is stopped again)."""
        try:
            edge = Edge(self.origin, self.secret_file, env=env)
        except RuntimeError as error:
            return str(error)
        edge.stop()
        return None

    def test_secrets_that_some_reader_would_take_otherwise_stop_the_server(self):
        for case in secret_cases.refused():
            with self.subTest(case=case.name):
                self.write(case.file)
                error = self.failed_start()
                self.assertIsNotNone(error, "the server started")
                if SERVER == "worker":
                    self.assertIn("edge.sh: %s: %s\n" % (self.secret_file, case.reason), error)
                else:
                    self.assertRegex(error, r"\[emerg\] \d+#\d+: %s in \S+nginx\.conf:\d+\n"
                                     % re.escape('"%s": %s' % (self.secret_file, case.reason)))

    def test_the_worker_refuses_such_a_secret_on_its_binding(self):
        if SERVER != "worker":
            self.skipTest("the Worker's binding")
        for case in secret_cases.refused():
            with self.subTest(case=case.name):
                self.write(case.file)
                edge = Edge(self.origin, self.secret_file, env={"TRAILURL_EDGE_SECRET_UNCHECKED": "1"})
                try:
                    reply = curl(edge.base + unchecked_link(self.secret_file, "t.dat", URLS[0], key=b"k"))
                    refused(self, reply, 500, "worker not configured: LINK_SECRET: " + case.reason)
                finally:
                    edge.stop()

    def test_a_reload_with_such_a_secret_keeps_the_one_it_had(self):
        if SERVER != "nginx-module":
            self.skipTest("nginx's reload")
        self.write(b"the first secret\n")
        # The workers, which run as nobody when the suite runs as root, read
        # the templates; the master alone reads the secret.
        os.chmod(self.dir, 0o755)
        edge = Edge(self.origin, self.secret_file, env={"TRAILURL_NGINX_WORKERS": "1"})
        self.addCleanup(edge.stop)
        first = self.signed(edge, URLS[1])
        self.assertEqual(curl(first).status, 200)
        cases = [c for c in secret_cases.refused() if c.name in ("binary", "trailing-no-break-space")]
        self.assertEqual(len(cases), 2)
        for case in cases:
            with self.subTest(case=case.name):
                self.write(case.file)
                os.kill(edge.nginx_pid, signal.SIGHUP)
                line = '"%s": %s in ' % (self.secret_file, case.reason)
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline and line not in self.log_of(edge):
                    time.sleep(0.1)
                self.assertRegex(self.log_of(edge), r"\[emerg\] .*%s" % re.escape(line))
                self.assertEqual(curl(first).status, 200, "the secret it had")
        # A good one takes over, once the old workers are gone.
        self.write(b"  the second secret\r\n")
        old = self.workers(edge.nginx_pid)
        self.assertTrue(old)
        os.kill(edge.nginx_pid, signal.SIGHUP)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and (old & self.workers(edge.nginx_pid)
                                               or not self.workers(edge.nginx_pid)):
            time.sleep(0.1)
        refused(self, curl(first), 403, "signature does not match")
        self.assertEqual(curl(self.signed(edge, URLS[1], b"the second secret")).status, 200)

    @staticmethod
    def workers(pid):
        """The processes whose parent is PID."""
        children = set()
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if int(fields[1]) == pid:
                children.add(int(entry))
        return children

    @staticmethod
    def log_of(edge):
        with open(edge.error_log, errors="replace") as f:
            return f.read()
