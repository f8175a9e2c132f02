"""Signed Windows executables made at test time, and the checks that tell
whether a signed file is still one Windows accepts.

Used by the vendor tool's suites, the demo and the benchmark:

    fixtures = signing.Fixtures(folder)       # nothing is made until asked for
    path = fixtures.signed("x64", "dual")      # "x64" or "x86"; see KINDS
    problems = signing.problems(path, fixtures, signatures=2, trailer=b"...")
    assert problems == []

`python3 tests/support/signing.py FOLDER` makes every fixture in FOLDER and prints
their paths. Keys and certificates are thrown away with the folder; nothing of
it is ever kept in the repository.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import time
from array import array

COMPILERS = {"x64": "x86_64-w64-mingw32-gcc", "x86": "i686-w64-mingw32-gcc"}
ARCHES = tuple(COMPILERS)

# How each fixture is signed, and what a verifier must find in it.
KINDS = {
    # name: (signatures, timestamps)
    "single": (1, 0),       # one SHA-256 signature
    "dual": (2, 0),         # SHA-1, then a nested SHA-256 signature (-nest)
    "timestamped": (1, 1),  # SHA-256 with an RFC 3161 timestamp from a local TSA
}

# The attribute that carries a trailer inside a signature.
STAMP_OID = "2.25.257981426019307366475499045401086960429"

HELLO_C = b'#include <stdio.h>\nint main(void) { puts("hello"); return 0; }\n'


def missing_programs():
    """The programs that making or checking fixtures needs and PATH lacks."""
    needed = ["openssl", "osslsigncode", *COMPILERS.values()]
    return [p for p in needed if shutil.which(p) is None]


def require():
    """Skips the calling test when a program it needs is missing."""
    missing = missing_programs()
    if missing:
        import harness
        raise harness.Lacking("not installed: " + ", ".join(missing))


def run(args, **options):
    """Runs a program; on failure raises with its output."""
    result = subprocess.run(args, capture_output=True, **options)
    if result.returncode != 0:
        raise RuntimeError("%s failed (%d): %s%s" % (" ".join(map(str, args)), result.returncode,
                                                     result.stdout.decode(errors="replace"),
                                                     result.stderr.decode(errors="replace")))
    return result


class Fixtures:
    """Executables, a throwaway code-signing certificate and time-stamping
    authority, and signed variants, made in `folder` on first use."""

    def __init__(self, folder):
        self.folder = os.path.abspath(folder)
        os.makedirs(self.folder, exist_ok=True)
        self._certificates_made = False

    def path(self, name):
        return os.path.join(self.folder, name)

    def certificates(self):
        """Makes cs.pem/cs.key (code signing) and tsa.pem/tsa.key (time
        stamping), self-signed."""
        if self._certificates_made:
            return
        for name, subject, usage in (("cs", "trailurl test code signing", "codeSigning"),
                                     ("tsa", "trailurl test time stamping", "critical,timeStamping")):
            if not os.path.exists(self.path(name + ".pem")):
                run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650",
                     "-subj", "/CN=" + subject, "-addext", "basicConstraints=critical,CA:FALSE",
                     "-addext", "keyUsage=critical,digitalSignature", "-addext", "extendedKeyUsage=" + usage,
                     "-keyout", self.path(name + ".key"), "-out", self.path(name + ".pem")])
        # A time for the TSA to put in its tokens: not before the
        # certificates' notBefore, which is when they were made.
        self.tsa_time = int(time.time()) + 1
        self._certificates_made = True

    def exe(self, arch):
        """A tiny console program built with -O2 -s; the linker sets its
        CheckSum."""
        out = self.path("hello-%s.exe" % arch)
        if not os.path.exists(out):
            source = self.path("hello.c")
            with open(source, "wb") as f:
                f.write(HELLO_C)
            run([COMPILERS[arch], "-O2", "-s", source, "-o", out + ".part"])
            with open(out + ".part", "rb") as f:
                if pe_layout(f.read())["checksum"] == 0:
                    raise RuntimeError("the linker left the CheckSum of %s at 0" % out)
            os.replace(out + ".part", out)
        return out

    def sign(self, source, target, digest="sha256", nest=False, timestamp=False):
        """osslsigncode sign, into `target` (replaced when it exists)."""
        self.certificates()
        args = ["osslsigncode", "sign", "-certs", self.path("cs.pem"), "-key", self.path("cs.key"), "-h", digest]
        if nest:
            args.append("-nest")
        if timestamp:
            args += self.tsa_args()
        if os.path.exists(target):
            os.remove(target)  # osslsigncode does not overwrite
        run(args + ["-in", source, "-out", target])
        return target

    def add_timestamp(self, source, target):
        """osslsigncode add: a timestamp on the primary signature of a file
        signed already."""
        self.certificates()
        if os.path.exists(target):
            os.remove(target)
        run(["osslsigncode", "add", *self.tsa_args(), "-in", source, "-out", target])
        return target

    def tsa_args(self):
        return ["-TSA-certs", self.path("tsa.pem"), "-TSA-key", self.path("tsa.key"), "-TSA-time", str(self.tsa_time)]

    def signed(self, arch, kind):
        """The exe for `arch`, signed as KINDS names."""
        out = self.path("signed-%s-%s.exe" % (arch, kind))
        if os.path.exists(out):
            return out
        exe = self.exe(arch)
        if kind == "single":
            self.sign(exe, out)
        elif kind == "dual":
            first = self.sign(exe, self.path("sha1-%s.exe" % arch), digest="sha1")
            self.sign(first, out, nest=True)
        elif kind == "timestamped":
            self.sign(exe, out, timestamp=True)
        else:
            raise ValueError(kind)
        return out

    def all(self):
        """Every signed fixture: {(arch, kind): path}."""
        return {(arch, kind): self.signed(arch, kind) for arch in ARCHES for kind in KINDS}


# --- PE and DER, read here independently of the tool ----------------------------

def read(path):
    with open(path, "rb") as f:
        return f.read()


def u16(data, at):
    return struct.unpack_from("<H", data, at)[0]


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def pe_layout(data):
    """What a signature check needs of a PE file's headers."""
    nt = u32(data, 0x3C)
    if data[:2] != b"MZ" or data[nt:nt + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    sections_count = u16(data, nt + 6)
    optional = nt + 24
    optional_size = u16(data, nt + 20)
    directories = optional + (96 if u16(data, optional) == 0x10B else 112)
    security = directories + 4 * 8
    sections = []
    for i in range(sections_count):
        at = optional + optional_size + 40 * i
        sections.append({"name": data[at:at + 8].rstrip(b"\0").decode(errors="replace"),
                         "size": u32(data, at + 16), "offset": u32(data, at + 20)})
    return {"checksum_offset": optional + 64, "checksum": u32(data, optional + 64),
            "security_entry": security, "table_offset": u32(data, security), "table_size": u32(data, security + 4),
            "sections": sections}


def pe_checksum(data, checksum_offset):
    """The CheckSum the loader computes: 16-bit little-endian words (the
    field as zeros), summed with end-around carry, plus the length."""
    padded = bytearray(data)
    padded[checksum_offset:checksum_offset + 4] = b"\0\0\0\0"
    if len(padded) % 2:
        padded.append(0)
    words = array("H")
    words.frombytes(bytes(padded))
    if sys.byteorder != "little":
        words.byteswap()
    total = sum(words)
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


class DerError(ValueError):
    pass


def read_tlv(d, at, end):
    """(tag, content start, content end) of the element at `at`, which must
    end by `end`; strict DER: definite lengths in their shortest form."""
    if at + 2 > end:
        raise DerError("header cut short at %d" % at)
    tag = d[at]
    if tag & 0x1F == 0x1F:
        raise DerError("high tag number at %d" % at)
    first = d[at + 1]
    p = at + 2
    if first == 0x80:
        raise DerError("indefinite length at %d" % at)
    length = first
    if first > 0x80:
        n = first & 0x7F
        if p + n > end:
            raise DerError("length cut short at %d" % at)
        length = int.from_bytes(d[p:p + n], "big")
        if d[p] == 0 or length < 0x80:
            raise DerError("length not in its shortest form at %d" % at)
        p += n
    if p + length > end:
        raise DerError("length runs past its container at %d" % at)
    return tag, p, p + length


def check_der_tree(d, start, end):
    """Every constructed element from `start` to `end`, all the way down, is
    strict DER that fills its container exactly."""
    stack = [(start, end)]
    while stack:
        p, e = stack.pop()
        while p < e:
            tag, content, after = read_tlv(d, p, e)
            if tag & 0x20:
                stack.append((content, after))
            p = after


def children(d, content, end):
    out = []
    while content < end:
        tag, c, after = read_tlv(d, content, end)
        out.append((tag, content, c, after))
        content = after
    return out


def unauthenticated_attributes(der):
    """The encodings of the SignerInfo's [1] SET's elements (empty when it
    has none): ContentInfo > [0] > SignedData > SignerInfos > SignerInfo."""
    _, c, e = read_tlv(der, 0, len(der))
    _, _, c, e = children(der, c, e)[-1]          # [0]
    _, _, c, e = children(der, c, e)[0]           # SignedData
    _, _, c, e = children(der, c, e)[-1]          # SignerInfos
    signers = children(der, c, e)
    if len(signers) != 1:
        raise DerError("%d SignerInfos" % len(signers))
    _, _, c, e = signers[0]
    tag, _, c, e = children(der, c, e)[-1]
    if tag != 0xA1:
        return []
    return [der[start:after] for _, start, _, after in children(der, c, e)]


def oid_bytes(dotted):
    """The whole DER element of an object identifier."""
    arcs = [int(a) for a in dotted.split(".")]
    body = b""
    for arc in [arcs[0] * 40 + arcs[1]] + arcs[2:]:
        chunk = [arc & 0x7F]
        arc >>= 7
        while arc:
            chunk.append(0x80 | (arc & 0x7F))
            arc >>= 7
        body += bytes(reversed(chunk))
    return bytes([0x06, len(body)]) + body


OUR_TYPE = oid_bytes(STAMP_OID)


def is_ours(attribute):
    _, c, _ = read_tlv(attribute, 0, len(attribute))
    return attribute[c:c + len(OUR_TYPE)] == OUR_TYPE


def sorts_before(a, b):
    """X.690 11.6: encodings compared as octet strings, the shorter padded
    with zeros at its end."""
    n = max(len(a), len(b))
    return a.ljust(n, b"\0") < b.ljust(n, b"\0")


# --- the checks ------------------------------------------------------------------

def osslsigncode_verify(path, fixtures):
    """osslsigncode verify with the fixtures' certificates as the roots;
    returns (exit status, output)."""
    fixtures.certificates()
    result = subprocess.run(["osslsigncode", "verify", "-CAfile", fixtures.path("cs.pem"),
                             "-TSA-CAfile", fixtures.path("tsa.pem"), "-in", path],
                            capture_output=True, timeout=60)
    return result.returncode, (result.stdout + result.stderr).decode(errors="replace")


def signature_problems(path, fixtures, signatures, timestamps=0, digests=None):
    """What osslsigncode finds wrong: every signature must verify and every
    digest pair match (its exit status alone passes a dual-signed file whose
    primary signature fails). `digests` names the pairs to read, each with
    how many there must be: one "message digest" pair per signature unless
    given (an MSI package names its own)."""
    if digests is None:
        digests = (("message digest", signatures),)
    code, out = osslsigncode_verify(path, fixtures)
    problems = []
    if code != 0:
        problems.append("osslsigncode verify exited %d" % code)
    verdicts = re.findall(r"^Signature verification: (.*?)\s*$", out, re.M)
    if verdicts != ["ok"] * signatures:
        problems.append("osslsigncode signature verdicts %r, expected %d x ok" % (verdicts, signatures))
    for what, expected in digests:
        current = re.findall(r"^Current %s\s*:\s*(\S+)" % what, out, re.M)
        calculated = re.findall(r"^Calculated %s\s*:\s*(\S+)" % what, out, re.M)
        if len(current) != expected or current != calculated:
            problems.append("osslsigncode digests (%s): current %r, calculated %r" % (what, current, calculated))
    if "MISMATCH" in out or "Corrupted" in out:
        problems.append("osslsigncode digests: " + " / ".join(
            line for line in out.splitlines() if "MISMATCH" in line or "Corrupted" in line))
    count = re.findall(r"^Number of verified signatures: (\d+)", out, re.M)
    if count != [str(signatures)]:
        problems.append("osslsigncode verified %r signatures, expected %d" % (count, signatures))
    stamps = re.findall(r"^Timestamp Server Signature verification: (.*?)\s*$", out, re.M)
    if stamps != ["ok"] * timestamps:
        problems.append("osslsigncode timestamp verdicts %r, expected %d x ok" % (stamps, timestamps))
    return problems


def table_problems(data, stamped):
    """The certificate table, as Windows and the tool need it: at the end of
    the file, 8-aligned, one WIN_CERTIFICATE with dwLength == Size, DER that
    OpenSSL parses and that is strict all the way down, nothing non-zero
    after it (EnableCertPaddingCheck), and with `stamped` nothing at all after
    it. Returns (problems, the DER or None)."""
    pe = pe_layout(data)
    offset, size = pe["table_offset"], pe["table_size"]
    problems = []
    if size == 0:
        return ["no certificate table"], None
    if offset + size != len(data):
        problems.append("certificate table ends at %d, the file at %d" % (offset + size, len(data)))
    if offset % 8 or size % 8:
        problems.append("certificate table at %d, size %d: not 8-aligned" % (offset, size))
    table = data[offset:offset + size]
    if len(table) < 8:
        return problems + ["certificate table cut short"], None
    length, revision, kind = struct.unpack_from("<IHH", table)
    if length != size:
        problems.append("dwLength %d != directory Size %d" % (length, size))
    if (revision, kind) != (0x0200, 2):
        problems.append("WIN_CERTIFICATE revision %#x type %d" % (revision, kind))
    body = table[8:]
    try:
        _, _, end = read_tlv(body, 0, len(body))
        check_der_tree(body, 0, end)
    except DerError as e:
        return problems + ["signature DER: %s" % e], None
    after = body[end:]
    if stamped and after:
        problems.append("%d bytes after the DER" % len(after))
    if after.strip(b"\0"):
        problems.append("non-zero bytes after the DER")
    der = body[:end]
    openssl = subprocess.run(["openssl", "pkcs7", "-inform", "DER", "-print", "-noout"], input=der,
                             capture_output=True, timeout=60)
    if openssl.returncode != 0:
        problems.append("openssl pkcs7 does not parse the signature: " + openssl.stderr.decode(errors="replace"))
    return problems, der


def problems(path, fixtures, signatures, timestamps=0, trailer=None):
    """Everything that is wrong with the signed file at `path`: its
    signatures (osslsigncode), its table and DER, its CheckSum (computed
    here over the whole file) and, when `trailer` is given, that exactly one
    attribute of ours, sorting last, ends the file with those bytes. An empty
    list means the file is good."""
    data = read(path)
    found = signature_problems(path, fixtures, signatures, timestamps)
    table, der = table_problems(data, stamped=trailer is not None)
    found += table
    pe = pe_layout(data)
    if pe["checksum"] != 0 and pe["checksum"] != pe_checksum(data, pe["checksum_offset"]):
        found.append("CheckSum %#x, the file's is %#x" % (pe["checksum"], pe_checksum(data, pe["checksum_offset"])))
    if der is not None:
        attributes = unauthenticated_attributes(der)
        ours = [a for a in attributes if is_ours(a)]
        if trailer is None and ours:
            found.append("%d trailer attributes where none belongs" % len(ours))
        if trailer is not None:
            last = bool(attributes) and is_ours(attributes[-1])
            if len(ours) != 1 or not last:
                found.append("%d trailer attributes, the last attribute ours: %s" % (len(ours), last))
            elif not all(sorts_before(a, attributes[-1]) for a in attributes[:-1]):
                found.append("the trailer attribute does not sort after the others")
    if trailer is not None and not data.endswith(trailer):
        found.append("the file does not end with the trailer")
    return found


# --- bad input ---------------------------------------------------------------------

def bad_tables(data):
    """Variants of a signed file that the tool must refuse, each as
    (name, bytes): the headers, the directory and the table broken in turn."""
    pe = pe_layout(data)
    entry, offset, size = pe["security_entry"], pe["table_offset"], pe["table_size"]

    def put(b, at, value):
        b = bytearray(b)
        struct.pack_into("<I", b, at, value)
        return bytes(b)

    table = data[offset:]
    _, der_start, der_end = read_tlv(table, 8, len(table))
    second = struct.pack("<IHH", 16, 0x0200, 2) + b"\0" * 8
    unpadded_size = der_end  # the entry's header and the DER, no padding
    with_gap = data[:offset] + b"\0" * 4 + table
    variants = [
        ("headers cut short", data[:pe["checksum_offset"] + 8]),
        ("directory past the end", put(data, entry + 4, size + 8)),
        ("directory overflowing", put(put(data, entry, 0xFFFFFFF8), entry + 4, 16)),
        # Bytes after the table that are no trailer (their last four, as a
        # length, are too large).
        ("table not at end", data + b"\0appended\xff\xff\xff\xff"),
        ("two entries", put(data, entry + 4, size + len(second)) + second),
        ("entry not 8-aligned", put(with_gap, entry, offset + 4)),
        ("dwLength != Size", put(data, offset, size - 8)),
        ("dwLength not a multiple of 8",
         put(put(data[:offset + unpadded_size], offset, unpadded_size), entry + 4, unpadded_size)
         if unpadded_size % 8 else None),
        ("ContentInfo longer than the table", data[:offset + 10] + b"\xff\xff" + data[offset + 12:]
         if table[9] == 0x82 else None),
        ("indefinite length", data[:offset + 9] + b"\x80" + data[offset + 10:]),
        ("certificate length corrupt", corrupt_certificate_length(data, offset)),
    ]
    return [(name, variant) for name, variant in variants if variant is not None]


def corrupt_certificate_length(data, offset):
    """The first certificate's length grown by 16 inside the [0] that holds
    it, so that it runs past its container but not past the file."""
    der = data[offset + 8:]
    _, c, e = read_tlv(der, 0, len(der))
    _, _, c, e = children(der, c, e)[-1]  # [0]
    _, _, c, e = children(der, c, e)[0]   # SignedData
    for tag, start, content, after in children(der, c, e):
        if tag == 0xA0:  # certificates
            cert = content  # the first certificate's tag
            if der[cert + 1] != 0x82:
                return None
            length = int.from_bytes(der[cert + 2:cert + 4], "big") + 16
            at = offset + 8 + cert + 2
            return data[:at] + length.to_bytes(2, "big") + data[at + 2:]
    return None


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: signing.py FOLDER")
    missing = missing_programs()
    if missing:
        sys.exit("not installed: " + ", ".join(missing))
    fixtures = Fixtures(sys.argv[1])
    for (arch, kind), path in sorted(fixtures.all().items()):
        print(arch, kind, path)


if __name__ == "__main__":
    main()
