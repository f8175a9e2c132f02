"""The signed release: every program verifies against the certificate made
here, the key and its password appear nowhere, and the signing settings
refuse what they cannot use."""

import os
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import URL, trailer, windows_path, wineboot  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import release_runs  # noqa: E402
from release_runs import RUNS, PROGRAMS, release, read  # noqa: E402
from release_windows import WindowsPackage  # noqa: E402

VERSION = KEYS = TSA = ENV = None  # the release's runs' settings, which setUpModule gives


def setUpModule():
    release_runs.set_up(globals())


class Signed(unittest.TestCase):
    def setUp(self):
        self.run_ = RUNS["signed"]
        self.zip = zipfile.ZipFile(self.run_.artifact("trailurl-%s-windows.zip" % VERSION))
        self.addCleanup(self.zip.close)

    def test_every_program_verifies_against_the_certificate(self):
        exes = [n for n in self.zip.namelist() if n.endswith(".exe")]
        self.assertEqual(len(exes), 4)
        verified = WindowsPackage.verify_all(self.zip, ca=KEYS.cert, tsa_ca=TSA.cert)
        self.assertEqual(sorted(verified), sorted(exes))
        for name, output in verified.items():
            self.assertRegex(output, r"Message digest algorithm\s*: SHA256", name)
            # Time-stamped by the service that TRAILURL_SIGN_TIMESTAMP named.
            self.assertRegex(output, r"(?m)^Timestamp Server Signature verification: ok$", name)
        self.assertEqual(TSA.requests, 4)
        self.assertIn("signing", self.run_.output)

    def test_verification_fails_without_the_certificate(self):
        # Negative control: the system's CAs do not know the throwaway one.
        self.assertEqual(WindowsPackage.verify_all(self.zip, ca="/etc/ssl/certs/ca-certificates.crt"), {})

    def test_build_folders_keep_unsigned_programs(self):
        # The reproducibility comparison ran on these; signing must not touch them.
        for name in PROGRAMS[:4]:
            result = subprocess.run(["osslsigncode", "verify", "-in", RUNS["first"].program(name)],
                                    capture_output=True, text=True)
            self.assertNotRegex(result.stdout, r"Signature verification: ok")

    def test_key_and_password_appear_nowhere(self):
        places = {"output of the run": self.run_.output.encode(),
                  "osslsigncode arguments": self.run_.argv.encode()}
        for folder, _, files in os.walk(self.run_.dist):
            for name in files:
                places[os.path.join(folder, name)] = read(os.path.join(folder, name))
        for name in self.zip.namelist():
            places["zip entry " + name] = self.zip.read(name)
        for name, data in self.run_.logs.items():
            places[name] = data
        self.assertIn("cpack.log", self.run_.logs)
        self.assertIn("-readpass", self.run_.argv)  # osslsigncode did run, and was given the password by file
        self.assertEqual({place: KEYS.leaks(data) for place, data in places.items() if KEYS.leaks(data)}, {})
        # Negative control: the search finds the key where it is.
        self.assertEqual(KEYS.leaks(read(KEYS.key))[:1], ["key file"])

    def test_signed_launcher_runs_under_wine(self):
        with tempfile.TemporaryDirectory(prefix="trailurl-wine-") as folder:
            env = dict(os.environ, WINEPREFIX=os.path.join(folder, "prefix"), WINEDEBUG="-all")
            env.pop("DISPLAY", None)
            env.pop("WAYLAND_DISPLAY", None)
            wineboot(env)
            try:
                with open(os.path.join(folder, "host.dat"), "wb") as f:
                    f.write(b"installer bytes" + trailer(URL))
                for arch in ("x64", "x86"):
                    with self.subTest(arch):
                        exe = self.zip.extract("%s/trailurl.exe" % arch, folder)
                        link = os.path.join(folder, "link-%s.dat" % arch)
                        argument = windows_path(os.path.join(folder, "host.dat")) + "/" + windows_path(link)
                        subprocess.run(["wine", exe, argument], env=env, timeout=120, capture_output=True)
                        self.assertEqual(read(link), URL + b"\0")
            finally:
                subprocess.run(["wineserver", "-k"], env=env, capture_output=True)


class SigningSettings(unittest.TestCase):
    def test_a_certificate_without_its_key_is_refused(self):
        first = RUNS["first"]
        with tempfile.TemporaryDirectory() as dist:
            run = release(first.source, "--dist", dist, env=dict(ENV, TRAILURL_SIGN_CERT=KEYS.cert))
            self.assertEqual(run.status, 2)
            self.assertIn("set both TRAILURL_SIGN_CERT and TRAILURL_SIGN_KEY", run.output)
            self.assertEqual(os.listdir(dist), [])

    def test_a_wrong_password_fails_and_leaves_dist_as_it_was(self):
        first = RUNS["first"]
        with tempfile.TemporaryDirectory() as dist:
            with open(os.path.join(dist, "SHA256SUMS"), "w") as f:
                f.write("from before\n")
            wrong = "not-" + KEYS.password
            env = dict(ENV, TRAILURL_SIGN_CERT=KEYS.cert, TRAILURL_SIGN_KEY=KEYS.key, TRAILURL_SIGN_PASS=wrong)
            run = release(first.source, "--dist", dist, env=env)
            self.assertNotEqual(run.status, 0)
            self.assertIn("signing", run.output)
            self.assertIn("failed", run.output)
            self.assertEqual(os.listdir(dist), ["SHA256SUMS"])
            self.assertEqual(read(os.path.join(dist, "SHA256SUMS")), b"from before\n")
            for place, data in [("output", run.output.encode())] + list(run.logs.items()):
                self.assertNotIn(wrong.encode(), data, place)
                self.assertEqual(KEYS.leaks(data), [], place)
