// The per-download Worker: serves GET and HEAD /NAME?u=URL&e=EXPIRY&s=SIG as
// the template NAME from the origin with its last K bytes replaced by the
// tail for URL, which trailurl-tail.wasm (the tool's own C++) computes.
//
// Settings (bindings): ORIGIN, the base URL of the folder of templates;
// LINK_SECRET, the secret that links are signed with (link.mjs); and
// ALLOWED_HOSTS, the hosts the addresses may name, in the syntax of
// `trailurl-tool stamp --allowed-hosts` (empty: any host the address rule
// takes).
//
// Per request it fetches the template's last 512 bytes (or takes them from
// the last few seconds' requests), computes the tail, and streams the part of
// the body before the tail straight from the origin, then the tail. The body
// is never held: memory does not grow with its size.
// Answers: 403 (no body) for a link that is missing, wrong or expired; 400 for
// an address that the tail function or the allowed hosts refuse; 404 when the
// origin has no such template; 502 when the origin fails or what it sends is
// not a template; 416 for a range outside the copy. Once a success has
// started, a failing origin aborts the response: a client never gets a short
// body as a whole one.

import tailModule from "./trailurl-tail.wasm";
import { trimSecret, verifyLink } from "./link.mjs";

const TAIL_WINDOW = 512;   // what the template's mark and tail lie within
const URL_CAPACITY = 4096;
const HOSTS_CAPACITY = 1024;

let tail;  // the Wasm instance, made once per isolate

async function tailFunction() {
  if (!tail) {
    const instance = await WebAssembly.instantiate(tailModule, {});
    tail = instance.exports;
  }
  return tail;
}

const encoder = new TextEncoder();

// The copy's last K bytes for the template's last bytes WINDOW and ADDRESS,
// or a result code of tu_tail (the module exports them by name);
// tu_address_refused() also for an address too long for the buffer.
async function copyTail(window, address, allowedHosts) {
  const t = await tailFunction();
  const url = encoder.encode(address);
  if (url.length > URL_CAPACITY) return t.tu_address_refused();
  const memory = () => new Uint8Array(t.memory.buffer);
  memory().set(window, t.tu_template_tail());
  memory().set(url, t.tu_url());
  const hostsAt = t.tu_allowed_hosts();
  memory().set(allowedHosts, hostsAt);
  memory()[hostsAt + allowedHosts.length] = 0;
  const k = t.tu_tail(window.length, url.length);
  if (k <= 0) return k;
  return memory().slice(t.tu_out(), t.tu_out() + k);
}

function status(code, headers) {
  return new Response(null, { status: code, headers });
}

// The requested range of a body of SIZE bytes: { start, end } (end
// inclusive), null for the whole body, or "unsatisfiable". Anything but one
// well-formed byte range means the whole body.
function requestedRange(header, size) {
  if (header === null) return null;
  const m = /^bytes=[ \t]*([0-9]*)-([0-9]*)[ \t]*$/.exec(header);
  if (!m || (m[1] === "" && m[2] === "")) return null;
  if (m[1] === "") {
    const suffix = Number(m[2]);
    if (suffix === 0 || size === 0) return "unsatisfiable";
    return { start: Math.max(0, size - suffix), end: size - 1 };
  }
  const start = Number(m[1]);
  const end = m[2] === "" ? size - 1 : Math.min(Number(m[2]), size - 1);
  if (m[2] !== "" && Number(m[2]) < start) return null;
  if (start >= size) return "unsatisfiable";
  return { start, end };
}

// The size in "bytes A-B/SIZE", or -1.
function rangeSize(contentRange, start, end) {
  const m = /^bytes ([0-9]+)-([0-9]+)\/([0-9]+)$/.exec(contentRange || "");
  if (!m || (start !== undefined && (Number(m[1]) !== start || Number(m[2]) !== end))) return -1;
  return Number(m[3]);
}

// The copy's ETag: the template's (strong) ETag combined with the address.
async function copyETag(templateETag, address) {
  if (!templateETag || templateETag.startsWith("W/")) return null;
  const digest = await crypto.subtle.digest("SHA-256", encoder.encode(templateETag + "\n" + address));
  const hex = Array.from(new Uint8Array(digest).slice(0, 16), (b) => b.toString(16).padStart(2, "0")).join("");
  return '"' + hex + '"';
}

// The templates' last bytes, each kept for KEEP_MS after it was fetched, so
// that a burst of requests for one template (the tail alone, or resumed
// downloads) asks the origin once. A range that needs the body fetches it
// with If-Match, so a template replaced meanwhile is noticed and its end
// fetched again.
const KEEP_MS = 5000;
const KEEP_MAX = 256;
const kept = new Map();

// { size, window, templateETag, kept } for the template NAME, or the status
// to answer (404, 502).
async function templateEnd(name, templateUrl, fresh) {
  const now = Date.now();
  const hit = kept.get(name);
  if (!fresh && hit && now - hit.at < KEEP_MS) return { ...hit, kept: true };
  kept.delete(name);
  const last = await originFetch(templateUrl, { Range: "bytes=-" + TAIL_WINDOW });
  if (!last) return 502;
  if (last.status !== 206) {
    if (last.body) await last.body.cancel();
    return last.status === 404 ? 404 : 502;
  }
  const size = rangeSize(last.headers.get("Content-Range"));
  const window = new Uint8Array(await last.arrayBuffer());
  if (size < 0 || window.length !== Math.min(size, TAIL_WINDOW)) return 502;
  const end = { size, window, templateETag: last.headers.get("ETag"), at: now };
  if (end.templateETag) {
    if (kept.size >= KEEP_MAX) kept.clear();
    kept.set(name, end);
  }
  return { ...end, kept: false };
}

