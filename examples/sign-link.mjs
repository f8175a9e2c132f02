#!/usr/bin/env node
// Signs a download link for the trailurl edge servers (the nginx module and
// the Worker), as a shop written in JavaScript (Node) does it:
//
//     node sign-link.mjs [--sign-key KEY_FILE] SECRET_FILE NAME URL [SECONDS]
//
// prints /NAME?u=URL&e=EXPIRY&s=SIGNATURE, good for SECONDS (default 86400).
// With --sign-key, the vendor's private key (PEM, as trailurl-tool key writes
// it), the link also carries the URL's signature:
// /NAME?u=URL&e=EXPIRY&g=URL_SIGNATURE&s=SIGNATURE, which the servers put
// into the copy, so that they need no key of their own.
// The servers check the address (400 for one that trailurl-tool stamp would
// refuse); trailurl-tool link checks it before it signs.

import { createHmac, createPrivateKey, sign } from "node:crypto";
import { readFileSync } from "node:fs";

// The secret: the file's bytes without the blanks, tabs, CRs and LFs around
// them, which must be printable ASCII.
function trailurlSecret(path) {
  let bytes;
  try {
    bytes = readFileSync(path);
  } catch (error) {
    throw new Error(path + ": " + error.message);
  }
  const secret = bytes.toString("latin1").replace(/^[ \t\r\n]+|[ \t\r\n]+$/g, "");
  if (secret === "") throw new Error(path + ": the secret is empty");
  if (/[^\x20-\x7e]/.test(secret)) throw new Error(path + ": the secret must be printable ASCII");
  return secret;
}

// The link's path and query for the template NAME and the address URL, good
// until EXPIRY (Unix seconds), carrying SIGNATURE (trailurlUrlSignature's)
// when there is one.
function trailurlLink(secret, name, url, expiry, signature = null) {
  if (!/^[A-Za-z0-9_-][A-Za-z0-9._-]{0,254}$/.test(name)) throw new Error("not a template's name: " + JSON.stringify(name));
  const e = String(Math.max(0, expiry));
  const message = signature === null ? "trailurl-link-1\n" + name + "\n" + e + "\n" + url
    : "trailurl-link-2\n" + name + "\n" + e + "\n" + signature + "\n" + url;
  const s = createHmac("sha256", secret).update(message).digest("hex");
  const g = signature === null ? "" : "&g=" + signature;
  return "/" + name + "?u=" + encodeURIComponent(url) + "&e=" + e + g + "&s=" + s;
}

// The vendor's signature of URL with the ECDSA P-256 private key in
// KEY_FILE, over "trailurl/signed-url/1\n" and the URL, with SHA-256: r then
// s, 32 bytes each (dsaEncoding "ieee-p1363"), as 128 lowercase hex digits.
function trailurlUrlSignature(keyFile, url) {
  let pem;
  try {
    pem = readFileSync(keyFile);
  } catch (error) {
    throw new Error(keyFile + ": " + error.message);
  }
  let key;
  try {
    key = createPrivateKey(pem);
  } catch {
    throw new Error(keyFile + ": not an unencrypted private key in PEM");
  }
  if (key.asymmetricKeyType !== "ec" || key.asymmetricKeyDetails.namedCurve !== "prime256v1") {
    throw new Error(keyFile + ": not an ECDSA P-256 key");
  }
  const address = Buffer.from(url, "utf8");
  if (address.length > 259) throw new Error("the address is longer than 259 bytes");
  const message = Buffer.concat([Buffer.from("trailurl/signed-url/1\n"), address]);
  return sign("sha256", message, { key, dsaEncoding: "ieee-p1363" }).toString("hex");
}

try {
  let args = process.argv.slice(2);
  let keyFile = null;
  if (args[0] === "--sign-key" && args.length >= 2) {
    keyFile = args[1];
    args = args.slice(2);
  }
  if (args.length < 3 || args.length > 4) {
    throw new Error("usage: node sign-link.mjs [--sign-key KEY_FILE] SECRET_FILE NAME URL [SECONDS]");
  }
  const seconds = args[3] ?? "86400";
  if (!/^-?[0-9]{1,12}$/.test(seconds)) throw new Error("SECONDS must be whole seconds: " + seconds);
  const secret = trailurlSecret(args[0]);
  const signature = keyFile === null ? null : trailurlUrlSignature(keyFile, args[2]);
  process.stdout.write(trailurlLink(secret, args[1], args[2], Math.floor(Date.now() / 1000) + Number(seconds), signature) + "\n");
} catch (error) {
  process.stderr.write("sign-link: " + error.message + "\n");
  process.exit(2);
}
