"""Benchmarks of the nginx module (scripts/edge-nginx.sh), as ratios against
the same nginx serving the same template as a static file (its /static/
location), measured in the same run in alternating rounds:

  12. full downloads of an 80 MiB and of a 1 GiB (sparse) template through the
      module against the static file (throughput, several parallel clients,
      each downloading the copy again and again over one connection; target
      >= 0.95), with the spread of the rounds;
  13. requests for the last K bytes against static ranges of the same size
      (requests per second; target >= 0.9);
  14. the nginx worker's peak memory during 50 parallel downloads, 1 GiB
      against 80 MiB template (target <= 1.05), and the static file's for the
      record;
  15. for the record, the Worker (scripts/edge.sh) against the same static
      nginx, the same two ways as 12 and 13;
  17. full downloads of the signed 80 MiB template against the unsigned one
      through the module with the vendor's key, the same way as 12 (signing
      should cost nothing measurable), and the last K bytes the same way as
      13.

    python3 bench/nginx_module.py BUILD_DIR     (bench/run.sh runs it)

NGINX_ROUNDS (default 12) sets the rounds of 12 and 15, NGINX_CLIENTS (4) the
parallel clients and NGINX_DOWNLOADS (15) the downloads of each client in a
round of the 80 MiB template (a quarter of that, at least 2, for 1 GiB);
NGINX_TAIL_PAIRS (20) the pairs of 50 tail requests each. A short round
spreads widely on a loaded machine; line 12's control, the static file
against itself measured the same way, shows how widely, so the median of
many rounds is what counts."""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from edge_common import ROOT, URL, MiB, free_port, link, make_templates, signing_key, stop_with_parent


class Server:
    """scripts/edge-nginx.sh (the module, and the folder under /static/) or
    scripts/edge.sh (the Worker) on a free port."""

    def __init__(self, script, templates, secret, env):
        self.port = free_port()
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(["bash", os.path.join(ROOT, "scripts", script), templates, str(self.port),
                                         secret], stdout=subprocess.PIPE, stderr=self.log,
                                        env=dict(os.environ, **env), preexec_fn=stop_with_parent)
        line = self.process.stdout.readline().decode()
        if "pid " not in line:
            self.stop()
            self.log.seek(0)
            raise SystemExit("%s did not start: %s" % (script, self.log.read().decode(errors="replace")))
        self.pid = int(line.split("pid ")[-1].split(",")[0].rstrip(")\n"))
        self.base = "http://127.0.0.1:%d" % self.port

    def peak_rss_kib(self):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmHWM")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=30)


def clients(url, count, downloads, *args):
    """Seconds for COUNT clients at once, each getting URL DOWNLOADS times
    over one connection; raises if any fails."""
    command = ["curl", "-sS", "--fail", "--max-time", "600", *args]
    for _ in range(downloads):
        command += ["-o", "/dev/null", url]
    start = time.monotonic()
    processes = [subprocess.Popen(command, stdin=subprocess.DEVNULL) for _ in range(count)]
    codes = [p.wait() for p in processes]
    seconds = time.monotonic() - start
    if any(codes):
        raise RuntimeError("a download failed: %s" % codes)
    return seconds


