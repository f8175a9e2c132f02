"""The release command end to end: it runs twice, from two copies of the
sources in two folders, and once more signed with a certificate made here;
then the packages are checked as a vendor and a Debian user meet them.

Run as: test_release.py --source CLONE --work FOLDER
The work folder is emptied first and kept afterwards for a look."""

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
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import URL, parse_args, trailer, windows_path, wineboot  # noqa: E402
import pages  # noqa: E402
from launcher_cases import block, find_block  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quickstart  # noqa: E402

ARGS = None
VERSION = None
RUNS = {}  # name -> Run
KEYS = None
TSA = None
ENV = None  # the environment of the release runs: no signing settings, the commit's time

SKIP = 77  # the test's SKIP_RETURN_CODE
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


def setUpModule():
    global VERSION, KEYS, ENV, TSA
    missing = [p for p in NEEDED if shutil.which(p, path=os.environ.get("PATH", "") + ":/usr/sbin") is None]
    if not os.path.exists(os.path.join(NGINX_SRC, "configure")):
        missing.append("nginx-dev")
    if missing:
        print("skipped: not installed: %s (bash scripts/deps.sh installs them)" % " ".join(missing))
        sys.exit(SKIP)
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


class Reproducible(unittest.TestCase):
    def test_two_runs_give_the_same_bytes(self):
        first, second = RUNS["first"], RUNS["second"]
        self.assertNotEqual(first.source, second.source)
        names = ["trailurl-%s-windows.zip" % VERSION, "trailurl_%s_amd64.deb" % VERSION,
                 "libnginx-mod-http-trailurl_%s_amd64.deb" % VERSION, "trailurl-%s-edge.zip" % VERSION, "SHA256SUMS"]
        pairs = [(n, first.artifact(n), second.artifact(n)) for n in names]
        pairs += [(n, first.program(n), second.program(n)) for n in PROGRAMS]
        for _, a, b in pairs:
            self.assertTrue(os.path.isfile(a) and os.path.isfile(b), a)
        self.assertEqual(differing(pairs), [])

    def test_a_one_byte_difference_is_found_and_named(self):
        # Negative control for the comparison above.
        name = "trailurl-%s-windows.zip" % VERSION
        with tempfile.TemporaryDirectory() as folder:
            changed = os.path.join(folder, name)
            data = bytearray(read(RUNS["first"].artifact(name)))
            data[len(data) // 2] ^= 1
            with open(changed, "wb") as f:
                f.write(data)
            self.assertEqual(differing([(name, RUNS["first"].artifact(name), changed)]), [name])


class Checksums(unittest.TestCase):
    def test_sha256sum_checks_every_package(self):
        dist = RUNS["first"].dist
        check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=dist, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(sorted(check.stdout.splitlines()),
                         ["libnginx-mod-http-trailurl_%s_amd64.deb: OK" % VERSION,
                          "trailurl-%s-edge.zip: OK" % VERSION, "trailurl-%s-windows.zip: OK" % VERSION,
                          "trailurl_%s_amd64.deb: OK" % VERSION])
        self.assertEqual(sorted(os.listdir(dist)), sorted(["SHA256SUMS"] + [line.split(": ")[0]
                                                                           for line in check.stdout.splitlines()]))

    def test_a_changed_package_fails_the_check(self):
        with tempfile.TemporaryDirectory() as folder:
            for name in os.listdir(RUNS["first"].dist):
                shutil.copy(RUNS["first"].artifact(name), folder)
            deb = os.path.join(folder, "trailurl_%s_amd64.deb" % VERSION)
            with open(deb, "r+b") as f:
                f.seek(100)
                byte = f.read(1)
                f.seek(100)
                f.write(bytes([byte[0] ^ 1]))
            check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=folder, capture_output=True, text=True)
            self.assertNotEqual(check.returncode, 0)
            self.assertIn("trailurl_%s_amd64.deb: FAILED" % VERSION, check.stdout)


