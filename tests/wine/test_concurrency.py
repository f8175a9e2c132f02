"""Extractions at once under Wine, the x86 and the x64 program mixed, into
one target while a program reads it over and over: each read must find one
whole URL file, and no temporary file may remain."""

import os
import shutil
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import OLD, Reader, TempDirTest, Wine, offer, parse_args, trailer, windows_path  # noqa: E402
import harness  # noqa: E402

ARGS = None
WINE = None
RUNS = 8
ROUNDS = 3


def setUpModule():
    global WINE
    WINE = Wine(ARGS.wine, ARGS.prefix, ARGS.runcmd)


def tearDownModule():
    WINE.stop()


def machine(exe):
    """The COFF header's Machine field: 0x14C for x86, 0x8664 for x64."""
    with open(exe, "rb") as f:
        data = f.read(4096)
    at = struct.unpack_from("<I", data, 0x3C)[0]
    return struct.unpack_from("<H", data, at + 4)[0]


class Concurrent(TempDirTest):
    def test_extractions_of_both_architectures_into_one_target(self):
        self.assertEqual(sorted(machine(exe) for exe in (ARGS.exe, ARGS.other_exe)), [0x14C, 0x8664])
        exes = [windows_path(os.path.abspath(exe)) for exe in (ARGS.exe, ARGS.other_exe)]
        hosts = [self.put("host%d.dat" % i, b"installer %d " % i * 40 + trailer(offer(i))) for i in range(RUNS)]
        target = self.put("link.dat", OLD)
        url_files = {offer(i) + b"\0" for i in range(RUNS)}
        reader = Reader(target).start()
        started = 0
        try:
            for _ in range(ROUNDS):
                gate = tempfile.mkdtemp(prefix="trailurl-gate-")
                self.addCleanup(shutil.rmtree, gate, True)
                logs = [tempfile.TemporaryFile() for _ in hosts]
                processes = [WINE.start(exes[i % 2], b"trailurl.exe " + windows_path(host).encode() + b"/" +
                                        windows_path(target).encode(), gate=windows_path(gate), log=logs[i])
                             for i, host in enumerate(hosts)]
                # Once every runcmd waits at the gate, all go at once.
                deadline = time.monotonic() + 120
                while sum(name.startswith("ready-") for name in os.listdir(gate)) < RUNS:
                    self.assertLess(time.monotonic(), deadline, "the runs did not all reach the gate")
                    time.sleep(0.01)
                open(os.path.join(gate, "go"), "wb").close()
                for process, log in zip(processes, logs):
                    code = process.wait(timeout=120)
                    log.seek(0)
                    self.assertEqual(code, 0, log.read().decode(errors="replace"))
                    log.close()
                started += len(processes)
        finally:
            reader.stop()
        print("%d rounds of %d extractions (x86 and x64 by turns): %d reads, %d distinct contents seen" %
              (ROUNDS, RUNS, reader.reads(), len(reader.seen)), file=sys.stderr)
        self.assertEqual(started, ROUNDS * RUNS)
        self.assertEqual(reader.others(url_files | {OLD}), {}, "reads that found no whole URL file")
        self.assertEqual(reader.missing, 0, "reads that found no target")
        self.assertIn(self.get("link.dat"), url_files)
        self.assertEqual(self.listing(), sorted([os.path.basename(h) for h in hosts] + ["link.dat"]))


if __name__ == "__main__":
    ARGS, argv = parse_args("exe", "other_exe", "runcmd", "wine", "prefix")
    if not os.path.exists(ARGS.other_exe):
        harness.skip_suite("%s is not built (the win64 preset makes it)" % ARGS.other_exe)
    harness.main(argv=argv, verbosity=2)
