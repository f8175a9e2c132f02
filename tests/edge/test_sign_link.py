"""edge/sign-link.mjs, the command that mints download links: it refuses, in
one line and with exit status 2, every address that the Worker would answer
with 400, by the Worker's own rule (the tail function in trailurl-tail.wasm),
and its verdicts agree with `trailurl-tool tail` on the same template. It and
edge/check-secret.mjs read the secret file as every reader does (the table
of tests/support/secret_cases.txt)."""

import glob
import hashlib
import hmac
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402
import secret_cases  # noqa: E402
from link_cases import ShopExampleCases, SignedLinkCases  # noqa: E402
from tool_cases import HOST_ACCEPTED, HOST_REFUSALS  # noqa: E402

ARGS = None
LIST = "example.com;shop.reseller.example"

# Addresses and the list they are checked against, and a part of the reason
# given; the Worker answers each with 400.
REFUSED = [
    ("", "ftp://x", 'does not begin with "http://" or "https://"'),
    ("", "https://www.example.com/buy now", "byte 28 is a blank (0x20)"),
    ("", 'https://www.example.com/"', "byte 25 is '\"' (0x22)"),
    ("", "https://www.example.com/\u00e4", "byte 25 is byte 0xc3"),
    ("", "http://", "nothing follows the scheme"),
    ("", "https://www.example.com/" + "x" * 236, "260 bytes long; the launcher takes at most 259"),
    ("", "https://www.example.com/" + "x" * 5000, "5024 bytes long"),
    (LIST, "https://other.example/buy", "its host other.example is not among the allowed hosts (%s)" % LIST),
    (LIST, "https://www.example.com:8443/", "has ':' (0x3a) at byte 24"),
] + [(options[1], url.decode(), reason.replace("host ", "its host ", 1) if reason.startswith("host ") else "")
     for _, options, url, reason in HOST_REFUSALS if options[0] == "--allowed-hosts"]

ACCEPTED = [
    ("", "https://www.example.com/buy?ref=4711&campaign=spring"),
    ("", "https://www.example.com@other.example:8443/"),  # no list: the address rule alone, as the Worker
    ("", "https://www.example.com/" + "x" * 235),
    (LIST, "https://shop.reseller.example/x?ref=1"),
] + [(options[1], url.decode()) for _, options, url in HOST_ACCEPTED if options[0] == "--allowed-hosts"]


