"""trailurl-tool's signed addresses: key, launcher --public-key, stamp and
urlfile --sign-key, show's check. The keys that the tool writes are read
back with the openssl command, and its signatures checked there, so that
the tool is held to the record format independently of itself. A suite
mixes SigningToolCases into a TempDirTest and sets `self.tool`, `self.exe`
(the build's launcher), `self.host` (its purchase host) and
`self.fixtures` (a signing.Fixtures), and gives `extracted(name,
launcher)`: the URL file that the launcher (the build's, or the file
`launcher` in the test folder) makes of the host file `name` there."""

import base64
import hashlib
import os
import re
import stat
import subprocess

import msi
import signing
from harness import trailer
from launcher_cases import as_version_1, block, find_block, listing
from signed_cases import OTHER_URL, RECORD_MARK, RECORD_SIZE, SIGNED_URL, Key
from tool_cases import ToolChecks

FINGERPRINT_LINE = b"public key fingerprint: "

# The commands that give an address for a launcher (--launcher L), their
# options and operands before the URL, and whether they write out.dat (or
# print a link): a keyed L opens only what its private key signed.
GATED_COMMANDS = [
    ("stamp", ["stamp", "-o", "out.dat"], ["host.dat"], True),
    ("urlfile", ["urlfile", "-o", "out.dat"], [], True),
    ("template", ["template", "-o", "out.dat"], ["host.dat"], True),
    ("link", ["link", "--secret-file", "secret.txt"], ["setup.exe"], False),
]
# The keys given with --sign-key, by the key file's name (None: no
# --sign-key); whether a launcher keyed with vendor.pub takes each.
GATE_KEYS = [(None, False), ("other.key", False), ("vendor.key", True)]


def point_of(public_pem_path):
    """X then Y of a PEM public key, as openssl reads it."""
    der = subprocess.run(["openssl", "pkey", "-pubin", "-in", public_pem_path, "-outform", "DER"], check=True,
                         capture_output=True).stdout
    return der[-64:]


PRIVATE_FORM = "(-----BEGIN PRIVATE KEY-----, as trailurl-tool key writes it)"


