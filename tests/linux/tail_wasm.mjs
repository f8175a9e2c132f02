// Runs trailurl-tail.wasm under node for the cases on standard input, one
// JSON object a line: {"end": HEX, "url": HEX, "allowed": TEXT}, the
// template's last bytes, the URL's bytes and the allowed-host list, and
// optionally "signature": HEX, the copy's 64 bytes for tu_signed_tail. Prints
// one line per case: {"k": RESULT, "result": NAME, "out": HEX, "message":
// HEX}, the copy's last K bytes when RESULT > 0, else the name the module
// exports RESULT under (tu_NAME), and the message tu_signed_message gives
// for the URL.
//   node tail_wasm.mjs trailurl-tail.wasm < cases
import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";

const module = new WebAssembly.Module(readFileSync(process.argv[2]));
if (WebAssembly.Module.imports(module).length !== 0) throw new Error("the module imports something");
const wasm = new WebAssembly.Instance(module, {}).exports;
const memory = () => new Uint8Array(wasm.memory.buffer);
const names = new Map(["not_a_template", "address_refused", "host_not_allowed", "too_few_bytes", "signature_missing"]
  .map((name) => [wasm["tu_" + name](), name]));

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (line === "") continue;
  const c = JSON.parse(line);
  const end = Buffer.from(c.end, "hex");
  const url = Buffer.from(c.url, "hex");
  const allowed = Buffer.from(c.allowed + "\0", "utf8");
  memory().set(end, wasm.tu_template_tail());
  memory().set(url, wasm.tu_url());
  memory().set(allowed, wasm.tu_allowed_hosts());
  let k;
  if (c.signature === undefined) {
    k = wasm.tu_tail(end.length, url.length);
  } else {
    memory().set(Buffer.from(c.signature, "hex"), wasm.tu_signature());
    k = wasm.tu_signed_tail(end.length, url.length);
  }
  const out = k > 0 ? Buffer.from(memory().subarray(wasm.tu_out(), wasm.tu_out() + k)).toString("hex") : "";
  const result = k > 0 ? null : names.get(k) ?? "unknown " + k;
  const length = wasm.tu_signed_message(url.length);
  const message = Buffer.from(memory().subarray(wasm.tu_message(), wasm.tu_message() + length)).toString("hex");
  process.stdout.write(JSON.stringify({ k, result, out, message }) + "\n");
}
