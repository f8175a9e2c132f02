#!/usr/bin/env node
// node edge/sign-link.mjs --secret-file F [--expires SECONDS] NAME URL
//
// Prints the path of a signed download link for the template NAME and the
// address URL (/NAME?u=...&e=...&s=...), good for SECONDS from now (default
// 86400; a negative number makes a link that has already expired). The
// secret is F's content without trailing white space. The message signed is
// defined in link.mjs.

import { readFileSync } from "node:fs";
import { signLink, trimSecret } from "./link.mjs";

function fail(message) {
  process.stderr.write("sign-link: " + message + "\n");
  process.exit(2);
}

// By hand rather than with util.parseArgs, which takes "--expires -60" for
// a missing value.
const values = { "secret-file": null, expires: "86400" };
const positionals = [];
const args = process.argv.slice(2);
for (let i = 0; i < args.length; i++) {
  const m = /^--(secret-file|expires)(?:=(.*))?$/.exec(args[i]);
  if (m) {
    const value = m[2] !== undefined ? m[2] : args[++i];
    if (value === undefined) fail("--" + m[1] + " needs a value");
    values[m[1]] = value;
  } else if (args[i] === "--") {
    positionals.push(...args.slice(i + 1));
    break;
  } else if (args[i].startsWith("--")) {
    fail("unknown option " + args[i]);
  } else {
    positionals.push(args[i]);
  }
}
if (!values["secret-file"] || positionals.length !== 2) {
  fail("usage: node edge/sign-link.mjs --secret-file F [--expires SECONDS] NAME URL");
}
if (!/^-?[0-9]{1,12}$/.test(values.expires)) fail("--expires takes whole seconds: " + values.expires);
let secret;
try {
  secret = trimSecret(readFileSync(values["secret-file"], "utf8"));
} catch (error) {
  fail(values["secret-file"] + ": " + error.message);
}
if (!secret) fail(values["secret-file"] + ": the secret is empty");

const [name, url] = positionals;
const expiry = Math.floor(Date.now() / 1000) + Number(values.expires);
try {
  process.stdout.write((await signLink(secret, name, url, Math.max(0, expiry))) + "\n");
} catch (error) {
  fail(error.message);
}
