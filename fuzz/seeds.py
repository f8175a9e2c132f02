"""Writes the seed inputs of every fuzz target into FOLDER/TARGET/, made from
the fixtures of the end-to-end suites (tests/support/harness.py), in the layout each
target's own comment gives. Run at test time; nothing of it is kept.

    python3 fuzz/seeds.py FOLDER [--tool TRAILURL_TOOL]
"""

import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import msi  # noqa: E402
import range_cases  # noqa: E402
import signing  # noqa: E402
from harness import TRAILER_CASES, URL, trailer  # noqa: E402


def u16(n):
    return struct.pack("<H", n)


def u64(n):
    return struct.pack("<Q", n)


def text(data):
    return u16(len(data)) + data


TRAILER_FAULTS = ["", "open_source", "seek_from_end", "read_bytes", "seek_from_start",
                  "create_beside", "write_bytes", "commit", "replace"]


def trailer_seeds():
    """fuzz/trailer_fuzz.cpp: what, fault, nth, short, shift, u64 hole,
    text content, then one change per platform call."""

    def case(content, what=3, fault="", nth=1, short=0, hole=0, changes=b""):
        return bytes([what, TRAILER_FAULTS.index(fault), nth - 1, short, 0]) + u64(hole) + text(content) + changes

    seeds = {}
    for name, source, _ in TRAILER_CASES:
        seeds["case_" + name] = case(source)
        seeds["read_" + name] = case(source, what=0)
    host = b"installer" + trailer(URL)
    for fault in TRAILER_FAULTS[1:]:
        seeds["fault_" + fault] = case(host, fault=fault)
    seeds["fault_url_read"] = case(host, fault="read_bytes", nth=2, short=3)
    seeds["sparse_5_gib"] = case(trailer(URL), hole=5 << 30)
    seeds["sparse_2_62"] = case(trailer(URL), hole=(1 << 62) - 1)
    # One change after open_source (none), then one after seek_from_end.
    second = trailer(b"http://b.example/?next=" + b"x" * 30)
    seeds["grows_after_seek"] = case(host, changes=b"\0" + b"\1" + text(second))
    seeds["shrinks_after_count"] = case(host, changes=b"\0\0" + b"\2" + u16(8))
    seeds["cut_into_hole"] = case(trailer(URL), hole=1 << 33, changes=b"\0" + b"\3" + u64(1 << 32))
    # Signature records before the URL: one, one after another, and one
    # that a change of the host moves away before the URL is read.
    record = b"trailurl/sig/\1\1\0" + bytes(range(64))
    seeds["signed"] = case(b"installer" + record + trailer(URL))
    seeds["signed_twice"] = case(b"installer" + record + record + trailer(URL))
    seeds["signed_cut_after_count"] = case(b"installer" + record + trailer(URL), changes=b"\0\0" + b"\2" + u16(8))
    return seeds


ENTRY_FAULTS = TRAILER_FAULTS

# Command lines as the README and the Windows suite give them.
COMMAND_LINES = [
    b'"C:\\Program Files\\trailurl.exe" C:\\Data\\Host.dat/C:\\Temp\\Link.dat',
    b"trailurl.exe C:\\Data\\Host.dat/C:\\Temp\\Link.dat",
    b' \t trailurl.exe\t   Host.dat/Link.dat',
    b'"trailurl.exe"Host.dat/Link.dat',
    b'"trail\t  Host.dat/Link.dat',
    b'trail"url.exe Host.dat/Host.dat',
    b"trailurl.exe C:\\Program Files\\Offer\\Link.dat",
    b'trailurl.exe "C:\\Temp\\Link.dat"',
    b"trailurl.exe https://www.example.com/buy",
    b"trailurl.exe /Link.dat",
    b"trailurl.exe Host.dat/",
    b'"trailurl.exe Host.dat/Link.dat',
    b"trailurl.exe",
    b"",
]


