"""What the modules of the release suite's cases share: the release command's
runs (made once, by the first module that needs them), the packages' expected
contents, and the helpers that read them."""

import http.server
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import harness  # noqa: E402
import pages  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quickstart  # noqa: E402

ARGS = None
VERSION = None
RUNS = {}  # name -> Run
KEYS = None
TSA = None
ENV = None  # the environment of the release runs: no signing settings, the commit's time

NEEDED = ["x86_64-w64-mingw32-g++", "i686-w64-mingw32-g++", "i686-w64-mingw32-gcc", "wine", "wineboot", "wineserver",
          "osslsigncode", "lintian", "dpkg-deb", "dpkg-shlibdeps", "dpkg-buildpackage", "dh", "scdoc", "openssl",
          "sha256sum", "nginx", "node", "curl", "unzip", "makensis", "Xvfb", "xdotool"]
NGINX_SRC = "/usr/share/nginx/src"  # nginx-dev, which the module is built against

# The documents the zip carries, as in the clone; its README is the
# customer's, README.release.md.
DOCUMENTS = ["LICENSE", "README.md", "docs/box-linux.png", "docs/box-windows.png", "docs/design.md", "docs/edge.md",
             "docs/faq.md", "docs/formats.md", "docs/guide.md", "docs/nginx-module.md", "docs/release.md",
             "docs/windows-checks.md", "examples/installer.nsi", "examples/installer.wxs",
             "examples/msi-extract-action.sh", "examples/sign-link.mjs", "examples/sign-link.php",
             "examples/sign-link.py"]
DOCUMENT_SOURCES = dict({name: name for name in DOCUMENTS}, **{"README.md": "README.release.md"})
ZIP_ENTRIES = sorted(DOCUMENTS + ["docs/", "examples/", "x64/", "x64/trailurl-tool.exe", "x64/trailurl.exe", "x86/",
                                  "x86/trailurl-tool.exe", "x86/trailurl.exe"])
DEB_PATHS = ["./usr/", "./usr/bin/", "./usr/bin/trailurl", "./usr/bin/trailurl-tool", "./usr/share/",
             "./usr/share/doc/", "./usr/share/doc/trailurl/", "./usr/share/doc/trailurl/changelog.gz",
             "./usr/share/doc/trailurl/copyright", "./usr/share/man/", "./usr/share/man/man1/",
             "./usr/share/man/man1/trailurl-tool.1.gz", "./usr/share/man/man1/trailurl.1.gz"]
MODULE_DEB_PATHS = ["./", "./usr/", "./usr/lib/", "./usr/lib/nginx/", "./usr/lib/nginx/modules/",
                    "./usr/lib/nginx/modules/ngx_http_trailurl_module.so", "./usr/share/", "./usr/share/doc/",
                    "./usr/share/doc/libnginx-mod-http-trailurl/",
                    "./usr/share/doc/libnginx-mod-http-trailurl/README.md",
                    "./usr/share/doc/libnginx-mod-http-trailurl/changelog.gz",
                    "./usr/share/doc/libnginx-mod-http-trailurl/copyright", "./usr/share/nginx/",
                    "./usr/share/nginx/modules-available/",
                    "./usr/share/nginx/modules-available/mod-http-trailurl.conf"]
# The edge package: the Worker, what deploys and runs it, and its pages.
EDGE_ENTRIES = [".npmrc", "LICENSE", "README.md", "check-secret.mjs", "link.mjs", "local.capnp", "package-lock.json", "package.json",
                "sign-link.mjs", "trailurl-tail.wasm", "worker.mjs", "wrangler.toml"]
# Those that are the clone's files as they stand.
EDGE_SOURCES = {".npmrc": "edge/.npmrc", "LICENSE": "LICENSE", "README.md": "packaging/edge/README.md",
                "check-secret.mjs": "edge/check-secret.mjs",
                "link.mjs": "edge/link.mjs", "local.capnp": "packaging/edge/local.capnp",
                "package-lock.json": "edge/package-lock.json", "package.json": "edge/package.json",
                "sign-link.mjs": "edge/sign-link.mjs", "worker.mjs": "edge/worker.mjs"}
