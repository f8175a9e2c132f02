"""Windows Installer packages made at test time, and the checks that tell
whether a stamped package is still one every reader here accepts.

    packages = msi.Packages(folder, signing.Fixtures(folder))
    path = packages.signed("small", "dual")     # see SIZES and KINDS
    problems = msi.problems(path, packages, "small", "dual", trailer=b"...")

`wixl` (msitools) builds the packages from a one-file WiX source; osslsigncode
signs them with the throwaway certificates of tests/support/signing.py. Nothing is
kept in the repository. The compound-file reader here is written apart from
the tool's, after the format's description, so that the two check each other.
"""

import os
import random
import shutil
import struct
import subprocess

import signing

# How each package is signed: (signatures, timestamps, MsiDigitalSignatureEx).
KINDS = {
    "single": (1, 0, False),       # SHA-256
    "dual": (2, 0, False),         # SHA-1, then a nested SHA-256 (-nest)
    "timestamped": (1, 1, False),  # SHA-256 with an RFC 3161 timestamp from a local TSA
    "dse": (1, 0, True),           # SHA-256 with -add-msi-dse
    "chain": (1, 0, False),        # SHA-256 with four more certificates: longer than 4096 bytes, so in
                                   # regular sectors rather than the mini stream
}

# The payload of each size of package, in bytes of incompressible data.
SIZES = {
    "small": 1000,           # 512-byte sectors
    "large": 7_500_000,      # above 7.1 MB osslsigncode writes 4096-byte sectors
    "fat_full": None,        # 512-byte sectors, the last FAT sector all but full: a stamp must add one
}

WXS = """<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="trailurl test" Language="1033" Version="1.0.0" Manufacturer="trailurl tests"
           UpgradeCode="6f1c3e1a-2b4d-4c59-9a41-0e8b7d2f5a10">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perUser"/>
    <Media Id="1" Cabinet="payload.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="LocalAppDataFolder">
        <Directory Id="INSTALLDIR" Name="trailurl-test">
          <Component Id="Payload" Guid="6f1c3e1a-2b4d-4c59-9a41-0e8b7d2f5a11">
            <File Id="Payload" Name="payload.bin" Source="{source}" KeyPath="yes"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="Payload"/></Feature>
  </Product>
</Wix>
"""

SIGNATURE_STREAM = "\x05DigitalSignature"
SIGNATURE_EX_STREAM = "\x05MsiDigitalSignatureEx"
INSTALLED_FILE = "payload.bin"  # where Wine's msiexec puts it: LocalAppData\trailurl-test\


def missing_programs():
    return [p for p in ("wixl", "msiinfo", "osslsigncode", "openssl") if shutil.which(p) is None]


def require():
    missing = missing_programs()
    if missing:
        import harness
        raise harness.Lacking("not installed: " + ", ".join(missing))