def entry_seeds():
    """fuzz/entry_fuzz.cpp: flags, fault, nth, short, text command line,
    rest the file's content."""

    def case(line, content, flags=7, fault="", nth=1, short=0):
        return bytes([flags, ENTRY_FAULTS.index(fault), nth - 1, short]) + text(line) + content

    seeds = {}
    host = b"installer" + trailer(URL)
    for i, line in enumerate(COMMAND_LINES):
        content = host if b"/" in line else URL + b"\0"
        seeds["line_%02d" % i] = case(line, content)
    line = COMMAND_LINES[1]
    for name, source, _ in TRAILER_CASES:
        seeds["trailer_" + name] = case(line, source)
    for fault in ENTRY_FAULTS[1:]:
        seeds["fault_" + fault] = case(line, host, fault=fault)
    return seeds


# URL files: what redirect opens and what it refuses.
URL_FILES = [
    URL + b"\0",
    b"http://a\0",
    b"https://www.example.com/buy?x=1&y=%20#top\0",
    b"http://[::1]:8080/a~b_c-d.e!$'()*+,;=@\0",
    b"http://a.example/\0http://b.example/",
    b"http://a.example/" + b"p" * 242 + b"\0",
    b"http://a.example/" + b"p" * 243,
    b"http://a.example\0" + b"z" * 500,
    b"C:\\Windows\\system32\\calc.exe\0",
    b"http\\..\\setup.exe\0",
    b"file:///C:/Windows/calc.exe\0",
    b'http://a.example/" --new-window file:///etc/passwd\0',
    b"http://a.example/ b\0",
    b"http://b\xc3\xa4r.example/\0",
    b"https:/a.example\0",
    b"httpx://a.example\0",
    b"https://\0",
    b"\0",
    b"",
]


# Lists of allowed hosts, as TRAILURL_ALLOWED_HOSTS gives them to the program.
HOST_LISTS = [b"example.com", b"example.com,reseller.example", b"shop.example.com;a.example", b"*", b""]


# Addresses whose hosts the host rule takes or refuses.
HOST_ADDRESSES = [
    b"https://shop.eu.example.com?x=1\0",
    b"https://WWW.Example.COM#top\0",
    b"https://reseller.example/x\0",
    b"https://example.com.other.example/\0",
    b"https://notexample.com/\0",
    b"https://www.example.com@other.example/\0",
    b"https://user:pw@www.example.com/\0",
    b"https://www.example.com:443/\0",
    b"https://www.example.com./\0",
    b"https://www..example.com/\0",
    b"https:///path\0",
    b"https://[::1]/\0",
    b"http://192.168.0.1/\0",
]


def redirect_seeds():
    """fuzz/redirect_fuzz.cpp: flags, fault, short, u16 count, text list of
    allowed hosts, rest the bytes."""
    seeds = {}
    for i, data in enumerate(URL_FILES + HOST_ADDRESSES):
        hosts = HOST_LISTS[i % len(HOST_LISTS)]
        seeds["file_%02d" % i] = bytes([3, 0, 0]) + u16(len(data) + 1) + text(hosts) + data
        seeds["cancel_%02d" % i] = bytes([1, 0, 0]) + u16(len(data)) + text(hosts) + data
    seeds["open_fails"] = bytes([3, 1, 0]) + u16(0) + text(b"") + URL_FILES[0]
    seeds["read_short"] = bytes([3, 2, 0]) + u16(0) + text(b"") + URL_FILES[0]
    return seeds


def archive(comment=b"", names=("a.txt", "b/c.txt"), prefix=b""):
    """A ZIP archive made by Python's zipfile, after `prefix` (a program
    stub makes it self-extracting)."""
    out = io.BytesIO()
    out.write(prefix)
    with zipfile.ZipFile(out, "a" if prefix else "w", zipfile.ZIP_DEFLATED) as z:
        for name in names:
            z.writestr(name, b"content of " + name.encode() * 20)
        z.comment = comment
    return out.getvalue()


# Archives as vendors ship them, with and without trailers.
ARCHIVES = {
    "plain": archive(),
    "empty": archive(names=()),
    "commented": archive(b"Release 1.0"),
    "trailer_in_comment": archive(trailer(URL)),
    "trailer_after_comment": archive(b"note") + trailer(URL),
    "self_extracting": archive(prefix=b"MZ" + bytes(300)),
    "longest_comment": archive(b"c" * 65535),
    "record_in_comment": archive(b"PK\5\6" + bytes(16) + b"\0\0"),
}


