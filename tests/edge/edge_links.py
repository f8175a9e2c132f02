"""The table of links (tests/support/link_cases.py) through the edge: the
links that every signer prints are served, and what the shop examples
leave to the server is refused there."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import link_cases  # noqa: E402
from edge_server import ARGS, URLS, refused, Edge, curl  # noqa: E402


class LinksTest(unittest.TestCase):
    """The table of links (tests/support/link_cases.py): each link that
    trailurl-tool link signs is served, and is the link that sign-link.mjs
    and each shop example print; what the examples leave to the server is
    refused there."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="trailurl-edge-links-")
        cls.origin = os.path.join(cls.dir, "origin")
        os.makedirs(cls.origin)
        cls.secret_file = os.path.join(cls.dir, "secret")
        with open(cls.secret_file, "wb") as f:
            f.write(link_cases.SECRET)
        host = os.path.join(cls.dir, "host.dat")
        with open(host, "wb") as f:
            f.write(os.urandom(20000))
        for name in {name for _, _, name, _, _ in link_cases.SIGNED} | {"t.dat"}:
            subprocess.run([ARGS.tool, "template", "-o", os.path.join(cls.origin, name), host, URLS[0]], check=True)
        cls.edge = Edge(cls.origin, cls.secret_file)
        cls.listed = Edge(cls.origin, cls.secret_file, link_cases.LIST)

    @classmethod
    def tearDownClass(cls):
        cls.edge.stop()
        cls.listed.stop()
        shutil.rmtree(cls.dir, True)

    def signers(self):
        """Each signer's command for the table's options, name and address."""
        examples = os.path.join(ARGS.source, "examples")

        def example(*program):
            def command(options, name, url):
                expires = [options[options.index("--expires") + 1]] if "--expires" in options else []
                return [*program, self.secret_file, name, url, *expires]
            return command
        return {
            "trailurl-tool link": lambda options, name, url: [ARGS.tool, "link", "--secret-file", self.secret_file,
                                                              *options, name, url],
            "sign-link.mjs": lambda options, name, url: ["node", os.path.join(ARGS.source, "edge", "sign-link.mjs"),
                                                         "--wasm", ARGS.wasm, "--secret-file", self.secret_file,
                                                         *options, name, url],
            "sign-link.php": example("php", os.path.join(examples, "sign-link.php")),
            "sign-link.py": example(sys.executable, os.path.join(examples, "sign-link.py")),
            "sign-link.mjs (example)": example("node", os.path.join(examples, "sign-link.mjs")),
        }

    def sign(self, command):
        result = subprocess.run(command, capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.decode()

    def expected(self, name, url):
        out = os.path.join(self.dir, "copy")
        subprocess.run([ARGS.tool, "stamp", "-o", out, os.path.join(self.origin, name), url], check=True,
                       capture_output=True)
        with open(out, "rb") as f:
            return f.read()

    def assertServed(self, link, name, url, status):
        reply = curl(self.edge.base + link.strip())
        if status == 200:
            self.assertEqual((reply.code, reply.status), (0, 200), reply)
            self.assertTrue(reply.body == self.expected(name, url), "the copy differs from stamp -o of the template")
            self.assertEqual(reply.headers.get("content-disposition"), 'attachment; filename="%s"' % name)
        else:
            refused(self, reply, 403, "expired link")

    def test_every_signer_prints_the_tools_link_and_it_is_served(self):
        if shutil.which("php") is None:
            raise harness.Lacking("not installed: php (scripts/deps.sh)")
        signers = self.signers()
        for case, options, name, url, status in link_cases.SIGNED:
            with self.subTest(case):
                # All within one second, so that all take the same expiry.
                for _ in range(3):
                    links = {signer: self.sign(command(options, name, url)) for signer, command in signers.items()}
                    if len({link_cases.parse(link)[2] for link in links.values()}) == 1:
                        break
                tool = links["trailurl-tool link"]
                for signer, link in links.items():
                    self.assertEqual(link, tool, signer)
                self.assertServed(tool, name, url, status)

    def test_addresses_the_examples_leave_to_the_server_are_refused(self):
        command = self.signers()["sign-link.py"]
        for case, kind, options, name, url in link_cases.REFUSED:
            if kind in ("address", "host"):
                with self.subTest(case):
                    edge = self.listed if kind == "host" else self.edge
                    link = self.sign(command(options, name, url)).strip()
                    refused(self, curl(edge.base + link), 400, "host not allowed" if kind == "host" else "address refused")
