"""trailurl-tool on Windows Installer packages: wixl packages signed by
osslsigncode at test time, checked by osslsigncode, msiinfo, OpenSSL and the
compound-file reader of tests/support/msi.py after every step; the launcher reads
what the tool wrote."""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import msi  # noqa: E402
import signing  # noqa: E402
from harness import URL, TempDirTest, Tool, parse_args, trailer, url_of_length  # noqa: E402
import harness  # noqa: E402
from msi_cases import SIGNED, MsiCases, MsiChecks  # noqa: E402

ARGS = None
PACKAGES = None


def setUpModule():
    global PACKAGES
    msi.require()
    folder = tempfile.mkdtemp(prefix="trailurl-msi-")
    PACKAGES = msi.Packages(folder, signing.Fixtures(folder))


def tearDownModule():
    if PACKAGES is not None:
        shutil.rmtree(PACKAGES.folder, True)


class Packages(TempDirTest):
    """The Linux program on the packages of this run."""

    def setUp(self):
        super().setUp()
        self.tool = Tool(ARGS.tool)
        self.packages = PACKAGES


class Shared(MsiCases, Packages):
    pass


class LinuxOnly(MsiChecks, Packages):
    def test_the_launcher_reads_each_stamped_package(self):
        for size, kind in SIGNED + [("small", None)]:
            with self.subTest(size=size, kind=kind):
                self.put_package(size, kind)
                self.assert_done(self.tool_run("stamp", "setup.msi", URL))
                subprocess.run([ARGS.exe, self.path("setup.msi"), self.path("link.dat")], timeout=30, check=True)
                self.assertEqual(self.get("link.dat"), URL + b"\0")

    def test_every_url_length(self):
        """Each length that stamp accepts, stamped over the one before:
        every signature verifies, the layout holds, strip gives the
        original back."""
        for size, kind in (("small", "timestamped"), ("large", "single")):
            original = self.put_package(size, kind)
            sizes = set()
            for n in range(8, 260):
                url = url_of_length(n)
                with self.subTest(size=size, length=n):
                    self.assert_done(self.tool_run("stamp", "setup.msi", url))
                    data = self.get("setup.msi")
                    sizes.add(len(data))
                    self.assertTrue(data.endswith(trailer(url)))
                    self.assertEqual(msi.signature_layout_problems(data), [])
                    self.assertEqual(msi.signature_problems(self.path("setup.msi"), self.packages, kind), [])
            # The signature's sectors take at most one more sector for the
            # longest URL than for the shortest.
            self.assertLessEqual(max(sizes) - min(sizes), msi.CompoundFile(original).sector_size)
            self.assert_done(self.tool_run("strip", "setup.msi"))
            self.assertEqual(self.get("setup.msi"), original)

    def test_signing_again_after_stamping_drops_the_trailer(self):
        self.put_package("small")
        result = self.tool_run("stamp", "setup.msi", URL)
        self.assertEqual(result.code, 0, result.err)
        signed = self.packages.fixtures.sign(self.path("setup.msi"), self.path("resigned.msi"))
        self.assertFalse(signing.read(signed).endswith(trailer(URL)))
        self.assertEqual(self.tool_run("show", "resigned.msi").code, 1)

    def test_timestamped_after_stamping_moves_the_trailer(self):
        """osslsigncode add keeps our attribute but puts the timestamp after
        it: show says so, a new stamp puts the trailer back at the end, and
        strip gives back the timestamped package."""
        self.put_package("small", "single")
        self.assert_done(self.tool_run("stamp", "setup.msi", URL))
        timestamped = self.packages.fixtures.add_timestamp(self.path("setup.msi"), self.path("timestamped.msi"))
        before = self.get("timestamped.msi")
        result = self.tool_run("show", "timestamped.msi")
        self.assertEqual(result.code, 1)
        self.assertIn("signed or timestamped again after it was stamped", result.err.decode())
        self.assert_done(self.tool_run("stamp", "timestamped.msi", URL))
        self.assertEqual(msi.signature_problems(timestamped, self.packages, "timestamped"), [])
        self.assertEqual(msi.signature_layout_problems(self.get("timestamped.msi")), [])
        self.assertTrue(self.get("timestamped.msi").endswith(trailer(URL)))
        self.assert_done(self.tool_run("strip", "timestamped.msi"))
        self.assertEqual(self.get("timestamped.msi"), before)


