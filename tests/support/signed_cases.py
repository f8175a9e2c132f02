"""Signed addresses, the cases every launcher suite shares (Linux, Wine x64
and x86): keys, signatures and records made here with the openssl command,
independently of trailurl-tool and of the launcher, and the tamper table.

A suite runs each case of `tamper_cases` with a launcher that holds
`vendor`'s key (`keyed`): a trailer case by extracting the host file and
running redirect mode on the URL file that extraction wrote, a URL-file
case by running redirect mode on it. Only the rows marked `opens` may show
the box, and OK there must open exactly SIGNED_URL; every other row shows
no box and opens nothing."""

import os
import struct
import subprocess

import signing
from harness import trailer
from launcher_cases import HEADER, find_block, is_pe

PREFIX = b"trailurl/signed-url/1\n"  # the signed message: this, then the URL's bytes
RECORD_MARK = b"trailurl/sig/\x01\x01\x00"  # version 1, ECDSA P-256 with SHA-256
RECORD_SIZE = 80

# On the vendor's own allowed host: the box and the hosts take the
# re-pointed copies below as well, and only the signature tells them apart.
SIGNED_URL = b"https://www.example.com/buy?aff=4711"
OTHER_URL = b"https://www.example.com/buy?aff=666"


def raw_signature(der):
    """r then s, 32 bytes each, from the DER form that openssl writes."""
    assert der[0] == 0x30
    at = 2 if der[1] < 0x80 else 3
    values = []
    for _ in range(2):
        assert der[at] == 0x02
        length = der[at + 1]
        values.append(int.from_bytes(der[at + 2:at + 2 + length], "big"))
        at += 2 + length
    return b"".join(v.to_bytes(32, "big") for v in values)


class Key:
    """A P-256 key pair made at test time in `folder`."""

    def __init__(self, folder, name):
        self.private = os.path.join(folder, name + ".key")
        subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-out", self.private], check=True, capture_output=True)
        self.public = os.path.join(folder, name + ".pub")
        subprocess.run(["openssl", "pkey", "-in", self.private, "-pubout", "-out", self.public], check=True,
                       capture_output=True)
        der = subprocess.run(["openssl", "pkey", "-pubin", "-in", self.public, "-outform", "DER"], check=True,
                             capture_output=True).stdout
        self.point = der[-64:]  # X then Y, after the SubjectPublicKeyInfo's 0x04

    def sign(self, url):
        der = subprocess.run(["openssl", "dgst", "-sha256", "-sign", self.private], input=PREFIX + url, check=True,
                             capture_output=True).stdout
        return raw_signature(der)

    def verifies(self, url, signature):
        """Whether openssl takes `signature` (r then s) as this key's over `url`."""
        r, s = int.from_bytes(signature[:32], "big"), int.from_bytes(signature[32:], "big")

        def integer(v):
            b = v.to_bytes(33, "big").lstrip(b"\0")
            b = b"\0" + b if not b or b[0] & 0x80 else b
            return b"\x02" + bytes([len(b)]) + b
        body = integer(r) + integer(s)
        signature_file = self.private + ".sig"
        with open(signature_file, "wb") as f:
            f.write(b"\x30" + bytes([len(body)]) + body)
        result = subprocess.run(["openssl", "dgst", "-sha256", "-verify", self.public, "-signature", signature_file],
                                input=PREFIX + url, capture_output=True)
        return result.returncode == 0


def record(signature):
    return RECORD_MARK + signature


def signed_trailer(url, signature, host=b"installer bytes " * 20):
    """A host file whose trailer carries `signature`'s record before the URL."""
    return host + record(signature) + trailer(url)


def keyed(data, point):
    """The launcher `data` with `point` (64 bytes) as its block's key (kind
    1), and in a PE the CheckSum brought up to date."""
    at = find_block(data)
    copy = bytearray(data)
    copy[at + 20] = 1
    copy[at + 24:at + HEADER] = point
    if is_pe(data):
        layout = signing.pe_layout(bytes(copy))
        if layout["checksum"] != 0:
            where = layout["checksum_offset"]
            copy[where:where + 4] = struct.pack("<I", signing.pe_checksum(bytes(copy), where))
    return bytes(copy)


def damaged_keys(data):
    """(name, bytes) for copies of the keyed launcher `data` whose key is
    damaged: a byte of X or Y changed (another point, or none), or the key
    kind unknown. None opens anything."""
    at = find_block(data)

    def changed(offset, new):
        copy = bytearray(data)
        copy[at + offset] = new(copy[at + offset])
        return bytes(copy)

    return [("x_byte", changed(24, lambda b: b ^ 0x01)), ("y_byte", changed(HEADER - 1, lambda b: b ^ 0x80)),
            ("kind_2", changed(20, lambda b: 2)), ("kind_0", changed(20, lambda b: 0))]


def tamper_cases(vendor, other):
    """(name, kind, bytes, opens): `kind` "trailer" for a host file,
    "url_file" for a URL file; `vendor` is the launcher's Key, `other` a
    foreign one."""
    good = vendor.sign(SIGNED_URL)
    changed_url = bytearray(SIGNED_URL)
    changed_url[-1] ^= 0x01  # ?aff=4710: still an address on the allowed host
    changed_signature = bytearray(good)
    changed_signature[40] ^= 0x01
    sig_record = record(good)
    return [
        ("signed_original", "trailer", signed_trailer(SIGNED_URL, good), True),
        ("signed_url_file", "url_file", SIGNED_URL + b"\0" + sig_record, True),
        ("changed_url_byte", "trailer", signed_trailer(bytes(changed_url), good), False),
        ("changed_signature_byte", "trailer", signed_trailer(SIGNED_URL, bytes(changed_signature)), False),
        ("signature_by_another_key", "trailer", signed_trailer(SIGNED_URL, other.sign(SIGNED_URL)), False),
        ("signature_for_another_url", "trailer", signed_trailer(SIGNED_URL, vendor.sign(OTHER_URL)), False),
        ("re_pointed_with_its_own_signature", "trailer", signed_trailer(OTHER_URL, good), False),
        ("record_without_its_first_byte", "trailer", b"installer " + sig_record[1:] + trailer(SIGNED_URL), False),
        ("record_doubled", "trailer", b"installer " + sig_record + sig_record + trailer(SIGNED_URL), False),
        ("unsigned_trailer", "trailer", b"installer " + trailer(SIGNED_URL), False),
        ("url_file_record_cut", "url_file", SIGNED_URL + b"\0" + sig_record[:-1], False),
        ("url_file_record_doubled", "url_file", SIGNED_URL + b"\0" + sig_record + sig_record, False),
        ("url_file_byte_after_record", "url_file", SIGNED_URL + b"\0" + sig_record + b"\0", False),
        ("url_file_mark_changed", "url_file", SIGNED_URL + b"\0" + b"T" + sig_record[1:], False),
        ("unsigned_url_file", "url_file", SIGNED_URL + b"\0", False),
    ]


def keyless_cases(vendor, other):
    """(name, kind, bytes) for a launcher that holds no key: signed, foreign
    and unsigned files alike open as they always did."""
    return [
        ("signed_trailer", "trailer", signed_trailer(SIGNED_URL, vendor.sign(SIGNED_URL))),
        ("signed_url_file", "url_file", SIGNED_URL + b"\0" + record(vendor.sign(SIGNED_URL))),
        ("foreign_signature", "trailer", signed_trailer(SIGNED_URL, other.sign(b"https://x.example/"))),
        ("unsigned", "trailer", b"installer" + trailer(SIGNED_URL)),
    ]