# What each build leaves that goes into a package, compared between the runs.
PROGRAMS = ["win64/trailurl.exe", "win64/trailurl-tool.exe", "win32/trailurl.exe", "win32/trailurl-tool.exe",
            "linux/trailurl", "linux/trailurl-tool"]

# PE/COFF: machine types and subsystems.
MACHINE = {"x64": 0x8664, "x86": 0x14C}
GUI, CONSOLE = 2, 3


class Run:
    """One run of scripts/release.sh: its folders, output and time."""

    def __init__(self, source, dist, output, seconds, status):
        self.source, self.dist, self.output, self.seconds, self.status = source, dist, output, seconds, status

    def artifact(self, name):
        return os.path.join(self.dist, name)

    def program(self, name):
        return os.path.join(self.source, "release", name)


def copy_sources(source, target):
    """The files a clone has (tracked, or new and not ignored), into `target`."""
    listing = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                             capture_output=True)
    if listing.returncode == 0:
        names = [n for n in listing.stdout.decode().split("\0") if n]
    else:
        skip = {".git", "build", "release", "dist"}
        names = []
        for folder, dirs, files in os.walk(source):
            dirs[:] = [d for d in dirs if not (folder == source and d in skip)]
            names += [os.path.relpath(os.path.join(folder, f), source) for f in files]
    for name in names:
        if not os.path.isfile(os.path.join(source, name)):
            continue  # deleted in the work tree
        os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
        shutil.copy2(os.path.join(source, name), os.path.join(target, name))


def release(source, *options, env=None):
    start = time.monotonic()
    process = subprocess.run(["bash", os.path.join(source, "scripts", "release.sh"), *options], cwd=source,
                             env=env or os.environ, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL)
    seconds = time.monotonic() - start
    dist = os.path.join(source, "dist")
    for i, option in enumerate(options):
        if option == "--dist":
            dist = options[i + 1]
    output = process.stdout.decode("utf-8", "replace")
    print("--- release %s (%.0f s, status %d)\n%s" % (" ".join(options), seconds, process.returncode, output))
    run = Run(source, dist, output, seconds, process.returncode)
    # The logs it left in its build folder, before a later run replaces them.
    logs = os.path.join(source, "release")
    names = sorted(os.listdir(logs)) if os.path.isdir(logs) else []
    run.logs = {name: read(os.path.join(logs, name)) for name in names if name.endswith(".log")}
    return run


class Keys:
    """A throwaway code-signing certificate and its key, behind a password."""

    def __init__(self, folder):
        os.makedirs(folder)
        self.cert = os.path.join(folder, "cert.pem")
        self.key = os.path.join(folder, "key.pem")
        self.password = "pw-" + os.urandom(12).hex()
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-days", "2", "-subj",
                        "/CN=trailurl release test", "-addext", "extendedKeyUsage=codeSigning",
                        "-addext", "keyUsage=digitalSignature", "-keyout", self.key, "-out", self.cert,
                        "-passout", "env:KEY_PASSWORD"], env=dict(os.environ, KEY_PASSWORD=self.password),
                       check=True, capture_output=True)
        der = subprocess.run(["openssl", "pkey", "-in", self.key, "-passin", "env:KEY_PASSWORD", "-outform", "DER"],
                             env=dict(os.environ, KEY_PASSWORD=self.password), check=True,
                             capture_output=True).stdout
        with open(self.key, "rb") as f:
            pem = f.read()
        # What must not leak: the key file, each line of its base64 body, the
        # key itself (DER) and its password.
        body = [line for line in pem.splitlines() if line and not line.startswith(b"-----")]
        self.secrets = [("key file", pem), ("key in DER", der), ("password", self.password.encode())]
        self.secrets += [("key file line %d" % i, line) for i, line in enumerate(body) if len(line) >= 32]

    def leaks(self, data):
        return [name for name, secret in self.secrets if secret in data]


