"""The per-download servers, asked with curl, from one table of cases:

- --server worker: the Worker through scripts/edge.sh, workerd running
  edge/worker.mjs with the real trailurl-tail.wasm, in front of nginx serving
  templates made by trailurl-tool;
- --server nginx-module: the distribution's nginx with the module
  (edge/nginx/, --module the .so) through scripts/edge-nginx.sh.

Every copy either serves must be byte for byte what `trailurl-tool stamp -o`
makes of the template; links are signed by edge/sign-link.mjs for both. The
copies of signed templates (template --sign-key) are what `stamp -o
--sign-key` makes but for the 64 bytes of their URL's signature, which is
randomized: both must verify under the vendor's public key.

TRAILURL_EDGE_WORKER (a folder with another worker.mjs and link.mjs) runs the
suite against an altered Worker, --module against another build of the
module; the negative controls (control.py) do."""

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
import link_cases  # noqa: E402
import msi  # noqa: E402
import secret_cases  # noqa: E402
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

    def __init__(self, origin, secret_file, allowed_hosts=None, location="", env=None):
        self.port = free_port()
        self.log = tempfile.TemporaryFile()
        script = "edge.sh" if SERVER == "worker" else "edge-nginx.sh"
        args = edge_command(origin, self.port, secret_file, allowed_hosts)
        env = dict(os.environ, TRAILURL_TAIL_WASM=ARGS.wasm, **(env or {}))
        if SERVER == "nginx-module":
            env.update(TRAILURL_NGINX_MODULE=MODULE, TRAILURL_NGINX_LOCATION=location)
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL,
                                        env=env, preexec_fn=stop_with_parent)
        line = b""
        deadline = time.monotonic() + 60
        while not line.endswith(b"\n"):
            ready, _, _ = select.select([self.process.stdout], [], [], max(0, deadline - time.monotonic()))
            chunk = os.read(self.process.stdout.fileno(), 1) if ready else b""
            if not chunk:
                self.process.kill()
                self.process.wait()
                error = self.stderr()
                self.process.stdout.close()
                self.log.close()
                raise RuntimeError("%s did not start: %s" % (script, error))
            line += chunk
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


