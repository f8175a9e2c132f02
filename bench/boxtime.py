"""Time from start to the box being on screen, trailurl against zenity
showing the same caption and text, in alternating pairs under Xvfb; or,
with --vs, against another launcher on its own URL file.

    boxtime.py TRAILURL URLFILE HOST [PAIRS [--vs REFERENCE REFERENCE_URLFILE]]
               [--caption CAPTION] [--locale LOCALE]

The moment of showing is the X server's MapNotify for a window with the
caption as its name, read from the server's own event stream (no polling).
--caption is the caption of TRAILURL's box when it shows the vendor's texts
(the reference's is the built-in one); --locale is LC_ALL and LANG for both
programs (default C)."""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))
from harness import CAPTION, Xvfb, box_text  # noqa: E402


def time_to_box(watcher, command, env, caption=CAPTION):
    watcher.drain()
    start = time.perf_counter()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        shown = watcher.wait_map(caption.encode())
    finally:
        process.kill()
        process.wait()
    return shown - start


def option(args, name, default):
    """Takes `name` VALUE off `args`; `default` when it is not there."""
    if name not in args:
        return default
    at = args.index(name)
    value = args[at + 1]
    del args[at:at + 2]
    return value


def main():
    args = sys.argv[1:]
    caption = option(args, "--caption", CAPTION)
    locale = option(args, "--locale", "C")
    exe, url_file, host = args[0:3]
    pairs = int(args[3]) if len(args) > 3 else 30
    other = args[5:7] if len(args) > 6 and args[4] == "--vs" else None
    server = Xvfb()
    try:
        env = server.env(LANG=locale, LC_ALL=locale)
        watcher = server.watch()
        ours = [exe, url_file]
        reference = other or ["zenity", "--question", "--title=" + CAPTION, "--text=" + box_text(host)]
        for _ in range(3):
            time_to_box(watcher, ours, env, caption)
            time_to_box(watcher, reference, env)
        a, b, ratio = [], [], []
        for i in range(pairs):
            if i % 2:
                tb = time_to_box(watcher, reference, env)
                ta = time_to_box(watcher, ours, env, caption)
            else:
                ta = time_to_box(watcher, ours, env, caption)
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
