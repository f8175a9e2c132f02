"""What the end-to-end suites share: trailers, a private X server, answering
the box, a stand-in for xdg-open that records what it was asked to open."""

import argparse
import ctypes
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

CAPTION = "Vollversion erwerben"


def parse_args(*names):
    """Takes --NAME VALUE for each name off the command line; the rest goes
    to unittest."""
    parser = argparse.ArgumentParser()
    for name in names:
        parser.add_argument("--" + name, required=True)
    args, rest = parser.parse_known_args()
    return args, [sys.argv[0]] + rest


def trailer(url, length=None):
    """A URL trailer: the URL's bytes, then their count as 32-bit LE."""
    return url + struct.pack("<I", len(url) if length is None else length)


# A template's slot: its size, and its last 263 bytes for `url` (the URL
# padded to 259 bytes and the count 259).
SLOT_SIZE = 281


def slot_trailer(url):
    return url.ljust(259, b"\0") + struct.pack("<I", 259)


def url_of_length(n, start=b"http://a"):
    """`start`, then letters, n bytes in all."""
    url = start
    while len(url) < n:
        url += bytes([ord("a") + len(url) % 26])
    return url[:n]


# What the suites put in host and URL files.
URL = b"https://www.example.com/buy?edition=full"
OLD = b"http://old.example/a-longer-former-address-that-must-survive\0"
URL259 = b"http" + b"a" * 255

# Host files and the URL file that extraction makes of each (None: refused,
# the target stays as it was). Both the Linux and the Windows suites run
# every case.
TRAILER_CASES = [
    ("smallest", trailer(b"http"), b"http\0"),
    ("trailer_alone", trailer(URL), URL + b"\0"),
    ("with_host_content", b"MZ" + bytes(range(256)) * 40 + trailer(URL), URL + b"\0"),
    ("longest", b"x" + trailer(URL259), URL259 + b"\0"),
    ("http_then_letters", trailer(b"httpfoo"), b"httpfoo\0"),
    ("nul_inside", trailer(b"httpabcd\0xy"), b"httpabcd\0"),
    ("length_260", trailer(b"http" + b"a" * 256), None),
    ("length_top_bit", b"http://a.example" + trailer(b"", 0x80000010), None),
    ("length_all_ones", b"http://a.example" + trailer(b"", 0xFFFFFFFF), None),
    ("length_zero", b"http" + trailer(b"", 0), None),
    ("length_three", b"h" + trailer(b"htt"), None),
    ("upper_case", trailer(b"HTTP://A.EXAMPLE"), None),
    ("blank_first", trailer(b" http://a.example"), None),
    ("ten_bytes_length_eight", b"http\0\0" + b"\x08\0\0\0", None),
    ("seven_bytes", b"htt\x03\0\0\0", None),
    ("three_bytes", b"htt", None),
    ("empty", b"", None),
]


def box_text(host):
    return 'Wenn Sie auf "OK" klicken, werden Sie zur Seite %s weitergeleitet.' % host


# A case skipped because this machine lacks what it needs (a program, root,
# the git history, a mount), unlike a case that does not apply to the build
# or server under test (a plain unittest.SkipTest). The suites end through
# main(), which makes such a skip the suite's result: exit SKIP, which ctest
# reports as Skipped, and under CI a failure, as CI is meant to run every
# case (as root, in a full clone, with what scripts/deps.sh installs).
SKIP = 77  # the suites' SKIP_RETURN_CODE
LACKING = set()  # the reasons of the Lacking skips raised so far


class Lacking(unittest.SkipTest):
    def __init__(self, reason):
        super().__init__(reason)
        LACKING.add(reason)


def in_ci():
    """Whether the suite runs in CI (which sets CI=true)."""
    return os.environ.get("CI", "").lower() not in ("", "0", "false", "no")


def skip_suite(reason):
    """Ends a suite that cannot run at all here: exit SKIP, under CI 1."""
    if in_ci():
        print("FAILED: CI runs this suite, but it was skipped: " + reason)
        sys.exit(1)
    print("skipped, " + reason)
    sys.exit(SKIP)