def bad_key_files(folder, key, public_key):
    """The key files that every reader of one refuses (the tool's
    --sign-key, the nginx module at start-up, the Worker's URL_SIGNING_KEY),
    made in FOLDER from KEY, a private key file that the tool wrote, and
    PUBLIC_KEY, its public one: [(case, path, reason)], the reason being what
    each of them says after the file's name (None: one that depends on the
    key's bytes or on the platform's cryptography)."""
    os.makedirs(folder, exist_ok=True)

    def path(name):
        return os.path.join(folder, name)

    def openssl(name, *args):
        subprocess.run(["openssl", *args, "-out", path(name)], check=True, capture_output=True)
        return path(name)

    def write(name, data):
        with open(path(name), "wb") as f:
            f.write(data)
        return path(name)

    with open(key, "rb") as f:
        text = f.read()
    other = openssl("other.key", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256")
    with open(other, "rb") as f:
        other_text = f.read()
    lines = text.splitlines()

    def sec1_der(pem_path):
        return subprocess.run(["openssl", "ec", "-in", pem_path, "-outform", "DER"], check=True,
                              capture_output=True).stdout

    def sec1(name, der):
        body = base64.encodebytes(der).replace(b"\n", b"")
        lines_of = [body[i:i + 64] for i in range(0, len(body), 64)]
        return write(name, b"-----BEGIN EC PRIVATE KEY-----\n" + b"\n".join(lines_of) +
                     b"\n-----END EC PRIVATE KEY-----\n")

    # The point ends the ECPrivateKey: another key's point beside this d,
    # and one moved off the curve.
    own = sec1_der(key)
    off_curve = bytearray(own)
    off_curve[-1] ^= 1
    return [
        ("a point that is not the key's own", sec1("mixed.key", own[:-64] + sec1_der(other)[-64:]),
         "the private key's public key is not its own"),
        # Refused by the cryptography, in its words: libcrypto finds no point
        # of the curve, Wine's bcrypt.dll takes it and then finds the
        # signature not the point's.
        ("a point off the curve", sec1("off-curve.key", bytes(off_curve)), None),
        ("two keys", write("two.key", text + other_text), "the file holds more than one key (a key file holds one)"),
        ("no public point", openssl("no-public.key", "ec", "-in", key, "-no_public"),
         "the private key holds no public key (write it again with: openssl pkey -in KEY -out NEW.key)"),
        ("encrypted", openssl("locked.key", "pkey", "-in", key, "-aes256", "-passout", "pass:secret"),
         "the private key is encrypted; trailurl-tool reads only an unencrypted key " + PRIVATE_FORM),
        ("another curve", openssl("p384.key", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"),
         "an ECDSA key on another curve (the key must be ECDSA P-256)"),
        ("another algorithm", openssl("ed25519.key", "genpkey", "-algorithm", "ED25519"),
         "not an ECDSA key (the key must be ECDSA P-256)"),
        # Squashed onto one line, the BEGIN line's closing dashes lost: what
        # a careless reader takes for the label is the key itself.
        ("squashed onto one line",
         write("squashed.key", b"".join(lines).replace(b"PRIVATE KEY-----", b"PRIVATE KEY ", 1)),
         "a PEM block has no END line of its label"),
        ("a line garbled", write("garbled.key", b"\n".join([lines[0], lines[1][::-1]] + lines[2:]) + b"\n"), None),
        ("junk", write("junk.key", b"not a key\n"), "not a PEM private key " + PRIVATE_FORM),
        ("a public key", public_key, "a public key, not the private key " + PRIVATE_FORM),
    ]


def key_material(path):
    """Pieces of 16 characters of each run of base64 in the key file PATH:
    what no message may hold."""
    with open(path, "rb") as f:
        text = f.read().decode("ascii", "replace")
    runs = re.findall(r"[A-Za-z0-9+/=]{24,}", text)
    return [run[i:i + 16] for run in runs for i in range(0, len(run) - 15, 8)]


class ToolKey:
    """What `trailurl-tool key` made, read with openssl: a Key whose private
    and public files are the tool's."""

    def __init__(self, folder, name):
        self.private = os.path.join(folder, name + ".key")
        self.public = os.path.join(folder, name + ".pub")
        self.point = point_of(self.public)

    verifies = Key.verifies


class SigningTool(ToolKey):
    """A key pair that the trailurl-tool `tool` (a harness.Tool) makes in
    `folder` with key -o NAME.key, and that signs through it (urlfile
    --sign-key): a Key for signed_cases.tamper_cases whose signatures are
    the tool's own."""

    def __init__(self, tool, folder, name):
        made = tool.run("key", "-o", name + ".key", cwd=folder)
        if made.code != 0:
            raise AssertionError("key -o %s.key: %r" % (name, made.err))
        super().__init__(folder, name)
        self.tool, self.folder, self.name = tool, folder, name

    def sign(self, url):
        out = self.name + "-signature.dat"
        result = self.tool.run("urlfile", "-o", out, "--sign-key", self.name + ".key", url, cwd=self.folder)
        if result.code != 0:
            raise AssertionError("urlfile --sign-key: %r" % result.err)
        path = os.path.join(self.folder, out)
        with open(path, "rb") as f:
            data = f.read()
        os.remove(path)
        if data[:len(url) + 1 + len(RECORD_MARK)] != url + b"\0" + RECORD_MARK or len(data) != len(url) + 1 + RECORD_SIZE:
            raise AssertionError("urlfile --sign-key wrote %r" % data)
        return data[-64:]


class SigningToolCases(ToolChecks):
    def make_key(self, name="vendor"):
        result = self.tool_run("key", "-o", name + ".key")
        self.assertEqual(result.code, 0, result.err)
        return ToolKey(self.dir, name), result

    def record_of(self, data, url):
        """The signature of the record right before `url`'s trailer at the
        end of `data`."""
        end = trailer(url)
        self.assertTrue(data.endswith(end))
        record = data[-len(end) - RECORD_SIZE:-len(end)]
        self.assertEqual(record[:16], RECORD_MARK)
        return record[16:]

    def test_key_makes_a_private_key_for_the_owner_alone_and_a_public_key_beside_it(self):
        key, result = self.make_key()
        self.assertEqual([name for name in self.listing() if name != "fixtures"], ["vendor.key", "vendor.pub"])
        mode = stat.S_IMODE(os.stat(key.private).st_mode)
        if self.tool.wine is None:
            self.assertEqual(mode, 0o600)
        else:
            # The Windows tool gives the file a protected DACL that grants
            # the user alone; Wine maps it to Unix permissions for the user
            # (and its group), none for others, where a file made without it
            # is readable by all (0644 under the usual umask).
            self.assertEqual(mode & 0o007, 0, oct(mode))
        self.assertNotEqual(stat.S_IMODE(os.stat(key.public).st_mode) & 0o004, 0, "the public key is for all")
        with open(key.private, "rb") as f:
            private_text = f.read()
        with open(key.public, "rb") as f:
            public_text = f.read()
        self.assertTrue(private_text.startswith(b"-----BEGIN PRIVATE KEY-----\n"))
        # openssl reads both files, and writes them again byte for byte as
        # the tool did (the forms that WebCrypto's pkcs8 and spki take).
        for args in (["-in", key.private], ["-pubin", "-in", key.public]):
            check = subprocess.run(["openssl", "pkey", *args, "-noout"], capture_output=True)
            self.assertEqual(check.returncode, 0, check.stderr)
        text = subprocess.run(["openssl", "pkey", "-in", key.private, "-noout", "-text"], check=True,
                              capture_output=True).stdout
        self.assertIn(b"NIST CURVE: P-256", text)
        self.assertEqual(subprocess.run(["openssl", "pkey", "-in", key.private], check=True,
                                        capture_output=True).stdout, private_text)
        self.assertEqual(subprocess.run(["openssl", "pkey", "-in", key.private, "-pubout"], check=True,
                                        capture_output=True).stdout, public_text)
        self.assertEqual(subprocess.run(["openssl", "pkey", "-pubin", "-in", key.public], check=True,
                                        capture_output=True).stdout, public_text)
        # The fingerprint: SHA-256 of X then Y, in lower-case hex.
        self.assertEqual(result.out, FINGERPRINT_LINE + hashlib.sha256(key.point).hexdigest().encode() + b"\n")
        # A second key is another key.
        other, _ = self.make_key("other")
        self.assertNotEqual(other.point, key.point)
        # Without .key, .pub is added.
        result = self.tool_run("key", "-o", "plain")
        self.assertEqual(result.code, 0, result.err)
        self.assertTrue(os.path.exists(self.path("plain.pub")))

    def test_key_never_overwrites(self):
        self.make_key()
        before = self.snapshot()
        self.assert_refused(self.tool_run("key", "-o", "vendor.key"), before, reason="exists already")
        # A public key left there alone is not overwritten either.
        os.remove(self.path("vendor.key"))
        before = self.snapshot()
        self.assert_refused(self.tool_run("key", "-o", "vendor.key"), before, reason="vendor.pub")
        self.assert_refused(self.tool_run("key"), before)

    def test_stamp_signs_the_exact_url_and_restamp_and_strip_take_the_record_along(self):
        key, _ = self.make_key()
        original = b"installer bytes " * 40
        self.put("host.dat", original)
        self.assert_done(self.tool_run("stamp", "--sign-key", "vendor.key", "host.dat", SIGNED_URL))
        stamped = self.get("host.dat")
        self.assertEqual(len(stamped), len(original) + RECORD_SIZE + len(trailer(SIGNED_URL)))
        self.assertTrue(stamped.startswith(original))
        self.assertTrue(key.verifies(SIGNED_URL, self.record_of(stamped, SIGNED_URL)))
        self.assertFalse(key.verifies(OTHER_URL, self.record_of(stamped, SIGNED_URL)))
        # Stamped again, signed or not: one trailer, the old record gone.
        self.assert_done(self.tool_run("stamp", "--sign-key", "vendor.key", "host.dat", OTHER_URL))
        again = self.get("host.dat")
        self.assertEqual(again[:len(original)], original)
        self.assertEqual(len(again), len(original) + RECORD_SIZE + len(trailer(OTHER_URL)))
        self.assertTrue(key.verifies(OTHER_URL, self.record_of(again, OTHER_URL)))
        self.assert_done(self.tool_run("stamp", "host.dat", SIGNED_URL))
        self.assertEqual(self.get("host.dat"), original + trailer(SIGNED_URL))
        self.assert_done(self.tool_run("stamp", "--sign-key", "vendor.key", "host.dat", SIGNED_URL))
        self.assert_done(self.tool_run("strip", "host.dat"))
        self.assertEqual(self.get("host.dat"), original)

    def test_urlfile_signs_the_url_after_its_nul(self):
        key, _ = self.make_key()
        self.assert_done(self.tool_run("urlfile", "-o", "Link.dat", "--sign-key", "vendor.key", SIGNED_URL))
        data = self.get("Link.dat")
        self.assertEqual(len(data), len(SIGNED_URL) + 1 + RECORD_SIZE)
        self.assertEqual(data[:len(SIGNED_URL) + 1 + 16], SIGNED_URL + b"\0" + RECORD_MARK)
        self.assertTrue(key.verifies(SIGNED_URL, data[-64:]))

    def test_signed_pe_stays_valid_and_the_launcher_copies_the_record(self):
        signing.require()
        key, _ = self.make_key()
        with open(self.fixtures.signed("x64", "dual"), "rb") as f:
            self.put("signed.exe", f.read())
        self.assert_done(self.tool_run("stamp", "--sign-key", "vendor.key", "signed.exe", SIGNED_URL))
        code, output = signing.osslsigncode_verify(self.path("signed.exe"), self.fixtures)
        self.assertEqual(code, 0, output)
        signature = self.record_of(self.get("signed.exe"), SIGNED_URL)
        self.assertTrue(key.verifies(SIGNED_URL, signature))
        self.assertEqual(self.extracted("signed.exe"), SIGNED_URL + b"\0" + RECORD_MARK + signature)
        self.assert_done(self.tool_run("show", "--strict", "--public-key", "vendor.pub", "signed.exe"),
                         SIGNED_URL + b"\n")

    def test_signed_msi_stays_valid_and_the_launcher_copies_the_record(self):
        msi.require()
        key, _ = self.make_key()
        packages = msi.Packages(self.path("packages"), self.fixtures)
        for size, kind in (("small", "single"), ("small", "chain")):
            with self.subTest(size=size, kind=kind):
                with open(packages.signed(size, kind), "rb") as f:
                    self.put("setup.msi", f.read())
                self.assert_done(self.tool_run("stamp", "--sign-key", "vendor.key", "setup.msi", SIGNED_URL))
                data = self.get("setup.msi")
                signature = self.record_of(data, SIGNED_URL)
                self.assertTrue(key.verifies(SIGNED_URL, signature))
                self.assertEqual(msi.problems(self.path("setup.msi"), packages, size, kind,
                                              trailer=RECORD_MARK + signature + trailer(SIGNED_URL)), [])
                self.assertEqual(self.extracted("setup.msi"), SIGNED_URL + b"\0" + RECORD_MARK + signature)
                # Stamped again without a key: one trailer, no record.
                self.assert_done(self.tool_run("stamp", "setup.msi", SIGNED_URL))
                self.assertEqual(msi.problems(self.path("setup.msi"), packages, size, kind,
                                              trailer=trailer(SIGNED_URL)), [])
                self.assertEqual(self.extracted("setup.msi"), SIGNED_URL + b"\0")

    def test_bad_keys_are_refused_and_nothing_is_written(self):
        key, _ = self.make_key()
        self.put("host.dat", b"installer")
        cases = bad_key_files(self.path("bad-keys"), key.private, key.public)
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                        "-out", self.path("rsa.key")], check=True, capture_output=True)
        cases += [("RSA", self.path("rsa.key"), "not an ECDSA key (the key must be ECDSA P-256)"),
                  ("no such file", self.path("missing.key"), None)]
        before = self.snapshot()
        for case, path, reason in cases:
            name = os.path.relpath(path, self.dir)
            with self.subTest(case):
                for args in (["stamp", "--sign-key", name, "host.dat", SIGNED_URL],
                             ["urlfile", "-o", "Link.dat", "--sign-key", name, SIGNED_URL]):
                    result = self.tool_run(*args)
                    self.assert_refused(result, before, reason=name + (": " + reason if reason else ""))
                    if os.path.exists(path):
                        for piece in key_material(path):
                            self.assertNotIn(piece.encode(), result.err)
        # No key material in any message.
        with open(self.path("vendor.key"), "rb") as f:
            secret_lines = [line for line in f.read().splitlines() if not line.startswith(b"-----")]
        result = self.tool_run("stamp", "--sign-key", "vendor.pub", "host.dat", SIGNED_URL)
        for line in secret_lines:
            self.assertNotIn(line, result.err)

    def test_show_checks_the_signature_and_strict_fails_with_6(self):
        key, _ = self.make_key()
        other, _ = self.make_key("other")
        self.put("host.dat", b"installer")
        self.assert_done(self.tool_run("stamp", "-o", "signed.dat", "--sign-key", "vendor.key", "host.dat",
                                       SIGNED_URL))
        self.assert_done(self.tool_run("stamp", "-o", "unsigned.dat", "host.dat", SIGNED_URL))
        data = bytearray(self.get("signed.dat"))
        data[-len(trailer(SIGNED_URL)) - 10] ^= 0x01  # a signature byte
        self.put("damaged.dat", bytes(data))
        fingerprint = hashlib.sha256(key.point).hexdigest()
        for name, key_file, verifies in (("signed.dat", "vendor.pub", True), ("signed.dat", "other.pub", False),
                                         ("damaged.dat", "vendor.pub", False), ("unsigned.dat", "vendor.pub", False),
                                         ("signed.dat", "vendor.key", True)):
            with self.subTest(name=name, key=key_file):
                result = self.tool_run("show", "--public-key", key_file, name)
                self.assertEqual((result.code, result.out), (0, SIGNED_URL + b"\n"), result.err)
                if verifies:
                    self.assertIn("signature: verifies under the key " + fingerprint, result.err.decode())
                strict = self.tool_run("show", "--strict", "--public-key", key_file, name)
                self.assertEqual(strict.code, 0 if verifies else 6, strict.err)
        # Without a key to check with, a signed file is told signed; an
        # unsigned one shows as ever.
        self.assertIn(b"signed: not checked", self.tool_run("show", "signed.dat").err)
        self.assert_done(self.tool_run("show", "--strict", "unsigned.dat"), SIGNED_URL + b"\n")
        before = self.snapshot()
        self.assert_refused(self.tool_run("show", "--public-key", "missing.pub", "signed.dat"), before,
                            reason="missing.pub")

    def test_launcher_public_key_is_written_printed_kept_and_checked_by_show(self):
        key, _ = self.make_key()
        with open(self.exe, "rb") as f:
            built = f.read()
        self.put("trailurl.exe", built)
        self.assert_done(self.tool_run("launcher", "-o", "keyed.exe", "--public-key", "vendor.pub", "trailurl.exe"))
        keyed = self.get("keyed.exe")
        at = find_block(built)
        expected = block(self.host, key=key.point)
        self.assertEqual(keyed[at:at + len(expected)], expected)
        self.assertEqual(len(keyed), len(built))
        printed = listing(self.host) + b"public key: " + hashlib.sha256(key.point).hexdigest().encode() + \
            b" (opens only addresses signed with its private key)\n"
        self.assert_done(self.tool_run("launcher", "keyed.exe"), printed)
        # Setting the hosts again keeps the key.
        self.assert_done(self.tool_run("launcher", "-o", "moved.exe", "--purchase-host", "shop.example.org",
                                       "keyed.exe"))
        moved = self.get("moved.exe")
        self.assertEqual(moved[at + 20], 1)
        self.assertEqual(moved[at + 24:at + 88], key.point)
        # show --launcher checks with the launcher's key.
        self.put("host.dat", b"installer")
        self.assert_done(self.tool_run("stamp", "-o", "signed.dat", "--sign-key", "vendor.key", "host.dat",
                                       SIGNED_URL))
        self.assert_done(self.tool_run("stamp", "-o", "unsigned.dat", "host.dat", SIGNED_URL))
        self.assertEqual(self.tool_run("show", "--strict", "--launcher", "keyed.exe", "signed.dat").code, 0)
        self.assertEqual(self.tool_run("show", "--strict", "--launcher", "keyed.exe", "unsigned.dat").code, 6)
        self.assertEqual(self.tool_run("show", "--strict", "--launcher", "trailurl.exe", "unsigned.dat").code, 0)
        # The launcher the tool keyed copies the record the tool wrote.
        self.assertEqual(self.extracted("signed.dat", launcher="keyed.exe")[-RECORD_SIZE:][:16], RECORD_MARK)

    def test_a_keyed_launcher_gets_only_addresses_signed_with_its_key(self):
        key, _ = self.make_key()
        other, _ = self.make_key("other")
        with open(self.exe, "rb") as f:
            self.put("trailurl.exe", f.read())
        self.assert_done(self.tool_run("launcher", "-o", "keyed.exe", "--public-key", "vendor.pub", "trailurl.exe"))
        self.put("host.dat", b"installer")
        self.put("secret.txt", b"a-secret-for-links\n")
        fingerprint = hashlib.sha256(key.point).hexdigest()
        for name, command, operands, writes in GATED_COMMANDS:
            for key_file, taken in GATE_KEYS:
                signed = [] if key_file is None else ["--sign-key", key_file]
                for launcher in ("keyed.exe", "trailurl.exe"):
                    with self.subTest(command=name, key=key_file, launcher=launcher):
                        args = command + ["--launcher", launcher] + signed + operands + [SIGNED_URL]
                        if launcher == "trailurl.exe" or taken:
                            result = self.tool_run(*args)
                            self.assertEqual(result.code, 0, result.err)
                            if writes:
                                data = self.get("out.dat")
                                os.remove(self.path("out.dat"))
                                self.assertEqual(RECORD_MARK in data, key_file is not None)
                            else:
                                self.assertEqual(b"&g=" in result.out, key_file is not None, result.out)
                            continue
                        before = self.snapshot()
                        result = self.tool_run(*args)
                        self.assert_refused(result, before, reason="keyed.exe: holds the public key " + fingerprint)
                        if key_file is not None:
                            self.assertIn(hashlib.sha256(other.point).hexdigest(), result.err.decode())
        # A launcher's key is the one that show --launcher checks with: what
        # the gate let through verifies.
        self.assert_done(self.tool_run("stamp", "-o", "signed.dat", "--launcher", "keyed.exe", "--sign-key",
                                       "vendor.key", "host.dat", SIGNED_URL))
        self.assertEqual(self.tool_run("show", "--strict", "--launcher", "keyed.exe", "signed.dat").code, 0)

    def test_launcher_of_an_older_release_takes_no_key(self):
        self.make_key()
        with open(self.exe, "rb") as f:
            self.put("old.exe", as_version_1(f.read(), self.host))
        before = self.snapshot()
        self.assert_refused(self.tool_run("launcher", "-o", "set.exe", "--public-key", "vendor.pub", "old.exe"), before,
                            reason="version 1")

    def test_a_public_key_off_the_curve_is_refused(self):
        """A public key file whose point is not on P-256 (a byte of Y
        changed, the file still well-formed) keys no launcher and checks
        nothing."""
        if self.tool.wine is not None:
            # Windows' bcrypt.dll checks the point when it imports a public
            # key; Wine's (8.0) imports any point.
            self.skipTest("Wine's bcrypt.dll takes a public key off the curve")
        key, _ = self.make_key()
        der = subprocess.run(["openssl", "pkey", "-pubin", "-in", key.public, "-outform", "DER"], check=True,
                             capture_output=True).stdout
        changed = der[:-1] + bytes([der[-1] ^ 0x01])
        self.put("off.pub", b"-----BEGIN PUBLIC KEY-----\n" + base64.encodebytes(changed).replace(b"\n", b"") +
                 b"\n-----END PUBLIC KEY-----\n")
        off = subprocess.run(["openssl", "pkey", "-pubin", "-in", self.path("off.pub"), "-noout"], capture_output=True)
        self.assertNotEqual(off.returncode, 0, "openssl takes the changed point: the case shows nothing")
        with open(self.exe, "rb") as f:
            self.put("trailurl.exe", f.read())
        self.put("host.dat", b"installer")
        self.assert_done(self.tool_run("stamp", "--sign-key", "vendor.key", "host.dat", SIGNED_URL))
        before = self.snapshot()
        for args in (("launcher", "-o", "keyed.exe", "--public-key", "off.pub", "trailurl.exe"),
                     ("show", "--public-key", "off.pub", "host.dat")):
            with self.subTest(args[0]):
                self.assert_refused(self.tool_run(*args), before, reason="not a point of the P-256 curve")

    def test_keys_of_another_maker_sign_as_the_tool_s_own(self):
        """A P-256 key in PKCS#8 made by openssl signs, and openssl's
        public key file keys a launcher."""
        key = Key(self.dir, "openssl")
        self.put("host.dat", b"installer")
        self.assert_done(self.tool_run("stamp", "--sign-key", "openssl.key", "host.dat", SIGNED_URL))
        self.assertTrue(key.verifies(SIGNED_URL, self.record_of(self.get("host.dat"), SIGNED_URL)))
        self.assert_done(self.tool_run("show", "--strict", "--public-key", "openssl.pub", "host.dat"),
                         SIGNED_URL + b"\n")
