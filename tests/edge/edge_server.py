"""What the edge suites share: the settings of the server under test, the
server itself (scripts/edge.sh or scripts/edge-nginx.sh) on a free port,
curl, the refusals' form, and the folders of templates the cases use.

configure() reads the suite's options into ARGS, SERVER and MODULE; the
modules of cases (edge_*.py) import them from here, and so are imported
after it."""

import hashlib
import hmac
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402
import msi  # noqa: E402
import signing  # noqa: E402

ARGS = None
SERVER = "worker"  # or "nginx-module"
MODULE = None  # the module's .so for nginx-module
SECRET = "a secret made for this test run\n"
KEEP_SECONDS = 5  # how long the Worker keeps a template's last bytes

URLS = [
    "https://www.example.com/b",
    "https://www.example.com/buy?ref=4711&campaign=spring",
    "https://www.example.com/" + "x" * (259 - len("https://www.example.com/")),
]


# What the servers answer differently. The Worker fetches templates from an
# origin (502 for a file that is none there); the module reads them itself (a
# file in its folder that is no template is the server's fault: 500). A
# refusal's body is its reason and a newline on both.
ANSWERS = {
    "worker": {"not a template": (502, "not a template"), "no such template": "no such template",
               "refusal cache-control": "no-store"},
    "nginx-module": {"not a template": (500, "not a template"), "no such template": "no such template",
                     "refusal cache-control": "no-store"},
}


# Request paths that try to split a log line or forge one: line ends (LF,
# CR LF) before a line of nginx's own form, in the path and in the name, and
# quotes and backslashes, percent-encoded and as they are. Each is sent, as it
# stands, with a good link's query.
HOSTILE_PATHS = [
    "/%0A2026/01/01%2000:00:00%20[emerg]%201%230:%20forged/app.bin",
    "/x%0D%0A2026/01/01%2000:00:00%20[emerg]%201%230:%20forged/app.bin",
    "/app%0A2026-01-01%2000:00:00%20[emerg]%201%230:%20forged.bin",
    "/%22,%20forged:%20%22%5C%22/app.bin",
    '/"forged\\"/app.bin',
]
NAME_RULE = re.compile(r"^[A-Za-z0-9_-][A-Za-z0-9._-]{0,254}$")


def logged_path(target):
    """What a refusal's log line shows of the request's path TARGET: the
    Worker's URL path (quotes percent-encoded, a backslash a slash); the
    module's path as nginx decoded it, with control bytes, quotes,
    backslashes and bytes from 0x7F on as \\xHH."""
    if SERVER == "worker":
        return target.replace('"', "%22").replace("\\", "/")
    return "".join(chr(b) if 0x20 <= b < 0x7F and b not in b'"\\' else "\\x%02X" % b
                   for b in urllib.parse.unquote_to_bytes(target))


def link_name(target):
    """The template's name that each server reads in the path TARGET: the
    Worker's the whole path, the module's its last segment."""
    if SERVER == "worker":
        return urllib.parse.unquote(target.replace("\\", "/")[1:])
    return urllib.parse.unquote(target).rsplit("/", 1)[1]


