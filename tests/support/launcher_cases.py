"""trailurl-tool launcher on a real launcher, the cases every platform
shares: the Linux suite runs them with the Linux tool on the Linux program,
the Windows suites with the Windows tool under Wine on their exe (x64, x86).
A suite mixes LauncherCases into a TempDirTest and sets `self.tool` (a
harness.Tool), `self.exe` (the build's launcher), `self.host` (the build's
purchase host) and, for the signed cases, `self.fixtures` (a
signing.Fixtures). The block's layout is read here independently of the
tool."""

import os
import shutil
import struct

import signing
import texts_cases
from harness import URL, trailer
from tool_cases import ToolChecks

MARK_TEXT = b"trailurl/hosts/"
MARK = MARK_TEXT + b"\x02"
BLOCK_SIZE = 3072  # version 2, which the build writes
HEADER = 88
V1_SIZE = 512  # version 1, which older launchers hold
V1_HEADER = 20
ROOM = 492  # the host and the list together

SET_HOST = "shop.vendor.example"
SET_LIST = "vendor.example;reseller.example"


# Addresses for a launcher set to SET_HOST and SET_LIST, and whether OK
# opens them: the box shows for these alone.
SET_ADDRESSES = [
    (b"https://shop.vendor.example/buy?edition=full", True),
    (b"https://www.reseller.example/x", True),
    (b"https://www.example.com/buy", False),  # the build's own site, no longer on the list
    (b"https://notvendor.example/", False),
]


def damaged_blocks(data):
    """(name, bytes) for copies of the launcher `data` (set to hosts of its
    own) whose settings block does not check: the launcher shows no box for
    any address."""
    at = find_block(data)

    def changed(offset, new):
        copy = bytearray(data)
        copy[at + offset:at + offset + len(new)] = new
        return bytes(copy)

    return [("mark", changed(0, b"T")), ("version", changed(15, b"\x03")),
            ("host_length_0", changed(16, b"\0\0")), ("host_length_254", changed(16, struct.pack("<H", 254))),
            ("lists_too_long", changed(18, struct.pack("<H", ROOM))), ("host_syntax", changed(HEADER, b"_")),
            ("list_syntax", changed(HEADER + struct.unpack_from("<H", data, at + 16)[0], b";")),
            ("padding", changed(BLOCK_SIZE - 1, b"x")), ("key_kind", changed(20, b"\x02")),
            ("key_without_kind", changed(HEADER - 1, b"\x01")), ("byte_23", changed(23, b"\x01")),
            ("fallback_without_texts", changed(22, b"\x01"))]