class WindowsPackage(unittest.TestCase):
    def setUp(self):
        self.zip = zipfile.ZipFile(RUNS["first"].artifact("trailurl-%s-windows.zip" % VERSION))
        self.addCleanup(self.zip.close)

    def test_holds_both_architectures_and_the_documents(self):
        self.assertEqual(self.zip.namelist(), ZIP_ENTRIES)  # sorted, as written

    def test_entries_carry_the_commit_time(self):
        times = {info.date_time for info in self.zip.infolist()}
        self.assertEqual(len(times), 1, times)

    def test_each_program_has_its_architecture_and_subsystem(self):
        for arch in ("x64", "x86"):
            for program, subsystem in (("trailurl.exe", GUI), ("trailurl-tool.exe", CONSOLE)):
                with self.subTest(arch=arch, program=program):
                    data = self.zip.read("%s/%s" % (arch, program))
                    self.assertEqual(pe_header(data), (MACHINE[arch], subsystem))
                    # The version resource (UTF-16) names the project's version.
                    self.assertIn(VERSION.encode("utf-16-le"), data)

    def test_launchers_keep_the_german_box_alone(self):
        """The release's launchers hold no texts and no key: their box is
        the German one of old until the vendor sets theirs."""
        for arch in ("x64", "x86"):
            with self.subTest(arch):
                data = self.zip.read("%s/trailurl.exe" % arch)
                at = find_block(data)
                expected = block("www.example.com")
                self.assertEqual(data[at:at + len(expected)], expected)

    def test_documents_are_the_clones(self):
        for name in DOCUMENTS:
            self.assertEqual(self.zip.read(name), read(os.path.join(ARGS.source, DOCUMENT_SOURCES[name])), name)
        self.assertIn(b"MIT License", self.zip.read("LICENSE"))
        self.assertIn(b"the trailurl authors", self.zip.read("LICENSE"))

    def test_says_unsigned_in_one_line(self):
        lines = [line for line in RUNS["first"].output.splitlines() if "unsigned" in line.lower()]
        self.assertEqual(len(lines), 1, RUNS["first"].output)
        self.assertEqual(self.verify_all(self.zip), {})

    @staticmethod
    def verify_all(archive, ca=None, tsa_ca=None):
        """osslsigncode verify on every exe of the zip: name -> its output,
        for those that verified."""
        verified = {}
        with tempfile.TemporaryDirectory() as folder:
            for name in archive.namelist():
                if not name.endswith(".exe"):
                    continue
                path = archive.extract(name, folder)
                command = ["osslsigncode", "verify", "-in", path] + (["-CAfile", ca] if ca else [])
                command += ["-TSA-CAfile", tsa_ca] if tsa_ca else []
                result = subprocess.run(command, capture_output=True, text=True)
                output = result.stdout + result.stderr
                if result.returncode == 0 and re.search(r"^Signature verification: ok$", output, re.M):
                    verified[name] = output
        return verified


class DebianPackage(unittest.TestCase):
    def setUp(self):
        self.deb = RUNS["first"].artifact("trailurl_%s_amd64.deb" % VERSION)

    def dpkg_deb(self, *options):
        return subprocess.run(["dpkg-deb", *options, self.deb], capture_output=True, text=True, check=True).stdout

    def test_control_fields(self):
        fields = dict(re.findall(r"^ (\w[\w-]*): (.*)$", self.dpkg_deb("--info"), re.M))
        self.assertEqual(fields["Package"], "trailurl")
        self.assertEqual(fields["Version"], VERSION)
        self.assertEqual(fields["Architecture"], "amd64")
        # The C library, and libcrypto for trailurl-tool link's HMAC; GTK and
        # the desktop's opener only recommended.
        self.assertRegex(fields["Depends"], r"^libc6( \(>= [0-9.]+\))?, libssl3( \(>= [0-9.]+\))?$")
        self.assertEqual(fields["Recommends"], "libgtk-3-0, xdg-utils")

    def test_contents(self):
        listing = self.dpkg_deb("--contents")
        self.assertEqual(sorted(line.split()[5] for line in listing.splitlines()), DEB_PATHS)
        self.assertEqual({line.split()[1] for line in listing.splitlines()}, {"root/root"})

    def test_lintian_finds_no_error(self):
        result = subprocess.run(["lintian", "--fail-on", "error", "--display-info", "--pedantic", self.deb],
                                capture_output=True, text=True)
        tags = [line for line in result.stdout.splitlines() if re.match(r"^[EWIPX]: ", line)]
        print("lintian:\n" + "\n".join(tags or ["(no tags)"]))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual([t for t in tags if t.startswith("E: ")], [])

    def test_unpacked_programs_stamp_extract_and_show(self):
        with tempfile.TemporaryDirectory() as folder:
            subprocess.run(["dpkg-deb", "-x", self.deb, os.path.join(folder, "root")], check=True)
            bin = os.path.join(folder, "root", "usr", "bin")
            host = os.path.join(folder, "setup.bin")
            with open(host, "wb") as f:
                f.write(os.urandom(4096))
            tool = os.path.join(bin, "trailurl-tool")
            subprocess.run([tool, "stamp", host, URL.decode()], check=True)
            with open(host, "rb") as f:
                self.assertTrue(f.read().endswith(trailer(URL)))
            link = os.path.join(folder, "link.dat")
            self.assertEqual(subprocess.run([os.path.join(bin, "trailurl"), host, link]).returncode, 0)
            self.assertEqual(read(link), URL + b"\0")
            shown = subprocess.run([tool, "show", host], capture_output=True, check=True).stdout
            self.assertEqual(shown.strip(), URL)
            version = subprocess.run([tool, "--version"], capture_output=True, text=True, check=True).stdout
            self.assertIn(VERSION, version)
            # The German box alone, as the Windows launchers.
            listed = subprocess.run([tool, "launcher", os.path.join(bin, "trailurl")], capture_output=True, text=True,
                                    check=True).stdout
            self.assertIn("texts: the built-in German ones\n", listed)

    def test_man_pages_carry_the_version(self):
        with tempfile.TemporaryDirectory() as folder:
            subprocess.run(["dpkg-deb", "-x", self.deb, folder], check=True)
            for program in ("trailurl", "trailurl-tool"):
                page = os.path.join(folder, "usr", "share", "man", "man1", program + ".1.gz")
                text = subprocess.run(["zcat", page], capture_output=True, text=True, check=True).stdout
                self.assertRegex(text, r'\.TH "%s" "1" "[0-9-]+" "trailurl %s"' % (re.escape(program),
                                                                                   re.escape(VERSION)))


