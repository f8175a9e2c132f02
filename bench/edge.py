"""Benchmarks of the per-download Worker (scripts/edge.sh), as ratios against
a reference measured in the same run:

  8. full downloads of an 80 MiB template through the Worker against the same
     workerd running a pass-through Worker to the same origin (throughput,
     target >= 0.9); then, for the record, the pass-through Worker's answer
     piped through a FixedLengthStream with nothing added, against the same
     reference: the most that any Worker that puts a body together gets here;
  9. requests for the last K bytes, the same two ways (requests per second,
     target >= 0.8);
  10. workerd's peak memory during 50 parallel full downloads of a 1 GiB
     template against the same for the 80 MiB one (target <= 1.1);
  16. full downloads of the signed 80 MiB template against the unsigned one,
     through the same Worker with the vendor's key (throughput; signing
     should cost nothing measurable), and for the record its last K bytes.

    python3 bench/edge.py BUILD_DIR     (bench/run.sh runs it last)

EDGE_PAIRS (default 10) sets the number of download pairs, EDGE_TAIL_PAIRS
(20) the pairs of 50 tail requests each. The Worker keeps a template's last
bytes for a few seconds, so line 9 mostly shows requests that do not reach
the origin; line 8's first origin request per download is included."""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

from edge_common import ROOT, URL, MiB, free_port, link, make_templates, signing_key, stop_with_parent


