#!/usr/bin/env node
// node edge/sign-link.mjs --secret-file F [--expires SECONDS] [--allowed-hosts LIST] [--sign-key KEY] [--wasm FILE] NAME URL
//
// Prints the path of a signed download link for the template NAME and the
// address URL (/NAME?u=...&e=...&s=..., with --sign-key /NAME?u=...&e=...&g=...&s=...).
// The address is checked first by the Worker's own rule, the tail function
// in trailurl-tail.wasm, so that a link is never made that the Worker would
// answer with 400. The message signed is defined in link.mjs.

import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { readSecret, readSigningKey, signAddress, signLink } from "./link.mjs";

const USAGE = "usage: node edge/sign-link.mjs --secret-file F [--expires SECONDS] [--allowed-hosts LIST] "
  + "[--sign-key KEY] [--wasm FILE] NAME URL";
const HELP = `${USAGE}

Prints the path of a signed download link, /NAME?u=URL&e=EXPIRY&s=SIGNATURE,
for the template NAME at the edge Worker and the address URL.

  --secret-file F       the secret the Worker's LINK_SECRET holds: F's
                        printable ASCII without the white space around it
                        (docs/formats.md, "Link secret file")
  --expires SECONDS     good for SECONDS from now (default 86400; a negative
                        number gives a link that has already expired)
  --allowed-hosts LIST  the Worker's ALLOWED_HOSTS: host names separated by
                        ";" or ",", each taking the names under it, or "*";
                        a URL on another host is refused (default: none, the
                        address rule alone)
  --sign-key KEY        sign URL with the vendor's private key KEY (the PEM
                        file that trailurl-tool key wrote) and carry the
                        signature in the link (g=...): the Worker puts it
                        into the copy of a template made with --sign-key
                        and needs no URL_SIGNING_KEY of its own
  --wasm FILE           trailurl-tail.wasm (default: beside this script, as
                        wrangler's build puts it, or build/linux/edge/)
  -h, --help            this text

URL is checked as the Worker checks it, by the same tail function as
trailurl-tool stamp: http:// or https://, at most 259 bytes of printable
ASCII without blanks and "<>\\^\`{|}, and with --allowed-hosts a host that the
list takes. A URL that fails is refused. Exit status: 0 done, 2 refused or
any failure, with one line on standard error.
`;

function fail(message) {
  process.stderr.write("sign-link: " + message + "\n");
  process.exit(2);
}

// By hand rather than with util.parseArgs, which takes "--expires -60" for
// a missing value.
const values = { "secret-file": null, expires: "86400", "allowed-hosts": "", "sign-key": null, wasm: null };
const positionals = [];
const args = process.argv.slice(2);
for (let i = 0; i < args.length; i++) {
  const m = /^--(secret-file|expires|allowed-hosts|sign-key|wasm)(?:=(.*))?$/.exec(args[i]);
  if (m) {
    const value = m[2] !== undefined ? m[2] : args[++i];
    if (value === undefined) fail("--" + m[1] + " needs a value");
    values[m[1]] = value;
  } else if (args[i] === "-h" || args[i] === "--help") {
    process.stdout.write(HELP);
    process.exit(0);
  } else if (args[i] === "--") {
    positionals.push(...args.slice(i + 1));
    break;
  } else if (args[i].startsWith("--")) {
    fail("unknown option " + args[i] + " (--help tells the usage)");
  } else {
    positionals.push(args[i]);
  }
}
if (!values["secret-file"] || positionals.length !== 2) fail(USAGE);
const [name, url] = positionals;

// The Worker's rule: the tail function's own check.
const here = dirname(fileURLToPath(import.meta.url));
const wasmFile = values.wasm ?? [join(here, "trailurl-tail.wasm"), join(here, "..", "build", "linux", "edge", "trailurl-tail.wasm")]
  .find((path) => existsSync(path));
if (!wasmFile) fail("no trailurl-tail.wasm beside this script or in build/linux/edge/: build it (cmake --build --preset linux) or give --wasm");
let tail;
try {
  tail = new WebAssembly.Instance(new WebAssembly.Module(readFileSync(wasmFile)), {}).exports;
} catch (error) {
  fail(wasmFile + ": " + error.message);
}
const problem = refusal(tail, url, values["allowed-hosts"]);
if (problem) fail(problem);

