#!/usr/bin/env python3
"""The edge package, trailurl-VERSION-edge.zip: the Worker with what deploys
and runs it, as a folder that `npm ci` turns into a working project.

    python3 packaging/edge/pack.py --wasm FILE --out ZIP

The entries are sorted, carry SOURCE_DATE_EPOCH as their time and fixed
modes, so two runs from the same commit give the same bytes."""

import argparse
import os
import re
import sys
import time
import zipfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

# Entry name -> file in the clone (None: made here).
FILES = {
    ".npmrc": "edge/.npmrc",
    "LICENSE": "LICENSE",
    "README.md": "packaging/edge/README.md",
    "check-secret.mjs": "edge/check-secret.mjs",
    "link.mjs": "edge/link.mjs",
    "local.capnp": "packaging/edge/local.capnp",
    "package-lock.json": "edge/package-lock.json",
    "package.json": "edge/package.json",
    "sign-link.mjs": "edge/sign-link.mjs",
    "trailurl-tail.wasm": None,
    "worker.mjs": "edge/worker.mjs",
    "wrangler.toml": None,
}

WRANGLER_HEAD = """\
# Deploys the per-download Worker to Cloudflare: `npm run deploy` here, after
# `npm ci` (see README.md). Set LINK_SECRET with
# `npx wrangler secret put LINK_SECRET`; never put it in this file.
"""


def wrangler_toml(text):
    """The clone's wrangler.toml for the package: without the build step that
    copies the Wasm module from a build folder (the package holds it), and
    with a head comment that says how to deploy from here."""
    body = re.sub(r"\A(#[^\n]*\n)+", "", text)
    body, steps = re.subn(r"^\[build\]\n(?:[^\n\[][^\n]*\n)*\n?", "", body, flags=re.M)
    if steps != 1 or "../build" in body:
        raise ValueError("edge/wrangler.toml: no [build] table to leave out")
    return WRANGLER_HEAD + body


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wasm", required=True, help="trailurl-tail.wasm of the Linux build")
    parser.add_argument("--out", required=True, help="the zip to write")
    args = parser.parse_args()
    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    stamp = time.gmtime(max(epoch, 315532800))[:6]  # zip times start in 1980

    contents = {}
    for name, source in FILES.items():
        if name == "trailurl-tail.wasm":
            path = args.wasm
        elif name == "wrangler.toml":
            path = os.path.join(ROOT, "edge", "wrangler.toml")
        else:
            path = os.path.join(ROOT, source)
        with open(path, "rb") as f:
            contents[name] = f.read()
    contents["wrangler.toml"] = wrangler_toml(contents["wrangler.toml"].decode()).encode()

    part = args.out + ".part"
    with zipfile.ZipFile(part, "w") as archive:
        for name in sorted(contents):
            info = zipfile.ZipInfo(name, stamp)
            info.create_system = 3  # Unix, so that the mode below counts
            info.external_attr = (0o100644 << 16)
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, contents[name], compresslevel=9)
    os.replace(part, args.out)
    print("package: " + args.out)


if __name__ == "__main__":
    try:
        main()
    except (OSError, ValueError, KeyError) as error:
        print("pack.py: %s" % error, file=sys.stderr)
        sys.exit(1)