class TimestampServer:
    """An RFC 3161 time-stamping service on localhost, answered by openssl ts
    with a throwaway TSA certificate of its own."""

    def __init__(self, folder):
        os.makedirs(folder)
        self.cert = os.path.join(folder, "tsa.pem")
        key = os.path.join(folder, "tsa.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=trailurl release test TSA", "-addext", "extendedKeyUsage=critical,timeStamping",
                        "-addext", "keyUsage=critical,digitalSignature", "-keyout", key, "-out", self.cert],
                       check=True, capture_output=True)
        config = os.path.join(folder, "tsa.cnf")
        with open(os.path.join(folder, "serial"), "w") as f:
            f.write("01\n")
        with open(config, "w") as f:
            f.write("[tsa]\ndefault_tsa = here\n[here]\nserial = %s\nsigner_cert = %s\nsigner_key = %s\n"
                    "signer_digest = sha256\ndefault_policy = 1.2.3.4.1\ndigests = sha256, sha384, sha512\n"
                    "ess_cert_id_alg = sha256\n" % (os.path.join(folder, "serial"), self.cert, key))
        self.requests = 0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers["Content-Length"]))
                reply = subprocess.run(["openssl", "ts", "-reply", "-config", config, "-queryfile", "/dev/stdin",
                                        "-out", "/dev/stdout"], input=query, capture_output=True).stdout
                server.requests += 1
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.http.server_port
        threading.Thread(target=self.http.serve_forever, daemon=True).start()

    def stop(self):
        self.http.shutdown()
        self.http.server_close()


def recording_osslsigncode(folder):
    """An osslsigncode early on PATH that appends its arguments to a file,
    then runs the real one."""
    real = shutil.which("osslsigncode")
    os.makedirs(folder)
    record = os.path.join(folder, "argv.txt")
    with open(os.path.join(folder, "osslsigncode"), "w") as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\nexec "%s" "$@"\n' % (record, real))
    os.chmod(os.path.join(folder, "osslsigncode"), 0o755)
    return record


