"""The released pages as a customer runs them. The vendor quick start: its
commands are read from the README that the zip carries (the sh blocks under
its heading, in order), run in a folder that holds only what the quick start
says a vendor brings, and the installer they make is installed under Wine,
its shortcut started and the box answered OK. Any page's sh blocks (Page):
run in order in one folder, servers among them in the background.
test_release.py runs them on the release's own packages."""

import glob
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import CAPTION, FakeXdgOpen, Xvfb, shell_calls, windows_path, wineboot  # noqa: E402

HEADING = "## Vendor quick start"


def blocks(readme, heading=HEADING):
    """The sh blocks of the section `heading` of `readme` (its text), in
    order; with heading None, of the whole page."""
    section = readme
    if heading is not None:
        parts = readme.split("\n" + heading + "\n", 1)
        if len(parts) != 2:
            raise ValueError("the page has no section %r" % heading)
        level = heading.split(" ", 1)[0]
        section = re.split(r"\n%s " % level, parts[1], maxsplit=1)[0]
    return re.findall(r"^```sh\n(.*?)^```$", section, re.M | re.S)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class Page:
    """Runs a page's sh blocks in order, as a reader types them into one
    terminal: each block as a shell script that stops at its first failing
    command, starting in the folder where the block before it left the
    terminal (a `cd` carries over to the next block, as it does for the
    reader). A block that starts a server in the foreground is typed into a
    terminal of its own, opened in the page's folder: it runs in the
    background until stop(), leaves the first terminal where it was, and the
    next block waits until it listens (`serves(block)` gives the page's port
    of the server that the block starts, or None). The page's loopback ports
    are moved to free ones, since others may be listening on this machine,
    and the paths in `places` (an installed package's) to where the test
    keeps them."""

    def __init__(self, folder, env, serves=lambda block: None, ports=(), places=None):
        self.folder, self.env, self.serves = folder, env, serves
        self.cwd = folder  # where the first terminal is
        self.ports = {port: free_port() for port in ports}
        self.places = places or {}
        self.servers = []
        self.results = []  # (block as run, status, output, seconds since the first block started)
        self.start = None

    def moved(self, block):
        for page_port, port in self.ports.items():
            block = re.sub(r"\b127\.0\.0\.1:%d\b" % page_port, "127.0.0.1:%d" % port, block)
        for installed, here in self.places.items():
            block = block.replace(installed, here)
        return block

    def record(self, block, status, output):
        self.results.append((block, status, output, time.monotonic() - self.start))

    def run(self, commands, prefix=lambda block: []):
        """Runs the blocks; True when every one succeeded."""
        self.start = self.start or time.monotonic()
        for block in commands:
            port = self.serves(block)
            block = self.moved(block)
            command = [*prefix(block), "bash", "-e", "-o", "pipefail", "-c", block]
            if port is not None:
                if not self.serve(block, command, self.ports.get(port, port)):
                    return False
                continue
            with tempfile.NamedTemporaryFile("r") as state:
                # The folder the block leaves the terminal in, whichever way it ends.
                command[-1] = "trap 'pwd > %s' EXIT\n%s" % (shlex.quote(state.name), block)
                result = subprocess.run(command, cwd=self.cwd, env=self.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=600)
                left = state.read().strip()
            self.record(block, result.returncode, result.stdout.decode("utf-8", "replace"))
            if result.returncode != 0:
                return False
            self.cwd = left or self.cwd
        return True

    def serve(self, block, command, port):
        log = tempfile.TemporaryFile()
        process = subprocess.Popen(command, cwd=self.folder, env=self.env, stdout=log, stderr=log,
                                   stdin=subprocess.DEVNULL, start_new_session=True)
        self.servers.append((process, log))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and process.poll() is None:
            if listening(port):
                self.record(block, 0, "(serving)")
                return True
            time.sleep(0.1)
        log.seek(0)
        self.record(block, process.poll(), "did not listen on %d:\n%s"
                    % (port, log.read().decode("utf-8", "replace")))
        return False

    def failure(self):
        """The failed block and its output, for a test's message."""
        if not self.results:
            return "no block ran"
        block, status, output, _ = self.results[-1]
        return "this block failed (%s):\n%s\n%s" % (status, block, output)

    def stop(self):
        for process, log in self.servers:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
                try:
                    process.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
            log.close()
        self.servers = []


def expected(commands):
    """What the quick start's commands set, read from the commands
    themselves: the purchase host, the URL stamped and the installer that
    the stamp writes."""
    host = re.search(r"--purchase-host\s+(\S+)", commands).group(1)
    stamp = re.search(r"trailurl-tool stamp .*", commands).group(0)
    url = re.search(r"""["']?(https?://[^"'\s]+)["']?\s*$""", stamp).group(1)
    installer = re.search(r"\s-o\s+(\S+)", stamp).group(1)
    return host, url, installer


def vendor_files(folder, zip_path, compiler):
    """What the quick start says a vendor brings: the zip, a program of
    their own (app.exe) and their code-signing certificate and key
    (zip_path None: no zip)."""
    os.makedirs(folder)
    if zip_path:
        shutil.copy(zip_path, folder)
    source = os.path.join(folder, "app.c")
    with open(source, "w") as f:
        f.write("int main(void) { return 0; }\n")
    subprocess.run([compiler, "-O2", "-o", os.path.join(folder, "app.exe"), source], check=True, capture_output=True)
    os.remove(source)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=Example Vendor", "-addext", "extendedKeyUsage=codeSigning", "-addext",
                    "keyUsage=digitalSignature", "-keyout", os.path.join(folder, "key.pem"), "-out",
                    os.path.join(folder, "cert.pem")], check=True, capture_output=True)


