"""The Worker as `wrangler deploy` would upload it, built offline: wrangler
(pinned in edge/package.json) bundles edge/ with its own wrangler.toml in a
copy of the layout it expects (the Wasm module where the build step takes it
from), with no network (a network namespace of its own where the system
allows one, else proxies that lead nowhere) and no account. The bundle must
hold the Worker, the link rule and the very module that the build made, and
name the settings it binds; a Worker that imports what is not there must
fail the same run."""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402

ARGS = None


def isolated():
    """The command prefix that cuts a program off the network, or [] when
    the system lets this user make no network namespace."""
    for prefix in (["unshare", "-n"], ["unshare", "-rn"]):
        if shutil.which("unshare") and subprocess.run([*prefix, "true"], capture_output=True).returncode == 0:
            return prefix
    return []


class Bundle(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="trailurl-bundle-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.edge = os.path.join(self.dir, "edge")
        os.makedirs(self.edge)
        for name in ("worker.mjs", "link.mjs", "wrangler.toml"):
            shutil.copy(os.path.join(ARGS.source, "edge", name), self.edge)
        # Where the build step of wrangler.toml copies the module from.
        os.makedirs(os.path.join(self.dir, "build", "linux", "edge"))
        shutil.copy(ARGS.wasm, os.path.join(self.dir, "build", "linux", "edge"))

    def dry_run(self):
        out = os.path.join(self.dir, "out")
        home = os.path.join(self.dir, "home")
        os.makedirs(home, exist_ok=True)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "XDG_CONFIG_HOME": home,
               "WRANGLER_SEND_METRICS": "false", "CI": "1", "NO_COLOR": "1",
               "WRANGLER_LOG_PATH": os.path.join(self.dir, "logs")}
        prefix = isolated()
        if not prefix:
            for name in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"):
                env[name] = "http://127.0.0.1:9"
        result = subprocess.run([*prefix, "node", ARGS.wrangler, "deploy", "--dry-run", "--outdir", out],
                                cwd=self.edge, env=env, capture_output=True, text=True, timeout=300)
        return result, out

    def test_bundle_holds_the_worker_and_the_module(self):
        result, out = self.dry_run()
        log = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, log)
        self.assertIn("--dry-run: exiting now", log)
        for binding in ('env.ORIGIN ("https://templates.example.com/")', 'env.ALLOWED_HOSTS ("example.com")'):
            self.assertIn(binding, log)
        modules = glob.glob(os.path.join(out, "*trailurl-tail.wasm"))
        self.assertEqual(len(modules), 1, os.listdir(out))
        with open(modules[0], "rb") as f, open(ARGS.wasm, "rb") as g:
            self.assertTrue(f.read() == g.read(), "the bundle's module is not the one the build made")
        with open(os.path.join(out, "worker.js"), encoding="utf-8") as f:
            bundle = f.read()
        self.assertRegex(bundle, r'from\s+"\./%s"' % re.escape(os.path.basename(modules[0])))
        # link.mjs went in: its reading of a link through the module.
        self.assertIn("tu_link_read", bundle)
        self.assertIn("tu_tail", bundle)
        self.assertRegex(bundle, r"export\s*\{[^}]*\bdefault\b")

    def test_a_worker_that_imports_what_is_missing_fails(self):
        # Negative control: the same run must be able to fail.
        path = os.path.join(self.edge, "worker.mjs")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.assertIn('from "./link.mjs"', text)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace('from "./link.mjs"', 'from "./missing.mjs"', 1))
        result, out = self.dry_run()
        self.assertNotEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("missing.mjs", result.stdout + result.stderr)
        self.assertFalse(os.path.exists(os.path.join(out, "worker.js")))


if __name__ == "__main__":
    ARGS, argv = harness.parse_args("wasm", "source")
    ARGS.source, ARGS.wasm = os.path.abspath(ARGS.source), os.path.abspath(ARGS.wasm)
    ARGS.wrangler = os.path.join(ARGS.source, "edge", "node_modules", "wrangler", "bin", "wrangler.js")
    if not os.path.exists(ARGS.wrangler):
        harness.skip_suite("no wrangler in edge/node_modules (npm ci in edge/)")
    harness.main(argv=argv, verbosity=2)