class EdgeTest(EdgeFolders):
    """One edge in front of a folder of templates of every kind."""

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

    def test_full_downloads_are_the_tools_copies(self):
        for name in self.templates:
            size = os.path.getsize(os.path.join(self.origin, name))
            etags = set()
            for url in URLS:
                with self.subTest(name=name, url=url):
                    expected, k = self.copy(name, url)
                    self.assertLessEqual(k, 300)
                    self.assertEqual(len(expected), size)
                    reply = curl(self.link(name, url))
                    self.assertCopy(reply, expected, name)
                    self.assertRegex(reply.headers.get("etag", ""), r'^"[^"]+"$')
                    self.assertExtracts(reply.body, url)
                    etags.add(reply.headers["etag"])
                    # The same link again, and a fresh link for the same copy.
                    again = curl(self.link(name, url, expires=7200))
                    self.assertEqual(again.headers.get("etag"), reply.headers["etag"])
                    self.assertTrue(again.body == expected)
            self.assertEqual(len(etags), len(URLS), "each copy has its own ETag")

    def test_ranges_are_those_of_the_tools_copies(self):
        for name in self.templates:
            url = URLS[2]
            expected, k = self.copy(name, url)
            link = self.link(name, url)
            for header, first, last in single_ranges(len(expected), k):
                with self.subTest(name=name, range=header):
                    reply = curl(link, "-H", "Range: " + header)
                    self.assertEqual((reply.code, reply.status), (0, 206), reply)
                    self.assertEqual(reply.headers.get("content-range"), "bytes %d-%d/%d" % (first, last, len(expected)))
                    self.assertEqual(reply.headers.get("content-length"), str(last - first + 1))
                    self.assertTrue(reply.body == expected[first:last + 1], "the range differs from the copy's")

    def test_a_sparse_template_of_several_gib(self):
        # 5 GiB, mostly a hole: the ranges that are not most of the file
        # compared as they are, and the whole copy by its hash as it comes.
        name, url = "huge.dat", URLS[2]
        host = os.path.join(self.made, "huge-host.dat")
        with open(host, "wb") as f:
            f.write(os.urandom(1 << 20))
            f.seek((5 << 30) - (1 << 20))
            f.write(os.urandom(1 << 20))
        template = os.path.join(self.origin, name)
        self.run_tool("template", "-o", template, host, URLS[0])
        os.remove(host)
        expected = os.path.join(self.made, "huge-copy.dat")
        self.run_tool("stamp", "-o", expected, template, url)
        self.addCleanup(os.remove, expected)
        k = len(self.run_tool("tail", template, url))
        size = os.path.getsize(expected)
        self.assertGreater(size, 5 << 30)
        link = self.link(name, url)
        with open(expected, "rb") as f:
            for header, first, last in single_ranges(size, k):
                if last - first >= 64 << 20:
                    continue
                with self.subTest(range=header):
                    reply = curl(link, "-H", "Range: " + header)
                    self.assertEqual((reply.status, reply.headers.get("content-range")),
                                     (206, "bytes %d-%d/%d" % (first, last, size)))
                    f.seek(first)
                    self.assertTrue(reply.body == f.read(last - first + 1), "the range differs from the copy's")
            f.seek(0)
            want = hashlib.sha256()
            for chunk in iter(lambda: f.read(8 << 20), b""):
                want.update(chunk)
        got = hashlib.sha256()
        client = subprocess.Popen(["curl", "-sS", "--fail", "--max-time", "300", link], stdout=subprocess.PIPE)
        count = 0
        for chunk in iter(lambda: client.stdout.read(8 << 20), b""):
            got.update(chunk)
            count += len(chunk)
        client.stdout.close()
        self.assertEqual(client.wait(), 0)
        self.assertEqual(count, size)
        self.assertEqual(got.digest(), want.digest(), "the copy differs from stamp -o of the template")

    def test_resume_with_if_range(self):
        name, url = "plain.dat", URLS[1]
        expected, k = self.copy(name, url)
        link = self.link(name, url)
        etag = curl(link, head=True).headers["etag"]
        cut = len(expected) - k - 50
        # The ETag as it is, and between blanks and tabs.
        for validator in (etag, "\t" + etag + "\t", " \t" + etag + " "):
            with self.subTest(validator=validator):
                resumed = curl(link, "-H", "Range: bytes=%d-" % cut, "-H", "If-Range: " + validator)
                self.assertEqual(resumed.status, 206)
                self.assertTrue(resumed.body == expected[cut:])
                self.assertEqual(resumed.count("accept-ranges"), 1, resumed.fields)
        # A validator of another copy, or a date, gets the whole copy.
        other = curl(self.link(name, URLS[0]), head=True).headers["etag"]
        for validator in (other, "Sun, 20 Dec 2026 10:00:00 GMT", '"x"', "W/" + etag):
            with self.subTest(validator=validator):
                self.assertCopy(curl(link, "-H", "Range: bytes=%d-" % cut, "-H", "If-Range: " + validator),
                                expected, name)

    def test_if_unmodified_since_is_ignored_as_the_copy_has_no_date(self):
        name, url = "plain.dat", URLS[0]
        expected, _ = self.copy(name, url)
        link = self.link(name, url)
        for date in ("Thu, 01 Jan 1970 00:00:00 GMT", "Sun, 20 Dec 2026 10:00:00 GMT", "Fri, 31 Dec 9999 23:59:59 GMT",
                     "not a date"):
            with self.subTest(date=date):
                reply = curl(link, "-H", "If-Unmodified-Since: " + date)
                self.assertCopy(reply, expected, name)
                self.assertNotIn("last-modified", reply.headers)
                ranged = curl(link, "-H", "If-Unmodified-Since: " + date, "-H", "Range: bytes=5-9")
                self.assertEqual((ranged.status, ranged.body), (206, expected[5:10]))

    def test_a_range_between_blanks_and_tabs(self):
        name, url = "plain.dat", URLS[0]
        expected, _ = self.copy(name, url)
        for header in ("bytes=\t5-9", "bytes= 5-9 ", "bytes=5-9\t", "bytes=\t-3"):
            with self.subTest(range=header):
                reply = curl(self.link(name, url), "-H", "Range: " + header)
                first = 5 if "5" in header else len(expected) - 3
                last = 9 if "9" in header else len(expected) - 1
                self.assertEqual((reply.status, reply.headers.get("content-range")),
                                 (206, "bytes %d-%d/%d" % (first, last, len(expected))))
                self.assertTrue(reply.body == expected[first:last + 1])

    def test_whole_copy_for_several_ranges_and_bad_range_headers(self):
        name, url = "archive.zip", URLS[1]
        expected, _ = self.copy(name, url)
        link = self.link(name, url)
        for header in ("bytes=0-0,5-9", "bytes=0-1, -1", "bytes=5-2", "bytes=-", "lines=0-5", "bytes=a-b",
                       "bytes=0-1-2", "bytes=" + "9" * 20 + "-" + "9" * 19, "bytes=" + "9" * 21 + "-" + "9" * 20):
            with self.subTest(range=header):
                self.assertCopy(curl(link, "-H", "Range: " + header), expected, name)
        # Two Range fields, even alike, are no single range (the Worker sees
        # them joined by a comma).
        for fields in (("bytes=0-5", "bytes=10-20"), ("bytes=0-5", "bytes=0-5")):
            with self.subTest(fields=fields):
                self.assertCopy(curl(link, *[a for f in fields for a in ("-H", "Range: " + f)]), expected, name)

    def test_unsatisfiable_ranges(self):
        name, url = "plain.dat", URLS[0]
        expected, _ = self.copy(name, url)
        link = self.link(name, url)
        for header in ("bytes=%d-" % len(expected), "bytes=%d-%d" % (len(expected) + 5, len(expected) + 9),
                       "bytes=-0", "bytes=" + "9" * 20 + "-", "bytes=" + "9" * 19 + "-" + "9" * 20, "bytes=-000"):
            for head in (False, True):
                with self.subTest(range=header, head=head):
                    reply = curl(link, "-H", "Range: " + header, head=head)
                    self.assertEqual(reply.status, 416)
                    self.assertEqual(reply.headers.get("content-range"), "bytes */%d" % len(expected))
                    self.assertEqual(reply.headers.get("content-length"), "0")
                    self.assertEqual(reply.body, b"")

    def test_head_has_the_headers_of_get_and_no_body(self):
        name, url = "setup-x64-single.exe" if self.signed else "plain.dat", URLS[2]
        expected, k = self.copy(name, url)
        link = self.link(name, url)
        get = curl(link)
        head = curl(link, head=True)
        self.assertEqual(head.status, 200)
        self.assertEqual(head.body, b"")
        for field in ("content-length", "etag", "accept-ranges", "cache-control", "content-disposition",
                      "content-type"):
            self.assertEqual(head.headers.get(field), get.headers.get(field), field)
        ranged = curl(link, "-H", "Range: bytes=-%d" % (k + 2), head=True)
        self.assertEqual((ranged.status, ranged.headers.get("content-length")), (206, str(k + 2)))

    def test_signed_copies_verify_and_carry_their_url(self):
        if not self.signed:
            self.skipTest("not installed: " + ", ".join(signing.missing_programs()))
        for name, problems in self.signed:
            for url in (URLS[0], URLS[2]):
                with self.subTest(name=name, url=url):
                    reply = curl(self.link(name, url))
                    self.assertEqual(reply.status, 200)
                    path = os.path.join(self.made, "download-" + name)
                    with open(path, "wb") as f:
                        f.write(reply.body)
                    self.assertEqual(problems(path), [])
                    self.assertExtracts(reply.body, url)

    def test_links_that_are_missing_wrong_or_expired_get_403(self):
        name, url = "plain.dat", URLS[1]
        good = self.link(name, url)
        path, query = good[len(self.edge.base):].split("?")
        fields = dict(part.split("=", 1) for part in query.split("&"))
        u, e, s = fields["u"], fields["e"], fields["s"]
        other_secret = os.path.join(self.dir, "other-secret")
        with open(other_secret, "w") as f:
            f.write("another secret")
        flipped = s[:10] + ("0" if s[10] != "0" else "1") + s[11:]
        malformed, mismatch, expired = "malformed link", "signature does not match", "expired link"
        cases = {
            "no query": (path, malformed),
            "no signature": ("%s?u=%s&e=%s" % (path, u, e), malformed),
            "no address": ("%s?e=%s&s=%s" % (path, e, s), malformed),
            "no expiry": ("%s?u=%s&s=%s" % (path, u, s), malformed),
            "empty signature": ("%s?u=%s&e=%s&s=" % (path, u, e), malformed),
            "wrong signature": ("%s?u=%s&e=%s&s=%s" % (path, u, e, flipped), mismatch),
            "upper-case signature": ("%s?u=%s&e=%s&s=%s" % (path, u, e, s.upper()), malformed),
            "short signature": ("%s?u=%s&e=%s&s=%s" % (path, u, e, s[:-2]), malformed),
            "other secret": (self.link(name, url, secret_file=other_secret)[len(self.edge.base):], mismatch),
            "tampered address": ("%s?u=%s&e=%s&s=%s" % (path, u.replace("4711", "4712"), e, s), mismatch),
            "tampered expiry": ("%s?u=%s&e=%d&s=%s" % (path, u, int(e) + 1, s), mismatch),
            "tampered name": ("/archive.zip?u=%s&e=%s&s=%s" % (u, e, s), mismatch),
            "bad name": ("/.hidden?u=%s&e=%s&s=%s" % (u, e, s), malformed),
            "second address": ("%s?u=%s&e=%s&s=%s&u=https%%3A%%2F%%2Fevil.example%%2F" % (path, u, e, s), malformed),
            "extra parameter": ("%s?u=%s&e=%s&s=%s&x=1" % (path, u, e, s), malformed),
            "expired": (self.link(name, url, expires=-60)[len(self.edge.base):], expired),
            "expired now": (self.link(name, url, expires=0)[len(self.edge.base):], expired),
            # Expiry is told only of a link whose signature is right.
            "expired, other secret": (self.link(name, url, expires=-60, secret_file=other_secret)[len(self.edge.base):],
                                      mismatch),
        }
        for case, (target, reason) in cases.items():
            for head in (False, True):
                with self.subTest(case=case, head=head):
                    refused(self, curl(self.edge.base + target, head=head), 403, reason, head)
        self.assertEqual(curl(good).status, 200, "the link the cases were made from is good")
        self.assertRefusalsLogged([("403 " + reason, target.split("?")[0]) for target, reason in cases.values()],
                                  [s, flipped, u])

    def assertRefusalsLogged(self, lines, secrets):
        """The log has one line for each refusal of LINES (the status and
        reason, the path), none of them with any of SECRETS (the signature,
        the address), and the log not the secret: the Worker's lines are
        "trailurl: STATUS REASON /NAME"; the module's at info in its error
        log, "trailurl: STATUS REASON, client: ADDRESS, uri: "/NAME""."""
        if self.edge.error_log is None:
            log = self.edge.stderr()
            logged = [line for line in log.splitlines() if line.startswith("trailurl: ")]
            for line, path in set(lines):
                # GET and HEAD of each case.
                self.assertEqual(logged.count("trailurl: %s %s" % (line, path)), 2 * lines.count((line, path)), line)
            self.assertNotIn(SECRET.strip(), log)
            for secret in secrets:
                self.assertFalse([line for line in logged if secret in line], secret)
            return
        with open(self.edge.error_log) as f:
            log = f.read()
        logged = [line for line in log.splitlines() if "trailurl: " in line]
        for line, path in set(lines):
            # GET and HEAD of each case, at info.
            entries = [entry for entry in logged if entry.endswith('trailurl: %s, client: 127.0.0.1, uri: "%s"'
                                                                   % (line, path))]
            self.assertEqual(len(entries), 2 * lines.count((line, path)), line)
            self.assertTrue(all(" [info] " in entry for entry in entries), entries)
        # nginx's own lines (a client that went away) name the request, as
        # its access log does; the module's name neither link nor secret.
        self.assertNotIn(SECRET.strip(), log)
        for secret in secrets:
            self.assertFalse([line for line in logged if secret in line], secret)

    def test_hostile_paths_cannot_split_or_forge_log_lines(self):
        good = self.link("plain.dat", URLS[1])
        query = good.split("?", 1)[1]
        signature = query.split("&s=")[1]
        for target in HOSTILE_PATHS:
            with self.subTest(target=target):
                self.assertEqual(raw_status(self.edge.port, target + "?" + query), 403)
        log = self.read_log()
        for target in HOSTILE_PATHS:
            with self.subTest(target=target):
                reason = "signature does not match" if NAME_RULE.match(link_name(target)) else "malformed link"
                if self.edge.error_log is None:
                    line = "trailurl: 403 %s %s" % (reason, logged_path(target))
                else:
                    line = 'trailurl: 403 %s, client: 127.0.0.1, uri: "%s"' % (reason, logged_path(target))
                self.assertEqual(len([entry for entry in log.splitlines() if entry.endswith(line)]), 1, line)
        # Every line that tells of them is one of the server's own.
        own = (re.compile(r"^trailurl: 403 ") if self.edge.error_log is None else
               re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[info\] \d+#\d+: \*\d+ trailurl: 403 "))
        told = [entry for entry in log.splitlines() if "forged" in entry]
        self.assertEqual(len(told), len(HOSTILE_PATHS), told)
        self.assertEqual([entry for entry in told if not own.match(entry)], [])
        self.assertFalse([entry for entry in told if signature in entry or "4711" in entry])

    def read_log(self):
        """The server's log so far: the module's error log, the Worker's
        standard error."""
        if self.edge.error_log is None:
            return self.edge.stderr()
        with open(self.edge.error_log, encoding="latin-1") as f:
            return f.read()

    def test_the_address_is_decoded_as_a_web_form(self):
        # The link's u as a client may send it: '+' for a blank, hex digits
        # in either case, UTF-8 and bytes that are none (U+FFFD), a '%' that
        # starts no escape. Each must verify (signed for the decoded
        # address): then the tail takes it or the address is refused.
        name = "plain.dat"
        cases = [
            ("https%3A%2F%2Fwww.example.com%2Fa+b", "https://www.example.com/a b"),
            ("https%3a%2f%2fwww.example.com%2f%7e", "https://www.example.com/~"),
            ("https://www.example.com/%C3%A9", "https://www.example.com/\u00e9"),
            ("https://www.example.com/%FF%C3", "https://www.example.com/\ufffd\ufffd"),
            ("https://www.example.com/%E2%82x", "https://www.example.com/\ufffdx"),
            ("https://www.example.com/%zz%4", "https://www.example.com/%zz%4"),
            ("https://www.example.com/?a=1%26b", "https://www.example.com/?a=1&b"),
        ]
        for raw, url in cases:
            with self.subTest(raw=raw):
                # Signed as it stands: some of these the tail refuses.
                path, query = unchecked_link(self.secret_file, name, url).split("?")
                fields = dict(part.split("=", 1) for part in query.split("&"))
                reply = curl("%s%s?e=%s&u=%s&s=%s" % (self.edge.base, path, fields["e"], raw, fields["s"]))
                if self.tool.run("tail", os.path.join(self.origin, name), url).code == 0:
                    self.assertCopy(reply, self.copy(name, url)[0], name)
                else:
                    refused(self, reply, 400, "address refused")
        # Signed for a '+' and sent as one, it is read as a blank: the
        # signature does not match.
        path, query = self.link(name, "https://www.example.com/a+b")[len(self.edge.base):].split("?")
        fields = dict(part.split("=", 1) for part in query.split("&"))
        reply = curl("%s%s?e=%s&u=%s&s=%s" % (self.edge.base, path, fields["e"], "https://www.example.com/a+b",
                                               fields["s"]))
        refused(self, reply, 403, "signature does not match")

    def test_addresses_that_the_tail_refuses_get_400(self):
        for url in ("https://www.example.com/buy now", "https://www.example.com/" + "x" * 236,
                    "ftp://www.example.com/", 'https://www.example.com/"', "https://www.example.com/" + "x" * 5000):
            with self.subTest(url=url[:80]):
                refused(self, curl(self.edge.base + unchecked_link(self.secret_file, "plain.dat", url)), 400,
                        "address refused")

    def test_missing_template_is_404_and_a_file_that_is_none_an_error(self):
        refused(self, curl(self.link("nothing-here.dat", URLS[0])), 404, ANSWERS[SERVER]["no such template"])
        refused(self, curl(self.link("stamped.dat", URLS[0])), *ANSWERS[SERVER]["not a template"])

    def test_other_methods_get_405(self):
        link = self.link("plain.dat", URLS[0])
        for method in ("POST", "PUT", "DELETE", "OPTIONS"):
            with self.subTest(method=method):
                reply = curl(link, "-X", method)
                refused(self, reply, 405, "method not allowed")
                self.assertEqual(reply.headers.get("allow"), "GET, HEAD")

    def test_a_client_that_goes_away_leaves_the_worker_serving(self):
        name, url = "big.dat", URLS[1]
        expected, _ = self.copy(name, url)
        target = self.link(name, url)[len(self.edge.base):]
        for _ in range(5):
            with socket.create_connection(("127.0.0.1", self.edge.port), timeout=30) as s:
                s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % target).encode())
                got = 0
                while got < (1 << 20):
                    chunk = s.recv(65536)
                    self.assertTrue(chunk, "the edge closed the connection first")
                    got += len(chunk)
        reply = curl(self.edge.base + target)
        self.assertEqual((reply.status, len(reply.body)), (200, len(expected)))
        self.assertEqual(hashlib.sha256(reply.body).digest(), hashlib.sha256(expected).digest())
        self.assertIsNone(self.edge.process.poll())


