"""Signed download links: the one table of cases that every link signer is
held to (trailurl-tool link on Linux and under Wine, edge/sign-link.mjs and
the shop examples in examples/), and that the edge suites serve through both
servers.

A suite mixes LinkCases into a harness.TempDirTest and gives `sign(args)`,
which runs its signer in the test folder with the arguments of
`trailurl-tool link` (after "link"; see `arguments`) and returns a
harness.Result. A signer that takes fewer options than the tool narrows
`refusals` and `takes_hosts`, and rewrites the arguments in `arguments`.

A signer that takes --sign-key mixes in SignedLinkCases instead: it makes
each link of the table again carrying the URL's signature in g: its HMAC is the one of the
second kind of message, and g verifies under the vendor's key (openssl
checks it; ECDSA signatures are randomized, so the links are checked by
these verdicts, not byte for byte)."""

import hashlib
import hmac
import os
import re
import time
import urllib.parse

import secret_cases
import signed_cases

SECRET = b"a secret made for this test run\n"
KEY = SECRET.strip()
URL = "https://www.example.com/buy"
LIST = "example.com;shop.reseller.example"

# Links every signer makes: (case, options, name, address, what the servers
# answer the link with: 200 and the copy, or 403 and the reason).
SIGNED = [
    ("plain", [], "setup.exe", URL, 200),
    ("query", [], "setup.exe", "https://www.example.com/buy?ref=4711&campaign=spring", 200),
    ("longest_address", [], "t.dat", "https://www.example.com/" + "x" * 235, 200),
    ("every_punctuation", [], "t.dat", "https://www.example.com/a!#$%&'()*+,-./:;=?@[]_~z", 200),
    ("percent_encoded_utf8", [], "t.dat", "https://www.example.com/k%C3%A4se?q=%E2%82%AC", 200),
    ("punycode_host", ["--allowed-hosts", "xn--bcher-kva.example"], "t.dat", "https://shop.xn--bcher-kva.example/", 200),
    ("listed_host", ["--allowed-hosts", LIST], "t.dat", "https://shop.reseller.example/x?ref=1", 200),
    ("any_host", ["--allowed-hosts", "*"], "t.dat", "https://other.example/buy", 200),
    # As the servers' empty ALLOWED_HOSTS: the address rule alone.
    ("empty_list", ["--allowed-hosts", ""], "t.dat", "https://www.example.com@other.example:8443/", 200),
    ("one_letter_name", [], "x", URL, 200),
    ("odd_name", [], "Setup_1.0-beta.x64.EXE", URL, 200),
    ("name_of_dots_after_the_first", [], "_..", URL, 200),
    ("name_with_a_leading_hyphen", ["--"], "-setup.exe", URL, 200),
    ("longest_name", [], "n" * 255, URL, 200),
    ("expiring", ["--expires", "30"], "t.dat", URL, 200),
    ("far_future", ["--expires", "999999999999"], "t.dat", URL, 200),
    ("expired", ["--expires", "-60"], "t.dat", URL, 403),
    ("expires_now", ["--expires", "0"], "t.dat", URL, 403),
    ("before_1970", ["--expires", "-999999999999"], "t.dat", URL, 403),
]

# What every signer refuses, with exit status 2, one line on stderr and
# nothing on stdout: (case, kind, options, name, address).
REFUSED = [
    ("raw_utf8_path", "address", [], "t.dat", "https://www.example.com/k\u00e4se"),
    ("raw_utf8_host", "address", [], "t.dat", "https://b\u00fccher.example/"),
    ("blank", "address", [], "t.dat", "https://www.example.com/buy now"),
    ("quote", "address", [], "t.dat", 'https://www.example.com/"'),
    ("too_long", "address", [], "t.dat", "https://www.example.com/" + "x" * 236),
    ("other_scheme", "address", [], "t.dat", "ftp://www.example.com/"),
    ("nothing_after_scheme", "address", [], "t.dat", "https://"),
    ("off_list", "host", ["--allowed-hosts", LIST], "t.dat", "https://other.example/buy"),
    ("name_ends_alike", "host", ["--allowed-hosts", "example.com"], "t.dat", "https://notexample.com/"),
    ("listed_name_inside", "host", ["--allowed-hosts", "example.com"], "t.dat", "https://example.com.other.example/"),
    ("user_information", "host", ["--allowed-hosts", "example.com"], "t.dat", "https://www.example.com@other.example/"),
    ("port", "host", ["--allowed-hosts", "example.com"], "t.dat", "https://www.example.com:8443/"),
    ("empty_name", "name", [], "", URL),
    ("hidden_name", "name", [], ".setup.exe", URL),
    ("name_with_a_slash", "name", [], "a/t.dat", URL),
    ("parent_folder", "name", [], "../t.dat", URL),
    ("name_with_a_backslash", "name", [], "a\\t.dat", URL),
    ("name_with_a_blank", "name", [], "my setup.exe", URL),
    ("name_with_a_letter_beyond_ascii", "name", [], "s\u00e9tup.exe", URL),
    ("name_with_a_newline", "name", [], "setup.exe\n", URL),
    ("percent_in_name", "name", [], "a%2Ft.dat", URL),
    ("name_too_long", "name", [], "n" * 256, URL),
    ("expiry_of_letters", "expiry", ["--expires", "soon"], "t.dat", URL),
    ("expiry_with_a_fraction", "expiry", ["--expires", "1.5"], "t.dat", URL),
    ("expiry_with_a_plus", "expiry", ["--expires", "+60"], "t.dat", URL),
    ("expiry_in_e_notation", "expiry", ["--expires", "1e3"], "t.dat", URL),
    ("expiry_in_hex", "expiry", ["--expires", "0x10"], "t.dat", URL),
    ("expiry_with_a_blank", "expiry", ["--expires", " 60"], "t.dat", URL),
    ("expiry_empty", "expiry", ["--expires", ""], "t.dat", URL),
    ("expiry_of_13_digits", "expiry", ["--expires", "1234567890123"], "t.dat", URL),
]


