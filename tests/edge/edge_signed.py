"""Signed templates (template --sign-key) through an edge given the vendor's
key, and through one without it."""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import edge_server  # noqa: E402
import harness  # noqa: E402
import link_cases  # noqa: E402
import msi  # noqa: E402
import signing  # noqa: E402
from edge_server import ARGS, SERVER, URLS, refused, Edge, curl, single_ranges, EdgeFolders  # noqa: E402
from signing_tool_cases import bad_key_files, key_material  # noqa: E402

KEY_MISMATCH = "URL signing key does not match the link's signature"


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

    def link(self, name, url, edge=None, sign_key=None):
        signed = ["--sign-key", sign_key] if sign_key else []
        path = subprocess.run(["node", os.path.join(ARGS.source, "edge", "sign-link.mjs"), "--wasm", ARGS.wasm,
                               "--secret-file", self.secret_file, *signed, name, url],
                              capture_output=True, check=True, text=True).stdout.strip()
        return (edge or self.edge).base + path

    def tool_link(self, name, url, sign_key):
        """The path of trailurl-tool link --sign-key's link."""
        return self.run_tool("link", "--secret-file", self.secret_file, "--sign-key", sign_key, name,
                             url).decode().strip()

    # The shop examples (examples/sign-link.*), each run by its language.
    EXAMPLES = {"sign-link.php": ["php"], "sign-link.py": [sys.executable], "sign-link.mjs (example)": ["node"]}

    def example_link(self, example, name, url, sign_key):
        """The path of the shop example's link with --sign-key."""
        script = os.path.join(ARGS.source, "examples", example.split(" ")[0])
        return subprocess.run([*self.EXAMPLES[example], script, "--sign-key", sign_key, self.secret_file, name, url],
                              capture_output=True, check=True, text=True).stdout.strip()

    def signers_links(self, name, url, sign_key):
        """The path of each signer's link with --sign-key, by signer."""
        links = {"sign-link.mjs": self.link(name, url, sign_key=sign_key)[len(self.edge.base):],
                 "trailurl-tool link": self.tool_link(name, url, sign_key)}
        for example in self.EXAMPLES:
            links[example] = self.example_link(example, name, url, sign_key)
        return links

    def keyless(self):
        """An edge without the vendor's key, for this test."""
        edge = Edge(self.origin, self.secret_file)
        self.addCleanup(edge.stop)
        return edge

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

    def other_key(self):
        other = os.path.join(self.dir, "other.key")
        if not os.path.exists(other):
            self.run_tool("key", "-o", other)
        return other

    def extracted(self, body, folder):
        """The URL file that the launcher extracts from a download BODY."""
        download, url_file = os.path.join(folder, "download"), os.path.join(folder, "link.dat")
        with open(download, "wb") as f:
            f.write(body)
        subprocess.run([ARGS.exe, download, url_file], check=True, timeout=30)
        with open(url_file, "rb") as f:
            return f.read()

    def test_a_keyed_launcher_opens_the_address_of_a_downloaded_copy(self):
        """The box of a launcher that holds the vendor's key, on the URL file
        extracted from a download, opens the link's address on OK; the same
        URL file with one signature byte changed shows no box, and nor does
        the one from a link whose signature another key made, served by an
        edge that holds no key."""
        keyed = os.path.join(self.made, "keyed-trailurl")
        self.run_tool("launcher", "-o", keyed, "--public-key", self.public_key, ARGS.exe)
        os.chmod(keyed, 0o755)
        x = harness.Xvfb()
        self.addCleanup(x.stop)
        keyless = self.keyless()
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
                rows = [("signed", signed, True), ("broken", broken, False)]
                other = curl(self.link("plain.dat", url, keyless, sign_key=self.other_key()))
                self.assertEqual(other.status, 200)
                rows.append(("another-key", self.extracted(other.body, tempfile.mkdtemp(dir=folder)), False))
                for name, data, opens in rows:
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

    def test_links_that_carry_the_signature_give_copies_that_carry_it(self):
        """Each signer's link with g, through the edge with the vendor's key
        and through one without: the copy is stamp -o --sign-key's outside
        the signature, carries g itself, which verifies, is the same bytes
        on every download, and has a strong ETag."""
        edges = {"with the key": self.edge, "without a key": self.keyless()}
        for name in self.templates:
            for url in (URLS[0], URLS[2]):
                links = self.signers_links(name, url, self.key)
                for (signer, path), (server, edge) in ((a, b) for a in links.items() for b in edges.items()):
                    with self.subTest(name=name, url=url, signer=signer, server=server):
                        g = link_cases.parse(path + "\n")[3]
                        first = curl(edge.base + path)
                        self.assertEqual((first.code, first.status), (0, 200), first)
                        expected = self.copy(name, url)
                        self.assertTrue(masked(first.body, len(expected)) == masked(expected, len(expected)),
                                        "the copy differs from stamp -o --sign-key of the template outside the "
                                        "signature")
                        start, end = signature_span(len(first.body))
                        self.assertEqual(first.body[start:end].hex(), g, "the copy does not carry the link's g")
                        self.assertVerifies(first.body, url)
                        if name in self.checks:
                            path_on_disk = os.path.join(self.made, "download-g")
                            with open(path_on_disk, "wb") as f:
                                f.write(first.body)
                            self.assertEqual(self.checks[name](path_on_disk), [])
                        again = curl(edge.base + path)
                        self.assertTrue(again.body == first.body, "two downloads of one link differ")
                        self.assertRegex(first.headers.get("etag", ""), r'^"[^"]+"$')
                        self.assertEqual(again.headers.get("etag"), first.headers.get("etag"))

    def test_a_resume_of_a_link_with_its_signature_joins_with_if_range(self):
        """Split across the signature's bytes, with the copy's strong ETag in
        If-Range: the part comes (206), and joined it is the whole copy."""
        name, url = "plain.dat", URLS[2]
        link = self.link(name, url, sign_key=self.key)
        whole = curl(link)
        etag = whole.headers["etag"]
        start, end = signature_span(len(whole.body))
        for split in (start, start + 31, end - 1, end):
            with self.subTest(split=split):
                part = curl(link, "-H", "Range: bytes=%d-" % split, "-H", "If-Range: " + etag)
                self.assertEqual((part.code, part.status), (0, 206), part)
                self.assertTrue(whole.body[:split] + part.body == whole.body)
        self.assertVerifies(whole.body, url)

    def test_a_link_changed_in_its_signature_or_hmac_is_refused(self):
        keyless = self.keyless()
        for signer, path in self.signers_links("plain.dat", URLS[0], self.key).items():
            fields = dict(part.split("=", 1) for part in path.split("?", 1)[1].split("&"))
            for field in ("g", "s"):
                for at in (0, len(fields[field]) // 2, len(fields[field]) - 1):
                    digit = fields[field][at]
                    changed = fields[field][:at] + ("0" if digit != "0" else "1") + fields[field][at + 1:]
                    target = path.replace(field + "=" + fields[field], field + "=" + changed)
                    for server, edge in (("with the key", self.edge), ("without a key", keyless)):
                        with self.subTest(signer=signer, field=field, at=at, server=server):
                            refused(self, curl(edge.base + target), 403, "signature does not match")
            # Without g its HMAC is the first kind's, which it is not.
            with self.subTest(signer=signer, field="g taken out"):
                refused(self, curl(self.edge.base + path.replace("&g=" + fields["g"], "")), 403,
                        "signature does not match")

    def test_a_link_signed_with_another_key(self):
        """Where the edge holds the vendor's key, a link whose g another key
        made is refused as the vendor's fault (500); an edge without a key
        cannot tell, and serves a copy whose signature does not verify, so
        that a launcher keyed with the vendor's key shows no box for it
        (test_a_keyed_launcher_opens_the_address_of_a_downloaded_copy)."""
        path = self.link("plain.dat", URLS[0], sign_key=self.other_key())[len(self.edge.base):]
        for head in (False, True):
            with self.subTest(head=head):
                refused(self, curl(self.edge.base + path, head=head), 500, KEY_MISMATCH, head)
        reply = curl(self.keyless().base + path)
        self.assertEqual((reply.code, reply.status), (0, 200), reply)
        self.assertEqual(len(self.verdict(reply.body)), 1)
        self.assertNotIn("signature: verifies", self.verdict(reply.body)[0])

    def test_a_link_with_a_signature_for_an_unsigned_template_gets_its_copy(self):
        """An unsigned template's copy carries no signature: the link's g
        changes nothing in it."""
        url = URLS[1]
        out = os.path.join(self.made, "unsigned-copy-g")
        self.run_tool("stamp", "-o", out, os.path.join(self.origin, "unsigned.dat"), url)
        with open(out, "rb") as f:
            expected = f.read()
        for server, edge in (("with the key", self.edge), ("without a key", self.keyless())):
            with self.subTest(server=server):
                reply = curl(self.link("unsigned.dat", url, edge, sign_key=self.key))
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

    def test_a_server_with_another_key_refuses_the_signed_templates_and_logs_it_once(self):
        # Its copies would carry signatures that no launcher with the
        # template's key opens: 500 with the reason, never such a copy, and
        # one line at error for each template however often it is asked for.
        other = os.path.join(self.dir, "other-vendor.key")
        if not os.path.exists(other):
            self.run_tool("key", "-o", other)
        edge = Edge(self.origin, self.secret_file, env={"TRAILURL_URL_SIGNING_KEY": other})
        self.addCleanup(edge.stop)
        reason = "URL signing key does not match the template"
        for name in self.templates:
            for head in (False, True, False):
                with self.subTest(name=name, head=head):
                    refused(self, curl(self.link(name, URLS[0], edge), head=head), 500, reason, head)
        self.assertEqual(curl(self.link("unsigned.dat", URLS[0], edge)).status, 200)
        if edge.error_log is None:
            logged = [line for line in edge.stderr().splitlines() if reason in line]
            for name in self.templates:
                self.assertEqual(logged.count("trailurl: 500 %s /%s" % (reason, name)), 1, logged)
            self.assertEqual(len(logged), len(self.templates), logged)
        else:
            with open(edge.error_log, encoding="latin-1") as f:
                logged = [line for line in f.read().splitlines() if reason in line]
            for name in self.templates:
                mine = [line for line in logged if line.endswith('uri: "/%s"' % name)]
                self.assertEqual(len(mine), 3, mine)
                self.assertEqual(len([line for line in mine if " [error] " in line]), 1, mine)
                self.assertEqual(len([line for line in mine if " [info] " in line]), 2, mine)
        # The same server with the templates' own key serves them.
        self.assertEqual(curl(self.link(self.templates[0], URLS[0])).status, 200)

    def test_a_key_that_cannot_sign_is_refused_and_never_shown(self):
        # The shared table of key files that every reader refuses: each
        # server refuses each with the tool's own reason, the module while
        # it reads its configuration, the Worker on every request.
        cases = [(case, path, reason) for case, path, reason in
                 bad_key_files(os.path.join(self.dir, "bad-keys"), self.key, self.public_key)]
        cases.append(("no such file", os.path.join(self.dir, "bad-keys", "missing.key"), None))
        for case, path, reason in cases:
            with self.subTest(case=case):
                material = key_material(path) if os.path.exists(path) else []
                told_by_tool = self.tool.run("urlfile", "-o", os.path.join(self.made, "Link.dat"), "--sign-key", path,
                                             URLS[0]).err.decode()
                self.assertTrue(told_by_tool.startswith("trailurl-tool: %s: " % path), told_by_tool)
                tool_reason = told_by_tool.strip()[len("trailurl-tool: %s: " % path):]
                if reason is not None:
                    self.assertEqual(tool_reason, reason)
                try:
                    edge = Edge(self.origin, self.secret_file, env={"TRAILURL_URL_SIGNING_KEY": path})
                except RuntimeError as e:
                    # Refused while the configuration is read: by the
                    # module, or by edge.sh for a file it cannot read.
                    told = str(e)
                    self.assertIn(os.path.basename(path), told)
                    self.assertTrue(SERVER == "nginx-module" or not os.path.exists(path), told)
                    if SERVER == "nginx-module" and os.path.exists(path):
                        self.assertIn('[emerg]', told)
                        self.assertIn('"%s": %s' % (path, tool_reason), told)
                else:
                    # Refused on every request, a template of either version.
                    self.addCleanup(edge.stop)
                    self.assertEqual(SERVER, "worker", "the module started with a key the tool refuses")
                    for name in ("plain.dat", "unsigned.dat"):
                        refused(self, curl(self.link(name, URLS[0], edge)), 500,
                                "worker not configured: URL_SIGNING_KEY: " + tool_reason)
                    told = edge.stderr()
                for piece in material:
                    self.assertNotIn(piece, told)