def raw_status(port, target):
    """The status of GET TARGET, sent byte for byte as it stands."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"GET " + target.encode("latin-1") + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        answer = b""
        while b"\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    return int(answer.split(b" ", 2)[1])


def refusal(reason):
    """The body of a refusal with this reason."""
    return (reason + "\n").encode() if reason is not None else b""


def refused(test, reply, status, reason, head=False):
    """Checks that REPLY refuses with STATUS and REASON: a one-line
    plain-text body (none for HEAD, but its length); REASON None: no body."""
    text = refusal(reason)
    test.assertEqual(reply.status, status, reply)
    test.assertEqual(reply.body, b"" if head else text)
    test.assertEqual(reply.headers.get("content-length", "0"), str(len(text)))
    if reason is not None:
        test.assertEqual(reply.headers.get("content-type"), "text/plain; charset=utf-8")
        test.assertEqual(reply.headers.get("cache-control"), ANSWERS[SERVER]["refusal cache-control"])


def unchecked_link(secret_file, name, url, expires=3600, key=None):
    """The link that a shop which checks no address signs (the rule of
    edge/link.mjs, written again): sign-link.mjs refuses the addresses that
    the servers refuse, which they must refuse all the same. KEY: the HMAC
    key's bytes, else the file's text without the white space around it."""
    if key is None:
        with open(secret_file, encoding="utf-8") as f:
            key = f.read().strip().encode()
    expiry = str(int(time.time()) + expires)
    message = "trailurl-link-1\n" + name + "\n" + expiry + "\n" + url
    signature = hmac.new(key, message.encode(), hashlib.sha256).hexdigest()
    return "/%s?u=%s&e=%s&s=%s" % (name, urllib.parse.quote(url, safe="-_.!~*'()"), expiry, signature)


def missing():
    """What the suite needs and this machine lacks."""
    lacking = [p for p in ("nginx", "curl", "node") if shutil.which(p, path=os.environ.get("PATH", "") + ":/usr/sbin") is None]
    if SERVER == "worker" and not os.path.exists(os.path.join(ARGS.source, "edge", "node_modules", ".bin", "workerd")):
        lacking.append("workerd (npm ci in edge/)")
    if SERVER == "nginx-module" and not MODULE:
        lacking.append("the nginx module (nginx-dev)")
    return lacking


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop_with_parent():
    """In the child: SIGTERM when the suite's process goes, however it goes,
    so that edge.sh stops its servers."""
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def edge_command(origin, port, secret_file, allowed_hosts=None):
    """The command that runs the server under test."""
    script = "edge.sh" if SERVER == "worker" else "edge-nginx.sh"
    args = ["bash", os.path.join(ARGS.source, "scripts", script), origin, str(port), secret_file]
    return args + ([allowed_hosts] if allowed_hosts is not None else [])


class Edge:
    """The server under test on a free port (scripts/edge.sh or
    scripts/edge-nginx.sh), until stop() (or until this process ends).
    LOCATION: more directives for the module's location."""

    # Tries on another free port when the one picked was taken before the
    # server bound it (the scripts refuse a port in use).
    ATTEMPTS = 5

    def __init__(self, origin, secret_file, allowed_hosts=None, location="", env=None):
        script = "edge.sh" if SERVER == "worker" else "edge-nginx.sh"
        env = dict(os.environ, TRAILURL_TAIL_WASM=ARGS.wasm, **(env or {}))
        if SERVER == "nginx-module":
            env.update(TRAILURL_NGINX_MODULE=MODULE, TRAILURL_NGINX_LOCATION=location)
        for attempt in range(self.ATTEMPTS):
            self.port = free_port()
            self.log = tempfile.TemporaryFile()
            args = edge_command(origin, self.port, secret_file, allowed_hosts)
            self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL,
                                            env=env, preexec_fn=stop_with_parent)
            line = self.first_line()
            if line is not None:
                break
            error = self.stderr()
            self.process.stdout.close()
            self.log.close()
            if not re.search(r"is in use|Address already in use", error) or attempt == self.ATTEMPTS - 1:
                raise RuntimeError("%s did not start: %s" % (script, error))
        if SERVER == "worker":
            m = re.match(rb"edge: http://127\.0\.0\.1:(\d+)/ in front of http://127\.0\.0\.1:(\d+)/ "
                         rb"\(nginx pid (\d+|none), workerd pid (\d+)\)\n$", line)
        else:
            m = re.match(rb"nginx-module: http://127\.0\.0\.1:(\d+)/ templates (.*) \(nginx pid (\d+), log (.*)\)\n$",
                         line)
        if not m or int(m.group(1)) != self.port:
            self.stop()
            raise RuntimeError("%s said: %r" % (script, line))
        if SERVER == "worker":
            # No nginx in front of an origin given by its URL.
            self.nginx_pid = None if m.group(3) == b"none" else int(m.group(3))
            self.workerd_pid, self.error_log = int(m.group(4)), None
        else:
            self.nginx_pid, self.workerd_pid, self.error_log = int(m.group(3)), None, m.group(4).decode()
        self.base = "http://127.0.0.1:%d" % self.port
        # The Worker's origin, where the templates' own ETags are seen.
        self.origin_base = "http://127.0.0.1:%d" % int(m.group(2)) if SERVER == "worker" else None

    def first_line(self):
        """The line the script prints once the server listens, or None when
        it ends (or says nothing for a minute) first: then it is stopped."""
        line = b""
        deadline = time.monotonic() + 60
        while not line.endswith(b"\n"):
            ready, _, _ = select.select([self.process.stdout], [], [], max(0, deadline - time.monotonic()))
            chunk = os.read(self.process.stdout.fileno(), 1) if ready else b""
            if not chunk:
                self.process.kill()
                self.process.wait()
                return None
            line += chunk
        return line

    def stderr(self):
        if self.log.closed:
            return ""
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.log.close()
        return self.process.returncode