def zip_seeds():
    """fuzz/zip_fuzz.cpp: shift, u64 hole, u16 keep, text trailer, rest the
    data."""
    seeds = {}
    for name, data in ARCHIVES.items():
        seeds[name] = bytes([0]) + u64(0) + u16(65535) + text(trailer(URL)) + data
        seeds[name + "_keep_none"] = bytes([0]) + u64(0) + u16(0) + text(b"") + data
    seeds["sparse_5_gib"] = bytes([0]) + u64(5 << 30) + u16(0) + text(trailer(URL)) + ARCHIVES["empty"]
    return seeds


def executables(folder, tool):
    """The signed-PE fixtures of tests/support/signing.py, made in `folder` (kept
    there between runs), the unsigned exes they come from, and, with the
    `tool` given, signed ones stamped by it and one timestamped after its
    stamp (which then stands elsewhere): {name: bytes}. None when the
    programs that make them are missing."""
    if signing.missing_programs():
        return None
    fixtures = signing.Fixtures(folder)
    files = {}
    for arch in signing.ARCHES:
        files["unsigned_" + arch] = signing.read(fixtures.exe(arch))
        for kind in signing.KINDS:
            files["signed_%s_%s" % (arch, kind)] = signing.read(fixtures.signed(arch, kind))
    if tool:
        for kind in signing.KINDS:
            stamped = fixtures.path("stamped-x64-%s.exe" % kind)
            signing.run([tool, "stamp", "-o", stamped, fixtures.signed("x64", kind), URL])
            files["stamped_x64_" + kind] = signing.read(stamped)
        moved = fixtures.add_timestamp(fixtures.path("stamped-x64-single.exe"), fixtures.path("stamp-moved.exe"))
        files["stamp_elsewhere_x64"] = signing.read(moved)
        for kind in ("single", "dual"):
            template = fixtures.path("template-x86-%s.exe" % kind)
            signing.run([tool, "template", "-o", template, fixtures.signed("x86", kind), URL])
            files["template_x86_" + kind] = signing.read(template)
    return files


def packages(folder, tool):
    """Small Windows Installer packages of tests/support/msi.py (unsigned, and
    signed each way), made in `folder`, and with the `tool` given the signed
    ones stamped by it: {name: bytes}. None when the programs that make them
    are missing."""
    if msi.missing_programs():
        return None
    made = msi.Packages(folder, signing.Fixtures(folder))
    files = {"package_unsigned": signing.read(made.unsigned("small"))}
    for kind in msi.KINDS:
        files["package_" + kind] = signing.read(made.signed("small", kind))
        if tool:
            stamped = made.path("stamped-%s.msi" % kind)
            if os.path.exists(stamped):
                os.remove(stamped)
            signing.run([tool, "stamp", "-o", stamped, made.signed("small", kind), URL])
            files["package_stamped_" + kind] = signing.read(stamped)
    return files


def cfb_seeds(files):
    """fuzz/cfb_fuzz.cpp: text URL, text another URL, rest the file."""
    return {name: text(URL) + text(OTHER) + data for name, data in (files or {}).items()}


def split(data):
    """A file as the tool's targets take it: a head of at most 65,535 bytes
    (a text) and the rest."""
    return text(data[:65535]) + data[65535:]


def host_seeds(pe):
    """fuzz/host_fuzz.cpp: flags, text URL, shift, u64 hole, text head, rest
    the tail."""
    files = {"plain_" + name: source for name, source, _ in TRAILER_CASES}
    files.update({"zip_" + name: data for name, data in ARCHIVES.items()})
    files.update(pe or {})
    seeds = {}
    for name, data in files.items():
        seeds[name] = bytes([1]) + text(URL) + bytes([0]) + u64(0) + split(data)
        seeds[name + "_made_url"] = bytes([0]) + text(b"buy?edition=full") + bytes([0]) + u64(0) + split(data)
    seeds["sparse_5_gib"] = bytes([3]) + text(URL) + bytes([0]) + u64(5 << 30) + text(b"MZ") + trailer(URL)
    return seeds




OTHER = b"http://other.example/shop?id=7"


