"""What trailurl-tool must do with Windows Installer packages on every
platform: the Linux suite runs these cases with the Linux program, the Wine
suite with the Windows one. A suite mixes MsiCases into a TempDirTest and
sets `self.tool` (a harness.Tool) and `self.packages` (a msi.Packages)."""

import os
import struct

import msi
import signing
from harness import SLOT_SIZE, URL, slot_trailer, trailer
from tool_cases import OTHER, ToolChecks

# Every signed fixture: (size, kind).
SIGNED = [("small", kind) for kind in msi.KINDS] + [("large", "single"), ("fat_full", "single")]

UNSIGNED_WARNING = "signing it after stamping rewrites the whole file"


def damaged(data):
    """Broken copies of a signed package, each with the reason the tool
    must give: (name, bytes, reason)."""
    cf = msi.CompoundFile(data)
    sectors = len(data) // cf.sector_size - 1
    root = cf.entries[0]  # its chain holds the mini stream

    def fat_entry(data, index, value):
        out = bytearray(data)
        per = cf.sector_size // 4
        struct.pack_into("<I", out, cf.offset(cf.fat_sectors[index // per]) + 4 * (index % per), value)
        return bytes(out)

    def at(data, offset, fmt, value):
        out = bytearray(data)
        struct.pack_into(fmt, out, offset, value)
        return bytes(out)

    return [
        ("cut_short", data[:-100], "not a whole number of 512-byte sectors"),
        ("one_sector_short", data[:-512], "past the end"),
        ("version_5", at(data, 26, "<H", 5), "version 5 with sector shift 9"),
        ("fat_names_sector_past_end", fat_entry(data, cf.directory_start, sectors + 7),
         "FAT names sector %d past the end of the file" % (sectors + 7)),
        ("fat_entry_past_end_not_free", fat_entry(data, len(cf.fat) - 1, 0), "past the end of the file is not free"),
        ("chain_loops", fat_entry(data, root["start"], root["start"]), "which a chain already holds"),
        ("chains_overlap", at(data, root["offset"] + 116, "<I", cf.directory_start), "which a chain already holds"),
        ("stream_longer_than_chain", at(data, root["offset"] + 120, "<I", root["size"] + 4 * cf.sector_size),
         "chain is shorter than its size"),
        ("entry_out_of_range", at(data, cf.entries[0]["offset"] + 76, "<I", 1000),
         "points at entry 1000, past the directory's end"),
        ("difat_past_end", at(data, 76, "<I", 100000), "DIFAT names FAT sector 100000 past the end"),
    ] + ([
        # Version 3 keeps that count 0.
        ("v3_counts_directory_sectors", at(data, 40, "<I", 1), "counts 1 directory sector"),
    ] if cf.version == 3 else [])


class MsiChecks(ToolChecks):
    """Packages put in the test folder, and their checks."""

    def put_package(self, size, kind=None, name="setup.msi"):
        source = self.packages.signed(size, kind) if kind else self.packages.unsigned(size)
        data = signing.read(source)
        self.put(name, data)
        return data

    def assert_good(self, name, size, kind, url=None):
        self.assertEqual(msi.problems(self.path(name), self.packages, size, kind,
                                      None if url is None else trailer(url)), [])


class MsiCases(MsiChecks):

    def test_signed_packages(self):
        for size, kind in SIGNED:
            with self.subTest(size=size, kind=kind):
                original = self.put_package(size, kind)
                self.assert_done(self.tool_run("stamp", "setup.msi", URL))
                self.assert_good("setup.msi", size, kind, URL)
                stamped = self.get("setup.msi")
                # The old signature's sectors are free and zero.
                self.assertEqual(msi.allocation_problems(original), [])
                self.assertEqual(msi.allocation_problems(stamped), [])
                self.assertEqual(msi.old_signature_problems(original, stamped), [])
                self.assert_done(self.tool_run("show", "setup.msi"), URL + b"\n")
                if size == "fat_full":
                    self.assertEqual(len(msi.CompoundFile(stamped).fat_sectors),
                                     len(msi.CompoundFile(original).fat_sectors) + 1)

                # Stamped again with another length, and back: the file does
                # not grow with each stamp.
                self.assert_done(self.tool_run("stamp", "setup.msi", OTHER))
                self.assert_good("setup.msi", size, kind, OTHER)
                self.assertEqual(msi.allocation_problems(self.get("setup.msi")), [])
                self.assert_done(self.tool_run("stamp", "setup.msi", URL))
                self.assertEqual(self.get("setup.msi"), stamped)

                self.assert_done(self.tool_run("strip", "setup.msi"))
                self.assertEqual(self.get("setup.msi"), original)
                self.assertEqual(self.tool_run("strip", "setup.msi").code, 1)

    def test_output_elsewhere_leaves_the_package(self):
        original = self.put_package("small", "dual")
        self.assert_done(self.tool_run("stamp", "-o", "out.msi", "setup.msi", URL))
        self.assertEqual(self.get("setup.msi"), original)
        self.assert_good("out.msi", "small", "dual", URL)
        self.assert_done(self.tool_run("strip", "-o", "back.msi", "out.msi"))
        self.assertEqual(self.get("back.msi"), original)

    def test_trailer_appended_by_hand_goes_inside(self):
        original = self.put_package("small", "single")
        self.put("setup.msi", original + trailer(OTHER))
        result = self.tool_run("stamp", "setup.msi", URL)
        self.assertEqual(result.code, 0, result.err)
        self.assertIn("removed the trailer that followed the package's last sector", result.err.decode())
        self.assert_good("setup.msi", "small", "single", URL)
        self.assert_done(self.tool_run("strip", "setup.msi"))
        self.assertEqual(self.get("setup.msi"), original)

        # Stripped as it is, the appended trailer just goes.
        self.put("setup.msi", original + trailer(OTHER))
        result = self.tool_run("show", "setup.msi")
        self.assertEqual(result.out, OTHER + b"\n")
        self.assertIn("outside its signature", result.err.decode())
        self.assert_done(self.tool_run("strip", "setup.msi"))
        self.assertEqual(self.get("setup.msi"), original)

    def test_unsigned_package_is_appended_with_a_warning(self):
        original = self.put_package("small")
        result = self.tool_run("stamp", "setup.msi", URL)
        self.assertEqual((result.code, result.out), (0, b""), result.err)
        self.assertIn(UNSIGNED_WARNING, result.err.decode())
        self.assertEqual(self.get("setup.msi"), original + trailer(URL))
        self.assertEqual(msi.contents(self.path("setup.msi")), msi.contents(self.packages.unsigned("small")))
        self.assert_done(self.tool_run("show", "setup.msi"), URL + b"\n")
        result = self.tool_run("stamp", "setup.msi", OTHER)
        self.assertEqual(result.code, 0, result.err)
        self.assertEqual(self.get("setup.msi"), original + trailer(OTHER))
        self.assert_done(self.tool_run("strip", "setup.msi"))
        self.assertEqual(self.get("setup.msi"), original)
        self.assertEqual(self.tool_run("strip", "setup.msi").code, 1)

    def test_damaged_packages_are_refused(self):
        data = signing.read(self.packages.signed("small", "single"))
        for name, broken, reason in damaged(data):
            with self.subTest(name):
                for leftover in list(self.snapshot()):
                    os.remove(self.path(leftover))
                self.put("setup.msi", broken)
                before = self.snapshot()
                self.assert_refused(self.tool_run("stamp", "setup.msi", URL), before, reason=reason)
                self.assert_refused(self.tool_run("strip", "setup.msi"), before, reason=reason)

    def test_templates_of_packages(self):
        """A template of a signed package keeps its slot at the end of the
        signature, so that its copies (stamp, tail) differ from it only in
        their last 263 bytes and still verify; an unsigned one's slot follows
        the last sector. strip of any of them gives the package back."""
        for kind in ("dual", None):
            with self.subTest(kind=kind):
                original = self.put_package("small", kind)
                self.assert_done(self.tool_run("template", "-o", "template.msi", "setup.msi", URL))
                made = self.get("template.msi")
                self.assertEqual(made[-263:], slot_trailer(URL))
                if kind:
                    self.assertEqual(msi.problems(self.path("template.msi"), self.packages, "small", kind,
                                                  made[-SLOT_SIZE:]), [])
                    self.assertEqual(msi.allocation_problems(made), [])
                    self.assertEqual(msi.old_signature_problems(original, made), [])
                else:
                    self.assertEqual(len(made), len(original) + SLOT_SIZE)
                for url in (b"http://a", OTHER):
                    self.assert_done(self.tool_run("stamp", "-o", "copy.msi", "template.msi", url))
                    copy = self.get("copy.msi")
                    self.assertEqual((copy[:-263], copy[-263:]), (made[:-263], slot_trailer(url)))
                    self.assert_done(self.tool_run("tail", "template.msi", url), copy[-263:])
                    if kind:
                        self.assertEqual(msi.signature_problems(self.path("copy.msi"), self.packages, kind), [])
                    self.assert_done(self.tool_run("strip", "-o", "back.msi", "copy.msi"))
                    self.assertEqual(self.get("back.msi"), original)

    def test_a_slot_appended_to_a_signed_package_is_no_template(self):
        original = self.put_package("small", "single")
        self.put("plain.dat", b"")
        self.assert_done(self.tool_run("template", "plain.dat", URL))
        self.put("setup.msi", original + self.get("plain.dat"))
        before = self.snapshot()
        self.assert_refused(self.tool_run("stamp", "setup.msi", OTHER), before,
                            reason="the template's slot is not where its signature ends")