def main(**options):
    """unittest.main(**options), whose exit status also tells of Lacking
    skips: 0 when every case ran or did not apply, SKIP when some lacked
    what they need (1 under CI), 1 on any failure."""
    program = unittest.main(exit=False, **options)
    result = program.result
    lacking = [(test, reason) for test, reason in result.skipped if reason in LACKING]
    if not result.wasSuccessful():
        sys.exit(1)
    for test, reason in lacking:
        print("skipped, lacking what it needs: %s: %s" % (test.id(), reason))
    if lacking and in_ci():
        print("FAILED: CI runs every case; cases skipped here: %d" % len(lacking))
        sys.exit(1)
    sys.exit(SKIP if lacking else 0)


def require(*programs):
    missing = [p for p in programs if shutil.which(p) is None]
    if missing:
        raise Lacking("not installed: " + ", ".join(missing))


class Xvfb:
    """A private X server on a display number it picks itself."""

    def __init__(self):
        require("Xvfb", "xdotool")
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            self.process.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def env(self, **more):
        env = dict(os.environ, DISPLAY=self.display, **more)
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def xdotool(self, *args, timeout=30):
        return subprocess.run(["xdotool", *args], env=self.env(), capture_output=True, text=True,
                              timeout=timeout).stdout.strip()

    def wait_window(self, name=CAPTION, timeout=30):
        """Waits until a mapped window of that name is there; returns its id."""
        return self.xdotool("search", "--sync", "--onlyvisible", "--name", name, timeout=timeout).split("\n")[0]

    def wait_any_window(self, timeout=30):
        """Waits until any window is mapped (a box whose caption is in a
        script that xdotool's name patterns do not match); returns its id."""
        return self.xdotool("search", "--sync", "--onlyvisible", "--classname", ".",
                            timeout=timeout).split("\n")[0]

    def has_window(self, name=CAPTION):
        return self.xdotool("search", "--onlyvisible", "--name", name) != ""

    def press(self, window, *keys):
        """Focuses the window (no window manager does it here), then
        presses the keys."""
        self.xdotool("windowfocus", "--sync", window)
        self.xdotool("key", "--delay", "50", *keys)

    def close(self, window):
        """Asks the window to close, as a window manager's close button does:
        a WM_DELETE_WINDOW message."""
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                        ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                        ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

        display = x.XOpenDisplay(self.display.encode())
        event = ClientMessage()
        event.type = 33  # ClientMessage
        event.window = int(window)
        event.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.format = 32
        event.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        x.XSendEvent(display, int(window), 0, 0, ctypes.byref(event))
        x.XFlush(display)
        x.XCloseDisplay(display)

    def watch(self):
        """A connection that sees every top-level window the server maps
        from now on (MapWatcher)."""
        return MapWatcher(self.display)

    def screenshot(self, path):
        if shutil.which("import"):
            subprocess.run(["import", "-window", "root", path], env=self.env(), check=False,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        self.process.terminate()
        self.process.wait()


class MapWatcher:
    """Reads the X server's own stream of MapNotify events for the root
    window's children: which windows were shown, and when, without polling
    for them. A window shown and gone again before anyone looked is seen
    all the same."""

    MAP_NOTIFY = 19
    SUBSTRUCTURE_NOTIFY_MASK = 1 << 19

    class Event(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("event", ctypes.c_ulong), ("window", ctypes.c_ulong),
                    ("override_redirect", ctypes.c_int), ("pad", ctypes.c_long * 20)]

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
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = x.XOpenDisplay(display.encode())
        x.XSelectInput(self.dpy, x.XDefaultRootWindow(self.dpy), self.SUBSTRUCTURE_NOTIFY_MASK)
        x.XSync(self.dpy, 0)
        self.fd = x.XConnectionNumber(self.dpy)

    def drain(self):
        """Forgets the maps seen so far."""
        self.mapped()

    def mapped(self):
        """The windows mapped since the last call, in order."""
        self.x.XSync(self.dpy, 0)
        event = self.Event()
        windows = []
        while self.x.XPending(self.dpy):
            self.x.XNextEvent(self.dpy, ctypes.byref(event))
            if event.type == self.MAP_NOTIFY:
                windows.append(event.window)
        return windows

    def wait_map(self, name, timeout=30):
        """Waits for a window called `name` (bytes) to be mapped; returns
        the time it was seen."""
        import select
        event = self.Event()
        deadline = time.perf_counter() + timeout
        while time.perf_counter() < deadline:
            while self.x.XPending(self.dpy):
                self.x.XNextEvent(self.dpy, ctypes.byref(event))
                if event.type == self.MAP_NOTIFY:
                    now = time.perf_counter()
                    title = ctypes.c_char_p()
                    if self.x.XFetchName(self.dpy, event.window, ctypes.byref(title)) and title.value == name:
                        return now
            select.select([self.fd], [], [], 0.01)
        raise TimeoutError("no window named %r" % name)

    def close(self):
        self.x.XCloseDisplay(self.dpy)


class FakeXdgOpen:
    """An xdg-open early on PATH that records its arguments, its process id
    and its session id, one line each, then lingers a while as a browser
    would."""

    def __init__(self, folder, linger=0):
        self.bin = os.path.join(folder, "fakebin")
        self.record = os.path.join(folder, "opened.txt")
        os.makedirs(self.bin, exist_ok=True)
        script = os.path.join(self.bin, "xdg-open")
        with open(script, "w") as f:
            f.write("#!/bin/sh\n"
                    "{ printf 'arg %%s\\n' \"$@\"; echo \"pid $$\"; "
                    "echo \"sid $(cut -d' ' -f6 /proc/$$/stat)\"; } >> '%s.part'\n"
                    "mv '%s.part' '%s'\n"
                    "sleep %d\n" % (self.record, self.record, self.record, linger))
        os.chmod(script, 0o755)

    def path(self):
        return self.bin + os.pathsep + os.environ.get("PATH", "")

    def wait(self, timeout=15):
        """The recorded lines, or None when nothing was opened in time."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(self.record):
                with open(self.record) as f:
                    return f.read().splitlines()
            time.sleep(0.05)
        return None

    def opened(self):
        """Whether it was started at all. It lingers, so a copy started by a
        run that has ended is still there even before it wrote its record."""
        return os.path.exists(self.record) or os.path.exists(self.record + ".part") or self.running()

    def lingering(self, lines):
        """Whether the copy that recorded LINES (what wait() gave) is still
        running: a run that ended before it, as a browser started and left
        alone, leaves it so; a run that waited for it does not."""
        pid = [line.split()[1] for line in lines if line.startswith("pid ")][0]
        script = os.path.join(self.bin, "xdg-open").encode()
        try:
            with open(os.path.join("/proc", pid, "cmdline"), "rb") as f:
                return script in f.read().split(b"\0")
        except OSError:
            return False

    def running(self):
        script = os.path.join(self.bin, "xdg-open").encode()
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    with open(os.path.join("/proc", pid, "cmdline"), "rb") as f:
                        if script in f.read().split(b"\0"):
                            return True
                except OSError:
                    pass
        return False

    def stop(self):
        """Ends the lingering copies."""
        subprocess.run(["pkill", "-f", os.path.join(self.bin, "xdg-open")], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


class TempDirTest(unittest.TestCase):
    """Each test gets a fresh folder, in `parent` (None: the system's
    temporary folder)."""

    parent = None

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="trailurl-", dir=self.parent)
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def put(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def get(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def listing(self, folder=None):
        return sorted(os.listdir(folder or self.dir))


# Folder names outside a Western ANSI code page: Cyrillic (two bytes a letter
# in UTF-8), CJK (three) and letters beyond the Basic Multilingual Plane (a
# surrogate pair each in UTF-16, four bytes in UTF-8).
FOREIGN_FOLDERS = ["\u0410\u043d\u0434\u0440\u0435\u0439", "\u4e0b\u8f7d \u6587\u4ef6", "\U0001d518\U0001d52b\U0001d526"]


def code_page_ignored(exe, out):
    """A copy of the Windows program `exe` at `out` whose manifest names no
    code page, as a Windows before 10 1903 reads it: the element keeps its
    length under a name that no Windows knows."""
    with open(exe, "rb") as f:
        data = f.read()
    if data.count(b"activeCodePage") != 2:
        raise ValueError("%s: no activeCodePage element to spoil" % exe)
    with open(out, "wb") as f:
        f.write(data.replace(b"activeCodePage", b"activeCodePagX"))
    os.chmod(out, 0o755)
    return out


def windows_path(path):
    """The path under which Wine's drive Z: shows a Linux path."""
    return "Z:" + path.replace("/", "\\")


# What Wine's loader says when it cannot set up a new process's address space
# (seen now and then on a loaded machine), before any of the program runs.
# Only its "err" line for the "virtual" channel says so: the suites keep that
# one on, and start such a process again.
WINE_START_FAILURE = "failed to map the shared user data"
WINE_START_TRIES = 3


def wine_debug(channels):
    return channels + ",err+virtual"


def wineboot(env, timeout=300):
    """Makes the Wine prefix that `env` names. Under a heavy load wineboot
    now and then ends with an error before the prefix is complete: once,
    its server is stopped and the prefix made again."""
    for attempt in (1, 2):
        result = subprocess.run(["wineboot", "-i"], env=env, timeout=timeout, capture_output=True)
        if result.returncode == 0:
            return
        subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    raise RuntimeError("wineboot -i: exit %d: %s" % (result.returncode, result.stderr.decode(errors="replace")[-2000:]))


class Wine:
    """One Wine prefix with a server kept running for the whole suite, and a
    way to start a Windows program with an exact command line (runcmd)."""

    def __init__(self, loader, prefix, runcmd):
        require("wineserver", "wineboot")
        self.loader = loader
        self.runcmd = runcmd
        self.env = dict(os.environ, WINEPREFIX=os.path.abspath(prefix), WINEDEBUG=wine_debug("-all"),
                        LANG="C.UTF-8")
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        if not os.path.exists(os.path.join(self.env["WINEPREFIX"], "system.reg")):
            wineboot(self.env, timeout=240)
            # Let the server that made the prefix save it and go.
            subprocess.run(["wineserver", "-w"], env=self.env, timeout=120)
        # This build's own prefix: a server left from an earlier run goes.
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-p"], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start(self, exe, command_line, debug="-all", display=None, path=None, mode="a", hold=None,
              cwd=None, log=None, gate=None, interrupt=None, lock=None, env=None):
        """Starts `exe` (a Windows path) with `command_line` (bytes) through
        runcmd, in the working folder `cwd` (a Windows path) when given; its
        output and Wine's traces go to `log` (an open file). With `gate` (a
        Windows path of a folder), runcmd marks itself ready there and starts
        the program only once a file "go" is in it. With `interrupt`, a pair
        ("ctrlc" or "kill", a Windows path pattern), runcmd gives the program
        a console Ctrl+C or terminates it once a file matches the pattern.
        HOLD (a Windows path) is held open for writing while the program
        runs, LOCK for reading, each shared for reading only. `env` adds to
        the environment (LC_ALL, from which Wine takes the user's language)."""
        env = dict(self.env, WINEDEBUG=wine_debug(debug), **(env or {}))
        if display:
            env["DISPLAY"] = display
        if path:
            env["PATH"] = path
        args = [self.loader, self.runcmd, mode, exe, command_line.hex()]
        args += (["hold", hold] if hold else []) + (["lock", lock] if lock else [])
        args += (["cwd", cwd] if cwd else []) + (["gate", gate] if gate else [])
        args += list(interrupt) if interrupt else []
        return subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=log or subprocess.DEVNULL,
                                stderr=log or subprocess.DEVNULL)

    def run(self, exe, command_line, timeout=60, **options):
        """Runs to the end; returns the exit code and what was logged."""
        for attempt in range(WINE_START_TRIES):
            with tempfile.TemporaryFile() as log:
                process = self.start(exe, command_line, log=log, **options)
                code = process.wait(timeout=timeout)
                log.seek(0)
                text = log.read().decode("utf-8", "replace")
            if WINE_START_FAILURE not in text:
                break
        return code, text

    def ansi_code_page(self):
        """The code page that a program without a manifest gets here. Output
        goes through a file: a Wine process may hand a pipe on to a server
        that outlives it."""
        with tempfile.TemporaryFile() as out:
            subprocess.run([self.loader, self.runcmd, "acp"], env=self.env, stdout=out, timeout=60, check=True)
            out.seek(0)
            return out.read().decode().strip()

    def relay_only(self, functions, display):
        """Makes WINEDEBUG=+relay trace the calls of these functions
        ("user32.MessageBoxW") alone, with their arguments. The display is
        the suite's: the desktop that Wine starts for it stays."""
        subprocess.run([self.loader, "reg", "add", "HKCU\\Software\\Wine\\Debug", "/v", "RelayInclude", "/d",
                        ";".join(functions), "/f"], env=dict(self.env, DISPLAY=display), check=True, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def modules_loaded_by(log, exe_name):
    """The DLLs that the thread which loaded `exe_name` loaded, from a
    WINEDEBUG=+loaddll log. With +pid in WINEDEBUG each line starts with the
    process id instead, and this gives every DLL of that process."""
    lines = [line for line in log.splitlines() if ":trace:loaddll:" in line and "Loaded L\"" in line]
    tids = {line.split(":", 1)[0] for line in lines if line.lower().find(exe_name.lower() + '" at') >= 0}
    modules = set()
    for line in lines:
        if line.split(":", 1)[0] in tids:
            name = line.split('Loaded L"', 1)[1].split('"', 1)[0]
            modules.add(name.replace("\\\\", "\\").rsplit("\\", 1)[-1].lower())
    return modules


def shell_calls(log, seconds=15):
    """The ShellExecuteA calls of a WINEDEBUG=+exec log (file LOG, still being
    written), with the whole log's text: waits up to SECONDS for the first.
    start.exe cannot wait for what a shortcut started, so the launcher's
    traces may come after start.exe has ended."""
    deadline = time.monotonic() + seconds
    while True:
        log.seek(0)
        text = log.read().decode("utf-8", "replace")
        calls = [line.split("ShellExecuteA ", 1)[1] for line in text.splitlines()
                 if "trace:exec:ShellExecuteA " in line]
        if calls or time.monotonic() > deadline:
            return calls, text
        time.sleep(0.1)


# URLs that trailurl-tool must refuse to stamp, and a part of the reason it
# gives: each names the length or the first byte at fault. Both the Linux
# and the Windows suites run every case.
BAD_URLS = [
    ("too_long", b"https://a.example/" + b"p" * 242, "260 bytes"),
    ("no_scheme", b"www.example.com/buy", "byte 1 is 'w'"),
    ("other_scheme", b"ftp://a.example/", "byte 1 is 'f'"),
    ("upper_case_scheme", b"HTTPS://a.example/", "byte 1 is 'H'"),
    ("one_slash", b"https:/a.example/", "byte 8 is 'a'"),
    ("nothing_after_scheme", b"https://", 'nothing after "https://"'),
    ("blank", b"https://a.example/a b", "byte 20 is a blank (0x20)"),
    ("quote", b'https://a.example/"x', "byte 19 is '\"' (0x22)"),
    ("backslash", b"https://a.example\\x", "byte 18 is '\\' (0x5C)"),
    ("non_ascii", "https://a.example/\u00e4".encode(), "byte 19 is 0xC3"),
]


class Result:
    def __init__(self, code, out, err):
        self.code, self.out, self.err = code, out, err

    def error_lines(self):
        return self.err.decode("utf-8", "replace").splitlines()


class Tool:
    """Runs trailurl-tool in a folder: the Linux program, or the Windows one
    under Wine (given a Wine, whose prefix and server it uses). Paths are
    best given relative to the folder, so that both read them alike."""

    def __init__(self, exe, wine=None):
        self.exe = os.path.abspath(exe)
        self.wine = wine

    def run(self, *args, cwd=None, timeout=60):
        args = [a if isinstance(a, bytes) else str(a).encode() for a in args]
        if self.wine is None:
            command, env = [self.exe.encode(), *args], None
        else:
            command, env = [self.wine.loader.encode(), self.exe.encode(), *args], self.wine.env
        for attempt in range(WINE_START_TRIES if self.wine else 1):
            # Files, not pipes: a Wine process may hand a pipe on to its server.
            with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
                code = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                      timeout=timeout).returncode
                out.seek(0)
                err.seek(0)
                result = Result(code, out.read(), err.read())
            if WINE_START_FAILURE.encode() not in result.err:
                break
        return result