class SignLink(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="trailurl-sign-link-")
        cls.secret = os.path.join(cls.dir, "secret.txt")
        with open(cls.secret, "w") as f:
            f.write("a secret made for this test run\n")
        host = os.path.join(cls.dir, "host.dat")
        with open(host, "wb") as f:
            f.write(os.urandom(1000))
        cls.template = os.path.join(cls.dir, "t.dat")
        subprocess.run([ARGS.tool, "template", "-o", cls.template, host, "https://www.example.com/"], check=True)

    def sign(self, *args, wasm=True):
        return subprocess.run(["node", os.path.join(ARGS.source, "edge", "sign-link.mjs"),
                               *(["--wasm", ARGS.wasm] if wasm else []), *args],
                              capture_output=True, text=True, timeout=60)

    def tail(self, allowed, url):
        return subprocess.run([ARGS.tool, "tail", *(["--allowed-hosts", allowed] if allowed else []),
                               "-o", os.path.join(self.dir, "tail.bin"), self.template, url],
                              capture_output=True, timeout=60).returncode

    def check(self, allowed, url):
        return self.sign("--secret-file", self.secret, *(["--allowed-hosts", allowed] if allowed else []),
                         "t.dat", url)

    def test_refused_addresses(self):
        for allowed, url, reason in REFUSED:
            with self.subTest(allowed=allowed, url=url[:60]):
                result = self.check(allowed, url)
                self.assertEqual((result.returncode, result.stdout), (2, ""))
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("sign-link: URL "), lines[0])
                self.assertIn(reason, lines[0])
                self.assertEqual(self.tail(allowed, url), 2, "trailurl-tool tail takes what sign-link refuses")

    def test_accepted_addresses(self):
        for allowed, url in ACCEPTED:
            with self.subTest(allowed=allowed, url=url[:60]):
                result = self.check(allowed, url)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertRegex(result.stdout, r"^/t\.dat\?u=[^&]+&e=[0-9]+&s=[0-9a-f]{64}\n$")
                self.assertEqual(self.tail(allowed, url), 0, "trailurl-tool tail refuses what sign-link takes")

    def test_secret_files(self):
        # A file that every reader takes signs with the key the table gives
        # (its HMAC computed here); any other is refused, with the same
        # reason from check-secret.mjs, which edge.sh runs.
        url = "https://www.example.com/buy?ref=4711"
        for case in secret_cases.cases():
            with self.subTest(case=case.name):
                path = os.path.join(self.dir, "secret-" + case.name)
                with open(path, "wb") as f:
                    f.write(case.file)
                result = self.sign("--secret-file", path, "t.dat", url)
                check = subprocess.run(["node", os.path.join(ARGS.source, "edge", "check-secret.mjs"),
                                        "--wasm", ARGS.wasm, path], capture_output=True, text=True, timeout=60)
                if case.key is not None:
                    self.assertEqual((result.returncode, result.stderr), (0, ""))
                    expiry = result.stdout.split("&e=")[1].split("&")[0]
                    message = ("trailurl-link-1\nt.dat\n%s\n%s" % (expiry, url)).encode()
                    self.assertTrue(result.stdout.endswith("&s=%s\n" % hmac.new(case.key, message,
                                                                              hashlib.sha256).hexdigest()),
                                    result.stdout)
                    self.assertEqual((check.returncode, check.stdout, check.stderr), (0, "", ""))
                else:
                    self.assertEqual((result.returncode, result.stdout, result.stderr),
                                     (2, "", "sign-link: %s: %s\n" % (path, case.reason)))
                    self.assertEqual((check.returncode, check.stdout, check.stderr),
                                     (2, "", "check-secret: %s: %s\n" % (path, case.reason)))

    def test_help(self):
        for option in ("--help", "-h"):
            with self.subTest(option):
                result = self.sign(option)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertTrue(result.stdout.startswith("usage: node edge/sign-link.mjs "))
                for name in ("--secret-file", "--expires", "--allowed-hosts", "--wasm", "Exit status"):
                    self.assertIn(name, result.stdout)

    def test_usage_errors_and_a_missing_module(self):
        for args, reason in ((["t.dat", "https://www.example.com/"], "usage:"),
                             (["--secret-file", self.secret, "--bogus", "t.dat", "https://www.example.com/"],
                              "unknown option --bogus"),
                             (["--secret-file", self.secret, "--wasm", os.path.join(self.dir, "none.wasm"), "t.dat",
                               "https://www.example.com/"], "none.wasm"),
                             (["--secret-file", os.path.join(self.dir, "none.txt"), "t.dat", "https://www.example.com/"],
                              "none.txt")):
            with self.subTest(reason):
                result = self.sign(*args)
                self.assertEqual((result.returncode, result.stdout), (2, ""))
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(reason, result.stderr)


def run(command, folder):
    """COMMAND run in FOLDER, as a harness.Result."""
    result = subprocess.run(command, cwd=folder, capture_output=True, timeout=60)
    return harness.Result(result.returncode, result.stdout, result.stderr)


class SignLinkTable(SignedLinkCases, harness.TempDirTest):
    """sign-link.mjs on the table of links that trailurl-tool link is held to."""

    prefix = "sign-link: "

    def sign(self, args):
        return run(["node", os.path.join(ARGS.source, "edge", "sign-link.mjs"), "--wasm", ARGS.wasm, *args], self.dir)


class PhpExample(ShopExampleCases, harness.TempDirTest):
    def sign(self, args):
        return run(["php", os.path.join(ARGS.source, "examples", "sign-link.php"), *args], self.dir)


class PythonExample(ShopExampleCases, harness.TempDirTest):
    def sign(self, args):
        return run([sys.executable, os.path.join(ARGS.source, "examples", "sign-link.py"), *args], self.dir)


class NodeExample(ShopExampleCases, harness.TempDirTest):
    def sign(self, args):
        return run(["node", os.path.join(ARGS.source, "examples", "sign-link.mjs"), *args], self.dir)


class ShopExampleShown(unittest.TestCase):
    def test_the_php_shown_in_the_docs_is_the_examples(self):
        pages = [os.path.join(ARGS.source, "edge", "README.md")] + sorted(
            glob.glob(os.path.join(ARGS.source, "docs", "*.md")))
        shown = []
        for page in pages:
            with open(page) as f:
                shown += [block.split("```", 1)[0] for block in f.read().split("```php\n")[1:]]
        self.assertTrue(shown, "no page shows the PHP example")
        with open(os.path.join(ARGS.source, "examples", "sign-link.php")) as f:
            example = f.read()
        for block in shown:
            functions = [part.split("\n}\n")[0] + "\n}\n" for part in block.split("function ")[1:]]
            self.assertEqual(len(functions), 2, block)
            for function in functions:
                self.assertIn("function " + function, example)


if __name__ == "__main__":
    ARGS, argv = harness.parse_args("tool", "wasm", "source")
    harness.main(argv=argv, verbosity=2)