class Reply:
    def __init__(self, code, status, headers, body, fields=()):
        self.code, self.status, self.headers, self.body = code, status, headers, body
        self.fields = list(fields)  # every (name, value) as it came, lower-case names

    def count(self, name):
        return len([field for field, _ in self.fields if field == name])

    def __repr__(self):
        return "<curl %d, HTTP %s, %d bytes>" % (self.code, self.status, len(self.body))


def curl(url, *args, head=False):
    """One request with curl: its exit code, the status, the last response's
    headers (lower-case names) and the body."""
    with tempfile.NamedTemporaryFile() as headers, tempfile.NamedTemporaryFile() as body:
        command = ["curl", "-sS", "--max-time", "60", "-D", headers.name, "-o", body.name, *args]
        if head:
            command.append("-I")
        code = subprocess.run(command + [url], stdin=subprocess.DEVNULL, capture_output=True).returncode
        blocks = [b for b in headers.read().split(b"\r\n\r\n") if b.strip()]
        status, fields, every = None, {}, []
        if blocks:
            lines = blocks[-1].split(b"\r\n")
            status = int(lines[0].split()[1])
            for line in lines[1:]:
                name, _, value = line.decode("latin-1").partition(":")
                fields[name.strip().lower()] = value.strip()
                every.append((name.strip().lower(), value.strip()))
        content = body.read()
        if head:
            # curl -I writes the headers where the body would go: nothing
            # may follow them.
            content = content[len(headers.seek(0) or headers.read()):]
        return Reply(code, status, fields, content, every)


def single_ranges(size, k):
    """At least ten single ranges: (Range header, first, last)."""
    cut = size - k
    return [
        ("bytes=0-0", 0, 0),
        ("bytes=%d-%d" % (size - 1, size - 1), size - 1, size - 1),
        ("bytes=-1", size - 1, size - 1),
        ("bytes=%d-%d" % (cut - 1, cut), cut - 1, cut),
        ("bytes=%d-%d" % (max(0, cut - 1000), cut + 10), max(0, cut - 1000), cut + 10),
        ("bytes=%d-%d" % (cut, size - 1), cut, size - 1),
        ("bytes=-%d" % k, cut, size - 1),
        ("bytes=-%d" % (k + 1), cut - 1, size - 1),
        ("bytes=-%d" % (k - 5), cut + 5, size - 1),
        ("bytes=%d-" % (cut - 3), cut - 3, size - 1),
        ("bytes=%d-" % (cut + 17), cut + 17, size - 1),
        ("bytes=%d-%d" % (cut + 3, cut + 3), cut + 3, cut + 3),
        ("bytes=100-%d" % (cut - 1), 100, cut - 1),
        ("bytes=1-%d" % (size * 2), 1, size - 1),
        ("bytes=-%d" % (size * 2), 0, size - 1),
        ("bytes=0-", 0, size - 1),
        # Numbers of any length, leading zeros and all.
        ("bytes=-" + "9" * 20, 0, size - 1),
        ("bytes=0-" + "9" * 20, 0, size - 1),
        ("bytes=%s1-5" % ("0" * 19), 1, 5),
        ("bytes=%s-" % ("0" * 25), 0, size - 1),
    ]


class EdgeFolders(unittest.TestCase):
    """What the suites of one edge in front of a folder of templates share:
    the origin folder, a folder for what the tool makes, the secret file,
    the tool, and the edge they start as cls.edge."""

    @classmethod
    def make_folders(cls, prefix):
        cls.dir = tempfile.mkdtemp(prefix=prefix)
        cls.origin = os.path.join(cls.dir, "origin")
        cls.made = os.path.join(cls.dir, "made")
        os.makedirs(cls.origin)
        os.makedirs(cls.made)
        cls.secret_file = os.path.join(cls.dir, "secret")
        with open(cls.secret_file, "w") as f:
            f.write(SECRET)
        cls.tool = harness.Tool(ARGS.tool)

    @classmethod
    def tearDownClass(cls):
        cls.edge.stop()
        shutil.rmtree(cls.dir, True)

    @classmethod
    def run_tool(cls, *args):
        result = cls.tool.run(*args)
        if result.code != 0:
            raise RuntimeError("trailurl-tool %s: %s" % (" ".join(args), result.err.decode(errors="replace")))
        return result.out