# Where a signed copy's signature lies, counted from its end: the record's 64
# bytes after its 16-byte mark, right before the URL's 259 bytes and the
# count.
SIGNATURE_FROM_END = 263 + 64


def signature_span(size):
    """The offsets first..end (end exclusive) of the signature in a signed
    copy of SIZE bytes."""
    return size - SIGNATURE_FROM_END, size - 263


def masked(data, size):
    """DATA, a copy of SIZE bytes, with the bytes zeroed that differ between
    two signed copies for one URL: the signature's, and the two balance bytes
    before the record, which in a signed PE keep the CheckSum whatever the
    signature (they stand as the template has them in any other file)."""
    first, end = signature_span(size)
    data = bytearray(data)
    for i in list(range(first, end)) + [size - 345, size - 344]:
        data[i] = 0
    return bytes(data)


class SignedTemplatesTest(EdgeFolders):
    """An edge with the vendor's key in front of signed templates of each kind
    (and an unsigned one), and an edge without the key."""

    @classmethod
    def setUpClass(cls):
        cls.make_folders("trailurl-edge-signed-")
        cls.key = os.path.join(cls.dir, "vendor.key")
        cls.public_key = os.path.join(cls.dir, "vendor.pub")
        cls.run_tool("key", "-o", cls.key)

        hosts = {}
        with open(os.path.join(cls.made, "plain.dat"), "wb") as f:
            f.write(os.urandom(200 * 1024 + 3))
        hosts["plain.dat"] = os.path.join(cls.made, "plain.dat")
        hosts["archive.zip"] = harness.make_zip(os.path.join(cls.made, "archive.zip"))
        cls.checks = {}  # name: the signature checks of a signed installer's copy
        if not signing.missing_programs():
            fixtures = signing.Fixtures(os.path.join(cls.dir, "signing"))
            hosts["setup.exe"] = fixtures.signed("x64", "single")
            cls.checks["setup.exe"] = lambda path: signing.signature_problems(path, fixtures, 1, 0)
            if not msi.missing_programs():
                packages = msi.Packages(os.path.join(cls.dir, "msi"), fixtures)
                hosts["setup.msi"] = packages.signed("small", "single")
                cls.checks["setup.msi"] = lambda path: msi.signature_problems(path, packages, "single")
        for name, path in hosts.items():
            cls.run_tool("template", "--sign-key", cls.key, "-o", os.path.join(cls.origin, name), path, URLS[0])
        cls.templates = sorted(hosts)
        # A template of the first version beside them: served as before.
        cls.run_tool("template", "-o", os.path.join(cls.origin, "unsigned.dat"), hosts["plain.dat"], URLS[0])
        cls.copies = {}
        cls.edge = Edge(cls.origin, cls.secret_file, env={"TRAILURL_URL_SIGNING_KEY": cls.key})

    @classmethod
    def copy(cls, name, url):
        """What stamp -o --sign-key makes of the template for URL."""
        if (name, url) not in cls.copies:
            out = os.path.join(cls.made, "copy-%d" % len(cls.copies))
            cls.run_tool("stamp", "--sign-key", cls.key, "-o", out, os.path.join(cls.origin, name), url)
            with open(out, "rb") as f:
                cls.copies[name, url] = f.read()
            os.remove(out)
        return cls.copies[name, url]

    def link(self, name, url, edge=None):
        path = subprocess.run(["node", os.path.join(ARGS.source, "edge", "sign-link.mjs"), "--wasm", ARGS.wasm,
                               "--secret-file", self.secret_file, name, url],
                              capture_output=True, check=True, text=True).stdout.strip()
        return (edge or self.edge).base + path

    def verdict(self, body):
        """What show --public-key says of the copy BODY's signature."""
        path = os.path.join(self.made, "verdict")
        with open(path, "wb") as f:
            f.write(body)
        result = self.tool.run("show", "--public-key", self.public_key, path)
        os.remove(path)
        self.assertEqual(result.code, 0, result.err)
        return [line for line in result.err.decode().splitlines() if "signature" in line]

    def assertVerifies(self, body, url):
        """BODY carries URL and a signature of it that verifies, which a
        changed signature byte does not."""
        self.assertEqual(body[-263:-4].split(b"\0")[0], url.encode())
        self.assertEqual(len(self.verdict(body)), 1)
        self.assertIn("signature: verifies", self.verdict(body)[0])
        first, _ = signature_span(len(body))
        broken = body[:first + 5] + bytes([body[first + 5] ^ 0x01]) + body[first + 6:]
        self.assertNotIn("signature: verifies", " ".join(self.verdict(broken)))

    def assertSignedCopy(self, reply, name, url):
        """REPLY is the whole copy of NAME for URL: stamp -o --sign-key's but
        for the signature, which verifies."""
        expected = self.copy(name, url)
        self.assertEqual((reply.code, reply.status), (0, 200), reply)
        self.assertEqual(len(reply.body), len(expected))
        self.assertTrue(masked(reply.body, len(expected)) == masked(expected, len(expected)),
                        "the copy differs from stamp -o --sign-key of the template outside the signature")
        self.assertRegex(reply.headers.get("etag", ""), r'^W/"[^"]+"$')
        self.assertVerifies(reply.body, url)
        self.assertVerifies(expected, url)

    def test_full_downloads_carry_a_signature_of_their_url(self):
        for name in self.templates:
            for url in URLS:
                with self.subTest(name=name, url=url):
                    reply = curl(self.link(name, url))
                    self.assertSignedCopy(reply, name, url)
                    # The launcher takes the URL and its record out of it.
                    path = os.path.join(self.made, "download")
                    target = os.path.join(self.made, "link.dat")
                    with open(path, "wb") as f:
                        f.write(reply.body)
                    subprocess.run([ARGS.exe, path, target], check=True, timeout=30)
                    with open(target, "rb") as f:
                        self.assertEqual(f.read(), url.encode() + b"\0" + reply.body[-343:-263])
                    if name in self.checks:
                        self.assertEqual(self.checks[name](path), [])
                    os.remove(target)
                    os.remove(path)

    def test_a_keyed_launcher_opens_the_address_of_a_downloaded_copy(self):
        """The box of a launcher that holds the vendor's key, on the URL file
        extracted from a download, opens the link's address on OK; the same
        URL file with one signature byte changed shows no box."""
        keyed = os.path.join(self.made, "keyed-trailurl")
        self.run_tool("launcher", "-o", keyed, "--public-key", self.public_key, ARGS.exe)
        os.chmod(keyed, 0o755)
        x = harness.Xvfb()
        self.addCleanup(x.stop)
        for url in URLS:
            with self.subTest(url=url):
                reply = curl(self.link("plain.dat", url))
                self.assertSignedCopy(reply, "plain.dat", url)
                folder = tempfile.mkdtemp(prefix="box-", dir=self.made)
                download, url_file = os.path.join(folder, "download"), os.path.join(folder, "link.dat")
                with open(download, "wb") as f:
                    f.write(reply.body)
                subprocess.run([ARGS.exe, download, url_file], check=True, timeout=30)
                with open(url_file, "rb") as f:
                    signed = f.read()
                broken = signed[:-1] + bytes([signed[-1] ^ 0x01])
                for name, data, opens in (("signed", signed, True), ("broken", broken, False)):
                    xdg = harness.FakeXdgOpen(os.path.join(folder, name), linger=30)
                    self.addCleanup(xdg.stop)
                    with open(url_file, "wb") as f:
                        f.write(data)
                    env = x.env(PATH=xdg.path(), LANG="C", LC_ALL="C")
                    process = subprocess.Popen([keyed, url_file], env=env, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL)
                    if opens:
                        x.press(x.wait_window(), "Return")
                    self.assertEqual(process.wait(timeout=30), 0)
                    if opens:
                        lines = xdg.wait()
                        self.assertIsNotNone(lines, "the keyed launcher opened nothing")
                        self.assertEqual(lines[0], "arg " + url)
                    else:
                        self.assertFalse(x.has_window(), "a box for a URL file whose signature is broken")
                        self.assertFalse(xdg.opened(), "a URL file whose signature is broken was opened")

    def test_ranges_are_those_of_the_copy_and_if_range_never_joins_two(self):
        name, url = "plain.dat", URLS[2]
        expected = self.copy(name, url)
        size = len(expected)
        link = self.link(name, url)
        k = 343
        sig_first, sig_end = signature_span(size)
        for header, first, last in single_ranges(size, k):
            with self.subTest(range=header):
                reply = curl(link, "-H", "Range: " + header)
                self.assertEqual((reply.code, reply.status), (0, 206), reply)
                self.assertEqual(reply.headers.get("content-range"), "bytes %d-%d/%d" % (first, last, size))
                whole = expected[:first] + reply.body + expected[last + 1:]
                self.assertEqual(len(whole), size)
                self.assertTrue(masked(whole, size) == masked(expected, size), "the range differs from the copy's")
                if first <= sig_first and last >= sig_end - 1:
                    self.assertVerifies(whole, url)
        # A resumed download with the copy's (weak) validator gets the whole
        # copy again, with a signature of its own.
        etag = curl(link, head=True).headers["etag"]
        self.assertTrue(etag.startswith("W/"))
        resumed = curl(link, "-H", "Range: bytes=%d-" % (sig_first + 10), "-H", "If-Range: " + etag)
        self.assertSignedCopy(resumed, name, url)

    def test_an_unsigned_template_is_served_as_before(self):
        url = URLS[1]
        out = os.path.join(self.made, "unsigned-copy")
        self.run_tool("stamp", "-o", out, os.path.join(self.origin, "unsigned.dat"), url)
        with open(out, "rb") as f:
            expected = f.read()
        reply = curl(self.link("unsigned.dat", url))
        self.assertEqual(reply.status, 200)
        self.assertTrue(reply.body == expected)
        self.assertRegex(reply.headers.get("etag", ""), r'^"[^"]+"$')

    def test_without_the_key_a_signed_template_is_refused(self):
        edge = Edge(self.origin, self.secret_file)
        self.addCleanup(edge.stop)
        for head in (False, True):
            with self.subTest(head=head):
                refused(self, curl(self.link("plain.dat", URLS[0], edge), head=head), 500,
                        "signed template and no URL signing key", head)
        self.assertEqual(curl(self.link("unsigned.dat", URLS[0], edge)).status, 200)

    def test_a_key_that_cannot_sign_is_refused_and_never_shown(self):
        keys = os.path.join(self.dir, "bad-keys")
        os.makedirs(keys, exist_ok=True)

        def openssl(name, *args):
            path = os.path.join(keys, name)
            subprocess.run(["openssl", "genpkey", *args, "-out", path], check=True, capture_output=True)
            return path

        garbled = os.path.join(keys, "garbled.key")
        with open(self.key) as f:
            lines = f.read().splitlines()
        with open(garbled, "w") as f:
            f.write("\n".join([lines[0], lines[1][::-1]] + lines[2:]) + "\n")
        cases = {
            "another curve": openssl("p384.key", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"),
            "another algorithm": openssl("ed25519.key", "-algorithm", "ED25519"),
            "garbled": garbled,
            "a public key": self.public_key,
            "no such file": os.path.join(keys, "missing.key"),
        }
        for case, path in cases.items():
            with self.subTest(case=case):
                material = []
                if os.path.exists(path):
                    with open(path) as f:
                        material = [line for line in f.read().splitlines() if line and "-----" not in line]
                try:
                    edge = Edge(self.origin, self.secret_file, env={"TRAILURL_URL_SIGNING_KEY": path})
                except RuntimeError as e:
                    # Refused while the configuration is read.
                    told = str(e)
                    self.assertIn(os.path.basename(path), told)
                else:
                    # Refused on every request, a template of either version.
                    self.addCleanup(edge.stop)
                    for name in ("plain.dat", "unsigned.dat"):
                        refused(self, curl(self.link(name, URLS[0], edge)), 500,
                                "worker not configured: URL_SIGNING_KEY: not an ECDSA P-256 private key in "
                                "PKCS#8 PEM")
                    told = edge.stderr()
                for line in material:
                    self.assertNotIn(line, told)


class AllowedHostsTest(unittest.TestCase):
    """An edge with an allow-list, and one whose origin stops."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="trailurl-edge-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.secret_file = os.path.join(self.dir, "secret")
        with open(self.secret_file, "w") as f:
            f.write(SECRET)
        self.origin = os.path.join(self.dir, "origin")
        os.makedirs(self.origin)
        host = os.path.join(self.dir, "host.dat")
        with open(host, "wb") as f:
            f.write(os.urandom(20000))
        self.template = os.path.join(self.origin, "t.dat")
        subprocess.run([ARGS.tool, "template", "-o", self.template, host, URLS[0]], check=True)

    def link(self, edge, url):
        path = subprocess.run(["node", os.path.join(ARGS.source, "edge", "sign-link.mjs"), "--wasm", ARGS.wasm, "--secret-file",
                               self.secret_file, "t.dat", url], capture_output=True, check=True, text=True).stdout
        return edge.base + path.strip()

    def expected(self, url):
        out = os.path.join(self.dir, "copy")
        subprocess.run([ARGS.tool, "stamp", "-o", out, self.template, url], check=True)
        with open(out, "rb") as f:
            return f.read()

    def test_hosts_outside_the_list_get_400(self):
        edge = Edge(self.origin, self.secret_file, "example.com;shop.reseller.example")
        self.addCleanup(edge.stop)
        for url in ("https://www.example.com/buy", "https://shop.reseller.example/x?ref=1", "http://example.com/"):
            with self.subTest(url=url):
                reply = curl(self.link(edge, url))
                self.assertEqual(reply.status, 200)
                self.assertTrue(reply.body == self.expected(url))
        for url in ("https://other.example/buy", "https://notexample.com/", "https://www.example.com.evil.example/",
                    "https://www.example.com@other.example/", "https://www.example.com:8443/"):
            with self.subTest(url=url):
                refused(self, curl(edge.base + unchecked_link(self.secret_file, "t.dat", url)), 400,
                        "host not allowed")

    def test_an_allow_list_as_long_as_the_worker_takes(self):
        # 1,023 characters: the Worker's buffer and its NUL; one more is
        # refused, by the module as it starts, by the Worker for every
        # request.
        def hosts(length):
            names = []
            while len(";".join(names + ["example.com"])) + 30 < length:
                names.append("h%04d.example" % len(names))
            filler = length - len(";".join(names + ["example.com"])) - 1 - len(".example")
            text = ";".join(names + ["f" * filler + ".example", "example.com"])
            self.assertEqual(len(text), length)
            return text

        edge = Edge(self.origin, self.secret_file, hosts(1023))
        self.addCleanup(edge.stop)
        url = "https://www.example.com/buy"
        self.assertTrue(curl(self.link(edge, url)).body == self.expected(url))
        refused(self, curl(edge.base + unchecked_link(self.secret_file, "t.dat", "https://other.example/")), 400,
                "host not allowed")
        if SERVER == "worker":
            edge = Edge(self.origin, self.secret_file, hosts(1024))
            self.addCleanup(edge.stop)
            refused(self, curl(self.link(edge, url)), 500, "worker not configured")
        else:
            with self.assertRaisesRegex(RuntimeError, r"\[emerg\] \d+#\d+: \"trailurl_allowed_hosts\" directive is "
                                                      r"longer than 1023 characters in "):
                Edge(self.origin, self.secret_file, hosts(1024))

    def test_a_template_replaced_meanwhile_is_served_as_it_is_now(self):
        edge = Edge(self.origin, self.secret_file)
        self.addCleanup(edge.stop)
        link = self.link(edge, URLS[1])
        first = curl(link)
        self.assertTrue(first.body == self.expected(URLS[1]))
        # Another template of another size, with another time (nginx's ETag
        # is made of both), while the Worker still keeps the old one's end.
        host = os.path.join(self.dir, "host2.dat")
        with open(host, "wb") as f:
            f.write(os.urandom(30000))
        subprocess.run([ARGS.tool, "template", "-o", self.template, host, URLS[0]], check=True)
        os.utime(self.template, (time.time() + 100, time.time() + 100))
        second = curl(link)
        self.assertEqual(second.status, 200)
        self.assertTrue(second.body == self.expected(URLS[1]), "a copy of the template as it is now")
        self.assertNotEqual(second.headers.get("etag"), first.headers.get("etag"))

    def test_an_origin_that_stops_mid_way_fails_the_download(self):
        if SERVER != "worker":
            self.skipTest("the module reads its templates itself, from no origin")
        big = os.path.join(self.dir, "big.dat")
        with open(big, "wb") as f:
            f.write(os.urandom(1 << 20))
            f.truncate(64 << 20)
        template = os.path.join(self.origin, "big.dat")
        subprocess.run([ARGS.tool, "template", "-o", template, big, URLS[0]], check=True)
        # The whole copy, and a range that ends before the tail (which the
        # Worker passes on from the origin as it comes).
        for extra in ([], ["-r", "0-%d" % (48 << 20)]):
            with self.subTest(extra=extra):
                edge = Edge(self.origin, self.secret_file)
                self.addCleanup(edge.stop)
                path = subprocess.run(["node", os.path.join(ARGS.source, "edge", "sign-link.mjs"), "--wasm", ARGS.wasm, "--secret-file",
                                       self.secret_file, "big.dat", URLS[1]], capture_output=True, check=True,
                                      text=True).stdout.strip()
                out = os.path.join(self.dir, "partial")
                client = subprocess.Popen(["curl", "-sS", "--max-time", "60", "--limit-rate", "4M", "-o", out,
                                           *extra, edge.base + path], stderr=subprocess.DEVNULL)
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline and (not os.path.exists(out) or os.path.getsize(out) < (1 << 20)):
                    time.sleep(0.05)
                os.kill(edge.nginx_pid, signal.SIGTERM)
                code = client.wait(timeout=90)
                # 18: the body ended short of Content-Length; 56: the connection broke.
                self.assertIn(code, (18, 56), "curl took a cut-off download for a whole one")
                self.assertLess(os.path.getsize(out), 48 << 20)
                os.remove(out)

    def test_a_stopped_origin_gets_502(self):
        if SERVER != "worker":
            self.skipTest("the module reads its templates itself, from no origin")
        edge = Edge(self.origin, self.secret_file)
        self.addCleanup(edge.stop)
        link = self.link(edge, URLS[1])
        self.assertEqual(curl(link).status, 200)
        os.kill(edge.nginx_pid, signal.SIGTERM)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and os.path.exists("/proc/%d" % edge.nginx_pid):
            time.sleep(0.05)
        stopped = time.monotonic()
        # What needs the body needs the origin.
        for extra in ([], ["-H", "Range: bytes=0-10"]):
            with self.subTest(extra=extra):
                refused(self, curl(link, *extra), 502, "origin unreachable")
        # The template's end is kept for a few seconds; after that, nothing
        # is answered without the origin.
        time.sleep(max(0, KEEP_SECONDS + 0.5 - (time.monotonic() - stopped)))
        for head in (False, True):
            for extra in ([], ["-H", "Range: bytes=-10"], ["-H", "Range: bytes=0-10"]):
                with self.subTest(head=head, extra=extra):
                    refused(self, curl(link, *extra, head=head), 502, "origin unreachable", head)
        self.assertIsNone(edge.process.poll(), "edge.sh goes on without its origin")
        self.assertEqual(edge.stop(), 0)


class SecretTest(unittest.TestCase):
    """The secret files of the table every reader is held to
    (tests/support/secret_cases.txt): a file that all take keys the links
    that sign-link.mjs signs and those signed here with the table's key; any
    other stops the server as it starts, with a line that names the file and
    the reason (the module: nginx's emerg, also at a reload, which keeps the
    secret it had; the Worker: edge.sh's check, and, handed the file
    unchecked, the Worker's own 500)."""

    def setUp(self):
        AllowedHostsTest.setUp(self)

    expected = AllowedHostsTest.expected

    def write(self, data):
        with open(self.secret_file, "wb") as f:
            f.write(data)

    def signed(self, edge, url, key=None):
        if key is None:
            return AllowedHostsTest.link(self, edge, url)
        return edge.base + unchecked_link(self.secret_file, "t.dat", url, key=key)

    def test_secrets_that_every_reader_takes(self):
        url = URLS[1]
        for case in secret_cases.taken():
            with self.subTest(case=case.name):
                self.write(case.file)
                edge = Edge(self.origin, self.secret_file)
                try:
                    for key in (None, case.key):
                        reply = curl(self.signed(edge, url, key))
                        self.assertEqual(reply.status, 200, reply.body[:200])
                        self.assertTrue(reply.body == self.expected(url))
                    refused(self, curl(self.signed(edge, url, case.key + b"x")), 403, "signature does not match")
                finally:
                    edge.stop()

    def failed_start(self, env=None):
        """What the server wrote when it did not start with
        self.secret_file; None when it started (and is stopped again)."""
        try:
            edge = Edge(self.origin, self.secret_file, env=env)
        except RuntimeError as error:
            return str(error)
        edge.stop()
        return None

    def test_secrets_that_some_reader_would_take_otherwise_stop_the_server(self):
        for case in secret_cases.refused():
            with self.subTest(case=case.name):
                self.write(case.file)
                error = self.failed_start()
                self.assertIsNotNone(error, "the server started")
                if SERVER == "worker":
                    self.assertIn("edge.sh: %s: %s\n" % (self.secret_file, case.reason), error)
                else:
                    self.assertRegex(error, r"\[emerg\] \d+#\d+: %s in \S+nginx\.conf:\d+\n"
                                     % re.escape('"%s": %s' % (self.secret_file, case.reason)))

    def test_the_worker_refuses_such_a_secret_on_its_binding(self):
        if SERVER != "worker":
            self.skipTest("the Worker's binding")
        for case in secret_cases.refused():
            with self.subTest(case=case.name):
                self.write(case.file)
                edge = Edge(self.origin, self.secret_file, env={"TRAILURL_EDGE_SECRET_UNCHECKED": "1"})
                try:
                    reply = curl(edge.base + unchecked_link(self.secret_file, "t.dat", URLS[0], key=b"k"))
                    refused(self, reply, 500, "worker not configured: LINK_SECRET: " + case.reason)
                finally:
                    edge.stop()

    def test_a_reload_with_such_a_secret_keeps_the_one_it_had(self):
        if SERVER != "nginx-module":
            self.skipTest("nginx's reload")
        self.write(b"the first secret\n")
        # The workers, which run as nobody when the suite runs as root, read
        # the templates; the master alone reads the secret.
        os.chmod(self.dir, 0o755)
        edge = Edge(self.origin, self.secret_file, env={"TRAILURL_NGINX_WORKERS": "1"})
        self.addCleanup(edge.stop)
        first = self.signed(edge, URLS[1])
        self.assertEqual(curl(first).status, 200)
        cases = [c for c in secret_cases.refused() if c.name in ("binary", "trailing-no-break-space")]
        self.assertEqual(len(cases), 2)
        for case in cases:
            with self.subTest(case=case.name):
                self.write(case.file)
                os.kill(edge.nginx_pid, signal.SIGHUP)
                line = '"%s": %s in ' % (self.secret_file, case.reason)
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline and line not in self.log_of(edge):
                    time.sleep(0.1)
                self.assertRegex(self.log_of(edge), r"\[emerg\] .*%s" % re.escape(line))
                self.assertEqual(curl(first).status, 200, "the secret it had")
        # A good one takes over, once the old workers are gone.
        self.write(b"  the second secret\r\n")
        old = self.workers(edge.nginx_pid)
        self.assertTrue(old)
        os.kill(edge.nginx_pid, signal.SIGHUP)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and (old & self.workers(edge.nginx_pid)
                                               or not self.workers(edge.nginx_pid)):
            time.sleep(0.1)
        refused(self, curl(first), 403, "signature does not match")
        self.assertEqual(curl(self.signed(edge, URLS[1], b"the second secret")).status, 200)

    @staticmethod
    def workers(pid):
        """The processes whose parent is PID."""
        children = set()
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if int(fields[1]) == pid:
                children.add(int(entry))
        return children

    @staticmethod
    def log_of(edge):
        with open(edge.error_log, errors="replace") as f:
            return f.read()


class LinksTest(unittest.TestCase):
    """The table of links (tests/support/link_cases.py): each link that
    trailurl-tool link signs is served, and is the link that sign-link.mjs
    and each shop example print; what the examples leave to the server is
    refused there."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="trailurl-edge-links-")
        cls.origin = os.path.join(cls.dir, "origin")
        os.makedirs(cls.origin)
        cls.secret_file = os.path.join(cls.dir, "secret")
        with open(cls.secret_file, "wb") as f:
            f.write(link_cases.SECRET)
        host = os.path.join(cls.dir, "host.dat")
        with open(host, "wb") as f:
            f.write(os.urandom(20000))
        for name in {name for _, _, name, _, _ in link_cases.SIGNED} | {"t.dat"}:
            subprocess.run([ARGS.tool, "template", "-o", os.path.join(cls.origin, name), host, URLS[0]], check=True)
        cls.edge = Edge(cls.origin, cls.secret_file)
        cls.listed = Edge(cls.origin, cls.secret_file, link_cases.LIST)

    @classmethod
    def tearDownClass(cls):
        cls.edge.stop()
        cls.listed.stop()
        shutil.rmtree(cls.dir, True)

    def signers(self):
        """Each signer's command for the table's options, name and address."""
        examples = os.path.join(ARGS.source, "examples")

        def example(*program):
            def command(options, name, url):
                expires = [options[options.index("--expires") + 1]] if "--expires" in options else []
                return [*program, self.secret_file, name, url, *expires]
            return command
        return {
            "trailurl-tool link": lambda options, name, url: [ARGS.tool, "link", "--secret-file", self.secret_file,
                                                              *options, name, url],
            "sign-link.mjs": lambda options, name, url: ["node", os.path.join(ARGS.source, "edge", "sign-link.mjs"),
                                                         "--wasm", ARGS.wasm, "--secret-file", self.secret_file,
                                                         *options, name, url],
            "sign-link.php": example("php", os.path.join(examples, "sign-link.php")),
            "sign-link.py": example(sys.executable, os.path.join(examples, "sign-link.py")),
            "sign-link.mjs (example)": example("node", os.path.join(examples, "sign-link.mjs")),
        }

    def sign(self, command):
        result = subprocess.run(command, capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.decode()

    def expected(self, name, url):
        out = os.path.join(self.dir, "copy")
        subprocess.run([ARGS.tool, "stamp", "-o", out, os.path.join(self.origin, name), url], check=True,
                       capture_output=True)
        with open(out, "rb") as f:
            return f.read()

    def assertServed(self, link, name, url, status):
        reply = curl(self.edge.base + link.strip())
        if status == 200:
            self.assertEqual((reply.code, reply.status), (0, 200), reply)
            self.assertTrue(reply.body == self.expected(name, url), "the copy differs from stamp -o of the template")
            self.assertEqual(reply.headers.get("content-disposition"), 'attachment; filename="%s"' % name)
        else:
            refused(self, reply, 403, "expired link")

    def test_every_signer_prints_the_tools_link_and_it_is_served(self):
        if shutil.which("php") is None:
            self.skipTest("not installed: php (scripts/deps.sh)")
        signers = self.signers()
        for case, options, name, url, status in link_cases.SIGNED:
            with self.subTest(case):
                # All within one second, so that all take the same expiry.
                for _ in range(3):
                    links = {signer: self.sign(command(options, name, url)) for signer, command in signers.items()}
                    if len({link_cases.parse(link)[2] for link in links.values()}) == 1:
                        break
                tool = links["trailurl-tool link"]
                for signer, link in links.items():
                    self.assertEqual(link, tool, signer)
                self.assertServed(tool, name, url, status)

    def test_addresses_the_examples_leave_to_the_server_are_refused(self):
        command = self.signers()["sign-link.py"]
        for case, kind, options, name, url in link_cases.REFUSED:
            if kind in ("address", "host"):
                with self.subTest(case):
                    edge = self.listed if kind == "host" else self.edge
                    link = self.sign(command(options, name, url)).strip()
                    refused(self, curl(edge.base + link), 400, "host not allowed" if kind == "host" else "address refused")


def with_big_template(test):
    """TEST's folders (AllowedHostsTest's) and big.dat, a template of a
    64 MiB host, mostly a hole, as test.big."""
    AllowedHostsTest.setUp(test)
    big = os.path.join(test.dir, "big.dat")
    with open(big, "wb") as f:
        f.write(os.urandom(1 << 20))
        f.truncate(64 << 20)
        f.write(os.urandom(4096))
    test.big = os.path.join(test.origin, "big.dat")
    subprocess.run([ARGS.tool, "template", "-o", test.big, big, URLS[0]], check=True)


class RewriteTest(unittest.TestCase):
    """A template written to in place while a client that has stopped
    reading downloads it."""

    def setUp(self):
        with_big_template(self)

    def paused_download(self, edge, target, during, headers=""):
        """GET TARGET by a client that reads 1 MiB of the body, stops reading
        while DURING() runs, then reads on to the end: the status, the
        Content-Length and the body's bytes as they came."""
        with socket.create_connection(("127.0.0.1", edge.port), timeout=60) as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%sConnection: close\r\n\r\n"
                       % (target, headers)).encode())
            data = b""
            while b"\r\n\r\n" not in data or len(data) < (1 << 20):
                chunk = s.recv(65536)
                self.assertTrue(chunk, "the connection closed at once")
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            # Nothing more is read: the socket's buffers fill, and nginx
            # waits with the rest while the file changes.
            time.sleep(0.5)
            during()
            parts = [body]
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                parts.append(chunk)
        length = int(re.search(rb"\r\ncontent-length: *(\d+)", head, re.I).group(1))
        return int(head.split(b" ", 2)[1]), length, b"".join(parts)

    def test_a_template_rewritten_in_place_during_a_download_is_cut_off(self):
        # Cut to nothing, then another template of the same size written
        # into it, while a client has stopped reading: the download ends
        # before its last byte, for the whole copy and, on the module, a
        # range that ends before the tail (the Worker passes such a range on
        # as the origin sends it). Unchanged, the same client gets the copy
        # whole.
        edge = Edge(self.origin, self.secret_file)
        self.addCleanup(edge.stop)
        size = os.path.getsize(self.big)
        other = os.path.join(self.dir, "other-host.dat")
        with open(other, "wb") as f:
            f.write(os.urandom(1 << 20))
            f.truncate(64 << 20)
            f.write(os.urandom(4096))
        other_template = os.path.join(self.dir, "other.dat")
        subprocess.run([ARGS.tool, "template", "-o", other_template, other, URLS[0]], check=True)
        self.assertEqual(os.path.getsize(other_template), size)
        with open(self.big, "rb") as f:
            original = f.read()
        with open(other_template, "rb") as f:
            replacement = f.read()
        expected = os.path.join(self.dir, "expected-copy")
        subprocess.run([ARGS.tool, "stamp", "-o", expected, self.big, URLS[1]], check=True)
        with open(expected, "rb") as f:
            copy = f.read()
        path = subprocess.run(["node", os.path.join(ARGS.source, "edge", "sign-link.mjs"), "--wasm", ARGS.wasm,
                               "--secret-file", self.secret_file, "big.dat", URLS[1]], capture_output=True,
                              check=True, text=True).stdout.strip()

        def rewrite(data):
            def during():
                with open(self.big, "r+b") as f:
                    f.truncate(0)
                    f.write(data)
            return during

        cases = [("", 0, size - 1)]
        if SERVER == "nginx-module":
            cases.append(("Range: bytes=0-%d\r\n" % (48 << 20), 0, 48 << 20))
        for headers, first, last in cases:
            with self.subTest(range=headers.strip()):
                status, length, body = self.paused_download(edge, path, lambda: None, headers)
                self.assertEqual((status, length, len(body)), (206 if headers else 200, last - first + 1,
                                                               last - first + 1))
                self.assertTrue(body == copy[first:last + 1], "unchanged, the copy whole")
                status, length, body = self.paused_download(edge, path, rewrite(replacement), headers)
                rewrite(original)()
                self.assertEqual(length, last - first + 1)
                self.assertLess(len(body), length, "a whole download of a template changed on its way")
        self.assertIsNone(edge.process.poll())
        if SERVER == "worker":
            self.assertIn("trailurl: template changed during the download, cut off before its end /big.dat\n",
                          edge.stderr())
        else:
            with open(edge.error_log) as f:
                self.assertIn('big.dat" changed during the download, closed before its end, client: 127.0.0.1, uri: '
                              '"/big.dat"', f.read())