class Packages:
    """Unsigned and signed packages, made in `folder` on first use."""

    def __init__(self, folder, fixtures):
        self.folder = os.path.abspath(folder)
        os.makedirs(self.folder, exist_ok=True)
        self.fixtures = fixtures
        self.contents = {}  # the originals' contents(), once each

    def path(self, name):
        return os.path.join(self.folder, name)

    def build(self, name, payload_size, seed=1):
        """A package with `payload_size` bytes of pseudo-random data."""
        out = self.path(name + ".msi")
        if os.path.exists(out):
            return out
        source = name + ".bin"  # wixl takes sources relative to its folder
        with open(self.path(source), "wb") as f:
            f.write(random.Random(seed).randbytes(payload_size))
        wxs = self.path(name + ".wxs")
        with open(wxs, "w") as f:
            f.write(WXS.format(source=source))
        signing.run(["wixl", "-o", out + ".part", wxs], cwd=self.folder)
        os.replace(out + ".part", out)
        return out

    def unsigned(self, size):
        if size != "fat_full":
            return self.build(size, SIZES[size])
        # Grow the payload until the signed package's sector count is just
        # short of a multiple of 128 (one 512-byte FAT sector's entries), so
        # that the signature's new sectors need a new FAT sector.
        payload = 40_000
        for attempt in range(8):
            name = "fat_full-%d" % attempt
            package = self.build(name, payload)
            signed = self.fixtures.sign(package, self.path(name + "-probe.msi"))
            sectors = os.path.getsize(signed) // 512 - 1
            if 124 <= sectors % 128 <= 126:
                return package
            payload += (128 * (sectors // 128 + 1) - 2 - sectors) * 512
        raise RuntimeError("no payload size gave a package whose FAT is all but full")

    def signed(self, size, kind):
        out = self.path("signed-%s-%s.msi" % (size, kind))
        if os.path.exists(out):
            return out
        package = self.unsigned(size)
        if kind == "single":
            self.fixtures.sign(package, out)
        elif kind == "dual":
            first = self.fixtures.sign(package, self.path("sha1-%s.msi" % size), digest="sha1")
            self.fixtures.sign(first, out, nest=True)
        elif kind == "timestamped":
            self.fixtures.sign(package, out, timestamp=True)
        elif kind == "chain":
            extra = self.path("extra-certificates.pem")
            if not os.path.exists(extra):
                pems = []
                for i in range(4):
                    name = self.path("extra-%d" % i)
                    signing.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650",
                                 "-subj", "/CN=trailurl test extra %d" % i, "-keyout", name + ".key",
                                 "-out", name + ".pem"])
                    pems.append(signing.read(name + ".pem"))
                with open(extra, "wb") as f:
                    f.write(b"".join(pems))
            self.fixtures.certificates()
            signing.run(["osslsigncode", "sign", "-certs", self.fixtures.path("cs.pem"), "-key",
                         self.fixtures.path("cs.key"), "-ac", extra, "-h", "sha256", "-in", package, "-out", out])
        elif kind == "dse":
            self.fixtures.certificates()
            run_sign = ["osslsigncode", "sign", "-certs", self.fixtures.path("cs.pem"), "-key",
                        self.fixtures.path("cs.key"), "-h", "sha256", "-add-msi-dse", "-in", package, "-out", out]
            signing.run(run_sign)
        else:
            raise ValueError(kind)
        return out


# --- the compound file, read here apart from the tool -------------------------------

FREE, END = 0xFFFFFFFF, 0xFFFFFFFE