class WinePrefix:
    """A 64-bit Wine prefix of its own, on a private Xvfb, for installing
    and answering the box."""

    def __init__(self, folder):
        self.x = Xvfb()
        self.env = dict(os.environ, WINEPREFIX=os.path.join(folder, "prefix"), WINEDEBUG="-all", WINEARCH="win64",
                        WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml=", DISPLAY=self.x.display,
                        LANG="C.UTF-8")
        self.env.pop("WAYLAND_DISPLAY", None)
        wineboot(self.env)
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=120)

    def drive_c(self, *names):
        return os.path.join(self.env["WINEPREFIX"], "drive_c", *names)

    def install(self, installer, folder=None):
        """Runs the installer silently (/S), into `folder` (a Windows path
        without blanks) when given, and waits for it; an MSI through msiexec."""
        if installer.endswith(".msi"):
            command = ["wine", "msiexec", "/i", windows_path(installer), "/qn"]
        else:
            command = ["wine", windows_path(installer), "/S"] + (["/D=" + folder] if folder else [])
        return subprocess.run(command, env=self.env, timeout=300, capture_output=True,
                              cwd=os.path.dirname(installer))

    def installed(self, name, folder="Program Files*/Example App"):
        """Where the installer put the file `name` ("Example App" under
        Program Files, or the Windows `folder` it was given)."""
        if ":" in folder:
            return glob.glob(self.drive_c(*folder.split(":", 1)[1].strip("\\").split("\\"), name))
        return glob.glob(self.drive_c(*folder.split("/"), name))

    def shortcuts(self, name=CAPTION):
        """The shortcuts named `name` in the Example App folders of the
        prefix's start menus, for all users and for one."""
        programs = os.path.join("Microsoft", "Windows", "Start Menu", "Programs", "Example App", name + ".lnk")
        return glob.glob(self.drive_c("ProgramData", programs)) + glob.glob(self.drive_c("users", "*", "AppData",
                                                                                          "Roaming", programs))

    def menu_path(self, lnk):
        return "C:\\" + os.path.relpath(lnk, self.drive_c()).replace("/", "\\")

    def open_shortcut_and_answer_ok(self, lnk, scratch):
        """Starts the shortcut as a double click does (start.exe), answers OK
        and gives (the box's text, the shell calls, what xdg-open got)."""
        return self.answer_ok(["wine", "start", "/wait", self.menu_path(lnk)], scratch)

    def answer_ok(self, command, scratch, env=None):
        """Runs `command` (a page's command line: a string, run by bash as
        typed; or a list), which starts the launcher, answers its box OK and
        gives (the box's texts, the shell calls, what xdg-open got)."""
        xdg = FakeXdgOpen(scratch)
        env = dict(env or self.env, WINEDEBUG="+msgbox,+exec", PATH=xdg.path())
        if isinstance(command, str):
            command = ["bash", "-e", "-c", command]
        with tempfile.TemporaryFile() as log:
            process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            try:
                window = self.x.wait_any_window(timeout=60)
            except subprocess.TimeoutExpired:
                process.kill()
                log.seek(0)
                raise AssertionError("no box: " + log.read().decode("utf-8", "replace")[-2000:])
            self.x.press(window, "Return")
            process.wait(timeout=120)
            lines = xdg.wait(timeout=30)
            calls, text = shell_calls(log)
        return box_texts(text), calls, lines

    def shows_no_box(self, command, scratch):
        """Runs `command` (a list) as answer_ok does and waits until every
        program in the prefix has ended (the launcher too, which start.exe
        does not wait for). Gives (whether a window came, the box texts
        traced, whether xdg-open was started): a launcher that refuses its
        URL file ends at once and shows nothing."""
        xdg = FakeXdgOpen(scratch)
        env = dict(self.env, WINEDEBUG="+msgbox,+exec", PATH=xdg.path())
        with tempfile.TemporaryFile() as log:
            subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log, timeout=120)
            waiting = subprocess.Popen(["wineserver", "-w"], env=self.env)
            window = False
            deadline = time.monotonic() + 120
            while waiting.poll() is None and time.monotonic() < deadline:
                if self.x.xdotool("search", "--onlyvisible", "--classname", "."):
                    window = True  # a box stands open and holds the launcher: answer Cancel
                    subprocess.run(["wineserver", "-k"], env=self.env)
                    break
                time.sleep(0.1)
            waiting.wait(timeout=60)
            log.seek(0)
            text = log.read().decode("utf-8", "replace")
        # The prefix starts again at the next wine command.
        return window, box_texts(text), xdg.opened()

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True)
        self.x.stop()


# What the box may put around the host to keep it one left-to-right run:
# the directional marks and isolates, which show as nothing.
DIRECTION_MARKS = dict.fromkeys(map(ord, "\u200e\u200f\u061c\u2066\u2067\u2068\u2069\u202a\u202b\u202c\u202d\u202e"))


def box_texts(log):
    """The texts of the boxes in a WINEDEBUG=+msgbox log, decoded (the trace
    writes each UTF-16 unit past ASCII as \\XXXX), without direction marks."""
    texts = []
    for line in log.splitlines():
        if "MSGBOX_OnInit L\"" not in line:
            continue
        quoted = line.split("MSGBOX_OnInit L\"", 1)[1].rsplit("\"", 1)[0]
        units = re.sub(r"\\([0-9a-f]{4})", lambda m: "\\u" + m.group(1), quoted.replace('\\"', '"'))
        text = units.encode("latin-1", "backslashreplace").decode("unicode_escape").encode("utf-16", "surrogatepass")
        texts.append(text.decode("utf-16").translate(DIRECTION_MARKS))
    return texts