def rounds(count, measured, reference):
    """Ratios reference time / measured time over alternating rounds: the
    median, the lowest and the highest, and the median times; and the ratio
    of all rounds' times together."""
    ratios, ms, rs = [], [], []
    for i in range(count):
        if i % 2:
            r, m = reference(), measured()
        else:
            m, r = measured(), reference()
        ratios.append(r / m)
        ms.append(m)
        rs.append(r)
    rounds.overall = sum(rs) / sum(ms)
    return statistics.median(ratios), min(ratios), max(ratios), statistics.median(ms), statistics.median(rs)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "linux"))
    tool = os.path.join(build, "trailurl-tool")
    module = os.path.join(build, "edge", "nginx", "ngx_http_trailurl_module.so")
    wasm = os.path.join(build, "edge", "trailurl-tail.wasm")
    if not os.path.exists(module):
        print("12-15. skipped: no nginx module (install nginx-dev, then build the linux preset)")
        return
    count = int(os.environ.get("NGINX_ROUNDS", "12"))
    parallel = int(os.environ.get("NGINX_CLIENTS", "4"))
    downloads = int(os.environ.get("NGINX_DOWNLOADS", "15"))
    tail_pairs = int(os.environ.get("NGINX_TAIL_PAIRS", "20"))
    work = tempfile.mkdtemp(prefix="trailurl-nginx-bench-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        templates = os.path.join(work, "templates")
        os.makedirs(templates)
        secret, k = make_templates(tool, work, templates, URL)
        sizes = {name: os.path.getsize(os.path.join(templates, name)) / MiB for name in ("t80.bin", "t1g.bin")}
        per_client = {"t80.bin": downloads, "t1g.bin": max(2, downloads // 4)}

        def tails(url, k=k):
            return lambda: clients(url, 1, 50, "-H", "Range: bytes=-%d" % k)

        nginx = Server("edge-nginx.sh", templates, secret, {"TRAILURL_NGINX_MODULE": module,
                                                            "TRAILURL_URL_SIGNING_KEY": signing_key(work)})
        worker = None
        try:
            static = {name: nginx.base + "/static/" + name for name in sizes}
            copies = {name: nginx.base + link(secret, name, wasm) for name in sizes}
            for name, label in (("t80.bin", "80 MiB"), ("t1g.bin", "1 GiB sparse")):
                n = per_client[name]
                clients(copies[name], parallel, 1)
                clients(static[name], parallel, 1)
                ratio, low, high, m, r = rounds(count, lambda: clients(copies[name], parallel, n),
                                                lambda: clients(static[name], parallel, n))
                volume = sizes[name] * parallel * n
                print("12. %s downloads, module / static file (throughput, %d clients x %d, %d rounds): %.3f "
                      "(rounds %.3f-%.3f, all together %.3f; %.0f MiB/s against %.0f MiB/s; target >= 0.95)"
                      % (label, parallel, n, count, ratio, low, high, rounds.overall, volume / m, volume / r))
            # How widely the same measure spreads with nothing to tell apart.
            n = per_client["t80.bin"]
            ratio, low, high, m, r = rounds(count, lambda: clients(static["t80.bin"], parallel, n),
                                            lambda: clients(static["t80.bin"], parallel, n))
            print("    control: 80 MiB, static file / static file, the same way: %.3f (rounds %.3f-%.3f, all "
                  "together %.3f)" % (ratio, low, high, rounds.overall))
            ratio, low, high, m, r = rounds(tail_pairs, tails(copies["t80.bin"]), tails(static["t80.bin"]))
            print("13. last %d bytes, module / static range (requests per second): %.3f (rounds %.3f-%.3f; "
                  "%.3f ms against %.3f ms a request; target >= 0.9)" % (k, ratio, low, high, m / 50 * 1000,
                                                                        r / 50 * 1000))

            signed = nginx.base + link(secret, "t80s.bin", wasm)
            n = per_client["t80.bin"]
            clients(signed, parallel, 1)
            ratio, low, high, m, r = rounds(count, lambda: clients(signed, parallel, n),
                                            lambda: clients(copies["t80.bin"], parallel, n))
            volume = sizes["t80.bin"] * parallel * n
            print("17. 80 MiB downloads through the module, signed / unsigned template (throughput, %d clients x %d, "
                  "%d rounds): %.3f (rounds %.3f-%.3f, all together %.3f; %.0f MiB/s against %.0f MiB/s; goal: no "
                  "measurable cost)" % (parallel, n, count, ratio, low, high, rounds.overall, volume / m, volume / r))
            ratio, low, high, m, r = rounds(tail_pairs, tails(signed, k + 80), tails(copies["t80.bin"]))
            print("    last bytes, signed / unsigned (requests per second): %.3f (rounds %.3f-%.3f; %.3f ms against "
                  "%.3f ms a request)" % (ratio, low, high, m / 50 * 1000, r / 50 * 1000))

            # For the record: the Worker in front of its own origin against
            # the same static nginx.
            if os.path.exists(os.path.join(ROOT, "edge", "node_modules", ".bin", "workerd")):
                worker = Server("edge.sh", templates, secret, {"TRAILURL_TAIL_WASM": wasm})
                worker_copy = worker.base + link(secret, "t80.bin", wasm)
                clients(worker_copy, parallel, 1)
                ratio, low, high, m, r = rounds(count, lambda: clients(worker_copy, parallel, downloads),
                                                lambda: clients(static["t80.bin"], parallel, downloads))
                volume = sizes["t80.bin"] * parallel * downloads
                print("15. for the record, the Worker against the same static nginx: 80 MiB downloads %.3f (rounds "
                      "%.3f-%.3f; %.0f MiB/s against %.0f MiB/s)" % (ratio, low, high, volume / m, volume / r))
                ratio, low, high, m, r = rounds(tail_pairs, tails(worker_copy), tails(static["t80.bin"]))
                print("    last %d bytes %.3f (rounds %.3f-%.3f; %.3f ms against %.3f ms a request)"
                      % (k, ratio, low, high, m / 50 * 1000, r / 50 * 1000))
            else:
                print("15. skipped: no workerd (npm ci in edge/)")
        finally:
            nginx.stop()
            if worker:
                worker.stop()

        # Memory: a fresh server for each, one process that is the worker.
        peaks = {}
        for what, name in (("module", "t80.bin"), ("module", "t1g.bin"), ("static", "t80.bin"),
                           ("static", "t1g.bin")):
            server = Server("edge-nginx.sh", templates, secret, {"TRAILURL_NGINX_MODULE": module})
            try:
                url = server.base + (link(secret, name, wasm) if what == "module" else "/static/" + name)
                clients(url, 50, 1)
                peaks[what, name] = server.peak_rss_kib()
            finally:
                server.stop()
        print("14. nginx worker peak memory, 50 parallel downloads, 1 GiB / 80 MiB template: %.3f (%.1f MiB against "
              "%.1f MiB; target <= 1.05); the static file's for the record: %.3f (%.1f MiB against %.1f MiB)"
              % (peaks["module", "t1g.bin"] / peaks["module", "t80.bin"], peaks["module", "t1g.bin"] / 1024,
                 peaks["module", "t80.bin"] / 1024, peaks["static", "t1g.bin"] / peaks["static", "t80.bin"],
                 peaks["static", "t1g.bin"] / 1024, peaks["static", "t80.bin"] / 1024))
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
