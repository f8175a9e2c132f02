"""The templates that the edge benchmarks serve: an 80 MiB one of data
(t80.bin) and a 1 GiB one that is a MiB of data, then a hole (t1g.bin, cheap
on tmpfs), made with trailurl-tool template, and the secret links are signed
with."""

import os
import subprocess

MiB = 1 << 20


def make(tool, work, folder, url):
    """Writes WORK/secret and both templates into FOLDER; returns the secret
    file's path and K, the length of t80.bin's tail for URL."""
    secret = os.path.join(work, "secret")
    with open(secret, "w") as f:
        f.write(os.urandom(16).hex())
    with open(os.path.join(work, "h80"), "wb") as f:
        for _ in range(80):
            f.write(os.urandom(MiB))
    with open(os.path.join(work, "h1g"), "wb") as f:
        f.write(os.urandom(MiB))
        f.truncate(1 << 30)
    for host, name in (("h80", "t80.bin"), ("h1g", "t1g.bin")):
        subprocess.run([tool, "template", "-o", os.path.join(folder, name), os.path.join(work, host), url], check=True)
        os.remove(os.path.join(work, host))
    k = len(subprocess.run([tool, "tail", os.path.join(folder, "t80.bin"), url], capture_output=True,
                           check=True).stdout)
    return secret, k
