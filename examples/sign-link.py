#!/usr/bin/env python3
"""Signs a download link for the trailurl edge servers (the nginx module and
the Worker), as a shop written in Python does it:

    python3 sign-link.py SECRET_FILE NAME URL [SECONDS]

prints /NAME?u=URL&e=EXPIRY&s=SIGNATURE, good for SECONDS (default 86400).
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


def trailurl_link(secret, name, url, expiry):
    """The link's path and query for the template NAME and the address URL,
    good until EXPIRY (Unix seconds)."""
    if not re.fullmatch(r"[A-Za-z0-9_-][A-Za-z0-9._-]{0,254}", name, re.ASCII):
        raise ValueError("not a template's name: %r" % name)
    e = str(max(0, expiry))
    s = hmac.new(secret, ("trailurl-link-1\n%s\n%s\n%s" % (name, e, url)).encode(), hashlib.sha256).hexdigest()
    # As JavaScript's encodeURIComponent.
    return "/%s?u=%s&e=%s&s=%s" % (name, urllib.parse.quote(url, safe="-_.!~*'()"), e, s)


def main(args):
    if len(args) not in (3, 4):
        raise ValueError("usage: python3 sign-link.py SECRET_FILE NAME URL [SECONDS]")
    seconds = args[3] if len(args) == 4 else "86400"
    if not re.fullmatch(r"-?[0-9]{1,12}", seconds, re.ASCII):
        raise ValueError("SECONDS must be whole seconds: " + seconds)
    print(trailurl_link(trailurl_secret(args[0]), args[1], args[2], int(time.time()) + int(seconds)))


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except ValueError as error:
        print("sign-link: %s" % error, file=sys.stderr)
        sys.exit(2)