def pe_seeds(pe):
    """fuzz/pe_fuzz.cpp: flags, text URL, text another URL, text the headers,
    rest the certificate table."""
    seeds = {}
    for name, data in (pe or {}).items():
        layout = signing.pe_layout(data)
        at = layout["table_offset"] if layout["table_size"] else len(data)
        seeds[name] = bytes([0]) + text(URL) + text(OTHER) + text(data[:at]) + data[at:]
        if name.startswith("signed_"):
            # The same table behind the unsigned exe's headers.
            unsigned = pe["unsigned_" + name.split("_")[1]]
            seeds[name + "_moved"] = bytes([3]) + text(URL) + text(OTHER) + text(unsigned) + data[at:]
    return seeds


# DER that the reader must refuse, or read.
DER_CASES = [
    b"\x30\x03\x02\x01\x05",
    b"\x30\x80\x02\x01\x05\x00\x00",                # indefinite length
    b"\x04\x81\x05hello",                        # long form for a short length
    b"\x04\x82\x00\x80" + bytes(128),            # a leading zero length byte
    b"\x04\x85\x00\x00\x00\x00\x01\x00",          # five length bytes
    b"\x04\x81\x80" + bytes(128),
    b"\x1f\x81\x01\x00",                          # a tag number of 129
    b"\x31\x06\x30\x04\x31\x02\x05\x00",          # nested sets
    b"\x30\x05\x30\x04\x02\x01\x05",              # a child running past its parent
]
OIDS = [b"1.2.840.113549.1.7.2", signing.STAMP_OID.encode(), b"2.999", b"0.39", b"1.3.6.1.4.1.311.3.3.1",
        b"2.25.0", b"1.40", b"3.1", b"1.2.03", b"1", b""]


def der_seeds(pe):
    """fuzz/der_fuzz.cpp: u16 at, u16 limit, u32 length, byte tag, text OID,
    text a, text b, rest the data."""
    blobs = list(DER_CASES)
    for name, data in sorted((pe or {}).items()):
        layout = signing.pe_layout(data)
        if layout["table_size"]:
            blobs.append(data[layout["table_offset"] + 8:])
    seeds = {}
    for i, blob in enumerate(blobs):
        oid = OIDS[i % len(OIDS)]
        seeds["der_%02d" % i] = (u16(0) + u16(len(blob)) + struct.pack("<I", [0, 127, 128, 255, 256, 65535, 65536,
                                                                          1 << 24, 0xFFFFFFFF][i % 9]) +
                                 bytes([0x30]) + text(oid) + text(blob[:40]) + text(blob[:41]) + blob)
    return seeds


def tail_seeds(pe):
    """fuzz/tail_fuzz.cpp: flags, text URL, text allowed hosts, the slot's
    259 URL bytes, u16 balance, 64 bytes a signature, rest the last bytes.
    Real templates' last 512 bytes made by the tool, when it is given, and
    slots made here, signed ones (flag 8) with and without a signature for
    the copy (flag 16)."""
    seeds = {}
    signature = bytes(range(64))
    for name, data in (pe or {}).items():
        if name.startswith("template_"):
            seeds[name] = (bytes([16]) + text(OTHER) + text(b"example.com;other.example") + bytes(259) + u16(0) +
                           signature + data[-512:])
    for flags, hosts in ((1, b""), (3, b""), (3, b"example.com"), (1, b"*"), (9, b""), (25, b""), (27, b""),
                         (27, b"example.com")):
        seeds["made_%d_%s" % (flags, hosts.decode() or "none")] = (
            bytes([flags]) + text(URL) + text(hosts) + URL.ljust(259, b"\0") + u16(0x1234) + signature + bytes(151))
    return seeds


def key_file_seeds():
    """fuzz/key_file_fuzz.cpp: byte what (0 private, 1 public, 2 base64),
    rest the text: key files made here by openssl."""
    seeds = {}
    with tempfile.TemporaryDirectory() as folder:
        def run(*args, data=None):
            return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True).stdout

        for curve in ("P-256", "P-384"):
            key = os.path.join(folder, curve + ".key")
            run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + curve, "-out", key)
            with open(key, "rb") as f:
                seeds["pkcs8_" + curve] = bytes([0]) + f.read()
            seeds["sec1_" + curve] = bytes([0]) + run("ec", "-in", key)
            seeds["public_" + curve] = bytes([1]) + run("pkey", "-in", key, "-pubout")
            seeds["encrypted_" + curve] = bytes([0]) + run("pkey", "-in", key, "-aes256", "-passout", "pass:x")
        seeds["base64"] = bytes([2]) + b"MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\nZm9vYg=="
    return seeds


