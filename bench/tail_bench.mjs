// The tail function of trailurl-tail.wasm under node, as an edge server
// calls it: each call writes the URL into the module's memory, calls
// tu_tail and copies the K bytes out. The template's last 512 bytes come
// from a small and from a large template, by turns. Prints the median time
// a call and the median ratio large / small.
//
//   node tail_bench.mjs WASM ROUNDS CALLS SMALL_TEMPLATE LARGE_TEMPLATE
import { openSync, readSync, fstatSync, readFileSync } from "node:fs";

const [wasmPath, roundsText, callsText, smallPath, largePath] = process.argv.slice(2);
const wasm = new WebAssembly.Instance(new WebAssembly.Module(readFileSync(wasmPath)), {}).exports;
const encoder = new TextEncoder();
const urls = [
  "https://www.example.com/buy?ref=4711",
  "https://www.example.com/buy?campaign=spring&reseller=shop.reseller.example&customer=123456789&edition=full",
  "https://www.example.com/" + "x".repeat(235),
].map((u) => encoder.encode(u));

function lastBytes(path) {
  const fd = openSync(path, "r");
  const size = fstatSync(fd).size;
  const n = Math.min(size, 512);
  const bytes = new Uint8Array(n);
  readSync(fd, bytes, 0, n, size - n);
  return { bytes, size };
}

const allowed = encoder.encode("example.com\0");
new Uint8Array(wasm.memory.buffer).set(allowed, wasm.tu_allowed_hosts());

let sink = 0;
function timeCalls(end, calls) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < calls; ++i) {
    const memory = new Uint8Array(wasm.memory.buffer);
    memory.set(end.bytes, wasm.tu_template_tail());
    const url = urls[i % urls.length];
    memory.set(url, wasm.tu_url());
    const k = wasm.tu_tail(end.bytes.length, url.length);
    if (k <= 0) throw new Error("tail refused: " + k);
    const out = memory.slice(wasm.tu_out(), wasm.tu_out() + k);
    sink ^= out[0];
  }
  return Number(process.hrtime.bigint() - start) / 1000 / calls;
}

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const small = lastBytes(smallPath), large = lastBytes(largePath);
const rounds = Number(roundsText), calls = Number(callsText);
timeCalls(large, calls);  // let the engine compile the module's code fully
const s = [], l = [], ratios = [];
for (let r = 0; r < rounds; ++r) {
  const a = timeCalls(small, calls), b = timeCalls(large, calls);
  s.push(a);
  l.push(b);
  ratios.push(b / a);
}
console.log(`Wasm tail under node ${process.version}: ${median(l).toFixed(3)} us a call (goal <= 10); ` +
            `${small.size}-byte template ${median(s).toFixed(3)} us, ${large.size}-byte template ` +
            `${median(l).toFixed(3)} us; large / small: ${median(ratios).toFixed(3)} (goal <= 1.05)` +
            (sink < 0 ? "" : ""));
