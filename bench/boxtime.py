"""Time from start to the box being on screen, trailurl against zenity
showing the same caption and text, in alternating pairs under Xvfb; or,
with --vs, against another launcher on its own URL file.

    boxtime.py TRAILURL URLFILE HOST [PAIRS [--vs REFERENCE REFERENCE_URLFILE]]

The moment of showing is the X server's MapNotify for a window with the
caption as its name, read from the server's own event stream (no polling)."""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))
from harness import CAPTION, Xvfb, box_text  # noqa: E402


def time_to_box(watcher, command, env):
    watcher.drain()
    start = time.perf_counter()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        shown = watcher.wait_map(CAPTION.encode())
    finally:
        process.kill()
        process.wait()
    return shown - start


def main():
    exe, url_file, host = sys.argv[1:4]
    pairs = int(sys.argv[4]) if len(sys.argv) > 4 else 30
    other = sys.argv[6:8] if len(sys.argv) > 7 and sys.argv[5] == "--vs" else None
    server = Xvfb()
    try:
        env = server.env(LANG="C", LC_ALL="C")
        watcher = server.watch()
        ours = [exe, url_file]
        reference = other or ["zenity", "--question", "--title=" + CAPTION, "--text=" + box_text(host)]
        for _ in range(3):
            time_to_box(watcher, ours, env)
            time_to_box(watcher, reference, env)
        a, b, ratio = [], [], []
        for i in range(pairs):
            if i % 2:
                tb = time_to_box(watcher, reference, env)
                ta = time_to_box(watcher, ours, env)
            else:
                ta = time_to_box(watcher, ours, env)
                tb = time_to_box(watcher, reference, env)
            a.append(ta)
            b.append(tb)
            ratio.append(ta / tb)
        print("box on screen: trailurl median %.1f ms, %s median %.1f ms, median ratio %.3f (%d pairs)" %
              (statistics.median(a) * 1e3, "reference" if other else "zenity", statistics.median(b) * 1e3,
               statistics.median(ratio), pairs))
    finally:
        server.stop()


if __name__ == "__main__":
    main()
