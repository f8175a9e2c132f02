"""Time from start to the box being on screen, trailurl against zenity
showing the same caption and text, in alternating pairs under Xvfb.

    boxtime.py TRAILURL URLFILE HOST [PAIRS]

The moment of showing is the X server's MapNotify for a window with the
caption as its name, read from the server's own event stream (no polling)."""

import ctypes
import os
import select
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from harness import CAPTION, Xvfb, box_text  # noqa: E402

MAP_NOTIFY = 19
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19


class MapEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong), ("window", ctypes.c_ulong),
                ("override_redirect", ctypes.c_int), ("pad", ctypes.c_long * 20)]


class Watcher:
    def __init__(self, display):
        x = self.x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x.XPending.argtypes = [ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x.XConnectionNumber.argtypes = [ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        self.dpy = x.XOpenDisplay(display.encode())
        x.XSelectInput(self.dpy, x.XDefaultRootWindow(self.dpy), SUBSTRUCTURE_NOTIFY_MASK)
        x.XFlush(self.dpy)
        self.fd = x.XConnectionNumber(self.dpy)

    def drain(self):
        event = MapEvent()
        while self.x.XPending(self.dpy):
            self.x.XNextEvent(self.dpy, ctypes.byref(event))

    def wait_map(self, name, timeout=30):
        """Waits for a window called `name` to be mapped; gives the time."""
        event = MapEvent()
        deadline = time.perf_counter() + timeout
        while time.perf_counter() < deadline:
            while self.x.XPending(self.dpy):
                self.x.XNextEvent(self.dpy, ctypes.byref(event))
                if event.type == MAP_NOTIFY:
                    now = time.perf_counter()
                    title = ctypes.c_char_p()
                    if self.x.XFetchName(self.dpy, event.window, ctypes.byref(title)) and title.value == name:
                        return now
            select.select([self.fd], [], [], 0.01)
        raise TimeoutError("no window named %r" % name)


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
    server = Xvfb()
    try:
        env = server.env(LANG="C", LC_ALL="C")
        watcher = Watcher(server.display)
        ours = [exe, url_file]
        reference = ["zenity", "--question", "--title=" + CAPTION, "--text=" + box_text(host)]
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
        print("box on screen: trailurl median %.1f ms, zenity median %.1f ms, median ratio %.3f (%d pairs)" %
              (statistics.median(a) * 1e3, statistics.median(b) * 1e3, statistics.median(ratio), pairs))
    finally:
        server.stop()


if __name__ == "__main__":
    main()