# The last commit whose stamps left the old signature's sectors where they
# were (the record's first form): what it stamped must still strip.
FIRST_FORM_COMMIT = "2bb6b9d8407f2c38d4c7c09c2f2991235a9fc02d"


def first_form_tool(test):
    """That commit's trailurl-tool, built from git once into --work; skips
    the test where the history does not hold the commit."""
    folder = os.path.join(ARGS.work, "first-form-" + FIRST_FORM_COMMIT[:12])
    tool = os.path.join(folder, "build", "trailurl-tool")
    if os.path.exists(tool):
        return tool
    known = subprocess.run(["git", "-C", ARGS.source, "cat-file", "-e", FIRST_FORM_COMMIT + "^{commit}"],
                           capture_output=True)
    if known.returncode != 0:
        raise harness.Lacking("the history does not hold %s (a shallow clone?)" % FIRST_FORM_COMMIT[:12])
    shutil.rmtree(folder, True)
    os.makedirs(os.path.join(folder, "src"))
    archive = subprocess.run(["git", "-C", ARGS.source, "archive", FIRST_FORM_COMMIT], capture_output=True, check=True)
    subprocess.run(["tar", "-x", "-C", os.path.join(folder, "src")], input=archive.stdout, check=True)
    for step in (["cmake", "-S", "src", "-B", "build", "-DCMAKE_BUILD_TYPE=Release"],
                 ["cmake", "--build", "build", "--target", "trailurl-tool", "--parallel", "4"]):
        subprocess.run(step, cwd=folder, check=True, capture_output=True, timeout=900)
    return tool


class FirstFormStamps(MsiChecks, Packages):
    def test_packages_stamped_by_the_first_form_still_strip(self):
        """Stamped by the tool before it freed the old signature's sectors:
        show reads them, strip gives the original back, and a new stamp
        makes of them what it makes of the original."""
        old = Tool(first_form_tool(self))
        for size, kind in SIGNED:
            with self.subTest(size=size, kind=kind):
                original = self.put_package(size, kind)
                self.assert_done(self.tool_run("stamp", "-o", "new.msi", "setup.msi", URL))
                self.assert_done(old.run("stamp", "setup.msi", URL, cwd=self.dir))
                first_form = self.get("setup.msi")
                self.assertNotEqual(first_form, self.get("new.msi"))
                self.assert_done(self.tool_run("show", "setup.msi"), URL + b"\n")
                self.assert_done(self.tool_run("stamp", "-o", "again.msi", "setup.msi", URL))
                self.assertEqual(self.get("again.msi"), self.get("new.msi"))
                self.assert_done(self.tool_run("strip", "setup.msi"))
                self.assertEqual(self.get("setup.msi"), original)


class NegativeControls(MsiChecks, Packages):
    """Stamps done wrong: the checks above must catch each."""

    def test_a_plain_append_fails_the_checks(self):
        original = self.put_package("small", "single")
        self.put("setup.msi", original + trailer(URL))
        found = msi.problems(self.path("setup.msi"), self.packages, "small", "single", trailer(URL))
        self.assertTrue(any("whole number of" in p for p in found), found)

    def test_a_signature_left_where_it_was_fails_the_checks(self):
        original = self.put_package("small", "single")
        self.assert_done(self.tool_run("stamp", "setup.msi", URL))
        stamped = bytearray(self.get("setup.msi"))
        # The directory entry, the old stream's bytes and the mini FAT as they
        # were: the stamped signature's sectors stay at the end, but the
        # package's signature is the old one.
        cf = msi.CompoundFile(original)
        entry = cf.entry(msi.SIGNATURE_STREAM)["offset"]
        for offset, length in [(entry, 128)] + cf.stream_extents(msi.SIGNATURE_STREAM) + \
                [(cf.offset(s), cf.sector_size) for s in cf.mini_fat_sectors]:
            stamped[offset:offset + length] = original[offset:offset + length]
        self.put("setup.msi", bytes(stamped))
        found = msi.problems(self.path("setup.msi"), self.packages, "small", "single", trailer(URL))
        self.assertTrue(any("do not end the file" in p for p in found), found)
        self.assertTrue(any("attributes of ours" in p for p in found), found)


if __name__ == "__main__":
    ARGS, argv = parse_args("tool", "exe", "source", "work")
    harness.main(argv=argv, verbosity=2)
