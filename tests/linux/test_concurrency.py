"""Many runs on one file at once: extractions of the Linux program into one
target, and trailurl-tool stamping one file, while another program reads
that file over and over. Each read must find one whole file as some run left
it, and no temporary file may remain."""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import signing  # noqa: E402
from harness import OLD, Reader, TempDirTest, offer, parse_args, start_together, trailer  # noqa: E402
import harness  # noqa: E402

ARGS = None
RUNS = 60
ROUNDS = 5


def report(what, reader, extra=""):
    """One line in the test's output, for whoever reads the log."""
    print("%s: %d reads, %d distinct contents seen%s" % (what, reader.reads(), len(reader.seen), extra),
          file=sys.stderr)


class Concurrent(TempDirTest):
    def run_all(self, commands):
        """Runs the commands at once; each must exit 0 and print nothing."""
        processes = start_together(commands, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        for process in processes:
            out, err = process.communicate(timeout=120)
            self.assertEqual((process.returncode, out, err), (0, b"", b""))


class Extractions(Concurrent):
    def test_sixty_extractions_into_one_target(self):
        hosts = [self.put("host%02d.dat" % i, b"installer %02d " % i * 40 + trailer(offer(i))) for i in range(RUNS)]
        target = self.put("link.dat", OLD)
        url_files = {offer(i) + b"\0" for i in range(RUNS)}
        reader = Reader(target).start()
        try:
            for _ in range(ROUNDS):
                self.run_all([[ARGS.exe, host, target] for host in hosts])
        finally:
            reader.stop()
        report("%d rounds of %d extractions" % (ROUNDS, RUNS), reader)
        self.assertEqual(reader.others(url_files | {OLD}), {}, "reads that found no whole URL file")
        self.assertEqual(reader.missing, 0, "reads that found no target")
        self.assertIn(self.get("link.dat"), url_files)
        self.assertEqual(self.listing(), sorted([os.path.basename(h) for h in hosts] + ["link.dat"]))

    def test_reader_sees_a_writer_that_is_not_atomic(self):
        """The negative control: a writer that truncates the file and writes
        it anew in place. The same reader must catch it between the two."""
        target = self.put("link.dat", OLD)
        reader = Reader(target).start()
        try:
            for i in range(20000):
                with open(target, "wb") as f:
                    f.write(offer(i % RUNS)[:20])
                    f.flush()
                    f.write(offer(i % RUNS)[20:] + b"\0")
                if reader.others({offer(n) + b"\0" for n in range(RUNS)} | {OLD}):
                    break
        finally:
            reader.stop()
        report("control: writes in place", reader)
        self.assertNotEqual(reader.others({offer(n) + b"\0" for n in range(RUNS)} | {OLD}), {})


class Stamps(Concurrent):
    """trailurl-tool stamp, several runs on one file at once, each with a URL
    of its own. Each run reads the file as one of the others left it, so
    what it writes, and any read finds, is the file stamped with one URL;
    a run that finds the file replaced by another one when it is done
    refuses, writing nothing."""

    STAMPS = 8

    def stamp_at_once(self, name, original):
        path = self.put(name, original)
        urls = [offer(i) for i in range(self.STAMPS)]
        # The stamped forms, each made alone beforehand.
        forms = {}
        for url in urls:
            subprocess.run([ARGS.tool, "stamp", "-o", self.path("expected"), path, url], check=True,
                           capture_output=True, timeout=60)
            forms[url] = self.get("expected")
            os.remove(self.path("expected"))
        reader = Reader(path).start()
        try:
            for _ in range(ROUNDS):
                processes = start_together([[ARGS.tool, "stamp", path, url] for url in urls],
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                # A run whose file another run replaced meanwhile refuses
                # rather than put back what it read; the first one through
                # never sees that.
                outcomes = []
                for process in processes:
                    out, err = process.communicate(timeout=120)
                    outcomes.append((process.returncode, out, err))
                refused = (2, b"", b"trailurl-tool: %s: file changed while it was read\n" % path.encode())
                for outcome in outcomes:
                    self.assertIn(outcome, [(0, b"", b""), refused])
                self.assertIn((0, b"", b""), outcomes)
        finally:
            reader.stop()
        report("%d rounds of %d stamps of %s" % (ROUNDS, self.STAMPS, name), reader)
        allowed = set(forms.values()) | {original}
        self.assertEqual(len(reader.others(allowed)), 0, "reads that found no stamped form")
        self.assertEqual(reader.missing, 0)
        self.assertIn(self.get(name), set(forms.values()))
        self.assertEqual(self.listing(), [name])
        return [data for data in reader.seen if data in allowed]

    def test_plain_file(self):
        self.stamp_at_once("data.bin", b"installer bytes " * 4096)

    def test_signed_exe(self):
        signing.require()
        fixtures = signing.Fixtures(tempfile.mkdtemp(prefix="trailurl-fixtures-"))
        self.addCleanup(shutil.rmtree, fixtures.folder, True)
        original = signing.read(fixtures.signed("x64", "dual"))
        seen = self.stamp_at_once("setup.exe", original)
        # Every form that a read found: each signature still verifies.
        for i, data in enumerate(seen):
            path = self.put("seen%d.exe" % i, data)
            trailer_bytes = None if data == original else data[-(int.from_bytes(data[-4:], "little") + 4):]
            self.assertEqual(signing.problems(path, fixtures, signatures=2, trailer=trailer_bytes), [])
        print("signed exe: %d distinct forms verified" % len(seen), file=sys.stderr)


if __name__ == "__main__":
    ARGS, argv = parse_args("exe", "tool")
    harness.main(argv=argv, verbosity=2)
