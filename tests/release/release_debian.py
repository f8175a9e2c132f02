"""The Debian packages: the programs' and the nginx module's, as dpkg,
lintian and the distribution's nginx meet them."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import URL, trailer  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import release_runs  # noqa: E402
from release_runs import RUNS, NGINX_SRC, DEB_PATHS, MODULE_DEB_PATHS, read  # noqa: E402

ARGS = VERSION = None  # the release's runs' settings, which setUpModule gives


def setUpModule():
    release_runs.set_up(globals())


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
