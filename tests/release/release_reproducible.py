"""Two runs of the release command from two copies of the sources give the
same bytes, and SHA256SUMS checks every package."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import release_runs  # noqa: E402
from release_runs import RUNS, PROGRAMS, read, differing  # noqa: E402

VERSION = None  # the release's runs' settings, which setUpModule gives


def setUpModule():
    release_runs.set_up(globals())


class Reproducible(unittest.TestCase):
    def test_two_runs_give_the_same_bytes(self):
        first, second = RUNS["first"], RUNS["second"]
        self.assertNotEqual(first.source, second.source)
        names = ["trailurl-%s-windows.zip" % VERSION, "trailurl_%s_amd64.deb" % VERSION,
                 "libnginx-mod-http-trailurl_%s_amd64.deb" % VERSION, "trailurl-%s-edge.zip" % VERSION, "SHA256SUMS"]
        pairs = [(n, first.artifact(n), second.artifact(n)) for n in names]
        pairs += [(n, first.program(n), second.program(n)) for n in PROGRAMS]
        for _, a, b in pairs:
            self.assertTrue(os.path.isfile(a) and os.path.isfile(b), a)
        self.assertEqual(differing(pairs), [])

    def test_a_one_byte_difference_is_found_and_named(self):
        # Negative control for the comparison above.
        name = "trailurl-%s-windows.zip" % VERSION
        with tempfile.TemporaryDirectory() as folder:
            changed = os.path.join(folder, name)
            data = bytearray(read(RUNS["first"].artifact(name)))
            data[len(data) // 2] ^= 1
            with open(changed, "wb") as f:
                f.write(data)
            self.assertEqual(differing([(name, RUNS["first"].artifact(name), changed)]), [name])


class Checksums(unittest.TestCase):
    def test_sha256sum_checks_every_package(self):
        dist = RUNS["first"].dist
        check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=dist, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(sorted(check.stdout.splitlines()),
                         ["libnginx-mod-http-trailurl_%s_amd64.deb: OK" % VERSION,
                          "trailurl-%s-edge.zip: OK" % VERSION, "trailurl-%s-windows.zip: OK" % VERSION,
                          "trailurl_%s_amd64.deb: OK" % VERSION])
        self.assertEqual(sorted(os.listdir(dist)), sorted(["SHA256SUMS"] + [line.split(": ")[0]
                                                                           for line in check.stdout.splitlines()]))

    def test_a_changed_package_fails_the_check(self):
        with tempfile.TemporaryDirectory() as folder:
            for name in os.listdir(RUNS["first"].dist):
                shutil.copy(RUNS["first"].artifact(name), folder)
            deb = os.path.join(folder, "trailurl_%s_amd64.deb" % VERSION)
            with open(deb, "r+b") as f:
                f.seek(100)
                byte = f.read(1)
                f.seek(100)
                f.write(bytes([byte[0] ^ 1]))
            check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=folder, capture_output=True, text=True)
            self.assertNotEqual(check.returncode, 0)
            self.assertIn("trailurl_%s_amd64.deb: FAILED" % VERSION, check.stdout)