class CompoundFile:
    """The sectors, FAT and directory of a compound file, and its streams."""

    def __init__(self, data):
        if data[:8] != bytes.fromhex("d0cf11e0a1b11ae1"):
            raise ValueError("not a compound file")
        self.data = data
        self.sector_size = 1 << struct.unpack_from("<H", data, 30)[0]
        self.version = struct.unpack_from("<H", data, 26)[0]
        fat_count, directory_start = struct.unpack_from("<II", data, 44)
        mini_fat_start, mini_fat_count, difat_start, difat_count = struct.unpack_from("<IIII", data, 60)
        slots = list(struct.unpack_from("<109I", data, 76))
        per = self.sector_size // 4
        at = difat_start
        self.difat_sectors = []
        for _ in range(difat_count):
            self.difat_sectors.append(at)
            words = struct.unpack_from("<%dI" % per, data, self.offset(at))
            slots += words[:-1]
            at = words[-1]
        self.fat_sectors = slots[:fat_count]
        self.fat = []
        for s in self.fat_sectors:
            self.fat += struct.unpack_from("<%dI" % per, data, self.offset(s))
        directory_chain = self.chain(directory_start)
        directory = b"".join(self.sector(s) for s in directory_chain)
        self.entries = []
        per_directory_sector = self.sector_size // 128
        for i in range(len(directory) // 128):
            e = directory[128 * i:128 * i + 128]
            offset = self.offset(directory_chain[i // per_directory_sector]) + 128 * (i % per_directory_sector)
            name_length = struct.unpack_from("<H", e, 64)[0]
            size = struct.unpack_from("<Q", e, 120)[0]
            if self.version == 3:
                size &= 0xFFFFFFFF
            self.entries.append({"name": e[:max(name_length - 2, 0)].decode("utf-16-le", "replace"), "type": e[66],
                                 "start": struct.unpack_from("<I", e, 116)[0], "size": size, "offset": offset,
                                 "child": struct.unpack_from("<I", e, 76)[0]})
        self.directory_start = directory_start
        root = self.entries[0]
        self.mini_stream = b"".join(self.sector(s) for s in self.chain(root["start"]))[:root["size"]]
        self.mini_fat = []
        self.mini_fat_sectors = self.chain(mini_fat_start)[:mini_fat_count]
        for s in self.mini_fat_sectors:
            self.mini_fat += struct.unpack_from("<%dI" % per, data, self.offset(s))

    def offset(self, sector):
        return (sector + 1) * self.sector_size

    def sector(self, s):
        return self.data[self.offset(s):self.offset(s) + self.sector_size]

    def chain(self, start, table=None):
        table = self.fat if table is None else table
        out, at = [], start
        while at not in (END, FREE) and len(out) <= len(table):
            out.append(at)
            at = table[at]
        return out

    def entry(self, name):
        found = [e for e in self.entries if e["type"] == 2 and e["name"] == name]
        return found[0] if found else None

    def stream(self, name):
        e = self.entry(name)
        if e["size"] < 4096:
            chain = self.chain(e["start"], self.mini_fat)
            return b"".join(self.mini_stream[64 * m:64 * m + 64] for m in chain)[:e["size"]]
        return b"".join(self.sector(s) for s in self.chain(e["start"]))[:e["size"]]


    def stream_extents(self, name):
        """Where the stream's bytes lie in the file: (offset, length) pieces
        in order."""
        e = self.entry(name)
        pieces, left = [], e["size"]
        if e["size"] < 4096:
            mini_chain = self.chain(self.entries[0]["start"])
            for m in self.chain(e["start"], self.mini_fat):
                at = 64 * m
                pieces.append((self.offset(mini_chain[at // self.sector_size]) + at % self.sector_size, min(64, left)))
                left -= 64
        else:
            for s in self.chain(e["start"]):
                pieces.append((self.offset(s), min(self.sector_size, left)))
                left -= self.sector_size
        return pieces


def allocation_problems(data):
    """Sectors that the FAT holds (neither free nor past the end) but that
    no stream, table or chain takes, and the same for mini sectors in the
    mini FAT: what a package's allocation must not have."""
    cf = CompoundFile(data)
    problems = []
    sectors = len(data) // cf.sector_size - 1
    taken = set(cf.fat_sectors) | set(cf.difat_sectors) | set(cf.chain(cf.directory_start))
    taken |= set(cf.mini_fat_sectors) | set(cf.chain(cf.entries[0]["start"]))
    mini_taken = set()
    for e in cf.entries[1:]:
        if e["type"] == 2 and e["size"] >= 4096:
            taken |= set(cf.chain(e["start"]))
        elif e["type"] == 2 and e["size"] > 0:
            mini_taken |= set(cf.chain(e["start"], cf.mini_fat))
    held = {i for i in range(sectors) if cf.fat[i] != FREE}
    if held - taken:
        problems.append("sectors %s are allocated but no stream or table takes them" % sorted(held - taken)[:8])
    # Mini sectors that lie in the mini stream (osslsigncode leaves an entry
    # past its end taken, for a mini sector that does not exist).
    mini_held = {m for m, v in enumerate(cf.mini_fat[:(len(cf.mini_stream) + 63) // 64]) if v != FREE}
    if mini_held - mini_taken:
        problems.append("mini sectors %s are allocated but no stream takes them" % sorted(mini_held - mini_taken)[:8])
    return problems


def old_signature_problems(original, stamped):
    """What is wrong with where the original package's signature stream
    was, in the stamped one: those bytes must be zero."""
    for offset, length in CompoundFile(original).stream_extents(SIGNATURE_STREAM):
        if stamped[offset:offset + length] != bytes(length):
            return ["the old signature's bytes at %d are not zero" % offset]
    return []


def signature_layout_problems(data):
    """Where a stamp must leave the signature: in contiguous regular
    sectors that end the file, a whole number of sectors long, at least 4096
    bytes; the file a whole number of sectors."""
    cf = CompoundFile(data)
    problems = []
    if len(data) % cf.sector_size:
        problems.append("file of %d bytes is not a whole number of %d-byte sectors" % (len(data), cf.sector_size))
    e = cf.entry(SIGNATURE_STREAM)
    if e is None:
        return problems + ["no signature stream"]
    sectors = len(data) // cf.sector_size - 1
    count = e["size"] // cf.sector_size
    if e["size"] < 4096 or e["size"] % cf.sector_size:
        problems.append("signature stream of %d bytes" % e["size"])
    if cf.chain(e["start"]) != list(range(e["start"], e["start"] + count)) or e["start"] + count != sectors:
        problems.append("signature stream's sectors %r do not end the file (%d sectors)"
                        % (cf.chain(e["start"])[:4], sectors))
    return problems


# --- the checks --------------------------------------------------------------------

def signature_problems(path, packages, kind):
    """Every "Signature verification" line and every digest pair that
    osslsigncode prints for the package, MsiDigitalSignatureEx's included."""
    signatures, timestamps, dse = KINDS[kind]
    return signing.signature_problems(path, packages.fixtures, signatures, timestamps,
                                      digests=(("DigitalSignature", signatures),
                                               ("MsiDigitalSignatureEx", signatures if dse else 0)))


def msiinfo(*args):
    return signing.run(["msiinfo", *args], timeout=120).stdout


def contents(path):
    """What a package holds for Windows Installer: every table, exported by
    msiinfo, and every stream but the two signature streams."""
    out = {}
    for table in msiinfo("tables", path).decode().split():
        exported = subprocess.run(["msiinfo", "export", path, table], capture_output=True, timeout=120)
        out["table " + table] = (exported.returncode, exported.stdout)
    for stream in msiinfo("streams", path).decode().splitlines():
        if stream.lstrip("\x05") in ("DigitalSignature", "MsiDigitalSignatureEx"):
            continue
        out["stream " + stream] = msiinfo("extract", path, stream)
    return out


def problems(path, packages, size, kind, trailer=None):
    """Everything wrong with the signed package at `path` against the
    fixture it was made from: its signatures, its tables and streams, and with
    `trailer` the stamp's layout: exactly one attribute of ours, sorting last,
    its value ending with those bytes, which end the file."""
    data = signing.read(path)
    found = signature_problems(path, packages, kind)
    original = packages.signed(size, kind)
    if original not in packages.contents:
        packages.contents[original] = contents(original)
    if contents(path) != packages.contents[original]:
        found.append("msiinfo finds other tables or streams than in the original")
    cf = CompoundFile(data)
    der = cf.stream(SIGNATURE_STREAM)
    try:
        _, _, end = signing.read_tlv(der, 0, len(der))
        signing.check_der_tree(der, 0, end)
    except signing.DerError as e:
        return found + ["signature DER: %s" % e]
    openssl = subprocess.run(["openssl", "pkcs7", "-inform", "DER", "-print", "-noout"], input=der[:end],
                             capture_output=True, timeout=60)
    if openssl.returncode != 0:
        found.append("openssl pkcs7 does not parse the signature")
    if trailer is not None:
        found += signature_layout_problems(data)
        if end != len(der):
            found.append("%d bytes after the DER in the signature stream" % (len(der) - end))
        attributes = signing.unauthenticated_attributes(der[:end])
        ours = [a for a in attributes if signing.is_ours(a)]
        if len(ours) != 1 or attributes[-1] is not ours[0]:
            found.append("%d attributes of ours, last: %r" % (len(ours), bool(ours) and attributes[-1] is ours[0]))
        elif not ours[0].endswith(trailer):
            found.append("the attribute does not end with the trailer")
        if not data.endswith(trailer):
            found.append("the file does not end with the trailer")
        if any(signing.sorts_before(attributes[-1], a) for a in attributes[:-1]):
            found.append("the attribute does not sort last in DER order")
    return found