def make_zip(path, comment=b"", members=(("readme.txt", b"hello\n"), ("data.bin", bytes(range(256)) * 8))):
    """A small ZIP archive made with Python's zipfile, with `comment`."""
    import zipfile
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in members:
            archive.writestr(name, data)
        archive.comment = comment
    return path


def zip_problems(path):
    """What readers say of an archive: unzip -t's warnings and errors and
    Python's zipfile's, or [] when both read it cleanly."""
    import warnings
    import zipfile
    problems = []
    if shutil.which("unzip"):
        result = subprocess.run(["unzip", "-tq", path], capture_output=True, text=True)
        if result.returncode != 0 or "warning" in (result.stdout + result.stderr).lower():
            problems.append("unzip: " + (result.stdout + result.stderr).strip())
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        try:
            with zipfile.ZipFile(path) as archive:
                bad = archive.testzip()
                if bad is not None:
                    problems.append("zipfile: bad member " + bad)
        except zipfile.BadZipFile as e:
            problems.append("zipfile: " + str(e))
        problems += ["zipfile warning: " + str(w.message) for w in seen]
    return problems


def offer(i):
    """The URL of run `i` of runs at once: each of its own length, so that
    bytes of two runs mixed in one file cannot pass for either."""
    return b"https://www.example.com/offer/%02d?" % i + b"x" * (3 * i)


