"""The Windows package: its entries, programs, documents and the launchers'
box, unsigned."""

import os
import re
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from launcher_cases import block, find_block  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import release_runs  # noqa: E402
from release_runs import (RUNS, DOCUMENTS, DOCUMENT_SOURCES, ZIP_ENTRIES, MACHINE, GUI, CONSOLE, read,
    pe_header)  # noqa: E402

ARGS = VERSION = TSA = None  # the release's runs' settings, which setUpModule gives


def setUpModule():
    release_runs.set_up(globals())


class WindowsPackage(unittest.TestCase):
    def setUp(self):
        self.zip = zipfile.ZipFile(RUNS["first"].artifact("trailurl-%s-windows.zip" % VERSION))
        self.addCleanup(self.zip.close)

    def test_holds_both_architectures_and_the_documents(self):
        self.assertEqual(self.zip.namelist(), ZIP_ENTRIES)  # sorted, as written

    def test_entries_carry_the_commit_time(self):
        times = {info.date_time for info in self.zip.infolist()}
        self.assertEqual(len(times), 1, times)

    def test_each_program_has_its_architecture_and_subsystem(self):
        for arch in ("x64", "x86"):
            for program, subsystem in (("trailurl.exe", GUI), ("trailurl-tool.exe", CONSOLE)):
                with self.subTest(arch=arch, program=program):
                    data = self.zip.read("%s/%s" % (arch, program))
                    self.assertEqual(pe_header(data), (MACHINE[arch], subsystem))
                    # The version resource (UTF-16) names the project's version.
                    self.assertIn(VERSION.encode("utf-16-le"), data)

    def test_launchers_keep_the_german_box_alone(self):
        """The release's launchers hold no texts and no key: their box is
        the German one of old until the vendor sets theirs."""
        for arch in ("x64", "x86"):
            with self.subTest(arch):
                data = self.zip.read("%s/trailurl.exe" % arch)
                at = find_block(data)
                expected = block("www.example.com")
                self.assertEqual(data[at:at + len(expected)], expected)

    def test_documents_are_the_clones(self):
        for name in DOCUMENTS:
            self.assertEqual(self.zip.read(name), read(os.path.join(ARGS.source, DOCUMENT_SOURCES[name])), name)
        self.assertIn(b"MIT License", self.zip.read("LICENSE"))
        self.assertIn(b"the trailurl authors", self.zip.read("LICENSE"))

    def test_says_unsigned_in_one_line(self):
        lines = [line for line in RUNS["first"].output.splitlines() if "unsigned" in line.lower()]
        self.assertEqual(len(lines), 1, RUNS["first"].output)
        self.assertEqual(self.verify_all(self.zip), {})

    @staticmethod
    def verify_all(archive, ca=None, tsa_ca=None):
        """osslsigncode verify on every exe of the zip: name -> its output,
        for those that verified."""
        verified = {}
        with tempfile.TemporaryDirectory() as folder:
            for name in archive.namelist():
                if not name.endswith(".exe"):
                    continue
                path = archive.extract(name, folder)
                command = ["osslsigncode", "verify", "-in", path] + (["-CAfile", ca] if ca else [])
                command += ["-TSA-CAfile", tsa_ca] if tsa_ca else []
                result = subprocess.run(command, capture_output=True, text=True)
                output = result.stdout + result.stderr
                if result.returncode == 0 and re.search(r"^Signature verification: ok$", output, re.M):
                    verified[name] = output
        return verified