class Edge:
    def __init__(self, origin, secret, wasm, passthrough=False, key=None):
        self.port = free_port()
        env = dict(os.environ, TRAILURL_TAIL_WASM=wasm)
        if key:
            env["TRAILURL_URL_SIGNING_KEY"] = key
        if passthrough:
            self.passthrough_port = free_port()
            env["TRAILURL_EDGE_PASSTHROUGH"] = str(self.passthrough_port)
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(["bash", os.path.join(ROOT, "scripts", "edge.sh"), origin, str(self.port),
                                         secret], stdout=subprocess.PIPE, stderr=self.log, env=env,
                                        preexec_fn=stop_with_parent)
        line = self.process.stdout.readline().decode()
        if not line.startswith("edge: "):
            self.stop()
            self.log.seek(0)
            raise SystemExit("edge.sh did not start: " + self.log.read().decode(errors="replace"))
        self.workerd_pid = int(line.rsplit("workerd pid ", 1)[1].rstrip(")\n"))

    def peak_rss_kib(self):
        with open("/proc/%d/status" % self.workerd_pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmHWM")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=30)


def curl_time(*args):
    """Seconds that one curl run takes (its own transfer timing)."""
    result = subprocess.run(["curl", "-sS", "--fail", "--max-time", "300", "-w", "%{time_total}\\n", *args],
                            capture_output=True, text=True, check=True)
    return sum(float(t) for t in result.stdout.split())


def pairs(count, worker, reference):
    """Median of reference time / worker time over alternating pairs."""
    ratios = []
    for i in range(count):
        if i % 2:
            r, w = reference(), worker()
        else:
            w, r = worker(), reference()
        ratios.append((r / w, w, r))
    return statistics.median(x[0] for x in ratios), statistics.median(x[1] for x in ratios), \
        statistics.median(x[2] for x in ratios)


def parallel_downloads(url, count):
    """count full downloads at once; raises if any fails."""
    processes = [subprocess.Popen(["curl", "-sS", "--fail", "--max-time", "600", "-o", "/dev/null", url])
                 for _ in range(count)]
    codes = [p.wait() for p in processes]
    if any(codes):
        raise RuntimeError("a parallel download failed: %s" % codes)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "linux"))
    tool = os.path.join(build, "trailurl-tool")
    wasm = os.path.join(build, "edge", "trailurl-tail.wasm")
    count = int(os.environ.get("EDGE_PAIRS", "10"))
    tail_pairs = int(os.environ.get("EDGE_TAIL_PAIRS", "20"))
    work = tempfile.mkdtemp(prefix="trailurl-edge-bench-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        origin = os.path.join(work, "origin")
        os.makedirs(origin)
        secret, k = make_templates(tool, work, origin, URL)

        def tails(url, k=k):
            """50 requests for the last K bytes (of the unsigned template's
            tail; a signed one's is 80 bytes longer) over one connection."""
            return lambda: curl_time("-H", "Range: bytes=-%d" % k, *sum((["-o", "/dev/null", url]
                                                                         for _ in range(50)), []))

        edge = Edge(origin, secret, wasm, passthrough=True)
        try:
            worker = "http://127.0.0.1:%d%s" % (edge.port, link(secret, "t80.bin", wasm))
            reference = "http://127.0.0.1:%d/t80.bin" % edge.passthrough_port
            fixed = "http://127.0.0.1:%d/fixed/t80.bin" % edge.passthrough_port
            curl_time("-o", "/dev/null", worker)
            curl_time("-o", "/dev/null", reference)
            curl_time("-o", "/dev/null", fixed)
            ratio, w, r = pairs(count, lambda: curl_time("-o", "/dev/null", worker),
                                lambda: curl_time("-o", "/dev/null", reference))
            size = os.path.getsize(os.path.join(origin, "t80.bin")) / MiB
            print("8. 80 MiB download, Worker / pass-through (throughput): %.3f  (%.0f MiB/s against %.0f MiB/s; "
                  "target >= 0.9)" % (ratio, size / w, size / r))
            ratio, f, r = pairs(count, lambda: curl_time("-o", "/dev/null", fixed),
                                lambda: curl_time("-o", "/dev/null", reference))
            print("   for the record: the same body through a FixedLengthStream, nothing added / pass-through: %.3f  "
                  "(%.0f MiB/s against %.0f MiB/s)" % (ratio, size / f, size / r))

            ratio, w, r = pairs(tail_pairs, tails(worker), tails(reference))
            print("9. last %d bytes, Worker / pass-through (requests per second): %.3f  (%.2f ms against %.2f ms a "
                  "request; target >= 0.8)" % (k, ratio, w / 50 * 1000, r / 50 * 1000))
        finally:
            edge.stop()

        peaks = {}
        for name in ("t80.bin", "t1g.bin"):
            edge = Edge(origin, secret, wasm)
            try:
                parallel_downloads("http://127.0.0.1:%d%s" % (edge.port, link(secret, name, wasm)), 50)
                peaks[name] = edge.peak_rss_kib()
            finally:
                edge.stop()
        print("10. workerd peak memory, 50 parallel downloads, 1 GiB / 80 MiB template: %.3f  (%.1f MiB against "
              "%.1f MiB; target <= 1.1)" % (peaks["t1g.bin"] / peaks["t80.bin"], peaks["t1g.bin"] / 1024,
                                             peaks["t80.bin"] / 1024))

        edge = Edge(origin, secret, wasm, key=signing_key(work))
        try:
            signed = "http://127.0.0.1:%d%s" % (edge.port, link(secret, "t80s.bin", wasm))
            plain = "http://127.0.0.1:%d%s" % (edge.port, link(secret, "t80.bin", wasm))
            curl_time("-o", "/dev/null", signed)
            curl_time("-o", "/dev/null", plain)
            ratio, s, u = pairs(count, lambda: curl_time("-o", "/dev/null", signed),
                                lambda: curl_time("-o", "/dev/null", plain))
            size = os.path.getsize(os.path.join(origin, "t80.bin")) / MiB
            print("16. 80 MiB download through the Worker, signed / unsigned template (throughput): %.3f  (%.0f MiB/s "
                  "against %.0f MiB/s; goal: no measurable cost)" % (ratio, size / s, size / u))
            ratio, s, u = pairs(tail_pairs, tails(signed, k + 80), tails(plain))
            print("    for the record: last bytes, signed / unsigned (requests per second): %.3f  (%.2f ms against "
                  "%.2f ms a request)" % (ratio, s / 50 * 1000, u / 50 * 1000))
        finally:
            edge.stop()
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