class NginxModulePackage(unittest.TestCase):
    """libnginx-mod-http-trailurl as Debian's nginx meets it."""

    def setUp(self):
        self.deb = RUNS["first"].artifact("libnginx-mod-http-trailurl_%s_amd64.deb" % VERSION)

    def dpkg_deb(self, *options):
        return subprocess.run(["dpkg-deb", *options, self.deb], capture_output=True, text=True, check=True).stdout

    def test_control_fields_name_the_nginx_abi_it_was_built_for(self):
        fields = dict(re.findall(r"^ (\w[\w-]*): (.*)$", self.dpkg_deb("--info"), re.M))
        self.assertEqual((fields["Package"], fields["Version"], fields["Architecture"], fields["Section"]),
                         ("libnginx-mod-http-trailurl", VERSION, "amd64", "httpd"))
        with open(os.path.join(NGINX_SRC, "debian", "libnginx-mod.abisubstvars")) as f:
            abi = re.search(r"^nginx:abi=(\S+)$", f.read(), re.M).group(1)
        depends = [d.strip() for d in fields["Depends"].split(",")]
        self.assertIn(abi, depends)
        self.assertEqual(sorted(re.sub(r" \(.*", "", d) for d in depends), sorted([abi, "libc6", "libssl3"]))

    def test_contents_and_snippet(self):
        listing = self.dpkg_deb("--contents")
        self.assertEqual(sorted(line.split()[5] for line in listing.splitlines()), MODULE_DEB_PATHS)
        with tempfile.TemporaryDirectory() as folder:
            subprocess.run(["dpkg-deb", "-x", self.deb, folder], check=True)
            with open(os.path.join(folder, "usr/share/nginx/modules-available/mod-http-trailurl.conf")) as f:
                self.assertEqual(f.read(), "load_module modules/ngx_http_trailurl_module.so;\n")
            subprocess.run(["dpkg-deb", "-e", self.deb, os.path.join(folder, "control")], check=True)
            with open(os.path.join(folder, "control", "postinst")) as f:
                self.assertIn("mod-http-trailurl.conf:50-mod-http-trailurl.conf", f.read())

    def test_lintian_finds_no_error(self):
        result = subprocess.run(["lintian", "--fail-on", "error,warning", "--display-info", "--pedantic", self.deb],
                                capture_output=True, text=True)
        tags = [line for line in result.stdout.splitlines() if re.match(r"^[EWIPX]: ", line)]
        print("lintian:\n" + "\n".join(tags or ["(no tags)"]))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual([t for t in tags if t[0] in "EW"], [])

    def test_the_distributions_nginx_loads_it_and_serves_a_copy(self):
        # The package unpacked, its snippet included as Debian's nginx.conf
        # includes modules-enabled/, with modules/ under the prefix pointing
        # at the unpacked modules.
        with tempfile.TemporaryDirectory() as folder:
            root = os.path.join(folder, "root")
            subprocess.run(["dpkg-deb", "-x", self.deb, root], check=True)
            prefix = os.path.join(folder, "prefix")
            os.makedirs(os.path.join(prefix, "templates"))
            os.symlink(os.path.join(root, "usr/lib/nginx/modules"), os.path.join(prefix, "modules"))
            tool = RUNS["first"].program("linux/trailurl-tool")
            host = os.path.join(folder, "setup.bin")
            with open(host, "wb") as f:
                f.write(os.urandom(100000))
            template = os.path.join(prefix, "templates", "setup.bin")
            subprocess.run([tool, "template", "-o", template, host, URL.decode()], check=True)
            secret = os.path.join(folder, "secret")
            with open(secret, "w") as f:
                f.write("the release test's secret\n")
            import socket
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
            conf = os.path.join(prefix, "nginx.conf")
            with open(conf, "w") as f:
                f.write("include %s/usr/share/nginx/modules-available/*.conf;\n"
                        "daemon off; master_process off; pid %s/nginx.pid; error_log stderr;\n"
                        "events {}\n"
                        "http { access_log off; client_body_temp_path %s/body;\n"
                        "  trailurl_link_secret_file %s;\n"
                        "  server { listen 127.0.0.1:%d; location / { trailurl_templates templates; } } }\n"
                        % (root, prefix, prefix, secret, port))
            nginx = shutil.which("nginx", path=os.environ.get("PATH", "") + ":/usr/sbin")
            check = subprocess.run([nginx, "-t", "-p", prefix, "-c", conf], capture_output=True, text=True)
            self.assertEqual(check.returncode, 0, check.stderr)
            server = subprocess.Popen([nginx, "-p", prefix, "-c", conf], stdin=subprocess.DEVNULL)
            try:
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline:
                    try:
                        socket.create_connection(("127.0.0.1", port), timeout=1).close()
                        break
                    except OSError:
                        time.sleep(0.1)
                wasm = RUNS["first"].program("linux/edge/trailurl-tail.wasm")
                path = subprocess.run(["node", os.path.join(ARGS.source, "edge", "sign-link.mjs"), "--wasm", wasm,
                                       "--secret-file", secret, "setup.bin", "https://www.example.com/x"],
                                      capture_output=True, text=True, check=True).stdout.strip()
                got = subprocess.run(["curl", "-sSf", "http://127.0.0.1:%d%s" % (port, path)], capture_output=True)
                self.assertEqual(got.returncode, 0, got.stderr)
                expected = os.path.join(folder, "expected")
                subprocess.run([tool, "stamp", "-o", expected, template, "https://www.example.com/x"], check=True)
                self.assertTrue(got.stdout == read(expected), "the copy differs from stamp -o's")
            finally:
                server.terminate()
                server.wait(timeout=20)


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