class EdgeTemplates(EdgeFolders):
    """One edge in front of a folder of templates of every kind: the fixture
    of EdgeTest, whose cases are those of edge_copies and edge_refusals."""

    @classmethod
    def setUpClass(cls):
        cls.make_folders("trailurl-edge-")

        hosts = {}
        with open(os.path.join(cls.made, "plain.dat"), "wb") as f:
            f.write(os.urandom(300 * 1024 + 7))
        hosts["plain.dat"] = os.path.join(cls.made, "plain.dat")
        hosts["archive.zip"] = harness.make_zip(os.path.join(cls.made, "archive.zip"))
        # Big enough that a copy is still on its way when a client goes away.
        big = os.path.join(cls.made, "big.dat")
        with open(big, "wb") as f:
            f.write(os.urandom(1 << 20))
            f.truncate(48 << 20)
        hosts["big.dat"] = big
        cls.signed = []
        if not signing.missing_programs():
            fixtures = signing.Fixtures(os.path.join(cls.dir, "signing"))
            cls.fixtures = fixtures
            for arch, kind in (("x64", "single"), ("x86", "dual"), ("x64", "timestamped")):
                name = "setup-%s-%s.exe" % (arch, kind)
                hosts[name] = fixtures.signed(arch, kind)
                signatures, timestamps = signing.KINDS[kind]
                cls.signed.append((name, lambda path, s=signatures, t=timestamps:
                                   signing.signature_problems(path, fixtures, s, t)))
            if not msi.missing_programs():
                packages = msi.Packages(os.path.join(cls.dir, "msi"), fixtures)
                hosts["setup.msi"] = packages.signed("small", "single")
                cls.signed.append(("setup.msi", lambda path: msi.signature_problems(path, packages, "single")))
        for name, path in hosts.items():
            cls.run_tool("template", "-o", os.path.join(cls.origin, name), path, URLS[0])
        cls.templates = sorted(hosts)

        # A file with an ordinary trailer, which is no template.
        stamped = os.path.join(cls.origin, "stamped.dat")
        shutil.copy(hosts["plain.dat"], stamped)
        cls.run_tool("stamp", stamped, URLS[1])

        cls.copies = {}
        cls.edge = Edge(cls.origin, cls.secret_file)

    @classmethod
    def copy(cls, name, url):
        """What stamp -o makes of the template for url, and K."""
        if (name, url) not in cls.copies:
            out = os.path.join(cls.made, "copy-%d" % len(cls.copies))
            cls.run_tool("stamp", "-o", out, os.path.join(cls.origin, name), url)
            k = len(cls.run_tool("tail", os.path.join(cls.origin, name), url))
            with open(out, "rb") as f:
                cls.copies[name, url] = (f.read(), k)
            os.remove(out)
        return cls.copies[name, url]

    def link(self, name, url, expires=3600, secret_file=None, edge=None):
        path = subprocess.run(["node", os.path.join(ARGS.source, "edge", "sign-link.mjs"), "--wasm", ARGS.wasm, "--secret-file",
                               secret_file or self.secret_file, "--expires", str(expires), name, url],
                              capture_output=True, check=True, text=True).stdout.strip()
        return (edge or self.edge).base + path

    def assertCopy(self, reply, expected, name):
        self.assertEqual((reply.code, reply.status), (0, 200), reply)
        self.assertEqual(len(reply.body), len(expected))
        self.assertTrue(reply.body == expected, "the copy differs from stamp -o of the template")
        self.assertEqual(reply.headers.get("content-length"), str(len(expected)))
        self.assertEqual(reply.headers.get("accept-ranges"), "bytes")
        self.assertEqual(reply.headers.get("cache-control"), "private")
        self.assertEqual(reply.headers.get("content-disposition"), 'attachment; filename="%s"' % name)

    def assertExtracts(self, body, url):
        """The launcher takes URL out of the downloaded copy BODY."""
        path = os.path.join(self.made, "download")
        target = os.path.join(self.made, "link.dat")
        with open(path, "wb") as f:
            f.write(body)
        subprocess.run([ARGS.exe, path, target], check=True, timeout=30)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), url.encode() + b"\0")
        os.remove(target)
        os.remove(path)


def configure():
    """Reads the suite's options (--server, --module and those of
    harness.parse_args) into ARGS, SERVER and MODULE; returns the rest of the
    command line, for unittest."""
    global ARGS, SERVER, MODULE
    if "--server" in sys.argv:
        at = sys.argv.index("--server")
        SERVER = sys.argv[at + 1]
        del sys.argv[at:at + 2]
    if "--module" in sys.argv:
        at = sys.argv.index("--module")
        MODULE = os.path.abspath(sys.argv[at + 1]) if sys.argv[at + 1] else None
        del sys.argv[at:at + 2]
    assert SERVER in ANSWERS, SERVER
    ARGS, rest = harness.parse_args("tool", "wasm", "source", "exe")
    for name in ("tool", "wasm", "source", "exe"):
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    return rest
