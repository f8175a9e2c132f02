"""The suites' own ending (tests/support/harness.py): a case skipped for
want of what it needs makes the suite's status SKIP, which ctest shows as
Skipped, and under CI a failure; a case that does not apply, an ordinary
skip, leaves the status as it is. Each row is a small suite written here
and run as ctest runs the real ones."""

import os
import subprocess
import sys
import tempfile
import unittest

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
sys.path.insert(0, SUPPORT)
import harness  # noqa: E402

HEAD = ("import sys, unittest\nsys.path.insert(0, %r)\nimport harness\n\n" % SUPPORT)
PASSES = "class T(unittest.TestCase):\n    def test_runs(self):\n        self.assertTrue(True)\n"
NOT_HERE = "class N(unittest.TestCase):\n    def test_other_server(self):\n        self.skipTest('not this server')\n"
LACKS = "class L(unittest.TestCase):\n    def test_needs_root(self):\n        raise harness.Lacking('needs root')\n"
LACKS_CLASS = ("class C(unittest.TestCase):\n    @classmethod\n    def setUpClass(cls):\n"
               "        raise harness.Lacking('no mount here')\n\n    def test_on_the_mount(self):\n        pass\n")
FAILS = "class F(unittest.TestCase):\n    def test_wrong(self):\n        self.assertEqual(1, 2)\n"
MAIN = "\nharness.main(argv=sys.argv)\n"
WHOLE = "\nharness.skip_suite('not installed: nginx')\n"

# (name, the suite's body, its status without CI and under CI, a text its
# output must hold)
CASES = [
    ("all_pass", PASSES + MAIN, 0, 0, None),
    ("a_case_that_does_not_apply", PASSES + NOT_HERE + MAIN, 0, 0, None),
    ("a_case_that_lacks_root", PASSES + LACKS + MAIN, harness.SKIP, 1,
     "skipped, lacking what it needs: __main__.L.test_needs_root: needs root"),
    ("a_class_that_lacks_a_mount", PASSES + LACKS_CLASS + MAIN, harness.SKIP, 1, "no mount here"),
    ("a_failure_beside_a_lack", FAILS + LACKS + MAIN, 1, 1, None),
    ("a_suite_that_cannot_run", WHOLE, harness.SKIP, 1, "not installed: nginx"),
]


class Ending(unittest.TestCase):
    def test_cases(self):
        with tempfile.TemporaryDirectory(prefix="trailurl-harness-") as folder:
            for name, body, status, in_ci, said in CASES:
                suite = os.path.join(folder, name + ".py")
                with open(suite, "w") as f:
                    f.write(HEAD + body)
                for ci, expected in (("", status), ("true", in_ci)):
                    with self.subTest(name, CI=ci):
                        env = dict(os.environ, CI=ci)
                        done = subprocess.run([sys.executable, suite], env=env, capture_output=True, text=True,
                                              timeout=60)
                        output = done.stdout + done.stderr
                        self.assertEqual(done.returncode, expected, output)
                        if said is not None:
                            self.assertIn(said, output)
                        if ci and expected == 1 and status == harness.SKIP:
                            self.assertIn("FAILED: CI runs", output)


if __name__ == "__main__":
    harness.main(argv=sys.argv)