class Reader:
    """Reads one file again and again in a thread of its own, as a program
    that opens it while others replace it would, until stopped: counts what
    each read gave, and how often the file was not there at all."""

    def __init__(self, path):
        import collections
        import threading
        self.path = path
        self.seen = collections.Counter()
        self.missing = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _loop(self):
        while not self._stop.is_set():
            try:
                with open(self.path, "rb") as f:
                    self.seen[f.read()] += 1
            except FileNotFoundError:
                self.missing += 1

    def stop(self):
        self._stop.set()
        self._thread.join()

    def reads(self):
        return sum(self.seen.values()) + self.missing

    def others(self, allowed):
        """What reads gave besides the `allowed` contents, with their counts."""
        return {data: n for data, n in self.seen.items() if data not in allowed}


def start_together(commands, **options):
    """Starts every command (a list of arguments) and lets them all go at
    once: each waits at a gate, a line on a pipe that all share, until every
    one is started. Returns the processes."""
    read_end, write_end = os.pipe()
    processes = []
    try:
        for command in commands:
            processes.append(subprocess.Popen(["sh", "-c", 'read -r _ && exec "$@"', "sh", *command],
                                              stdin=read_end, **options))
        os.write(write_end, b"\n" * len(processes))
    finally:
        # Should a start fail, the others read the end of the pipe and stop.
        os.close(read_end)
        os.close(write_end)
    return processes


