"""The released pages as a customer runs them, from the packages alone: the
zip's quick start, the guide, the edge package's README, the module's
page, and the links of every package's pages."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import pages  # noqa: E402
from harness import CAPTION, box_text  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quickstart  # noqa: E402
import release_runs  # noqa: E402
from release_runs import (RUNS, EDGE_ENTRIES, EDGE_SOURCES, read, network_isolated, deb_tools,
    customer_env, signed_installer, package_files)  # noqa: E402

ARGS = VERSION = None  # the release's runs' settings, which setUpModule gives


def setUpModule():
    release_runs.set_up(globals())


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


def released_pages():
    """Every page that the release's packages carry: (package, name, text)."""
    found = []
    for package in ReleasedPages.PACKAGES:
        for name, data in sorted(package_files(package % VERSION).items()):
            if name.endswith(".md"):
                found.append((package % VERSION, name, data.decode()))
    return found


class PastedCommands(unittest.TestCase):
    """What the released pages tell the reader to type, wherever on the page
    it stands (in a sentence or a block), as written."""

    APT_INSTALL = re.compile(r"(?:sudo\s+)?apt\s+install\s+(\./\S+?\.deb)")

    def test_installing_a_package_with_apt_runs_as_pasted(self):
        """In the folder that holds the release's packages: apt reads the
        file that the command names (simulated, -s, so that nothing is
        installed); a name that no file has is "Unsupported file"."""
        arguments = sorted({(argument, "%s: %s" % (package, name)) for package, name, text in released_pages()
                            for argument in self.APT_INSTALL.findall(text)})
        self.assertGreaterEqual(len({a for a, _ in arguments}), 2, "no apt install on the pages")
        for argument, where in arguments:
            with self.subTest(argument=argument, page=where):
                result = subprocess.run(["bash", "-c", "apt install -s " + argument], cwd=RUNS["first"].dist,
                                        capture_output=True, text=True)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertNotRegex(result.stderr, r"(?m)^E: ")
                self.assertRegex(result.stdout, r"(?m)^Inst (trailurl|libnginx-mod-http-trailurl) ")

    def test_the_servers_of_the_pages_take_a_port_each(self):
        """A reader who follows the guide and then the edge package's README
        keeps the guide's servers running: each loopback port that a page's
        server listens on belongs to one kind of server."""
        servers = {}
        for package, name, text in released_pages():
            for block in quickstart.blocks(text, None):
                if "workerd serve" in block:
                    for port in re.findall(r"127\.0\.0\.1:(\d+)", block):
                        servers.setdefault(port, set()).add(("the Worker", package, name))
                for port in re.findall(r"listen 127\.0\.0\.1:(\d+);", block):
                    servers.setdefault(port, set()).add(("nginx", package, name))
        self.assertIn("the Worker", {kind for kinds in servers.values() for kind, _, _ in kinds})
        self.assertEqual({port: sorted(kinds) for port, kinds in servers.items()
                          if len({kind for kind, _, _ in kinds}) > 1}, {})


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
        readme = self.zip.read("README.md").decode()
        commands = quickstart.blocks(readme, None)
        self.assertTrue(any("workerd serve" in block for block in commands), "the README has no local run")
        # The folder the page starts in: the zip and the vendor's signed
        # installer, named as the template's block names it, and nothing else.
        signed = re.search(r"trailurl-tool template -o \S+ (\S+)", "\n".join(commands)).group(1)
        vendor = os.path.join(work, "vendor")
        signed_installer(vendor, os.path.basename(signed))
        for name in os.listdir(vendor):
            if name != os.path.basename(signed):
                os.remove(os.path.join(vendor, name))
        shutil.copy(RUNS["first"].artifact("trailurl-%s-edge.zip" % VERSION), vendor)
        env = customer_env(work, deb_tools(work))
        port = lambda block: int(re.search(r"127\.0\.0\.1:(\d+)", block).group(1)) if "workerd serve" in block else None
        page = quickstart.Page(vendor, env, port, ports=[port(b) for b in commands if port(b)])
        self.addCleanup(page.stop)
        offline = network_isolated()
        # npm run check builds the deploy's bundle with no network at all.
        prefix = lambda block: offline if block.strip() == "npm run check" else []
        start = time.monotonic()
        self.assertTrue(page.run(commands, prefix), page.failure())
        print("edge package: its README's blocks %.1f s" % (time.monotonic() - start))
        folder = page.cwd  # where the page left the terminal: the unpacked package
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
        page.stop()

        # Under Wine, with the page's own commands: the MSI's shortcut, and
        # the signed-address route's installer, whose copy re-pointed by one
        # byte shows no box while the installer as stamped opens its address.
        guide = read(os.path.join(folder, "trailurl", "docs", "guide.md")).decode()
        host = re.search(r"--purchase-host\s+(\S+)", text).group(1)
        wine = quickstart.WinePrefix(work)
        self.addCleanup(wine.stop)
        with self.subTest("the MSI's shortcut, started as the guide says"):
            msi_url = re.search(r"""trailurl-tool stamp -o \S+\.msi .*["'](https?://[^"']+)["']""", text).group(1)
            self.assertEqual(wine.install(os.path.join(folder, stamped)).returncode, 0)
            command = re.search(r"`(wine cmd /c start /wait [^`]*%APPDATA%[^`]*)`", guide).group(1)
            boxes, _, opened = wine.answer_ok(command, os.path.join(work, "xdg-msi"))
            self.assertEqual(len(boxes), 1, boxes)
            self.assertIn(host, boxes[0])
            self.assertEqual(opened[0] if opened else None, "arg " + msi_url)

        route = "\n".join(quickstart.blocks(guide, "## Signed addresses"))
        stamp = re.search(r"trailurl-tool stamp -o (\S+) .*--sign-key .*'(https?://[^']+)'", route)
        installer, url = os.path.join(folder, stamp.group(1)), stamp.group(2)
        texts = re.search(r"^\[fr\]\ncaption = .*\ntext = (.*)$", text, re.M).group(1)
        command = re.search(r"`(LC_ALL=fr_FR\S* wine start /wait '[^']+')`", guide).group(1)
        into = "C:\\ExampleKeyed"
        self.assertEqual(wine.install(installer, into).returncode, 0)
        self.assertTrue(read(wine.installed("Link.dat", into)[0]).startswith(url.encode() + b"\0"))
        boxes, _, opened = wine.answer_ok(command, os.path.join(work, "xdg-keyed"))
        self.assertEqual(boxes, [texts.replace("{host}", host)])
        self.assertEqual(opened[0] if opened else None, "arg " + url)

        data = read(installer)
        query = re.search(r"\?(\w+=\d+)$", url).group(1).encode()
        self.assertEqual(data.count(query), 1)
        other = query[:-1] + bytes([query[-1] ^ 1])
        repointed = os.path.join(work, "repointed.exe")
        with open(repointed, "wb") as f:
            f.write(data.replace(query, other))
        self.assertEqual(wine.install(repointed, into).returncode, 0)
        self.assertTrue(read(wine.installed("Link.dat", into)[0]).startswith(url.encode().replace(query, other)))
        window, boxes, opened = wine.shows_no_box(["bash", "-e", "-c", command], os.path.join(work, "xdg-repointed"))
        self.assertEqual((window, boxes, opened), (False, [], False), "the re-pointed copy's box came up")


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
        page = quickstart.Page(folder, env)
        self.assertTrue(page.run(commands), page.failure())
        commands_done = time.monotonic()
        # After a change (other texts, another launcher) the steps run again
        # as they stand.
        self.assertTrue(page.run(commands), "again: " + page.failure())
        installer = os.path.join(folder, installer)
        self.assertTrue(os.path.exists(installer), "the quick start made no " + installer)

        result = wine.install(installer)
        self.assertEqual(result.returncode, 0, result.stderr)
        links = wine.installed("Link.dat")
        self.assertEqual(len(links), 1, "no URL file installed")
        self.assertEqual(read(links[0]), url.encode() + b"\0")
        self.assertEqual(len(wine.shortcuts()), 1, "no shortcut")
        # Started as the guide says it is started under Wine.
        guide = read(os.path.join(folder, "trailurl", "docs", "guide.md")).decode()
        command = re.search(r"`(wine start /wait 'C:\\ProgramData\\[^']*\\%s\.lnk')`" % re.escape(CAPTION),
                            guide).group(1)
        boxes, calls, opened = wine.answer_ok(command, os.path.join(work, "xdg"))
        answered = time.monotonic()
        self.assertEqual(boxes, [box_text(host)])
        self.assertEqual(len(calls), 1, calls)
        self.assertTrue(calls[0].endswith(',"open","%s",(null),(null),5' % url), calls[0])
        self.assertIsNotNone(opened, "the browser hand-off did not reach xdg-open")
        self.assertEqual(opened[0], "arg " + url)
        print("quick start: its commands %.1f s, then installed and the box answered OK %.1f s after the zip"
              % (commands_done - start, answered - start))

        # The guide's signed addresses, in this folder (its launcher signed
        # by the vendor), twice.
        route = quickstart.blocks(guide, "## Signed addresses")
        self.assertTrue(route, "the guide has no signed addresses")
        self.assertTrue(page.run(route), page.failure())
        self.assertTrue(page.run(route), "again: " + page.failure())
