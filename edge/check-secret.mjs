#!/usr/bin/env node
// node edge/check-secret.mjs [--wasm FILE] SECRET_FILE
//
// Checks a secret file as every reader of one takes it (readSecret in
// link.mjs, the format unit's rule in trailurl-tail.wasm): silent with exit
// status 0 when the Worker, the nginx module and the link signers would all
// key with the same bytes; otherwise one line on standard error that names
// the file and the reason, and exit status 2. scripts/edge.sh runs it before
// it hands the file to the Worker.

import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { readSecret } from "./link.mjs";

function fail(message) {
  process.stderr.write("check-secret: " + message + "\n");
  process.exit(2);
}

const args = process.argv.slice(2);
let wasmFile = null;
if (args[0] === "--wasm" && args.length === 3) wasmFile = args.splice(0, 2)[1];
if (args.length !== 1 || args[0].startsWith("-")) fail("usage: node edge/check-secret.mjs [--wasm FILE] SECRET_FILE");
const here = dirname(fileURLToPath(import.meta.url));
wasmFile ??= [join(here, "trailurl-tail.wasm"), join(here, "..", "build", "linux", "edge", "trailurl-tail.wasm")]
  .find((path) => existsSync(path));
if (!wasmFile) fail("no trailurl-tail.wasm beside this script or in build/linux/edge/: build it (cmake --build --preset linux) or give --wasm");
let tail, file;
try {
  tail = new WebAssembly.Instance(new WebAssembly.Module(readFileSync(wasmFile)), {}).exports;
} catch (error) {
  fail(wasmFile + ": " + error.message);
}
try {
  file = readFileSync(args[0]);
} catch (error) {
  fail(args[0] + ": " + error.message);
}
const { refused } = readSecret(tail, new Uint8Array(file.buffer, file.byteOffset, file.length));
if (refused) fail(args[0] + ": " + refused);
