#!/usr/bin/env node
// Signs a download link for the trailurl edge servers (the nginx module and
// the Worker), as a shop written in JavaScript (Node) does it:
//
//     node sign-link.mjs SECRET_FILE NAME URL [SECONDS]
//
// prints /NAME?u=URL&e=EXPIRY&s=SIGNATURE, good for SECONDS (default 86400).
// The servers check the address (400 for one that trailurl-tool stamp would
// refuse); trailurl-tool link checks it before it signs.

import { createHmac } from "node:crypto";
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
// until EXPIRY (Unix seconds).
function trailurlLink(secret, name, url, expiry) {
  if (!/^[A-Za-z0-9_-][A-Za-z0-9._-]{0,254}$/.test(name)) throw new Error("not a template's name: " + JSON.stringify(name));
  const e = String(Math.max(0, expiry));
  const s = createHmac("sha256", secret).update("trailurl-link-1\n" + name + "\n" + e + "\n" + url).digest("hex");
  return "/" + name + "?u=" + encodeURIComponent(url) + "&e=" + e + "&s=" + s;
}

try {
  const args = process.argv.slice(2);
  if (args.length < 3 || args.length > 4) throw new Error("usage: node sign-link.mjs SECRET_FILE NAME URL [SECONDS]");
  const seconds = args[3] ?? "86400";
  if (!/^-?[0-9]{1,12}$/.test(seconds)) throw new Error("SECONDS must be whole seconds: " + seconds);
  process.stdout.write(trailurlLink(trailurlSecret(args[0]), args[1], args[2], Math.floor(Date.now() / 1000) + Number(seconds)) + "\n");
} catch (error) {
  process.stderr.write("sign-link: " + error.message + "\n");
  process.exit(2);
}