class ReleasedPages(unittest.TestCase):
    """Every page a package carries is for the customer who holds the
    release: its relative links lead to a file of the same package (and to
    a heading there), never to the source tree."""

    PACKAGES = ["trailurl-%s-windows.zip", "trailurl-%s-edge.zip", "libnginx-mod-http-trailurl_%s_amd64.deb"]

    def test_every_relative_link_resolves_inside_its_package(self):
        for package in self.PACKAGES:
            with self.subTest(package=package % VERSION):
                files = package_files(package % VERSION)
                self.assertTrue(any(n.endswith(".md") for n in files), "no pages")
                self.assertEqual(pages.broken_links(files), [])

    def test_release_md_lists_every_package_as_it_is(self):
        page = read(os.path.join(ARGS.source, "docs", "release.md")).decode()
        listed = {name.replace("VERSION", VERSION): body.split()
                  for name, body in re.findall(r"^```text (\S+)\n(.*?)^```$", page, re.M | re.S)}
        names = sorted(p % VERSION for p in self.PACKAGES + ["trailurl_%s_amd64.deb"])
        self.assertEqual(sorted(listed), names)
        for name in names:
            with self.subTest(package=name):
                files = package_files(name)
                real = sorted(n if name.endswith(".zip") else "/" + n for n in files)
                self.assertEqual(listed[name], real)


