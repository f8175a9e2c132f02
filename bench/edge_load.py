"""The edge servers under load (wrk, 64 connections), as ratios against a
reference measured in the same run, in alternating rounds (EDGE_LOAD_ROUNDS,
default 5, of EDGE_LOAD_SECONDS, default 4, each), the median taken:

  18. the nginx module (scripts/edge-nginx.sh, one worker process, the
      open-file cache on) against the same nginx serving the same template as
      a static file: requests a second for whole copies of a 64 KiB template
      (target >= 0.85) and of a 2 MiB one (>= 0.95), and for tail-only
      requests, the last K bytes as a resuming client asks them (>= 0.8);
  19. through the same module, copies of links that carry the URL's signature
      (sign-link.mjs --sign-key) against unsigned copies, 64 KiB (>= 0.97) and
      2 MiB; and, for the record, a signed template whose copies the server
      signs (trailurl_url_signing_key) against unsigned copies;
  20. the system calls of the nginx worker per request (strace -c -f on it,
      over EDGE_LOAD_SYSCALL_REQUESTS, default 2000, requests of 16 clients
      on kept-alive connections), for the static file, a whole copy and a
      tail-only request, each call by name; the event loop's own calls
      (epoll_wait and the like) depend on how the load arrives and are shown
      apart;
  21. for the record, the Worker (scripts/edge.sh) against the same workerd
      running a pass-through Worker to the same origin, whole copies of the
      64 KiB template and tail-only requests.

    python3 bench/edge_load.py BUILD_DIR     (bench/run.sh runs it)

Load goes to 127.0.0.1 only, for a bounded time and count."""

import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from edge_common import ROOT, URL, free_port, link, signing_key
from nginx_module import Server
from edge import Edge

KiB = 1 << 10
MiB = 1 << 20
CONNECTIONS = 64
EVENT_LOOP = {"epoll_wait", "epoll_ctl", "accept4", "close", "gettid", "getpid", "rt_sigprocmask", "rt_sigsuspend",
              "restart_syscall", "wait4", "futex"}


def wrk(url, seconds, *headers):
    """Requests a second that wrk measures; raises unless every answer was
    2xx."""
    command = ["wrk", "-t4", "-c%d" % CONNECTIONS, "-d%ds" % seconds]
    for header in headers:
        command += ["-H", header]
    out = subprocess.run(command + [url], capture_output=True, text=True, check=True).stdout
    if "Non-2xx" in out or "Socket errors" in out:
        raise RuntimeError("wrk saw failures on %s:\n%s" % (url, out))
    return float(re.search(r"Requests/sec:\s*([0-9.]+)", out).group(1))


def rounds(count, seconds, measured, reference):
    """The median of measured / reference requests a second over COUNT
    alternating rounds, and the median rates."""
    ratios, ms, rs = [], [], []
    for i in range(count):
        if i % 2:
            r, m = reference(seconds), measured(seconds)
        else:
            m, r = measured(seconds), reference(seconds)
        ratios.append(m / r)
        ms.append(m)
        rs.append(r)
    return statistics.median(ratios), statistics.median(ms), statistics.median(rs), min(ratios), max(ratios)


