#!/usr/bin/env python3
"""Signs a download link for the trailurl edge servers (the nginx module and
the Worker), as a shop written in Python does it:

    python3 sign-link.py [--sign-key KEY_FILE] SECRET_FILE NAME URL [SECONDS]

prints /NAME?u=URL&e=EXPIRY&s=SIGNATURE, good for SECONDS (default 86400).
With --sign-key, the vendor's private key (PEM, as trailurl-tool key writes
it), the link also carries the URL's signature:
/NAME?u=URL&e=EXPIRY&g=URL_SIGNATURE&s=SIGNATURE, which the servers put into
the copy, so that they need no key of their own (this takes the
`cryptography` package: Debian's python3-cryptography).
The servers check the address (400 for one that trailurl-tool stamp would
refuse); trailurl-tool link checks it before it signs."""

import hashlib
import hmac
import re
import sys
import time
import urllib.parse


def trailurl_secret(path):
    """The secret: the file's bytes without the blanks, tabs, CRs and LFs
    around them, which must be printable ASCII."""
    try:
        with open(path, "rb") as f:
            secret = f.read().strip(b" \t\r\n")
    except OSError as error:
        raise ValueError("%s: %s" % (path, error.strerror))
    if not secret:
        raise ValueError(path + ": the secret is empty")
    if re.search(rb"[^\x20-\x7e]", secret):
        raise ValueError(path + ": the secret must be printable ASCII")
    return secret


def trailurl_link(secret, name, url, expiry, signature=None):
    """The link's path and query for the template NAME and the address URL,
    good until EXPIRY (Unix seconds), carrying SIGNATURE
    (trailurl_url_signature's) when there is one."""
    if not re.fullmatch(r"[A-Za-z0-9_-][A-Za-z0-9._-]{0,254}", name, re.ASCII):
        raise ValueError("not a template's name: %r" % name)
    e = str(max(0, expiry))
    if signature is None:
        message, g = "trailurl-link-1\n%s\n%s\n%s" % (name, e, url), ""
    else:
        message, g = "trailurl-link-2\n%s\n%s\n%s\n%s" % (name, e, signature, url), "&g=" + signature
    s = hmac.new(secret, message.encode(), hashlib.sha256).hexdigest()
    # As JavaScript's encodeURIComponent.
    return "/%s?u=%s&e=%s%s&s=%s" % (name, urllib.parse.quote(url, safe="-_.!~*'()"), e, g, s)


def trailurl_url_signature(key_file, url):
    """The vendor's signature of URL with the ECDSA P-256 private key in
    KEY_FILE, over "trailurl/signed-url/1\\n" and the URL, with SHA-256: r
    then s, 32 bytes each, as 128 lowercase hex digits."""
    from cryptography.exceptions import UnsupportedAlgorithm
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

    try:
        with open(key_file, "rb") as f:
            pem = f.read()
    except OSError as error:
        raise ValueError("%s: %s" % (key_file, error.strerror))
    try:
        key = serialization.load_pem_private_key(pem, password=None)
    except (ValueError, TypeError, UnsupportedAlgorithm):
        raise ValueError(key_file + ": not an unencrypted private key in PEM") from None
    if not isinstance(key, ec.EllipticCurvePrivateKey) or key.curve.name != "secp256r1":
        raise ValueError(key_file + ": not an ECDSA P-256 key")
    address = url.encode()
    if len(address) > 259:
        raise ValueError("the address is longer than 259 bytes")
    r, s = decode_dss_signature(key.sign(b"trailurl/signed-url/1\n" + address, ec.ECDSA(hashes.SHA256())))
    return (r.to_bytes(32, "big") + s.to_bytes(32, "big")).hex()


def main(args):
    key_file = None
    if args[:1] == ["--sign-key"] and len(args) >= 2:
        key_file, args = args[1], args[2:]
    if len(args) not in (3, 4):
        raise ValueError("usage: python3 sign-link.py [--sign-key KEY_FILE] SECRET_FILE NAME URL [SECONDS]")
    seconds = args[3] if len(args) == 4 else "86400"
    if not re.fullmatch(r"-?[0-9]{1,12}", seconds, re.ASCII):
        raise ValueError("SECONDS must be whole seconds: " + seconds)
    secret = trailurl_secret(args[0])
    signature = None if key_file is None else trailurl_url_signature(key_file, args[2])
    print(trailurl_link(secret, args[1], args[2], int(time.time()) + int(seconds), signature))


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except ValueError as error:
        print("sign-link: %s" % error, file=sys.stderr)
        sys.exit(2)