class EdgePackage(unittest.TestCase):
    """trailurl-VERSION-edge.zip as a customer meets it: unpacked into an
    empty folder, its README's sh blocks run as written: npm ci, npm run
    check (cut off from the network), the secret, a template, the Worker
    under workerd from local.capnp and a download through a signed link,
    which must be what stamp -o makes of the template."""

    def setUp(self):
        self.zip = zipfile.ZipFile(RUNS["first"].artifact("trailurl-%s-edge.zip" % VERSION))
        self.addCleanup(self.zip.close)

    def test_holds_the_worker_its_module_and_what_deploys_it(self):
        self.assertEqual(self.zip.namelist(), EDGE_ENTRIES)
        self.assertEqual({info.date_time for info in self.zip.infolist()},
                         {zipfile.ZipFile(RUNS["first"].artifact("trailurl-%s-windows.zip" % VERSION))
                          .infolist()[0].date_time})
        for name, source in EDGE_SOURCES.items():
            self.assertEqual(self.zip.read(name), read(os.path.join(ARGS.source, source)), name)
        self.assertEqual(self.zip.read("trailurl-tail.wasm"), read(RUNS["first"].program("linux/edge/trailurl-tail.wasm")))
        # The deploy settings are the clone's, less the step that copies the
        # module from a build folder.
        toml = self.zip.read("wrangler.toml").decode()
        self.assertNotIn("[build]", toml)
        self.assertNotIn("../build", toml)
        for line in read(os.path.join(ARGS.source, "edge", "wrangler.toml")).decode().splitlines():
            if line and not line.startswith("#") and "../build" not in line and line != "[build]":
                self.assertIn(line + "\n", toml)

    def test_readme_as_written_serves_a_copy_equal_to_stamp(self):
        work = os.path.join(os.path.abspath(ARGS.work), "edge-package")
        shutil.rmtree(work, ignore_errors=True)
        folder = os.path.join(work, "edge")
        os.makedirs(folder)
        self.zip.extractall(folder)
        readme = self.zip.read("README.md").decode()
        commands = quickstart.blocks(readme, None)
        self.assertTrue(any("workerd serve" in block for block in commands), "the README has no local run")
        signed = re.search(r"trailurl-tool template -o \S+ (\S+)", "\n".join(commands)).group(1)
        signed_installer(os.path.join(work, "vendor"), signed)
        shutil.copy(os.path.join(work, "vendor", signed), folder)
        env = customer_env(work, deb_tools(work))
        page = quickstart.Page(folder, env, lambda block: 8080 if "workerd serve" in block else None, ports=[8080])
        self.addCleanup(page.stop)
        offline = network_isolated()
        # npm run check builds the deploy's bundle with no network at all.
        prefix = lambda block: offline if block.strip() == "npm run check" else []
        start = time.monotonic()
        self.assertTrue(page.run(commands, prefix), page.failure())
        print("edge package: its README's blocks %.1f s" % (time.monotonic() - start))
        self.assertTrue(os.path.isfile(os.path.join(folder, "dist", "worker.js")), "npm run check made no bundle")
        download = "\n".join(commands).split("curl ", 1)[1]
        name, url = re.search(r"""(\S+) ["']?(https?://[^"'\s]+)["']?\)""", download).groups()
        template = os.path.join(folder, "templates", name)
        expected = os.path.join(work, "expected")
        subprocess.run([os.path.join(deb_tools(work), "trailurl-tool"), "stamp", "-o", expected, template, url],
                       check=True)
        got = os.path.join(folder, name)
        self.assertTrue(os.path.isfile(got), "the download wrote no " + name)
        self.assertTrue(read(got) == read(expected), "the copy differs from stamp -o's")
        self.assertNotEqual(read(got), read(template))


class Guide(unittest.TestCase):
    """docs/guide.md as written: its sh blocks, read from the page in the
    zip, run in order on the release's packages, in a folder that holds the
    packages and what the guide says a vendor brings. Its installers end
    signed, stamped and checked (show --strict), and its per-download copies,
    through links that the release's trailurl-tool signs, come from the
    module in an nginx of the guide's own and from the edge package's Worker
    under workerd, each what stamp -o makes of the template. The module's
    package is unpacked rather than installed: its installed path leads
    there. The time from the zip to each copy is printed."""

    def test_guide_as_written_serves_per_download_copies_from_both_servers(self):
        zip_path = RUNS["signed"].artifact("trailurl-%s-windows.zip" % VERSION)
        with zipfile.ZipFile(zip_path) as archive:
            commands = quickstart.blocks(archive.read("docs/guide.md").decode(), None)
        work = os.path.join(os.path.abspath(ARGS.work), "guide")
        shutil.rmtree(work, ignore_errors=True)
        folder = os.path.join(work, "vendor")
        quickstart.vendor_files(folder, zip_path, "i686-w64-mingw32-gcc")
        for name in ("trailurl-%s-edge.zip" % VERSION, "libnginx-mod-http-trailurl_%s_amd64.deb" % VERSION):
            shutil.copy(RUNS["first"].artifact(name), folder)
        module = os.path.join(work, "module")
        subprocess.run(["dpkg-deb", "-x", os.path.join(folder, "libnginx-mod-http-trailurl_%s_amd64.deb" % VERSION),
                        module], check=True)
        tools = deb_tools(work)
        env = customer_env(work, tools)
        nginx = shutil.which("nginx", path=os.environ.get("PATH", "") + ":/usr/sbin")
        def serves(block):
            if "workerd serve" in block:
                return int(re.search(r"127\.0\.0\.1:(\d+)", block).group(1))
            if re.match(r"\S*nginx ", block.strip()):
                return int(re.search(r"listen 127\.0\.0\.1:(\d+);", "\n".join(commands)).group(1))
            return None

        page = quickstart.Page(folder, env, serves, ports=[8080, 8787],
                               places={"/usr/lib/nginx/modules/": os.path.join(module, "usr/lib/nginx/modules/"),
                                       "/usr/sbin/nginx ": nginx + " "})
        self.addCleanup(page.stop)
        self.assertTrue(page.run(commands), page.failure())
        self.assertEqual(len(page.results), len(commands))
        text = "\n".join(commands)

        # The MSI: signed, then stamped; its signature still verifies.
        stamped = re.search(r"trailurl-tool stamp -o (\S+\.msi) ", text).group(1)
        verify = subprocess.run(["osslsigncode", "verify", "-CAfile", "cert.pem", "-in", stamped], cwd=folder,
                                capture_output=True, text=True)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)

        downloads = re.findall(r"""curl -f -o (\S+) "http://127\.0\.0\.1:(\d+)\S*\$\(trailurl-tool link .* (\S+) """
                               r"""'(https?://[^']+)'\)""", text)
        self.assertEqual(sorted(port for _, port, _, _ in downloads), ["8080", "8787"])
        templates = re.search(r"trailurl-tool template -o (\S+)/", text).group(1)
        for copy, port, name, url in downloads:
            with self.subTest(port=port):
                expected = os.path.join(work, "expected-" + port)
                subprocess.run([os.path.join(tools, "trailurl-tool"), "stamp", "-o", expected,
                                os.path.join(folder, templates, name), url], check=True)
                self.assertTrue(read(os.path.join(folder, copy)) == read(expected), "the copy differs from stamp -o's")
        for block, _, _, seconds in page.results:
            print("guide: %6.1f s  %s" % (seconds, block.splitlines()[0][:100]))
        served = [seconds for block, _, _, seconds in page.results if "curl " in block]
        print("guide: its blocks from the zip %.1f s; the copy from nginx after %.1f s, from the Worker after %.1f s"
              % (page.results[-1][3], served[0], served[-1]))