def encoded(url):
    """The address as a link carries it: encodeURIComponent's form."""
    return urllib.parse.quote(url, safe="-_.!~*'()")


def signature(key, name, expiry, url, g=None):
    """The link's s: without g over the first kind of message, with g (its
    128 hex digits) over the second."""
    message = ("trailurl-link-1\n%s\n%s\n%s" % (name, expiry, url) if g is None else
               "trailurl-link-2\n%s\n%s\n%s\n%s" % (name, expiry, g, url))
    return hmac.new(key, message.encode(), hashlib.sha256).hexdigest()


def parse(link):
    """(name, u as it stands, e, g or None, s) of a printed link, or None."""
    m = re.fullmatch(r"/([^?]*)\?u=([^&]*)&e=([0-9]+)(?:&g=([0-9a-f]{128}))?&s=([0-9a-f]{64})\n", link)
    return m.groups() if m else None


def seconds(options):
    """What --expires in `options` gives, or the default."""
    return int(options[options.index("--expires") + 1]) if "--expires" in options else 86400


class LinkCases:
    """The table's cases for one signer (see the module's text)."""

    refusals = ("address", "host", "name", "expiry", "size")
    takes_hosts = True
    # Whether a link that has expired when it is made comes with a warning.
    warns_when_expired = True
    prefix = "trailurl-tool: "

    def arguments(self, secret_file, options, name, url):
        """The signer's arguments for the tool's
        `link --secret-file F OPTIONS NAME URL`."""
        return ["--secret-file", secret_file, *options, name, url]

    def secret_reason(self, case):
        """What the signer's line says of a secret file it refuses."""
        return case.reason

    def put_secret(self, data=SECRET, name="secret.txt"):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return name

    def applies(self, options):
        return self.takes_hosts or "--allowed-hosts" not in options

    def assert_link(self, result, key, options, name, url, started, ended, vendor=None):
        """`result` is the link for NAME and URL keyed with KEY, good for
        --expires in OPTIONS from a time within [started, ended], carrying
        VENDOR's signature of URL (a signed_cases.Key) or, for None, none."""
        self.assertEqual(result.code, 0, result.err)
        # Nothing on stderr but, from the tool, stamp's warnings, and the
        # warning of a link that has expired already.
        lines = result.error_lines()
        for line in lines:
            self.assertTrue(line.startswith(self.prefix + name + ": warning: "), line)
        parts = parse(result.out.decode("utf-8", "replace"))
        self.assertIsNotNone(parts, result.out)
        self.assertEqual(parts[:2], (name, encoded(url)))
        expiry = int(parts[2])
        s = seconds(options)
        self.assertTrue(max(0, started + s) <= expiry <= max(0, ended + s), (expiry, started, ended, s))
        if self.warns_when_expired:
            told = [line for line in lines if "expired" in line]
            if expiry <= started:
                self.assertEqual(len(told), 1, lines)
            elif expiry > ended:
                self.assertEqual(told, [])
        g = parts[3]
        if vendor is None:
            self.assertIsNone(g, "a signature in a link made without --sign-key")
        else:
            self.assertIsNotNone(g, "no signature in a link made with --sign-key")
            self.assertTrue(vendor.verifies(url.encode(), bytes.fromhex(g)),
                            "g is not the vendor's signature of the URL")
        self.assertEqual(parts[4], signature(key, name, parts[2], url, g), "not the HMAC of the link's message")

    def signed(self, secret_file, options, name, url):
        started = int(time.time())
        result = self.sign(self.arguments(secret_file, options, name, url))
        return result, started, int(time.time()) + 1

    def assert_refused_link(self, result, reason=None):
        self.assertEqual((result.code, result.out), (2, b""), result.err)
        lines = result.error_lines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith(self.prefix), lines[0])
        if reason is not None:
            self.assertIn(reason, lines[0])

    def test_links_are_signed_by_the_rule(self):
        secret = self.put_secret()
        for case, options, name, url, _ in SIGNED:
            if self.applies(options):
                with self.subTest(case):
                    result, started, ended = self.signed(secret, options, name, url)
                    self.assert_link(result, KEY, options, name, url, started, ended)

    def test_what_the_servers_would_refuse_gets_no_link(self):
        secret = self.put_secret()
        for case, kind, options, name, url in REFUSED:
            if kind in self.refusals and self.applies(options):
                with self.subTest(case):
                    self.assert_refused_link(self.sign(self.arguments(secret, options, name, url)))

    def test_secret_files_are_read_as_every_reader_reads_them(self):
        for case in secret_cases.cases():
            with self.subTest(case.name):
                secret = self.put_secret(case.file, "secret-%s.txt" % case.name)
                if case.key is None:
                    self.assert_refused_link(self.sign(self.arguments(secret, [], "t.dat", URL)),
                                             self.secret_reason(case))
                else:
                    result, started, ended = self.signed(secret, [], "t.dat", URL)
                    self.assert_link(result, case.key, [], "t.dat", URL, started, ended)

    def test_a_secret_file_that_is_missing_or_a_folder_is_refused(self):
        self.put_secret()
        os.mkdir(self.path("folder"))
        for secret in ("none.txt", "folder"):
            with self.subTest(secret):
                self.assert_refused_link(self.sign(self.arguments(secret, [], "t.dat", URL)), secret)

    def test_a_secret_file_over_64_kib_is_refused(self):
        if "size" not in self.refusals:
            self.skipTest("this signer reads a secret file of any size")
        secret = self.put_secret(b"a" * 65535 + b"\n", "large.txt")
        result, started, ended = self.signed(secret, [], "t.dat", URL)
        self.assert_link(result, b"a" * 65535, [], "t.dat", URL, started, ended)
        self.assert_refused_link(self.sign(self.arguments(self.put_secret(b"a" * 65537, "larger.txt"), [], "t.dat", URL)),
                                 "larger.txt")