async function originFetch(url, headers) {
  try {
    return await fetch(url, { headers });
  } catch {
    return null;
  }
}

// A stream of exactly LENGTH bytes: the origin's body, then the tail's part.
// A body that ends early or fails aborts the stream.
function joined(length, body, tailPart) {
  const { readable, writable } = typeof FixedLengthStream === "function"
    ? new FixedLengthStream(length) : new TransformStream();
  const pump = async () => {
    if (body) await body.pipeTo(writable, { preventClose: true });
    const writer = writable.getWriter();
    if (tailPart.length) await writer.write(tailPart);
    await writer.close();
  };
  return { readable, done: pump().catch(() => {}) };
}

async function handle(request, env, ctx) {
  if (request.method !== "GET" && request.method !== "HEAD") return status(405, { Allow: "GET, HEAD" });
  const secret = trimSecret(env.LINK_SECRET || "");
  const allowedHosts = encoder.encode(env.ALLOWED_HOSTS || "");
  if (!secret || !env.ORIGIN || allowedHosts.length >= HOSTS_CAPACITY) return status(500);

  const link = await verifyLink(secret, new URL(request.url), Math.floor(Date.now() / 1000));
  if (!link) return status(403);

  const templateUrl = new URL(link.name, env.ORIGIN.endsWith("/") ? env.ORIGIN : env.ORIGIN + "/");
  const answer = await serve(request, link, templateUrl, allowedHosts, ctx, false);
  // The template changed since its end was kept: once more from the origin.
  return answer === CHANGED ? await serve(request, link, templateUrl, allowedHosts, ctx, true) : answer;
}

const CHANGED = Symbol("the template changed");

async function serve(request, link, templateUrl, allowedHosts, ctx, fresh) {
  const template = await templateEnd(link.name, templateUrl, fresh);
  if (typeof template === "number") return status(template);
  const { size, window, templateETag } = template;

  const tailBytes = await copyTail(window, link.address, allowedHosts);
  if (typeof tailBytes === "number") {
    const t = await tailFunction();
    return status(tailBytes === t.tu_address_refused() || tailBytes === t.tu_host_not_allowed() ? 400 : 502);
  }
  const k = tailBytes.length;
  const bodyEnd = size - k;  // the template's bytes before the tail

  const etag = await copyETag(templateETag, link.address);
  const headers = new Headers({
    "Accept-Ranges": "bytes",
    "Cache-Control": "private",
    "Content-Disposition": 'attachment; filename="' + link.name + '"',
    "Content-Type": "application/octet-stream",
  });
  if (etag) headers.set("ETag", etag);

  let range = requestedRange(request.headers.get("Range"), size);
  const ifRange = request.headers.get("If-Range");
  if (range && ifRange !== null && (!etag || ifRange.trim() !== etag)) range = null;
  if (range === "unsatisfiable") {
    headers.set("Content-Range", "bytes */" + size);
    return status(416, headers);
  }
  const start = range ? range.start : 0;
  const end = range ? range.end : size - 1;
  const length = end - start + 1;
  headers.set("Content-Length", String(length));
  if (range) headers.set("Content-Range", "bytes " + start + "-" + end + "/" + size);
  const code = range ? 206 : 200;
  if (request.method === "HEAD") return new Response(null, { status: code, headers });

  // The part of the range before the tail comes from the origin, the same
  // template as the last bytes came from.
  let body = null;
  if (start < bodyEnd) {
    const through = Math.min(end, bodyEnd - 1);
    const originHeaders = { Range: "bytes=" + start + "-" + through };
    if (templateETag) originHeaders["If-Match"] = templateETag;
    const part = await originFetch(templateUrl, originHeaders);
    if (!part) return status(502);
    if ((part.status === 412 || part.status === 404) && template.kept) {
      if (part.body) await part.body.cancel();
      return CHANGED;
    }
    if (part.status === 404) return status(404);
    if (part.status !== 206 || rangeSize(part.headers.get("Content-Range"), start, through) !== size) {
      if (part.body) await part.body.cancel();
      return status(502);
    }
    body = part.body;
  }
  const tailPart = end >= bodyEnd ? tailBytes.subarray(Math.max(start, bodyEnd) - bodyEnd, end + 1 - bodyEnd)
    : new Uint8Array(0);
  if (!body) return new Response(tailPart, { status: code, headers });
  // A range that ends before the tail is the origin's answer as it is.
  if (!tailPart.length) return new Response(body, { status: code, headers });
  const { readable, done } = joined(length, body, tailPart);
  ctx.waitUntil(done);
  return new Response(readable, { status: code, headers });
}

export default {
  async fetch(request, env, ctx) {
    try {
      return await handle(request, env, ctx);
    } catch {
      return status(502);
    }
  },
};