class ModulePage(unittest.TestCase):
    """The module's package documents itself: its README is the module's
    page, and the working configuration on it, with only its paths and its
    port made the test's, loads the unpacked module into the distribution's
    nginx and serves a copy through a signed link."""

    def test_its_working_configuration_serves_a_copy(self):
        deb = RUNS["first"].artifact("libnginx-mod-http-trailurl_%s_amd64.deb" % VERSION)
        with tempfile.TemporaryDirectory() as folder:
            os.chmod(folder, 0o755)  # nginx's workers run as another user when the test runs as root
            root = os.path.join(folder, "root")
            subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
            page = read(os.path.join(root, "usr/share/doc/libnginx-mod-http-trailurl/README.md"))
            self.assertEqual(page, read(os.path.join(ARGS.source, "docs", "nginx-module.md")))
            blocks = re.findall(r"^```nginx\n(.*?)^```$", page.decode(), re.M | re.S)
            self.assertEqual(len(blocks), 1, "the page has no configuration")
            secret_file = re.search(r"trailurl_link_secret_file (\S+);", blocks[0]).group(1)
            templates = re.search(r"trailurl_templates (\S+);", blocks[0]).group(1)
            location = re.search(r"location (\S+) \{", blocks[0]).group(1)
            host = re.search(r"trailurl_allowed_hosts (\S+);", blocks[0]).group(1)
            port = quickstart.free_port()
            here = {secret_file: os.path.join(folder, "secret"), templates: os.path.join(folder, "templates")}
            config = re.sub(r"listen 80;", "listen 127.0.0.1:%d;" % port, blocks[0])
            for place, path in here.items():
                config = config.replace(place + ";", path + ";")
            os.makedirs(here[templates])
            with open(here[secret_file], "w") as f:
                f.write(os.urandom(32).hex() + "\n")
            tool = RUNS["first"].program("linux/trailurl-tool")
            installer = os.path.join(folder, "setup-signed.exe")
            with open(installer, "wb") as f:
                f.write(os.urandom(70000))
            url = "https://www.%s/buy?ref=4711" % host
            template = os.path.join(here[templates], "setup.exe")
            subprocess.run([tool, "template", "-o", template, installer, "https://www.%s/buy" % host], check=True)
            conf = os.path.join(folder, "nginx.conf")
            with open(conf, "w") as f:
                f.write("load_module %s/usr/lib/nginx/modules/ngx_http_trailurl_module.so;\n"
                        "daemon off; pid %s/nginx.pid; error_log stderr;\nevents {}\n"
                        "http { access_log off;\n%s}\n" % (root, folder, config))
            nginx = shutil.which("nginx", path=os.environ.get("PATH", "") + ":/usr/sbin")
            check = subprocess.run([nginx, "-t", "-e", "stderr", "-p", folder, "-c", conf], capture_output=True,
                                   text=True)
            self.assertEqual(check.returncode, 0, check.stderr)
            server = subprocess.Popen([nginx, "-e", "stderr", "-p", folder, "-c", conf], stdin=subprocess.DEVNULL)
            try:
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline and not quickstart.listening(port):
                    time.sleep(0.1)
                link = subprocess.run([tool, "link", "--secret-file", here[secret_file], "--allowed-hosts", host,
                                       "setup.exe", url], capture_output=True, text=True, check=True).stdout.strip()
                got = subprocess.run(["curl", "-sSf", "http://127.0.0.1:%d%s%s" % (port, location.rstrip("/"), link)],
                                     capture_output=True)
                self.assertEqual(got.returncode, 0, got.stderr)
                expected = os.path.join(folder, "expected")
                subprocess.run([tool, "stamp", "-o", expected, template, url], check=True)
                self.assertTrue(got.stdout == read(expected), "the copy differs from stamp -o's")
            finally:
                server.terminate()
                server.wait(timeout=20)