class SignedLinkCases(LinkCases):
    """The table for a signer that also takes --sign-key KEY."""

    def vendor(self):
        """The vendor's key, made here, in the test's folder as vendor.key."""
        return signed_cases.Key(self.dir, "vendor")

    def test_links_carry_the_urls_signature_with_sign_key(self):
        secret = self.put_secret()
        vendor = self.vendor()
        for case, options, name, url, _ in SIGNED:
            if self.applies(options):
                with self.subTest(case):
                    at = options.index("--") if "--" in options else len(options)
                    signing = options[:at] + ["--sign-key", "vendor.key"] + options[at:]
                    result, started, ended = self.signed(secret, signing, name, url)
                    self.assert_link(result, KEY, options, name, url, started, ended, vendor)

    def test_a_sign_key_that_is_none_gets_no_link(self):
        secret = self.put_secret()
        self.vendor()
        for key in (secret, "vendor.pub", "missing.key"):
            with self.subTest(key):
                self.assert_refused_link(self.sign(self.arguments(secret, ["--sign-key", key], "t.dat", URL)), key)


class ShopExampleCases(SignedLinkCases):
    """The table for a shop's example (examples/sign-link.*), which takes
    [--sign-key KEY_FILE] SECRET_FILE NAME URL [SECONDS], no host list, and
    leaves the address to the servers."""

    refusals = ("name", "expiry")
    takes_hosts = False
    warns_when_expired = False
    prefix = "sign-link: "

    def arguments(self, secret_file, options, name, url):
        expires = [options[options.index("--expires") + 1]] if "--expires" in options else []
        key = ["--sign-key", options[options.index("--sign-key") + 1]] if "--sign-key" in options else []
        return [*key, secret_file, name, url, *expires]

    def secret_reason(self, case):
        return secret_cases.EMPTY.split(" (")[0] if case.reason == secret_cases.EMPTY else \
            secret_cases.NOT_PRINTABLE.split(" (")[0]