# A program that rewrites a file over and over from its start, as another
# program would while trailurl-tool reads it: version after version (all
# bytes n % 4 + 1), each in pieces; every third one first cuts the file to a
# third. Arguments: the path and the size.
REWRITER = """
import sys, time
path, size = sys.argv[1], int(sys.argv[2])
n = 0
with open(path, "r+b", buffering=0) as f:
    while True:
        n += 1
        data = bytes([n % 4 + 1]) * size
        if n % 3 == 0:
            f.truncate(size // 3)
        f.seek(0)
        for start in range(0, size, 2**18):
            f.write(data[start:start + 2**18])
        time.sleep(0.002 * (n % 4))
"""


def not_a_moment(data, size):
    """Why `data` is no state that REWRITER's file of `size` bytes was in:
    each state is version k up to where the writer got and version k - 1
    after it, so a copy made of two moments, or padded, is none. None when
    it is one."""
    if not size // 3 <= len(data) <= size:
        return "a size the file never had"
    newer = data[0]
    older = data.lstrip(bytes([newer]))
    if newer not in (1, 2, 3, 4):
        return "byte %d, which no version has" % newer
    if older and (older.count(older[0]) != len(older) or older[0] != (newer - 2) % 4 + 1):
        return "after version %d, bytes %s" % (newer, sorted(set(older)))
    return None