class Signed(unittest.TestCase):
    def setUp(self):
        self.run_ = RUNS["signed"]
        self.zip = zipfile.ZipFile(self.run_.artifact("trailurl-%s-windows.zip" % VERSION))
        self.addCleanup(self.zip.close)

    def test_every_program_verifies_against_the_certificate(self):
        exes = [n for n in self.zip.namelist() if n.endswith(".exe")]
        self.assertEqual(len(exes), 4)
        verified = WindowsPackage.verify_all(self.zip, ca=KEYS.cert, tsa_ca=TSA.cert)
        self.assertEqual(sorted(verified), sorted(exes))
        for name, output in verified.items():
            self.assertRegex(output, r"Message digest algorithm\s*: SHA256", name)
            # Time-stamped by the service that TRAILURL_SIGN_TIMESTAMP named.
            self.assertRegex(output, r"(?m)^Timestamp Server Signature verification: ok$", name)
        self.assertEqual(TSA.requests, 4)
        self.assertIn("signing", self.run_.output)

    def test_verification_fails_without_the_certificate(self):
        # Negative control: the system's CAs do not know the throwaway one.
        self.assertEqual(WindowsPackage.verify_all(self.zip, ca="/etc/ssl/certs/ca-certificates.crt"), {})

    def test_build_folders_keep_unsigned_programs(self):
        # The reproducibility comparison ran on these; signing must not touch them.
        for name in PROGRAMS[:4]:
            result = subprocess.run(["osslsigncode", "verify", "-in", RUNS["first"].program(name)],
                                    capture_output=True, text=True)
            self.assertNotRegex(result.stdout, r"Signature verification: ok")

    def test_key_and_password_appear_nowhere(self):
        places = {"output of the run": self.run_.output.encode(),
                  "osslsigncode arguments": self.run_.argv.encode()}
        for folder, _, files in os.walk(self.run_.dist):
            for name in files:
                places[os.path.join(folder, name)] = read(os.path.join(folder, name))
        for name in self.zip.namelist():
            places["zip entry " + name] = self.zip.read(name)
        for name, data in self.run_.logs.items():
            places[name] = data
        self.assertIn("cpack.log", self.run_.logs)
        self.assertIn("-readpass", self.run_.argv)  # osslsigncode did run, and was given the password by file
        self.assertEqual({place: KEYS.leaks(data) for place, data in places.items() if KEYS.leaks(data)}, {})
        # Negative control: the search finds the key where it is.
        self.assertEqual(KEYS.leaks(read(KEYS.key))[:1], ["key file"])

    def test_signed_launcher_runs_under_wine(self):
        with tempfile.TemporaryDirectory(prefix="trailurl-wine-") as folder:
            env = dict(os.environ, WINEPREFIX=os.path.join(folder, "prefix"), WINEDEBUG="-all")
            env.pop("DISPLAY", None)
            env.pop("WAYLAND_DISPLAY", None)
            wineboot(env)
            try:
                with open(os.path.join(folder, "host.dat"), "wb") as f:
                    f.write(b"installer bytes" + trailer(URL))
                for arch in ("x64", "x86"):
                    with self.subTest(arch):
                        exe = self.zip.extract("%s/trailurl.exe" % arch, folder)
                        link = os.path.join(folder, "link-%s.dat" % arch)
                        argument = windows_path(os.path.join(folder, "host.dat")) + "/" + windows_path(link)
                        subprocess.run(["wine", exe, argument], env=env, timeout=120, capture_output=True)
                        self.assertEqual(read(link), URL + b"\0")
            finally:
                subprocess.run(["wineserver", "-k"], env=env, capture_output=True)