def make_runs():
    """The release command's three runs, into RUNS."""
    global VERSION, KEYS, ENV, TSA
    missing = [p for p in NEEDED if shutil.which(p, path=os.environ.get("PATH", "") + ":/usr/sbin") is None]
    if not os.path.exists(os.path.join(NGINX_SRC, "configure")):
        missing.append("nginx-dev")
    if missing:
        harness.skip_suite("not installed: %s (bash scripts/deps.sh installs them)" % " ".join(missing))
    with open(os.path.join(ARGS.source, "CMakeLists.txt")) as f:
        VERSION = re.search(r"project\(trailurl VERSION ([0-9.]+)", f.read()).group(1)

    work = os.path.abspath(ARGS.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    epoch = subprocess.run(["git", "-C", ARGS.source, "log", "-1", "--format=%ct"], capture_output=True, text=True)
    env = dict(os.environ, SOURCE_DATE_EPOCH=epoch.stdout.strip() if epoch.returncode == 0 else "1700000000")
    for name in ("TRAILURL_SIGN_CERT", "TRAILURL_SIGN_KEY", "TRAILURL_SIGN_PASS", "TRAILURL_SIGN_TIMESTAMP"):
        env.pop(name, None)
    ENV = env

    # Two copies at paths of different lengths, built one after the other.
    for name, folder in (("first", "a"), ("second", "second-copy-of-the-sources")):
        source = os.path.join(work, folder, "src")
        copy_sources(ARGS.source, source)
        RUNS[name] = release(source, env=env)
        if RUNS[name].status != 0:
            raise RuntimeError("the release command failed; its output is above")

    # Signed: the first copy's builds again (nothing to rebuild), packed into
    # a folder of its own, with an osslsigncode that records its arguments.
    KEYS = Keys(os.path.join(work, "keys"))
    TSA = TimestampServer(os.path.join(work, "tsa"))
    record = recording_osslsigncode(os.path.join(work, "bin"))
    first = RUNS["first"]
    signed_env = dict(env, PATH=os.path.join(work, "bin") + os.pathsep + env["PATH"], TRAILURL_SIGN_CERT=KEYS.cert,
                      TRAILURL_SIGN_KEY=KEYS.key, TRAILURL_SIGN_PASS=KEYS.password, TRAILURL_SIGN_TIMESTAMP=TSA.url)
    try:
        RUNS["signed"] = release(first.source, "--dist", os.path.join(work, "signed-dist"), env=signed_env)
    finally:
        TSA.stop()
    RUNS["signed"].argv = read(record).decode() if os.path.exists(record) else ""
    if RUNS["signed"].status != 0:
        raise RuntimeError("the signed release failed; its output is above")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def pe_header(data):
    """(machine, subsystem) from a PE image's headers."""
    offset = struct.unpack_from("<I", data, 0x3C)[0]
    if data[:2] != b"MZ" or data[offset:offset + 4] != b"PE\0\0":
        raise ValueError("not a PE image")
    machine = struct.unpack_from("<H", data, offset + 4)[0]
    subsystem = struct.unpack_from("<H", data, offset + 24 + 68)[0]  # same place in PE32 and PE32+
    return machine, subsystem


def differing(pairs):
    """The names whose two files differ in any byte, or of which one is missing."""
    return [name for name, a, b in pairs
            if not (os.path.isfile(a) and os.path.isfile(b)) or read(a) != read(b)]



def network_isolated():
    """The command prefix that cuts a program off the network, or [] when
    the system lets this user make no network namespace."""
    for prefix in (["unshare", "-n"], ["unshare", "-rn"]):
        if shutil.which("unshare") and subprocess.run([*prefix, "true"], capture_output=True).returncode == 0:
            return prefix
    return []


def deb_tools(folder):
    """The release's .deb unpacked under `folder`: its bin folder, as the
    installed trailurl-tool is found on PATH."""
    root = os.path.join(folder, "deb")
    if not os.path.isdir(root):
        subprocess.run(["dpkg-deb", "-x", RUNS["first"].artifact("trailurl_%s_amd64.deb" % VERSION), root],
                       check=True)
    return os.path.join(root, "usr", "bin")


def customer_env(folder, bin_dir):
    """The environment of a customer's shell: the release's programs on
    PATH, a home of its own (npm's cache is shared, so that npm ci needs the
    registry once), no signing settings."""
    home = os.path.join(folder, "home")
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], HOME=home, XDG_CONFIG_HOME=home,
               npm_config_cache=os.path.join(os.path.expanduser("~"), ".npm"), WRANGLER_SEND_METRICS="false",
               NO_COLOR="1", CI="1")
    for name in ("TRAILURL_SIGN_CERT", "TRAILURL_SIGN_KEY", "TRAILURL_SIGN_PASS", "TRAILURL_SIGN_TIMESTAMP"):
        env.pop(name, None)
    return env


def signed_installer(folder, name):
    """A vendor's signed installer, `name` in `folder`: a small Windows
    program signed with a certificate made here."""
    quickstart.vendor_files(folder, None, "i686-w64-mingw32-gcc")
    subprocess.run(["osslsigncode", "sign", "-certs", "cert.pem", "-key", "key.pem", "-h", "sha256", "-in",
                    "app.exe", "-out", name], cwd=folder, check=True, capture_output=True)


def package_files(name):
    """A package's files: name -> bytes (a zip's entries, a .deb's files by
    their path)."""
    path = RUNS["first"].artifact(name)
    if name.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            return {n: archive.read(n) for n in archive.namelist() if not n.endswith("/")}
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run(["dpkg-deb", "-x", path, folder], check=True)
        return pages.folder_files(folder)



# The outcome of make_runs: None before it, True after it, or what it raised.
_OUTCOME = None


def set_up(namespace):
    """Makes the release's runs once, for the first module of cases that
    needs them, and gives NAMESPACE (a module of cases' globals) the settings
    they leave. A run that failed fails every module after it alike."""
    global _OUTCOME
    if _OUTCOME is None:
        try:
            make_runs()
            _OUTCOME = True
        except Exception as e:
            _OUTCOME = e
            raise
    elif _OUTCOME is not True:
        raise RuntimeError("the release's runs failed (in the first module's set-up): %s" % _OUTCOME)
    namespace.update(ARGS=ARGS, VERSION=VERSION, KEYS=KEYS, TSA=TSA, ENV=ENV)
