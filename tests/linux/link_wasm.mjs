// node link_wasm.mjs MODULE COUNT: reads COUNT links made of pieces that the
// link rules turn on, with the module's tu_link_read and with the web
// platform's own URL, URLSearchParams and decodeURIComponent under the
// link's rule (u, e and s once each, g at most once, nothing else; e 1 to 15
// digits, s 64 and g 128 lowercase hex digits; the name rule), and prints
// {"links": N, "malformed": M, "differ": [the first few that differ]}.
// The pieces are drawn by a fixed sequence, so each run reads the same links.
import { readFileSync } from "node:fs";

const t = new WebAssembly.Instance(new WebAssembly.Module(readFileSync(process.argv[2])), {}).exports;
const count = Number(process.argv[3]);
const encoder = new TextEncoder();
const decoder = new TextDecoder();

function byModule(href) {
  const url = new URL(href);
  const query = encoder.encode(url.search.slice(1));
  const path = encoder.encode(url.pathname.slice(1));
  const memory = () => new Uint8Array(t.memory.buffer);
  if (query.length > 16384 || path.length > 768) throw new Error("a piece too long for the buffers: " + href);
  memory().set(query, t.tu_link_query());
  memory().set(path, t.tu_link_path());
  if (t.tu_link_read(query.length, path.length) !== 0) return null;
  const [urlLength, nameLength, expiryLength, signed] = new Uint32Array(t.memory.buffer, t.tu_link_parts(), 5);
  const text = (at, n) => decoder.decode(memory().slice(at, at + n));
  const hex = (at, n) => Array.from(memory().slice(at, at + n), (b) => b.toString(16).padStart(2, "0")).join("");
  return {
    u: text(t.tu_link_url(), urlLength), name: text(t.tu_link_name(), nameLength),
    e: text(t.tu_link_expiry(), expiryLength), s: hex(t.tu_link_mac(), 32),
    g: signed ? hex(t.tu_link_signature(), 64) : null,
  };
}

function byPlatform(href) {
  const url = new URL(href);
  const fields = url.searchParams;
  for (const key of fields.keys()) if (!["u", "e", "s", "g"].includes(key)) return null;
  for (const key of ["u", "e", "s", "g"]) if (fields.getAll(key).length > 1) return null;
  if (!fields.has("u") || !fields.has("e") || !fields.has("s")) return null;
  const [u, e, s, g] = ["u", "e", "s", "g"].map((key) => fields.get(key));
  if (!/^[0-9]{1,15}$/.test(e) || !/^[0-9a-f]{64}$/.test(s) || (g !== null && !/^[0-9a-f]{128}$/.test(g))) {
    return null;
  }
  let name;
  try {
    name = decodeURIComponent(url.pathname.slice(1));
  } catch {
    return null;
  }
  if (!/^[A-Za-z0-9_-][A-Za-z0-9._-]{0,254}$/.test(name)) return null;
  return { u, name, e, s, g };
}

// A linear congruential sequence: the same links every run.
let state = 12345;
function next(n) {
  state = (state * 1103515245 + 12345) % 2147483648;
  return Math.floor((state / 2147483648) * n);
}
const pick = (list) => list[next(list.length)];
const pieces = ["%", "%2", "%zz", "%FF", "%C3%A4", "%c3%a4", "%E2%82", "%F0%9F%98%80", "%F0%9F%98", "%ED%A0%80",
  "%C0%AF", "%E0%80%80", "%F4%90%80%80", "%F4%8F%BF%BF", "+", "%2B", "%20", "a", "Z", "=", "%26", "%3D", "\u00e4",
  "\u20ac", "%00", ".", "-", "_", "~", "/"];
const word = (most) => Array.from({ length: next(most + 1) }, () => pick(pieces)).join("");
const mac = "0123456789abcdef".repeat(4);
const signature = "fedcba9876543210".repeat(8);
const values = {
  u: () => "https%3A%2F%2Fa.example%2F" + word(8),
  e: () => pick(["1700000000", "1700000000", "1700000000", "1", "123456789012345", "1234567890123456", "", "-1", "%31%32", "1+2", word(2)]),
  s: () => pick([mac, mac, mac, mac, mac, mac.toUpperCase(), mac.slice(2), mac + "a", "%" + mac.slice(1), word(2)]),
  g: () => pick([signature, signature, signature, signature, signature.toUpperCase(), mac, "", word(2)]),
};
const layouts = [["u", "e", "s"], ["u", "e", "s"], ["u", "e", "g", "s"], ["u", "e", "g", "s"], ["s", "g", "e", "u"], ["u", "e", "s", "s"], ["u", "e"],
  ["u", "e", "s", "x"], ["%75", "e", "s"], ["u", "e", "g", "g", "s"], ["U", "e", "s"], ["u", "u", "e", "s"]];
const names = [() => "setup.exe", () => "setup.exe", () => "setup.exe", () => "setup.exe", () => "%41b.dat", () => "." + word(2), () => word(3), () => "n".repeat(255),
  () => "n".repeat(256), () => "%6E".repeat(255), () => "a%2Fb", () => "_.."];

const report = { links: 0, malformed: 0, differ: [] };
for (let i = 0; i < count; i++) {
  const fields = pick(layouts).map((key) => key + (next(20) ? "=" + (values[key.replace("%75", "u")] || word.bind(null, 3))() : ""));
  const query = fields.join(pick(["&", "&", "&&"])) + pick(["", "&"]);
  const href = "https://edge.example/" + pick(names)() + "?" + query;
  const module = JSON.stringify(byModule(href));
  const platform = JSON.stringify(byPlatform(href));
  if (module !== platform && report.differ.length < 5) report.differ.push({ href, module, platform });
  report[platform === "null" ? "malformed" : "links"]++;
}
console.log(JSON.stringify(report));
