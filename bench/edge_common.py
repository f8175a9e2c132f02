"""What the edge benchmarks (bench/edge.py, bench/nginx_module.py) share: the
templates they serve, an 80 MiB one of data (t80.bin) and a 1 GiB one that is
a MiB of data, then a hole (t1g.bin, cheap on tmpfs), made with trailurl-tool
template, and the 80 MiB one signed (t80s.bin, template --sign-key with a key
made for the run); the secret and the signed links; free ports and servers
that stop with the benchmark."""

import os
import signal
import socket
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
URL = "https://www.example.com/buy?ref=4711"
MiB = 1 << 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop_with_parent():
    """In the child: SIGTERM when this process goes, so that the script stops
    its servers."""
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def link(secret, name, wasm, *options):
    """The path and query of a signed link to template NAME for URL, made
    with the build's Wasm module WASM and sign-link.mjs's OPTIONS."""
    return subprocess.run(["node", os.path.join(ROOT, "edge", "sign-link.mjs"), "--wasm", wasm, "--secret-file", secret,
                           *options, name, URL], capture_output=True, text=True, check=True).stdout.strip()


def make_templates(tool, work, folder, url):
    """Writes WORK/secret, the vendor's key WORK/vendor.key and the templates
    into FOLDER; returns the secret file's path and K, the length of t80.bin's
    tail for URL."""
    secret = os.path.join(work, "secret")
    with open(secret, "w") as f:
        f.write(os.urandom(16).hex())
    subprocess.run([tool, "key", "-o", signing_key(work)], check=True, capture_output=True)
    with open(os.path.join(work, "h80"), "wb") as f:
        for _ in range(80):
            f.write(os.urandom(MiB))
    with open(os.path.join(work, "h1g"), "wb") as f:
        f.write(os.urandom(MiB))
        f.truncate(1 << 30)
    subprocess.run([tool, "template", "--sign-key", signing_key(work), "-o", os.path.join(folder, "t80s.bin"),
                    os.path.join(work, "h80"), url], check=True)
    for host, name in (("h80", "t80.bin"), ("h1g", "t1g.bin")):
        subprocess.run([tool, "template", "-o", os.path.join(folder, name), os.path.join(work, host), url], check=True)
        os.remove(os.path.join(work, host))
    k = len(subprocess.run([tool, "tail", os.path.join(folder, "t80.bin"), url], capture_output=True,
                           check=True).stdout)
    return secret, k


def signing_key(work):
    """The vendor's private key that make_templates writes into WORK."""
    return os.path.join(work, "vendor.key")