// --expires by the link rule (tu_link_expires): the expiry's digits.
const now = Math.floor(Date.now() / 1000);
const expiresText = new TextEncoder().encode(values.expires);
if (expiresText.length <= 16) new Uint8Array(tail.memory.buffer).set(expiresText, tail.tu_link_expiry());
const expiryLength = tail.tu_link_expires(expiresText.length, BigInt(now));
if (!expiryLength) fail("--expires takes whole seconds: " + values.expires);
const expiry = new TextDecoder().decode(new Uint8Array(tail.memory.buffer, tail.tu_link_expiry(), expiryLength));

let file;
try {
  file = readFileSync(values["secret-file"]);
} catch (error) {
  fail(values["secret-file"] + ": " + error.message);
}
const { secret, refused } = readSecret(tail, new Uint8Array(file.buffer, file.byteOffset, file.length));
if (refused) fail(values["secret-file"] + ": " + refused);

let signature = null;
if (values["sign-key"] !== null) {
  let pem;
  try {
    pem = new Uint8Array(readFileSync(values["sign-key"]));
  } catch (error) {
    fail(values["sign-key"] + ": " + error.message);
  }
  const { key, refused: keyRefused } = await readSigningKey(tail, pem);
  if (keyRefused) fail(values["sign-key"] + ": " + keyRefused);
  signature = await signAddress(tail, key, url);
}

try {
  const link = await signLink(tail, secret, name, url, expiry, signature);
  // A link that has expired when it is made is one a test may want: it is
  // made all the same, with a word.
  if (Number(expiry) <= now) process.stderr.write("sign-link: " + name + ": warning: the link has expired already (--expires " + values.expires + "): the Worker refuses it with 403\n");
  process.stdout.write(link + "\n");
} catch (error) {
  fail(error.message);
}

// Why the Worker would refuse ADDRESS with the list ALLOWED, in one line, or
// null when it would take it.
function refusal(t, address, allowed) {
  const encoder = new TextEncoder();
  const bytes = encoder.encode(address);
  const list = encoder.encode(allowed);
  if (list.includes(0) || list.length >= t.tu_hosts_capacity()) return "--allowed-hosts: not a host list: " + JSON.stringify(allowed);
  const capacity = t.tu_url_capacity();
  const memory = () => new Uint8Array(t.memory.buffer);
  if (bytes.length <= capacity) memory().set(bytes, t.tu_url());
  memory().set([...list, 0], t.tu_allowed_hosts());
  const result = t.tu_check(bytes.length);
  if (result === 0) return null;
  const [position, hostStart, hostEnd] = new Uint32Array(t.memory.buffer, t.tu_verdict(), 3);
  const text = new TextDecoder();
  const shown = JSON.stringify(address);
  if (result === t.tu_host_not_allowed()) {
    const host = text.decode(bytes.subarray(hostStart, hostEnd));
    if (position !== hostStart) {
      return `URL ${shown}: its host part ${JSON.stringify(host)} has ${describe(bytes[position])} at byte ${position + 1}, ` +
        `so it names no host that --allowed-hosts takes (user information, a port or a malformed name)`;
    }
    return `URL ${shown}: its host ${host} is not among the allowed hosts (${allowed}) or under one of them; the Worker refuses it`;
  }
  if (result !== t.tu_address_refused()) return `URL ${shown}: refused (${result})`;
  if (!/^https?:\/\//.test(address)) return `URL ${shown} does not begin with "http://" or "https://"`;
  if (bytes.length > 259) return `URL is ${bytes.length} bytes long; the launcher takes at most 259`;
  if (position >= bytes.length) return `URL ${shown}: nothing follows the scheme`;
  return `URL ${shown}: byte ${position + 1} is ${describe(bytes[position])}, which the launcher does not open ` +
    `(printable ASCII only, without blanks and "<>\\^\`{|})`;
}

function describe(byte) {
  const hex = "0x" + byte.toString(16).padStart(2, "0");
  if (byte === 0x20) return "a blank (" + hex + ")";
  if (byte > 0x20 && byte < 0x7f) return "'" + String.fromCharCode(byte) + "' (" + hex + ")";
  return "byte " + hex;
}