def fixed_requests(port, target, count, headers=(), clients=16):
    """COUNT GET requests for TARGET over CLIENTS kept-alive connections,
    each answer read whole by its Content-Length; raises on any answer but
    200 or 206."""
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % (target, "".join(h + "\r\n" for h in headers))).encode()
    failures = []

    def client(n):
        with socket.create_connection(("127.0.0.1", port)) as s:
            buffered = b""
            for _ in range(n):
                s.sendall(request)
                while b"\r\n\r\n" not in buffered:
                    chunk = s.recv(1 << 16)
                    if not chunk:
                        raise RuntimeError("closed")
                    buffered += chunk
                head, _, buffered = buffered.partition(b"\r\n\r\n")
                if head.split(b" ", 2)[1] not in (b"200", b"206"):
                    failures.append(head)
                length = int(re.search(rb"\r\ncontent-length: *(\d+)", head, re.I).group(1))
                while len(buffered) < length:
                    chunk = s.recv(1 << 20)
                    if not chunk:
                        raise RuntimeError("closed")
                    buffered += chunk
                buffered = buffered[length:]

    threads = [threading.Thread(target=client, args=(count // clients,)) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise RuntimeError("answers: %s" % failures[:3])
    return count // clients * clients


def syscalls(pid, port, target, count, headers=()):
    """The worker's system calls per request over COUNT requests: {name: calls
    per request}."""
    out = tempfile.NamedTemporaryFile(suffix=".strace")
    tracer = subprocess.Popen(["strace", "-c", "-f", "-o", out.name, "-p", str(pid)], stderr=subprocess.DEVNULL)
    time.sleep(0.5)  # strace attaches
    try:
        done = fixed_requests(port, target, count, headers)
    finally:
        tracer.send_signal(2)
        tracer.wait(timeout=30)
    calls = {}
    for line in open(out.name):
        fields = line.split()
        if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
            calls[fields[-1]] = int(fields[3]) / done
    return calls


def show_calls(calls):
    work = {n: c for n, c in calls.items() if n not in EVENT_LOOP and c >= 0.05}
    loop = {n: c for n, c in calls.items() if n in EVENT_LOOP and c >= 0.05}
    return "%.2f (%s; event loop %s)" % (sum(work.values()), ", ".join("%s %.2f" % nc for nc in sorted(work.items())),
                                         ", ".join("%s %.2f" % nc for nc in sorted(loop.items())) or "none")


def link_carries_signature(wasm):
    """Whether sign-link.mjs signs the URL into the link (--sign-key)."""
    help_text = subprocess.run(["node", os.path.join(ROOT, "edge", "sign-link.mjs"), "--help"], capture_output=True,
                               text=True).stdout
    return "--sign-key" in help_text


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "linux"))
    tool = os.path.join(build, "trailurl-tool")
    module = os.path.join(build, "edge", "nginx", "ngx_http_trailurl_module.so")
    wasm = os.path.join(build, "edge", "trailurl-tail.wasm")
    if not shutil.which("wrk") or not shutil.which("strace"):
        print("18-21. skipped: no wrk or strace (bash scripts/deps.sh)")
        return
    if not os.path.exists(module):
        print("18-21. skipped: no nginx module (install nginx-dev, then build the linux preset)")
        return
    count = int(os.environ.get("EDGE_LOAD_ROUNDS", "5"))
    seconds = int(os.environ.get("EDGE_LOAD_SECONDS", "4"))
    syscall_requests = int(os.environ.get("EDGE_LOAD_SYSCALL_REQUESTS", "2000"))
    work = tempfile.mkdtemp(prefix="trailurl-load-bench-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        templates = os.path.join(work, "templates")
        os.makedirs(templates)
        secret = os.path.join(work, "secret")
        with open(secret, "w") as f:
            f.write(os.urandom(16).hex())
        key = signing_key(work)
        subprocess.run([tool, "key", "-o", key], check=True, capture_output=True)
        for size, name in ((64 * KiB, "t64k"), (2 * MiB, "t2m")):
            host = os.path.join(work, name + ".host")
            with open(host, "wb") as f:
                f.write(os.urandom(size))
            subprocess.run([tool, "template", "-o", os.path.join(templates, name + ".bin"), host, URL], check=True)
            subprocess.run([tool, "template", "--sign-key", key, "-o", os.path.join(templates, name + "s.bin"), host,
                            URL], check=True)
        # The static reference serves the copy itself: the same bytes.
        for name in ("t64k", "t2m"):
            subprocess.run([tool, "stamp", "-o", os.path.join(templates, name + ".copy"),
                            os.path.join(templates, name + ".bin"), URL], check=True)
        k = len(subprocess.run([tool, "tail", os.path.join(templates, "t64k.bin"), URL], capture_output=True,
                               check=True).stdout)
        in_link = link_carries_signature(wasm)

        def get(base, target, *headers):
            return lambda s: wrk(base + target, s, *headers)

        cache = "open_file_cache max=64 inactive=60s; open_file_cache_valid 60s; tcp_nopush on;"
        nginx = Server("edge-nginx.sh", templates, secret, {"TRAILURL_NGINX_MODULE": module,
                                                            "TRAILURL_URL_SIGNING_KEY": key,
                                                            "TRAILURL_NGINX_LOCATION": cache})
        try:
            links = {name: link(secret, name + ".bin", wasm) for name in ("t64k", "t2m", "t64ks", "t2ms")}
            if in_link:
                for name in ("t64k", "t2m"):
                    links[name + "g"] = link(secret, name + "s.bin", wasm, "--sign-key", key)
            tail = "Range: bytes=-%d" % k
            for label, target, reference, headers in (
                    ("whole copies, 64 KiB", links["t64k"], "/static/t64k.copy", ()),
                    ("whole copies, 2 MiB", links["t2m"], "/static/t2m.copy", ()),
                    ("tail-only requests, last %d bytes of 64 KiB" % k, links["t64k"], "/static/t64k.copy", (tail,))):
                get(nginx.base, target, *headers)(1)
                ratio, m, r, low, high = rounds(count, seconds, get(nginx.base, target, *headers),
                                                get(nginx.base, reference, *headers))
                print("18. %s, module / static file (requests/s, %d connections, %d x %d s): %.3f (rounds %.3f-%.3f; "
                      "%.0f/s against %.0f/s)" % (label, CONNECTIONS, count, seconds, ratio, low, high, m, r))
            for label, signed in (("links carrying the signature", "g"), ("server-signed template, for the record",
                                                                          "s")):
                if signed == "g" and not in_link:
                    print("19. links carrying the signature: skipped, sign-link.mjs has no --sign-key")
                    continue
                for size in ("t64k", "t2m"):
                    target = links[size + "g"] if signed == "g" else links[size + "s"]
                    get(nginx.base, target)(1)
                    ratio, m, r, low, high = rounds(count, seconds, get(nginx.base, target),
                                                    get(nginx.base, links[size]))
                    print("19. %s / unsigned copies, %s (requests/s): %.3f (rounds %.3f-%.3f; %.0f/s against %.0f/s)"
                          % (label, "64 KiB" if size == "t64k" else "2 MiB", ratio, low, high, m, r))
            for label, target, headers in (("static file, 64 KiB", "/static/t64k.copy", ()),
                                           ("whole copy, 64 KiB", links["t64k"], ()),
                                           ("tail-only request", links["t64k"], (tail,)),
                                           ("static range of the same size", "/static/t64k.copy", (tail,))):
                print("20. system calls per request, %s: %s" % (label, show_calls(
                    syscalls(nginx.pid, nginx.port, target, syscall_requests, headers))))
        finally:
            nginx.stop()

        edge = Edge(templates, secret, wasm, passthrough=True)
        try:
            worker = "http://127.0.0.1:%d" % edge.port
            passthrough = "http://127.0.0.1:%d" % edge.passthrough_port
            for label, target, reference, headers in (
                    ("whole copies, 64 KiB", links["t64k"], "/t64k.copy", ()),
                    ("tail-only requests", links["t64k"], "/t64k.copy", (tail,))):
                get(worker, target, *headers)(1)
                ratio, m, r, low, high = rounds(count, seconds, get(worker, target, *headers),
                                                get(passthrough, reference, *headers))
                print("21. for the record: %s, Worker / pass-through (requests/s): %.3f (rounds %.3f-%.3f; %.0f/s "
                      "against %.0f/s)" % (label, ratio, low, high, m, r))
        finally:
            edge.stop()
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