class SigningSettings(unittest.TestCase):
    def test_a_certificate_without_its_key_is_refused(self):
        first = RUNS["first"]
        with tempfile.TemporaryDirectory() as dist:
            run = release(first.source, "--dist", dist, env=dict(ENV, TRAILURL_SIGN_CERT=KEYS.cert))
            self.assertEqual(run.status, 2)
            self.assertIn("set both TRAILURL_SIGN_CERT and TRAILURL_SIGN_KEY", run.output)
            self.assertEqual(os.listdir(dist), [])

    def test_a_wrong_password_fails_and_leaves_dist_as_it_was(self):
        first = RUNS["first"]
        with tempfile.TemporaryDirectory() as dist:
            with open(os.path.join(dist, "SHA256SUMS"), "w") as f:
                f.write("from before\n")
            wrong = "not-" + KEYS.password
            env = dict(ENV, TRAILURL_SIGN_CERT=KEYS.cert, TRAILURL_SIGN_KEY=KEYS.key, TRAILURL_SIGN_PASS=wrong)
            run = release(first.source, "--dist", dist, env=env)
            self.assertNotEqual(run.status, 0)
            self.assertIn("signing", run.output)
            self.assertIn("failed", run.output)
            self.assertEqual(os.listdir(dist), ["SHA256SUMS"])
            self.assertEqual(read(os.path.join(dist, "SHA256SUMS")), b"from before\n")
            for place, data in [("output", run.output.encode())] + list(run.logs.items()):
                self.assertNotIn(wrong.encode(), data, place)
                self.assertEqual(KEYS.leaks(data), [], place)


class QuickStart(unittest.TestCase):
    """The zip's README's vendor quick start as written: its sh blocks, read
    from the README that the signed release's zip carries, run on that zip with the .deb's trailurl-tool, in a folder holding only
    what the quick start says a vendor brings. The installer they make is
    installed silently under Wine, its shortcut started as a double click
    does, and the box, which must name the purchase host that the commands
    set, answered OK: exactly the URL they stamped reaches the opener. The
    time from the zip to the box answered is printed."""

    def test_quick_start_as_written_ends_with_the_box_answered_ok(self):
        zip_path = RUNS["signed"].artifact("trailurl-%s-windows.zip" % VERSION)
        with zipfile.ZipFile(zip_path) as archive:
            readme = archive.read("README.md").decode()
        commands = quickstart.blocks(readme)
        self.assertGreaterEqual(len(commands), 4, "the quick start has lost its sh blocks")
        host, url, installer = quickstart.expected("\n".join(commands))
        self.assertNotEqual(host, "www.example.com", "the quick start must set a site of its own")

        work = os.path.join(os.path.abspath(ARGS.work), "quickstart")
        shutil.rmtree(work, ignore_errors=True)
        folder = os.path.join(work, "vendor")
        quickstart.vendor_files(folder, zip_path, "i686-w64-mingw32-gcc")
        # trailurl-tool from the release's .deb, as installed.
        root = os.path.join(work, "deb")
        subprocess.run(["dpkg-deb", "-x", RUNS["first"].artifact("trailurl_%s_amd64.deb" % VERSION), root],
                       check=True)
        env = dict(os.environ, PATH=os.path.join(root, "usr", "bin") + os.pathsep + os.environ["PATH"])
        for name in ("TRAILURL_SIGN_CERT", "TRAILURL_SIGN_KEY", "TRAILURL_SIGN_PASS", "TRAILURL_SIGN_TIMESTAMP"):
            env.pop(name, None)
        wine = quickstart.WinePrefix(work)
        self.addCleanup(wine.stop)

        start = time.monotonic()
        results = quickstart.run_blocks(commands, folder, env)
        commands_done = time.monotonic()
        for block, status, output in results:
            self.assertEqual(status, 0, "this block of the quick start failed:\n%s\n%s" % (block, output))
        self.assertEqual(len(results), len(commands))
        installer = os.path.join(folder, installer)
        self.assertTrue(os.path.exists(installer), "the quick start made no " + installer)

        result = wine.install(installer)
        self.assertEqual(result.returncode, 0, result.stderr)
        links = wine.installed("Link.dat")
        self.assertEqual(len(links), 1, "no URL file installed")
        self.assertEqual(read(links[0]), url.encode() + b"\0")
        shortcuts = wine.shortcuts()
        self.assertEqual(len(shortcuts), 1, "no shortcut")
        boxes, calls, opened = wine.open_shortcut_and_answer_ok(shortcuts[0], os.path.join(work, "xdg"))
        answered = time.monotonic()
        self.assertEqual(boxes, [quickstart.box_line(host)])
        self.assertEqual(len(calls), 1, calls)
        self.assertTrue(calls[0].endswith(',"open","%s",(null),(null),5' % url), calls[0])
        self.assertIsNotNone(opened, "the browser hand-off did not reach xdg-open")
        self.assertEqual(opened[0], "arg " + url)
        print("quick start: its commands %.1f s, then installed and the box answered OK %.1f s after the zip"
              % (commands_done - start, answered - start))


if __name__ == "__main__":
    ARGS, argv = parse_args("source", "work")
    unittest.main(argv=argv, verbosity=2)
