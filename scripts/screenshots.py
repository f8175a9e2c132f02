"""Pictures of the confirmation box for the README: the Windows program
under Wine and the Linux program, each under a private Xvfb.

    python3 scripts/screenshots.py OUTDIR      (after scripts/test.sh built everything)
"""

import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from harness import Wine, Xvfb, windows_path  # noqa: E402


def shoot(x, target):
    window = x.wait_window()
    time.sleep(1)
    raw = target + ".raw.png"
    x.screenshot(raw)
    subprocess.run(["convert", raw, "-trim", "+repage", target], check=True)
    os.remove(raw)
    x.press(window, "Escape")


def cached(build, name):
    """A value from the build's CMake cache: the Wine loader that its
    preset names, say."""
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    raise KeyError("%s is not in %s's cache" % (name, build))


def main():
    out = os.path.abspath(sys.argv[1])
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="trailurl-shots-")
    link = os.path.join(work, "link.dat")
    with open(link, "wb") as f:
        f.write(b"https://www.example.com/buy\0")
    x = Xvfb()
    try:
        build = os.path.join(ROOT, "build", "win64")
        wine = Wine(cached(build, "TRAILURL_WINE"), os.path.join(build, "wineprefix"),
                    os.path.join(build, "tests", "runcmd.exe"))
        # Inside a Wine desktop window, which draws the box's title bar (no
        # window manager runs under Xvfb).
        process = subprocess.Popen([wine.loader, "explorer", "/desktop=trailurl,640x240",
                                    os.path.join(build, "trailurl.exe"), windows_path(link)],
                                   env=dict(wine.env, DISPLAY=x.display))
        shoot(x, os.path.join(out, "box-windows.png"))
        process.wait(timeout=30)
        wine.stop()

        process = subprocess.Popen([os.path.join(ROOT, "build", "linux", "trailurl"), link], env=x.env(LANG="C"))
        shoot(x, os.path.join(out, "box-linux.png"))
        process.wait(timeout=30)
    finally:
        x.stop()


if __name__ == "__main__":
    main()