def range_seeds():
    """fuzz/range_fuzz.cpp: flags, u64 size, text Range, text If-Range, text
    ETag: the cases of the table the edge suites share, for a copy of 5000
    bytes with a tail of 345."""
    etag, other = '"' + "ab" * 16 + '"', '"' + "cd" * 16 + '"'
    seeds = {}
    for weak in (False, True):
        for case in range_cases.cases(5000, 345, ("W/" if weak else "") + etag, other, weak):
            flags = min(len(case.range), 2) | min(len(case.if_range), 2) << 2 | (32 if weak else 0)
            field = lambda values: (values[0] if values else "").encode("latin-1")  # noqa: E731
            seeds[("weak_" if weak else "") + case.name] = (bytes([flags]) + u64(5000) + text(field(case.range)) +
                                                           text(field(case.if_range)) + text(etag.encode()))
    return seeds


def link_seeds():
    """fuzz/link_fuzz.cpp: u16 room, text query, text path segment: links of
    both kinds, as the signers make them, with the escapes and UTF-8 that the
    rules turn on."""
    mac, signature = "0123456789abcdef" * 4, "fedcba9876543210" * 8
    queries = {
        "plain": "u=https%3A%2F%2Fwww.example.com%2Fbuy&e=1700000000&s=" + mac,
        "signed": "u=https%3A%2F%2Fwww.example.com%2Fbuy&e=1700000000&g=" + signature + "&s=" + mac,
        "utf8": "u=https%3A%2F%2Fa.example%2F%E2%82%AC%ED%9F%BF%F0%9F%98%80&e=1&s=" + mac,
        "ill_formed": "u=%C0%AF%E0%80%80%ED%A0%80%F4%90%80%80%FF%E2%82&e=1&s=" + mac,
        "plus_and_percent": "u=a+b%2B%zz%4&e=%31&s=" + mac,
        "fields_twice": "u=a&u=b&e=1&s=" + mac,
        "empty_fields": "&&u=x&&e=1&s=" + mac + "&",
    }
    paths = {"plain": "setup.exe", "escaped": "%41b.dat", "cut": "a%4", "hidden": ".x"}
    seeds = {}
    for q, query in queries.items():
        for p, path in paths.items():
            seeds[q + "_" + p] = u16(len(query) * 3 - 1) + text(query.encode()) + text(path.encode())
    return seeds


TARGETS = {
    "trailer": trailer_seeds,
    "entry": entry_seeds,
    "redirect": redirect_seeds,
    "zip": zip_seeds,
    "host": host_seeds,
    "pe": pe_seeds,
    "der": der_seeds,
    "tail": tail_seeds,
    "cfb": cfb_seeds,
    "key_file": key_file_seeds,
    "range": range_seeds,
    "link": link_seeds,
}
NEEDS_PE = (host_seeds, pe_seeds, der_seeds, tail_seeds)


def main():
    folder = sys.argv[1]
    tool = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--tool" else None
    pe = executables(os.path.join(folder, "executables"), tool)
    if pe is None:
        print("no PE seeds: not installed: " + ", ".join(signing.missing_programs()))
    msi_files = packages(os.path.join(folder, "packages"), tool)
    if msi_files is None:
        print("no package seeds: not installed: " + ", ".join(msi.missing_programs()))
    for target, make in TARGETS.items():
        out = os.path.join(folder, target)
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        if make is cfb_seeds:
            made = make(msi_files)
        elif make is host_seeds:
            made = make({**(pe or {}), **(msi_files or {})})
        elif make in NEEDS_PE:
            made = make(pe)
        else:
            made = make()
        for name, data in made.items():
            with open(os.path.join(out, name), "wb") as f:
                f.write(data)
        print("%s: %d seeds" % (target, len(os.listdir(out))))


if __name__ == "__main__":
    main()