def bad_settings():
    """(option, value) for each setting that configure refuses too
    (bad_settings.txt)."""
    cases = []
    with open(os.path.join(os.path.dirname(__file__), "bad_settings.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                setting, value = line.split(" ", 1)
                cases.append(("--" + setting, value))
    return cases


def block(host, hosts="", texts=(), fallback=0, key=None, version=2):
    """The settings block for `host` and `hosts` (";" or "," between them,
    "" for the default), with the language entries `texts` ((code, caption,
    text), each bytes or str, taken as they are) and the fallback's index,
    as the launcher holds it; `version` 1 is an older launcher's block,
    which holds hosts alone."""
    host, hosts = host.encode(), hosts.replace(";", ",").encode()
    data = host + hosts
    if version == 1:
        return MARK_TEXT + b"\x01" + struct.pack("<HH", len(host), len(hosts)) + data + b"\0" * (ROOM - len(data))
    as_bytes = [tuple(v.encode() if isinstance(v, str) else v for v in entry) for entry in texts]
    data += b"".join(code + struct.pack("<HH", len(caption), len(text)) + caption + text
                     for code, caption, text in as_bytes)
    header = MARK + struct.pack("<HHBBBB", len(host), len(hosts), 0 if key is None else 1, len(texts), fallback, 0)
    header += key if key is not None else bytes(64)
    # Entries longer than the room are cut by the block's end.
    return (header + data + b"\0" * (BLOCK_SIZE - HEADER - len(data)))[:BLOCK_SIZE]


def with_block(data, new_block):
    """The launcher `data` with `new_block` in place of its own block."""
    at = find_block(data)
    return data[:at] + new_block + data[at + len(new_block):]


def block_size(data, at):
    return V1_SIZE if data[at + 15] == 1 else BLOCK_SIZE


def find_block(data):
    """Where the one settings block of `data` lies: the mark's text and a
    version byte other than 0 (the launcher's C string of the mark ends in a
    NUL)."""
    found = []
    at = data.find(MARK_TEXT)
    while at >= 0:
        if data[at + 15:at + 16] not in (b"", b"\0"):
            found.append(at)
        at = data.find(MARK_TEXT, at + 1)
    assert len(found) == 1, "not exactly one settings block"
    return found[0]


def as_version_1(data, host):
    """The launcher `data` as one of an older release holds `host`: its block
    a version-1 block followed by 0x00 bytes, the file's size unchanged."""
    at = find_block(data)
    old = block(host, version=1)
    return data[:at] + old + bytes(BLOCK_SIZE - len(old)) + data[at + BLOCK_SIZE:]


def is_pe(data):
    return data[:2] == b"MZ"


def default_hosts(host):
    return host[4:] if host[:4].lower() == "www." else host


def listing(host, hosts="", texts=(), fallback=None):
    """What `trailurl-tool launcher` prints for these settings: the texts
    ((code, caption, text)) as a texts file gives them, indented."""
    if not hosts:
        shown = default_hosts(host) + " (the default: the purchase host without a leading www.)"
    elif hosts == "*":
        shown = "* (any host)"
    else:
        shown = hosts.replace(";", ",")
    out = "purchase host: %s\nallowed hosts: %s\n" % (host, shown)
    if not texts:
        return (out + "texts: the built-in German ones\n").encode()
    out += "texts:\n  fallback = %s\n" % (fallback or texts[0][0])
    for code, caption, text in texts:
        out += "  [%s]\n  caption = %s\n  text = %s\n" % (code, caption, text)
    return out.encode()


class LauncherCases(ToolChecks):
    def launcher_bytes(self):
        with open(self.exe, "rb") as f:
            return f.read()

    def assert_set(self, before, after, host, hosts="", new_block=None):
        """`after` is `before` with the block for these settings (or
        `new_block`), in the version of its own, in place of its own and, in
        a PE, the CheckSum the loader computes: nothing else changed."""
        at = find_block(before)
        if new_block is None:
            new_block = block(host, hosts, version=before[at + 15])
        self.assertEqual(len(after), len(before))
        self.assertEqual(after[at:at + len(new_block)], new_block)
        expected = bytearray(before)
        expected[at:at + len(new_block)] = new_block
        if is_pe(before):
            layout = signing.pe_layout(after)
            where = layout["checksum_offset"]
            self.assertEqual(layout["checksum"], signing.pe_checksum(after, where))
            expected[where:where + 4] = after[where:where + 4]
        self.assertEqual(after, bytes(expected))

    def test_launcher_prints_the_settings_it_was_built_with(self):
        self.put("trailurl", self.launcher_bytes())
        self.assertEqual(self.launcher_bytes()[find_block(self.launcher_bytes()):][:BLOCK_SIZE], block(self.host))
        self.assert_done(self.tool_run("launcher", "trailurl"), listing(self.host))

    def test_launcher_set_printed_and_set_back(self):
        self.put("trailurl", self.launcher_bytes())
        original = self.get("trailurl")
        for host, hosts in ((SET_HOST, SET_LIST), ("www.vendor.example", ""), ("vendor.example", "*"),
                            ("a" * 253, ""), ("a" * 250, "b.example")):
            with self.subTest(host=host[:20], hosts=hosts):
                options = ["--purchase-host", host] + (["--allowed-hosts", hosts] if hosts else [])
                self.assert_done(self.tool_run("launcher", "-o", "set", *options, "trailurl"))
                self.assertEqual(self.get("trailurl"), original)
                self.assert_set(original, self.get("set"), host, hosts)
                self.assert_done(self.tool_run("launcher", "set"), listing(host, hosts))
        # In place, and back to the build's own settings: the very bytes the
        # build made.
        self.assert_done(self.tool_run("launcher", "--purchase-host", SET_HOST, "--allowed-hosts", SET_LIST,
                                       "trailurl"))
        self.assert_set(original, self.get("trailurl"), SET_HOST, SET_LIST)
        self.assert_done(self.tool_run("launcher", "--purchase-host", self.host, "trailurl"))
        self.assertEqual(self.get("trailurl"), original)

    def test_launcher_of_an_older_release_is_read_and_set_in_its_own_version(self):
        """A launcher whose block is of version 1 (512 bytes, hosts alone):
        printed, and set again as version 1, the bytes after it untouched."""
        old = as_version_1(self.launcher_bytes(), self.host)
        self.put("old", old)
        self.assert_done(self.tool_run("launcher", "old"), listing(self.host))
        self.assert_done(self.tool_run("launcher", "-o", "set", "--purchase-host", SET_HOST, "--allowed-hosts",
                                       SET_LIST, "old"))
        self.assert_set(old, self.get("set"), SET_HOST, SET_LIST)
        at = find_block(old)
        self.assertEqual(self.get("set")[at + 15], 1)
        self.assert_done(self.tool_run("launcher", "set"), listing(SET_HOST, SET_LIST))

    def test_launcher_texts_set_printed_and_read_back(self):
        self.put("trailurl", self.launcher_bytes())
        original = self.get("trailurl")
        self.put("texts.txt", texts_cases.texts_file())
        fallback = [code for code, _, _ in texts_cases.GOOD].index(texts_cases.GOOD_FALLBACK)
        self.assert_done(self.tool_run("launcher", "-o", "set", "--purchase-host", SET_HOST, "--allowed-hosts",
                                       SET_LIST, "--texts", "texts.txt", "trailurl"))
        self.assert_set(original, self.get("set"), SET_HOST, SET_LIST,
                        new_block=block(SET_HOST, SET_LIST, texts=texts_cases.GOOD, fallback=fallback))
        self.assert_done(self.tool_run("launcher", "set"),
                         listing(SET_HOST, SET_LIST, texts_cases.GOOD, texts_cases.GOOD_FALLBACK))
        # What the launcher prints is a texts file again, once unindented.
        printed = self.tool_run("launcher", "set").out.decode().split("texts:\n", 1)[1]
        self.put("again.txt", "".join(line[2:] + "\n" for line in printed.splitlines()).encode())
        self.assert_done(self.tool_run("launcher", "-o", "again", "--purchase-host", SET_HOST, "--allowed-hosts",
                                       SET_LIST, "--texts", "again.txt", "trailurl"))
        self.assertEqual(self.get("again"), self.get("set"))
        # Without a fallback line, the first section; a byte order mark and
        # CR LF line ends, as some editors write them, are taken.
        self.put("first.txt", b"\xef\xbb\xbf" + texts_cases.texts_file().replace(b"fallback = en\n", b"")
                 .replace(b"\n", b"\r\n"))
        self.assert_done(self.tool_run("launcher", "-o", "first", "--purchase-host", SET_HOST, "--texts", "first.txt",
                                       "set"))
        self.assert_set(original, self.get("first"), SET_HOST, new_block=block(SET_HOST, texts=texts_cases.GOOD))
        # The hosts set again: the texts stay. --texts alone sets texts and
        # keeps the hosts.
        self.assert_done(self.tool_run("launcher", "--purchase-host", self.host, "set"))
        self.assert_set(original, self.get("set"), self.host,
                        new_block=block(self.host, texts=texts_cases.GOOD, fallback=fallback))
        self.put("one.txt", texts_cases.texts_file(texts_cases.GOOD[:1]))
        self.assert_done(self.tool_run("launcher", "--texts", "one.txt", "set"))
        self.assert_set(original, self.get("set"), self.host, new_block=block(self.host, texts=texts_cases.GOOD[:1]))
        # --no-texts: the built-in German texts again, the very bytes the
        # build made.
        self.assert_done(self.tool_run("launcher", "--no-texts", "set"))
        self.assertEqual(self.get("set"), original)
        self.assert_done(self.tool_run("launcher", "set"), listing(self.host))

    def test_launcher_takes_a_dozen_languages_of_ordinary_length(self):
        self.put("trailurl", self.launcher_bytes())
        self.put("dozen.txt", texts_cases.texts_file(texts_cases.DOZEN))
        self.assert_done(self.tool_run("launcher", "-o", "set", "--purchase-host", SET_HOST, "--allowed-hosts",
                                       SET_LIST, "--texts", "dozen.txt", "trailurl"))
        self.assert_done(self.tool_run("launcher", "set"), listing(SET_HOST, SET_LIST, texts_cases.DOZEN))

    def test_launcher_takes_a_full_stop_after_the_host_in_each_script(self):
        self.put("trailurl", self.launcher_bytes())
        self.put("stops.txt", texts_cases.texts_file(texts_cases.ACCEPTED, texts_cases.ACCEPTED[0][0]))
        self.assert_done(self.tool_run("launcher", "-o", "set", "--purchase-host", SET_HOST, "--texts", "stops.txt",
                                       "trailurl"))
        self.assert_done(self.tool_run("launcher", "set"), listing(SET_HOST, texts=texts_cases.ACCEPTED))

    def test_launcher_refuses_each_texts_file_that_is_not_right(self):
        self.put("trailurl", self.launcher_bytes())
        for name, data, line, reason in texts_cases.refused():
            with self.subTest(name):
                self.put("texts.txt", data)
                before = self.snapshot()
                where = "texts.txt: line %d: " % line if line is not None else "texts.txt: "
                self.assert_refused(self.tool_run("launcher", "-o", "set", "--purchase-host", self.host, "--texts",
                                                  "texts.txt", "trailurl"), before, reason=where)
                self.assert_refused(self.tool_run("launcher", "--purchase-host", self.host, "--texts", "texts.txt",
                                                  "trailurl"), before, reason=reason)
        before = self.snapshot()
        self.assert_refused(self.tool_run("launcher", "-o", "set", "--purchase-host", self.host, "--texts", "missing",
                                          "trailurl"), before, reason="missing: ")
        self.assert_refused(self.tool_run("launcher", "-o", "set", "--texts", "texts.txt", "--no-texts", "trailurl"),
                            before)

    def test_launcher_of_an_older_release_takes_no_texts(self):
        self.put("old", as_version_1(self.launcher_bytes(), self.host))
        self.put("texts.txt", texts_cases.texts_file())
        before = self.snapshot()
        self.assert_refused(self.tool_run("launcher", "-o", "set", "--purchase-host", SET_HOST, "--texts",
                                          "texts.txt", "old"), before, reason="old: launcher is older than its texts")

    def test_launcher_refuses_each_setting_that_configure_refuses(self):
        self.put("trailurl", self.launcher_bytes())
        before = self.snapshot()
        cases = [(option, value) for option, value in bad_settings()]
        # Together longer than the block: as configure refuses them.
        cases.append(("--allowed-hosts", ";".join(["a123456789.example"] * 26)))
        for option, value in cases:
            with self.subTest(option=option, value=value[:30]):
                options = [option, value] if option == "--purchase-host" else ["--purchase-host", self.host,
                                                                              option, value]
                self.assert_refused(self.tool_run("launcher", "-o", "set", *options, "trailurl"), before,
                                    reason="--purchase-host" if option == "--purchase-host" else "--allowed-hosts")

    def test_launcher_refuses_what_is_no_launcher(self):
        self.put("plain.dat", b"no block here" * 100)
        data = self.launcher_bytes()
        at = find_block(data)
        self.put("two.bin", data + data[at:at + BLOCK_SIZE])
        self.put("newer.bin", data[:at + 15] + b"\x03" + data[at + 16:])
        self.put("cut.bin", data[:at + 100])
        damaged = bytearray(data)
        damaged[at + HEADER] = ord("_")  # the purchase host's first byte
        self.put("damaged.bin", bytes(damaged))
        before = self.snapshot()
        for name, reason in (("plain.dat", "no settings block"), ("two.bin", "more than one settings block"),
                             ("newer.bin", "version 3"), ("cut.bin", "cut short"),
                             ("damaged.bin", "does not check (its purchase host is not a plain host name)")):
            with self.subTest(name):
                self.assert_refused(self.tool_run("launcher", name), before, reason=reason)
                if name != "damaged.bin":
                    self.assert_refused(self.tool_run("launcher", "-o", "set", "--purchase-host", SET_HOST, name),
                                        before, reason=reason)
        # A block that does not check can be set again.
        self.assert_done(self.tool_run("launcher", "-o", "set", "--purchase-host", SET_HOST, "damaged.bin"))
        self.assert_set(bytes(damaged), self.get("set"), SET_HOST)

    def test_launcher_options_that_need_a_purchase_host(self):
        self.put("trailurl", self.launcher_bytes())
        before = self.snapshot()
        for options in (["-o", "set"], ["--allowed-hosts", "example.com"], ["--drop-signature"]):
            with self.subTest(options=options):
                self.assert_refused(self.tool_run("launcher", *options, "trailurl"), before)

    def test_launcher_option_gives_the_hosts_as_the_list_does(self):
        """--launcher takes the hosts from the launcher's block: stamp, show,
        template, tail and urlfile answer as with the same --allowed-hosts."""
        self.put("trailurl", self.launcher_bytes())
        self.assert_done(self.tool_run("launcher", "-o", "set", "--purchase-host", SET_HOST, "--allowed-hosts",
                                       SET_LIST, "trailurl"))
        self.put("host.dat", b"host bytes")
        for url in (b"https://www.reseller.example/buy", b"https://www.example.com/buy", b"https://notvendor.example/"):
            for launcher, hosts in (("set", SET_LIST.replace(";", ",")), ("trailurl", default_hosts(self.host))):
                with self.subTest(url=url, launcher=launcher):
                    for command in (["stamp", "-o", "out.dat", "{}", "host.dat", url],
                                    ["template", "-o", "out.dat", "{}", "host.dat", url],
                                    ["urlfile", "-o", "out.dat", "{}", url]):
                        by_list = self.run_both(command, ["--allowed-hosts", hosts])
                        by_launcher = self.run_both(command, ["--launcher", launcher])
                        self.assertEqual(by_launcher, by_list, command[0])
                    self.put("stamped.dat", b"host bytes" + trailer(url))
                    self.put("template.dat", b"x" * 600)
                    self.assert_done(self.tool_run("template", "template.dat", b"https://vendor.example/"))
                    for command in (["show", "{}", "stamped.dat"], ["show", "--strict", "{}", "stamped.dat"],
                                    ["tail", "-o", "out.dat", "{}", "template.dat", url]):
                        self.assertEqual(self.run_both(command, ["--launcher", launcher]),
                                         self.run_both(command, ["--allowed-hosts", hosts]), command[0])

    def run_both(self, command, options):
        """The result of `command` with `options` in place of "{}": its exit
        status, output, message after the file's name, and what it wrote."""
        if os.path.exists(self.path("out.dat")):
            os.remove(self.path("out.dat"))
        at = command.index("{}")
        result = self.tool_run(*command[:at], *options, *command[at + 1:])
        written = self.get("out.dat") if os.path.exists(self.path("out.dat")) else None
        return result.code, result.out, result.err, written

    def test_launcher_option_naming_no_launcher(self):
        self.put("host.dat", b"host bytes")
        self.put("plain.dat", b"no block")
        before = self.snapshot()
        for command in (["stamp", "--launcher", "plain.dat", "host.dat", URL], ["show", "--launcher", "plain.dat",
                                                                                "host.dat"]):
            with self.subTest(command[0]):
                result = self.tool_run(*command)
                self.assert_refused(result, before, reason="plain.dat: no settings block")
        self.assert_refused(self.tool_run("stamp", "--launcher", "missing", "host.dat", URL), before,
                            reason="missing: ")
        self.assert_refused(self.tool_run("stamp", "--launcher", "plain.dat", "--allowed-hosts", "example.com",
                                          "host.dat", URL), before)

    def test_signed_launcher_is_refused_unless_its_signature_is_dropped(self):
        signing.require()
        self.put("unsigned", self.launcher_bytes())
        if not is_pe(self.get("unsigned")):
            self.skipTest("the Linux program carries no signature")
        self.fixtures.sign(self.path("unsigned"), self.path("signed"))
        signed = self.get("signed")
        self.assert_done(self.tool_run("launcher", "signed"), listing(self.host))
        before = self.snapshot()
        self.assert_refused(self.tool_run("launcher", "-o", "set", "--purchase-host", SET_HOST, "signed"), before,
                            reason="--drop-signature")
        self.assert_refused(self.tool_run("launcher", "--purchase-host", SET_HOST, "signed"), before,
                            reason="--drop-signature")

        result = self.tool_run("launcher", "-o", "set", "--drop-signature", "--purchase-host", SET_HOST, "signed")
        self.assertEqual((result.code, result.out), (0, b""), result.err)
        self.assertEqual(result.error_lines(), ["trailurl-tool: signed: signature taken off: sign set with your own "
                                                "certificate, as everything you ship"])
        self.assertEqual(self.get("signed"), signed)
        dropped = self.get("set")
        layout = signing.pe_layout(signed)
        after = signing.pe_layout(dropped)
        # The table and its entry gone, nothing else but the block and the
        # CheckSum changed.
        self.assertEqual((after["table_offset"], after["table_size"]), (0, 0))
        self.assertEqual(len(dropped), layout["table_offset"])
        expected = bytearray(signed[:layout["table_offset"]])
        expected[layout["security_entry"]:layout["security_entry"] + 8] = bytes(8)
        self.assert_set(bytes(expected), dropped, SET_HOST)
        code, out = signing.osslsigncode_verify(self.path("set"), self.fixtures)
        self.assertNotEqual(code, 0, out)
        self.assertIn("No signature found", out)

        # The vendor signs the result with their own certificate.
        self.fixtures.sign(self.path("set"), self.path("resigned"))
        self.assertEqual(signing.signature_problems(self.path("resigned"), self.fixtures, signatures=1), [])
        self.assert_done(self.tool_run("launcher", "resigned"), listing(SET_HOST))
        # An unsigned launcher takes --drop-signature as well: nothing to drop.
        self.assert_done(self.tool_run("launcher", "-o", "set2", "--drop-signature", "--purchase-host", SET_HOST,
                                       "unsigned"))
        self.assert_set(self.get("unsigned"), self.get("set2"), SET_HOST)
