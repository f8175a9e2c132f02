"""Signed copies downloaded from the per-download Worker (scripts/edge.sh)
verify with osslsigncode, and this build's trailurl.exe extracts each one's
own URL under Wine. The templates are made with the Linux build's
trailurl-tool, and the Worker runs the Linux build's trailurl-tail.wasm.
The links that this build's trailurl-tool.exe signs are served too."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import signing  # noqa: E402
import edge_server  # noqa: E402

ARGS = None
URLS = ["https://www.example.com/b", "https://www.example.com/buy?ref=4711&campaign=spring",
        edge_server.URLS[2]]


class SignedCopiesUnderWine(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="trailurl-edge-wine-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.wine = harness.Wine(ARGS.wine, ARGS.prefix, ARGS.runcmd)
        self.addCleanup(self.wine.stop)

    def test_downloaded_signed_copies_verify_and_the_launcher_extracts_their_url(self):
        signing.require()
        fixtures = signing.Fixtures(os.path.join(self.dir, "signing"))
        origin = os.path.join(self.dir, "origin")
        os.makedirs(origin)
        secret = os.path.join(self.dir, "secret")
        with open(secret, "w") as f:
            f.write(edge_server.SECRET)
        tool = harness.Tool(ARGS.tool)
        kinds = (("x64", "dual"), ("x86", "timestamped"), ("x64", "single"))
        for arch, kind in kinds:
            result = tool.run("template", "-o", os.path.join(origin, "setup-%s-%s.exe" % (arch, kind)),
                              fixtures.signed(arch, kind), URLS[0])
            self.assertEqual(result.code, 0, result.err)
        edge = edge_server.Edge(origin, secret)
        self.addCleanup(edge.stop)
        exe = harness.windows_path(ARGS.exe)
        for arch, kind in kinds:
            name = "setup-%s-%s.exe" % (arch, kind)
            signatures, timestamps = signing.KINDS[kind]
            for url in URLS:
                with self.subTest(name=name, url=url):
                    path = os.path.join(self.dir, "download.exe")
                    reply = edge_server.curl(edge.base + self.sign(secret, name, url))
                    self.assertEqual((reply.code, reply.status), (0, 200))
                    windows = self.windows_link(name, url)
                    self.assertTrue(edge_server.curl(edge.base + windows).body == reply.body,
                                    "the Windows tool's link does not get the copy")
                    with open(path, "wb") as f:
                        f.write(reply.body)
                    self.assertEqual(signing.signature_problems(path, fixtures, signatures, timestamps), [])
                    target = os.path.join(self.dir, "Link.dat")
                    line = b"trailurl.exe " + harness.windows_path(path).encode() + b"/" + \
                        harness.windows_path(target).encode()
                    code, log = self.wine.run(exe, line)
                    self.assertEqual(code, 0, log)
                    with open(target, "rb") as f:
                        self.assertEqual(f.read(), url.encode() + b"\0")
                    os.remove(target)
                    os.remove(path)

    def windows_link(self, name, url):
        """The link that this build's trailurl-tool.exe signs, with the
        secret file in the test folder."""
        result = harness.Tool(ARGS.wintool, self.wine).run("link", "--secret-file", "secret", name, url, cwd=self.dir)
        self.assertEqual((result.code, result.err), (0, b""), result.err)
        return result.out.decode().strip()

    def sign(self, secret, name, url):
        return subprocess.run(["node", os.path.join(ARGS.source, "edge", "sign-link.mjs"), "--wasm", ARGS.wasm,
                               "--secret-file", secret, name, url], capture_output=True, check=True,
                              text=True).stdout.strip()


if __name__ == "__main__":
    ARGS, rest = harness.parse_args("tool", "wintool", "wasm", "source", "exe", "runcmd", "wine", "prefix")
    for name in ("tool", "wintool", "wasm", "source", "exe", "runcmd", "prefix"):
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    edge_server.ARGS = ARGS
    lacking = edge_server.missing() + [p for p in (ARGS.tool, ARGS.wasm) if not os.path.exists(p)]
    if lacking:
        harness.skip_suite("missing: " + ", ".join(lacking))
    harness.main(argv=rest, verbosity=2)