class ModuleTest(unittest.TestCase):
    """What only the module does: the template read from its own folder while
    a download of it goes on, direct I/O."""

    def setUp(self):
        if SERVER != "nginx-module":
            self.skipTest("the module's own cases")
        with_big_template(self)

    link = AllowedHostsTest.link
    expected = AllowedHostsTest.expected

    def slow_download(self, edge, url, out):
        """A download at 8 MB/s, once its first MiB has come."""
        path = subprocess.run(["node", os.path.join(ARGS.source, "edge", "sign-link.mjs"), "--wasm", ARGS.wasm, "--secret-file",
                               self.secret_file, "big.dat", url], capture_output=True, check=True,
                              text=True).stdout.strip()
        client = subprocess.Popen(["curl", "-sS", "--max-time", "60", "--limit-rate", "8M", "-o", out,
                                   edge.base + path], stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and (not os.path.exists(out) or os.path.getsize(out) < (1 << 20)):
            time.sleep(0.02)
        self.assertLess(os.path.getsize(out), 32 << 20, "the download is still under way")
        return client

    def copy_of(self, template, url):
        out = os.path.join(self.dir, "expected")
        subprocess.run([ARGS.tool, "stamp", "-o", out, template, url], check=True)
        with open(out, "rb") as f:
            digest = hashlib.sha256(f.read()).digest()
        os.remove(out)
        return digest

    def digest(self, path):
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).digest()

    def test_a_template_replaced_during_a_download_is_sent_whole_from_one(self):
        edge = Edge(self.origin, self.secret_file)
        self.addCleanup(edge.stop)
        old = self.copy_of(self.big, URLS[1])
        out = os.path.join(self.dir, "download")
        client = self.slow_download(edge, URLS[1], out)
        # Another template put in its place (a new file renamed over it), as
        # trailurl-tool template -o does.
        other = os.path.join(self.dir, "other.dat")
        with open(other, "wb") as f:
            f.write(os.urandom(1 << 20))
            f.truncate(40 << 20)
        subprocess.run([ARGS.tool, "template", "-o", self.big, other, URLS[0]], check=True)
        self.assertEqual(client.wait(timeout=90), 0)
        self.assertEqual(self.digest(out), old, "the download is the copy of the template it began with")
        fresh = os.path.join(self.dir, "fresh")
        path = subprocess.run(["node", os.path.join(ARGS.source, "edge", "sign-link.mjs"), "--wasm", ARGS.wasm, "--secret-file",
                               self.secret_file, "big.dat", URLS[1]], capture_output=True, check=True,
                              text=True).stdout.strip()
        self.assertEqual(curl(edge.base + path).status, 200)
        subprocess.run(["curl", "-sS", "-o", fresh, edge.base + path], check=True)
        self.assertEqual(self.digest(fresh), self.copy_of(self.big, URLS[1]), "the next download is the new one's")

    def test_a_template_cut_short_in_place_fails_the_download(self):
        edge = Edge(self.origin, self.secret_file)
        self.addCleanup(edge.stop)
        out = os.path.join(self.dir, "download")
        client = self.slow_download(edge, URLS[1], out)
        os.truncate(self.big, 16 << 20)
        code = client.wait(timeout=90)
        # 18: the body ended short of Content-Length; 56: the connection broke.
        self.assertIn(code, (18, 56), "curl took a cut-off download for a whole one")
        self.assertIsNone(edge.process.poll())

    def test_its_own_error_lines_name_neither_signature_nor_address(self):
        # A template the workers (nobody, when the suite runs as root) may
        # not read, and one that disable_symlinks refuses: 500, and the
        # module's lines say which call failed on which file, and not the
        # request line, which holds the link.
        os.chmod(self.dir, 0o755)
        locked = os.path.join(self.origin, "locked.dat")
        shutil.copy(self.template, locked)
        os.chmod(locked, 0)
        os.symlink("t.dat", os.path.join(self.origin, "linked.dat"))
        edge = Edge(self.origin, self.secret_file, location="disable_symlinks on;",
                    env={"TRAILURL_NGINX_WORKERS": "1"})
        self.addCleanup(edge.stop)
        links = {}
        for name in ("locked.dat", "linked.dat"):
            links[name] = subprocess.run(["node", os.path.join(ARGS.source, "edge", "sign-link.mjs"), "--wasm", ARGS.wasm,
                                          "--secret-file", self.secret_file, name, URLS[1]], capture_output=True,
                                         check=True, text=True).stdout.strip()
            with self.subTest(name=name):
                refused(self, curl(edge.base + links[name]), 500, "template unreadable")
        self.assertEqual(curl(self.link(edge, URLS[1])).status, 200, "the template itself is served")
        with open(edge.error_log, encoding="latin-1") as f:
            log = f.read().splitlines()
        for name, link in links.items():
            with self.subTest(name=name):
                failed = [line for line in log if "/%s\" failed" % name in line]
                self.assertEqual(len(failed), 1, log)
                self.assertRegex(failed[0], r" \[error\] \d+#\d+: \*\d+ trailurl: \S+ \"%s\" failed \(\d+: [^)]+\)$"
                                 % re.escape(os.path.join(self.origin, name)))
                self.assertEqual(len([line for line in log if line.endswith(
                    'trailurl: 500 template unreadable, client: 127.0.0.1, uri: "/%s"' % name)]), 1)
                signature, address = link.split("&s=")[1], link.split("u=")[1].split("&")[0]
                self.assertFalse([line for line in log if signature in line or address in line or "4711" in line])

    def test_direct_io_and_threads_send_the_same_copies(self):
        edge = Edge(self.origin, self.secret_file, location="directio 1m; directio_alignment 4k; aio threads;")
        self.addCleanup(edge.stop)
        path = subprocess.run(["node", os.path.join(ARGS.source, "edge", "sign-link.mjs"), "--wasm", ARGS.wasm, "--secret-file",
                               self.secret_file, "big.dat", URLS[2]], capture_output=True, check=True,
                              text=True).stdout.strip()
        out = os.path.join(self.dir, "download")
        subprocess.run(["curl", "-sS", "-o", out, edge.base + path], check=True)
        self.assertEqual(self.digest(out), self.copy_of(self.big, URLS[2]))
        size = os.path.getsize(self.big)
        expected = os.path.join(self.dir, "expected-copy")
        subprocess.run([ARGS.tool, "stamp", "-o", expected, self.big, URLS[2]], check=True)
        with open(expected, "rb") as f:
            for first, last in ((0, 0), (size - 300, size - 1), (size - 5000, size - 200), (12345, 3 << 20)):
                with self.subTest(range=(first, last)):
                    reply = curl(edge.base + path, "-H", "Range: bytes=%d-%d" % (first, last))
                    f.seek(first)
                    self.assertEqual(reply.status, 206)
                    self.assertTrue(reply.body == f.read(last - first + 1))
        # The small template stays below directio's size.
        self.assertTrue(curl(self.link(edge, URLS[1])).body == self.expected(URLS[1]))


if __name__ == "__main__":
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
    if missing():
        print("skipped, not installed: " + ", ".join(missing()))
        sys.exit(77)
    unittest.main(argv=rest)
