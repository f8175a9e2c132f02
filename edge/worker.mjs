// The per-download Worker: serves GET and HEAD /NAME?u=URL&e=EXPIRY&s=MAC
// (or /NAME?u=URL&e=EXPIRY&g=SIG&s=MAC, a link that carries the URL's
// signature) as the template NAME from the origin with its last K bytes
// replaced by the tail for URL, which trailurl-tail.wasm (the tool's own
// C++) computes.
//
// Settings (bindings): ORIGIN, the base URL of the folder of templates;
// LINK_SECRET, the secret that links are signed with (link.mjs), read by the
// rule of every secret file's reader (readSecret; a text that breaks it gets
// 500 for every request); and
// ALLOWED_HOSTS, the hosts the addresses may name, in the syntax of
// `trailurl-tool stamp --allowed-hosts` (empty: any host the address rule
// takes); and URL_SIGNING_KEY, a secret: the vendor's ECDSA P-256 private key
// file (PEM PKCS#8, read by the rule of every key file's reader, link.mjs's
// readSigningKey; a text that breaks it gets 500 for every request), with
// which the copies of signed templates carry their URL's signature when the
// link carries none (without it such a template is refused, never served
// unsigned). A signed template whose record another key signed is refused
// with 500 while the key is bound: its copies would open in no launcher
// that holds the key's public half.
//
// The copy of a signed template for a link with g carries g, the signature
// the shop made when it made the link: no key is needed here, and every
// download of the link is the same bytes, with a strong ETag. With
// URL_SIGNING_KEY bound, g must be that key's signature of the URL, or the
// answer is 500 (the shop and the server hold different keys). A link with
// g for an unsigned template gets that template's copy, which carries no
// signature.
//
// Per request it fetches the template's last 512 bytes (or takes them from
// the last few seconds' requests), computes the tail, and streams the part of
// the body before the tail straight from the origin, then the tail. The body
// is never held: memory does not grow with its size.
// Answers: 403 for a link that is malformed, wrongly signed or expired; 400
// for an address that the tail function or the allowed hosts refuse; 404
// when the origin has no such template; 502 when the origin fails, what it
// sends is not a template, or its answer is not the range asked for; 500
// when a setting is missing or unreadable, a signed template among them, and
// when a link's signature is not the bound key's; 416 for a range outside
// the copy. Each refusal has a one-line plain-text body that
// names its reason, and one log line. Once a success has started, an origin
// body that fails, ends early or runs long aborts the response: a client
// never gets a short or long body as a whole one.

import tailModule from "./trailurl-tail.wasm";
import { addressSignatureVerifies, readSecret, readSigningKey, signAddress, templateSignedWith, verifyLink } from "./link.mjs";

const TAIL_WINDOW = 512;   // what the template's mark and tail lie within

let tail;  // the Wasm instance, made once per isolate

async function tailFunction() {
  if (!tail) {
    const instance = await WebAssembly.instantiate(tailModule, {});
    tail = instance.exports;
  }
  return tail;
}

const encoder = new TextEncoder();
const decoder = new TextDecoder();

// The secret of the binding TEXT as every reader takes a secret file
// (link.mjs, readSecret), read once per isolate: a text that another reader
// would take otherwise is refused here too.
let secretRead = { text: null, read: null };

async function linkSecret(text) {
  if (secretRead.text !== text || secretRead.read === null) {
    secretRead = { text, read: readSecret(await tailFunction(), encoder.encode(typeof text === "string" ? text : "")) };
  }
  return secretRead.read;
}

// What a refused request is answered: the status and the reason, which is the
// answer's body and goes into the log.
class Refused {
  constructor(code, reason) {
    this.code = code;
    this.reason = reason;
  }
}

// The vendor's key for the last text used, read and imported once: null
// for an empty binding, or the Refused of a text that the key files' rule
// refuses (the reason is the rule's, and holds nothing of the text).
let signingKey = { pem: null, key: null };

// A link's signature that the vendor's key bound here does not make: the
// shop signs with another key than the server holds, the vendor's fault
// rather than the client's.
const KEY_MISMATCH = "URL signing key does not match the link's signature";
// A signed template whose record another key signed: its copies would
// carry signatures that no launcher with that key's public half opens.
const TEMPLATE_MISMATCH = "URL signing key does not match the template";

// The key ({ sign, verify }, link.mjs) of the binding's text, or a Refused.
// A new key's verdicts on templates start anew.
async function importSigningKey(pem) {
  if (signingKey.pem !== pem) {
    let key = null;
    if (pem.trim() !== "") {
      const read = await readSigningKey(await tailFunction(), pem);
      key = read.refused ? new Refused(500, "worker not configured: URL_SIGNING_KEY: " + read.refused) : read.key;
    }
    signingKey = { pem, key };
    templateVerdicts.clear();
  }
  return signingKey.key;
}

// Whether the bound key signed each template lately seen, by its URL and
// last bytes (all the verdict depends on): checked once, and a mismatch
// logged once, per isolate.
const templateVerdicts = new Map();
const TEMPLATE_VERDICTS = 64;

// The Refused for a signed template at HREF (its last bytes WINDOW) that
// KEY did not sign, or null.
async function templateKeyRefusal(t, key, window, href) {
  new Uint8Array(t.memory.buffer).set(window, t.tu_template_tail());
  if (t.tu_template_signature(window.length) === 0) return null;  // no record to check
  const identity = href + "\n" + String.fromCharCode(...window);
  // The verdict's promise is kept at once: requests that come while it is
  // made wait for the same one, and only the first logs a mismatch.
  let verdict = templateVerdicts.get(identity);
  const seen = verdict !== undefined;
  if (!seen) {
    verdict = templateSignedWith(t, key, window.length);
    if (templateVerdicts.size >= TEMPLATE_VERDICTS) templateVerdicts.delete(templateVerdicts.keys().next().value);
    templateVerdicts.set(identity, verdict);
  }
  if (await verdict) return null;
  const refused = new Refused(500, TEMPLATE_MISMATCH);
  refused.logged = seen;
  return refused;
}

// The copy's last K bytes for the template's last bytes WINDOW and ADDRESS,
// as { bytes, signed, inLink }, or the Refused that the tail function's
// result code calls for. A signed template's copy carries the signature
// that SIGNING (a request's) holds: the one the link carried (inLink), which
// must be KEY's when a key is bound, or else one made with KEY (null: none,
// which refuses such a template) once per request and kept in it. An
// unsigned template's copy carries none, whatever the link carried.
async function copyTail(window, address, allowedHosts, key, signing) {
  const t = await tailFunction();
  const url = encoder.encode(address);
  if (url.length > t.tu_url_capacity()) return new Refused(400, "address refused");
  const memory = () => new Uint8Array(t.memory.buffer);
  memory().set(window, t.tu_template_tail());
  memory().set(url, t.tu_url());
  const hostsAt = t.tu_allowed_hosts();
  memory().set(allowedHosts, hostsAt);
  memory()[hostsAt + allowedHosts.length] = 0;
  let k = t.tu_tail(window.length, url.length);
  const signed = k === t.tu_signature_missing();
  if (signed) {
    if (signing.inLink) {
      if (key && signing.verified === undefined) {
        signing.verified = await addressSignatureVerifies(t, key, address, signing.signature);
      }
      if (signing.verified === false) return new Refused(500, KEY_MISMATCH);
    } else if (!key) {
      return new Refused(500, "signed template and no URL signing key");
    } else if (!signing.signature) {
      signing.signature = await signAddress(t, key, address);
    }
    // The memory may have grown meanwhile: the buffers are set again.
    memory().set(window, t.tu_template_tail());
    memory().set(url, t.tu_url());
    memory().set(signing.signature, t.tu_signature());
    k = t.tu_signed_tail(window.length, url.length);
  }
  if (k > 0) return { bytes: memory().slice(t.tu_out(), t.tu_out() + k), signed, inLink: signed && signing.inLink };
  if (k === t.tu_address_refused()) return new Refused(400, "address refused");
  if (k === t.tu_host_not_allowed()) return new Refused(400, "host not allowed");
  return new Refused(502, "not a template");
}

// The answer to a refused request, and its one log line: the status, the
// reason and the path, never the query (it holds the signature and the
// address).
function refusal(refused, path) {
  // A fault of the settings that was logged once is not logged again.
  if (!refused.logged) console.log("trailurl: " + refused.code + " " + refused.reason + " " + path.slice(0, 300));
  const headers = { "Content-Type": "text/plain; charset=utf-8", "Cache-Control": "no-store" };
  if (refused.code === 405) headers.Allow = "GET, HEAD";
  return new Response(refused.reason + "\n", { status: refused.code, headers });
}

// The part of the copy of SIZE bytes with the ETag ETAG (null: none) that
// the request's Range and If-Range ask for, by the format unit's rule
// (tu_range): { start, end } (end inclusive), null for the whole copy, or
// "unsatisfiable". Headers join two fields of a name into one value, which
// the rule takes as it is: no single range, no single ETag.
function requestedRange(t, headers, size, etag) {
  const memory = new Uint8Array(t.memory.buffer);
  // A value's bytes, or a length past the buffer for one longer than it.
  const put = (text, at, capacity = t.tu_field_capacity()) => {
    const { read, written } = encoder.encodeInto(text, memory.subarray(at, at + capacity));
    return read < text.length ? capacity + 1 : written;
  };
  const range = headers.get("Range");
  const ifRange = headers.get("If-Range");
  const kind = t.tu_range(range === null ? 0 : 1, range === null ? 0 : put(range, t.tu_range_field()),
                          ifRange === null ? 0 : 1, ifRange === null ? 0 : put(ifRange, t.tu_if_range_field()),
                          BigInt(size), etag === null ? 0 : put(etag, t.tu_etag(), t.tu_etag_capacity()));
  if (kind === t.tu_range_whole()) return null;
  if (kind === t.tu_range_unsatisfiable()) return "unsatisfiable";
  const part = new BigUint64Array(t.memory.buffer, t.tu_range_answer(), 2);
  return { start: Number(part[0]), end: Number(part[1]) };
}

// Why the origin's answer ANSWER to "Range: bytes=FIRST-LAST" cannot be
// passed on as the template's bytes FIRST..LAST of a template of SIZE bytes
// (SIZE undefined: any), or null when it can. FIRST undefined: the answer to
// the suffix range of the last WINDOW bytes, which must start where those
// start. The length is checked here when the answer states it; a body without
// Content-Length (chunked) is counted as it streams (exactly()).
function mismatch(answer, first, last, size, window) {
  // A server may answer a range that covers the whole file with the whole
  // file (200), as workerd's own disk service does.
  const whole = answer.status === 200 && first === 0 && size !== undefined && last === size - 1;
  if (answer.status !== 206 && !whole) return "origin answered " + answer.status;
  const encoding = answer.headers.get("Content-Encoding");
  if (encoding !== null && encoding.trim().toLowerCase() !== "identity") return "origin sent an encoded body";
  if (whole) {
    const length = answer.headers.get("Content-Length");
    return length !== null && length.trim() !== String(size) ? "origin sent another length" : null;
  }
  const m = /^bytes ([0-9]+)-([0-9]+)\/([0-9]+)$/.exec(answer.headers.get("Content-Range") || "");
  if (!m) return "origin sent another range";
  const total = Number(m[3]);
  if (first === undefined) {
    first = Math.max(0, total - window);
    last = total - 1;
  }
  if (Number(m[1]) !== first || Number(m[2]) !== last || (size !== undefined && total !== size)) {
    return "origin sent another range";
  }
  const length = answer.headers.get("Content-Length");
  if (length !== null && length.trim() !== String(last - first + 1)) return "origin sent another length";
  return null;
}

// The template's size in the answer's "Content-Range: bytes A-B/SIZE", or -1.
function rangeSize(answer) {
  const m = /^bytes [0-9]+-[0-9]+\/([0-9]+)$/.exec(answer.headers.get("Content-Range") || "");
  return m ? Number(m[1]) : -1;
}

async function discard(answer) {
  if (answer.body) await answer.body.cancel().catch(() => {});
}

// The copy's ETag by the format unit's rule: the SHA-256 of the message it
// gives for the template's strong ETag, the address and, for a copy whose
// signature came in the link (KIND tu_copy_signed_in_link()), that SIGNATURE;
// weak for a copy signed per request, whose signature differs each time, so
// that If-Range, which compares strongly, never joins parts of two of them.
// Null for a template without a strong ETag (or one longer than the module
// takes).
async function copyETag(templateETag, address, kind, signature) {
  const t = await tailFunction();
  const url = encoder.encode(address);
  const length = putValidator(t, templateETag);
  if (!t.tu_strong(length) || url.length > t.tu_url_capacity()) return null;
  const memory = () => new Uint8Array(t.memory.buffer);
  memory().set(url, t.tu_url());
  if (kind === t.tu_copy_signed_in_link()) memory().set(signature, t.tu_signature());
  const at = t.tu_etag_message_buffer();
  const message = memory().slice(at, at + t.tu_etag_message(length, url.length, kind));
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", message));
  memory().set(digest, t.tu_etag_digest());
  const n = t.tu_copy_etag(kind);
  return decoder.decode(memory().subarray(t.tu_etag(), t.tu_etag() + n));
}

// Puts ETAG (null: none) into the module's tu_validator() and gives its
// length; one past the buffer for one longer than it, which is none.
function putValidator(t, etag) {
  if (etag === null) return 0;
  const at = t.tu_validator();
  const capacity = t.tu_validator_capacity();
  const { read, written } = encoder.encodeInto(etag, new Uint8Array(t.memory.buffer, at, capacity));
  return read < etag.length ? capacity + 1 : written;
}

// Whether the template's ETag is strong, by the format unit's rule.
function strong(t, etag) {
  return t.tu_strong(putValidator(t, etag)) === 1;
}

// The templates' last bytes, each kept for KEEP_MS after it was fetched, so
// that a burst of requests for one template (the tail alone, or resumed
// downloads) asks the origin once. A range that needs the body fetches it
// with If-Match (or, without a strong ETag, the end again with it), so a
// template replaced meanwhile is noticed and its end fetched again.
const KEEP_MS = 5000;
const KEEP_MAX = 256;
const kept = new Map();

// { size, window, templateETag, kept } for the template NAME, or a Refused.
async function templateEnd(name, templateUrl, fresh) {
  const now = Date.now();
  const hit = kept.get(name);
  if (!fresh && hit && now - hit.at < KEEP_MS) return { ...hit, kept: true };
  kept.delete(name);
  const last = await originFetch(templateUrl, { Range: "bytes=-" + TAIL_WINDOW });
  if (!last) return new Refused(502, "origin unreachable");
  if (last.status === 404) {
    await discard(last);
    return new Refused(404, "no such template");
  }
  const wrong = mismatch(last, undefined, undefined, undefined, TAIL_WINDOW);
  if (wrong) {
    await discard(last);
    return new Refused(502, wrong);
  }
  const size = rangeSize(last);
  const window = await readAll(last.body, Math.min(size, TAIL_WINDOW));
  if (window instanceof Refused) return window;
  const end = { size, window, templateETag: last.headers.get("ETag"), at: now };
  if (end.templateETag) {
    if (kept.size >= KEEP_MAX) kept.clear();
    kept.set(name, end);
  }
  return { ...end, kept: false };
}

// The LENGTH bytes of BODY, or why not: it holds fewer or more, or fails.
async function readAll(body, length) {
  const bytes = new Uint8Array(length);
  let got = 0;
  if (body) {
    const reader = body.getReader();
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        if (got + value.length > length) {
          await reader.cancel().catch(() => {});
          return new Refused(502, "origin sent another length");
        }
        bytes.set(value, got);
        got += value.length;
      }
    } catch {
      return new Refused(502, "origin failed");
    }
  }
  return got === length ? bytes : new Refused(502, "origin sent another length");
}

async function originFetch(url, headers) {
  try {
    // Identity: an encoded body's length is not the range's.
    return await fetch(url, { headers: { ...headers, "Accept-Encoding": "identity" } });
  } catch {
    return null;
  }
}

// A stream that passes on exactly LENGTH bytes and errors when what it is
// given ends early or runs long. Its last byte is held back until the input
// has ended, so that a client has never seen the whole length of an input
// that turns out long.
function exactly(length) {
  let got = 0;
  let held = null;
  return new TransformStream({
    transform(chunk, controller) {
      got += chunk.length;
      if (got > length) throw new Error("the origin sent more than it was asked");
      if (got === length && chunk.length) {
        if (chunk.length > 1) controller.enqueue(chunk.subarray(0, chunk.length - 1));
        held = chunk.subarray(chunk.length - 1);
      } else if (chunk.length) {
        controller.enqueue(chunk);
      }
    },
    flush(controller) {
      if (got !== length) throw new Error("the origin sent less than it was asked");
      if (held) controller.enqueue(held);
    },
  });
}

// A stream of the template's bytes FROM..SIZE-1 (BODY, which the origin
// answered) made into the copy's bytes START..END: the bytes before the
// template's last WINDOW pass on as they come, and those last bytes, once
// they are all there, give the tail, which is computed from them rather than
// from an earlier request's. So the body and the tail come from one answer,
// one template, whatever the origin's validators are. Errors when the body
// is short or long, or its end is no template's.
function finished(body, from, size, start, end, address, allowedHosts, key, signing) {
  const windowAt = Math.max(0, size - TAIL_WINDOW);
  const window = new Uint8Array(size - windowAt);
  let at = from;  // the template's offset of the next byte that comes
  const finisher = new TransformStream({
    transform(chunk, controller) {
      if (at + chunk.length > size) throw new Error("the origin sent more than it was asked");
      const before = Math.max(0, Math.min(chunk.length, windowAt - at));
      if (before) controller.enqueue(chunk.subarray(0, before));
      if (before < chunk.length) window.set(chunk.subarray(before), at + before - windowAt);
      at += chunk.length;
    },
    async flush(controller) {
      if (at !== size) throw new Error("the origin sent less than it was asked");
      const tail = await copyTail(window, address, allowedHosts, key, signing);
      if (tail instanceof Refused) throw new Error(tail.reason);
      const copy = window.slice();
      copy.set(tail.bytes, copy.length - tail.bytes.length);
      const first = Math.max(start, windowAt) - windowAt;
      if (end + 1 - windowAt > first) controller.enqueue(copy.subarray(first, end + 1 - windowAt));
    },
  });
  return body.pipeThrough(finisher);
}

// A check of the template at the origin once the body of a copy has come
// from it and before the tail goes out: it throws, so that the download is
// cut off before its last bytes, when the template (strong ETag TEMPLATE_ETAG,
// last bytes WINDOW) is no longer the one the tail was made of: written to
// in place while its body was sent, say. A template replaced by a new file
// changes its ETag as well; the body came from the old one all the same, as
// If-Match held when it was asked, but cannot be told from one rewritten.
function unchanged(templateUrl, templateETag, window, name) {
  return async () => {
    const answer = await originFetch(templateUrl, { Range: "bytes=-" + window.length, "If-Match": templateETag });
    let same = answer !== null && answer.status === 206 && answer.headers.get("ETag") === templateETag;
    if (same) {
      const bytes = await readAll(answer.body, window.length);
      same = !(bytes instanceof Refused) && bytes.every((b, i) => b === window[i]);
    } else if (answer) {
      await discard(answer);
    }
    if (!same) {
      console.log("trailurl: template changed during the download, cut off before its end /" + name);
      throw new Error("template changed");
    }
  };
}

// A body of exactly LENGTH bytes: the PARTS (streams, byte arrays and checks,
// async functions that throw to stop it) one after the other. One that
// fails, or a total other than LENGTH, aborts it.
function joined(length, parts, ctx) {
  const { readable, writable } = typeof FixedLengthStream === "function"
    ? new FixedLengthStream(length) : new TransformStream();
  const pump = async () => {
    for (const part of parts) {
      if (part instanceof ReadableStream) {
        await part.pipeTo(writable, { preventClose: true });
      } else if (typeof part === "function") {
        await part();
      } else if (part.length) {
        const writer = writable.getWriter();
        await writer.write(part);
        writer.releaseLock();
      }
    }
    await writable.close();
  };
  ctx.waitUntil(pump().catch((error) => writable.abort(error).catch(() => {})));
  return readable;
}

async function handle(request, env, ctx) {
  const url = new URL(request.url);
  if (request.method !== "GET" && request.method !== "HEAD") return refusal(new Refused(405, "method not allowed"), url.pathname);
  const { secret, refused } = await linkSecret(env.LINK_SECRET);
  if (refused) return refusal(new Refused(500, "worker not configured: LINK_SECRET: " + refused), url.pathname);
  const allowedHosts = encoder.encode(env.ALLOWED_HOSTS || "");
  if (!env.ORIGIN || allowedHosts.length >= (await tailFunction()).tu_hosts_capacity()) {
    return refusal(new Refused(500, "worker not configured"), url.pathname);
  }
  const key = await importSigningKey(env.URL_SIGNING_KEY || "");
  if (key instanceof Refused) return refusal(key, url.pathname);

  const link = await verifyLink(await tailFunction(), secret, url, Math.floor(Date.now() / 1000));
  if (link.refused) return refusal(new Refused(403, link.refused), url.pathname);

  const templateUrl = new URL(link.name, env.ORIGIN.endsWith("/") ? env.ORIGIN : env.ORIGIN + "/");
  // One signature of the address for the whole request: the link's, or
  // one made here.
  const signing = { key, signature: link.signature, inLink: link.signature !== null };
  let answer = await serve(request, link, templateUrl, allowedHosts, signing, ctx, false);
  // The template changed since its end was kept: once more from the origin.
  if (answer === CHANGED) answer = await serve(request, link, templateUrl, allowedHosts, signing, ctx, true);
  if (answer === CHANGED) answer = new Refused(502, "template changed");
  return answer instanceof Refused ? refusal(answer, url.pathname) : answer;
}

const CHANGED = Symbol("the template changed");

async function serve(request, link, templateUrl, allowedHosts, signing, ctx, fresh) {
  const template = await templateEnd(link.name, templateUrl, fresh);
  if (template instanceof Refused) return template;
  const { size, window, templateETag } = template;

  if (signing.key) {
    const refused = await templateKeyRefusal(await tailFunction(), signing.key, window, templateUrl.href);
    if (refused) return refused;
  }
  const tail = await copyTail(window, link.address, allowedHosts, signing.key, signing);
  if (tail instanceof Refused) return tail;
  const tailBytes = tail.bytes;
  const k = tailBytes.length;
  const bodyEnd = size - k;  // the template's bytes before the tail

  const t = await tailFunction();
  const kind = !tail.signed ? t.tu_copy_unsigned()
    : tail.inLink ? t.tu_copy_signed_in_link() : t.tu_copy_signed_per_request();
  const etag = await copyETag(templateETag, link.address, kind, signing.signature);
  const headers = new Headers({
    "Accept-Ranges": "bytes",
    "Cache-Control": "private",
    "Content-Disposition": 'attachment; filename="' + link.name + '"',
    "Content-Type": "application/octet-stream",
  });
  if (etag) headers.set("ETag", etag);

  const range = requestedRange(t, request.headers, size, etag);
  if (range === "unsatisfiable") {
    headers.set("Content-Range", "bytes */" + size);
    headers.set("Content-Length", "0");
    return status(416, headers);
  }
  const start = range ? range.start : 0;
  const end = range ? range.end : size - 1;
  const length = end - start + 1;
  headers.set("Content-Length", String(length));
  if (range) headers.set("Content-Range", "bytes " + start + "-" + end + "/" + size);
  const code = range ? 206 : 200;
  if (request.method === "HEAD") return status(code, headers);
  if (start >= bodyEnd) return new Response(tailBytes.subarray(start - bodyEnd, end + 1 - bodyEnd), { status: code, headers });

  // The part of the range before the tail comes from the origin, the same
  // template as the last bytes came from: with a strong ETag, If-Match on it;
  // without one, a range that reaches the template's last bytes is asked
  // through the end and its tail made of that answer's last bytes; one that
  // ends before them is the same in every template of this size.
  const byETag = strong(t, templateETag);
  const windowAt = size - window.length;
  const whole = !byETag && end >= windowAt;
  const first = whole ? Math.min(start, windowAt) : start;
  const last = whole ? size - 1 : Math.min(end, bodyEnd - 1);
  const originHeaders = { Range: "bytes=" + first + "-" + last };
  if (byETag) originHeaders["If-Match"] = templateETag;
  const part = await originFetch(templateUrl, originHeaders);
  if (!part) return new Refused(502, "origin unreachable");
  if (part.status === 412 || (part.status === 404 && template.kept)) {
    await discard(part);
    return CHANGED;
  }
  if (part.status === 404) {
    await discard(part);
    return new Refused(404, "no such template");
  }
  const wrong = mismatch(part, first, last, size);
  if (wrong) {
    await discard(part);
    // Another size: the template was replaced meanwhile.
    return part.status === 206 && rangeSize(part) !== size && rangeSize(part) >= 0 ? CHANGED : new Refused(502, wrong);
  }
  const counted = part.headers.get("Content-Length") === null;
  if (whole) {
    const body = finished(part.body, first, size, start, end, link.address, allowedHosts, signing.key, signing);
    return new Response(joined(length, [body], ctx), { status: code, headers });
  }
  // An answer that states the range's length has exactly that many bytes or
  // fails (HTTP's framing); one that does not is counted.
  const body = counted ? part.body.pipeThrough(exactly(last - first + 1)) : part.body;
  const tailPart = end >= bodyEnd ? tailBytes.subarray(0, end + 1 - bodyEnd) : new Uint8Array(0);
  // A range that ends before the tail is the origin's answer as it is.
  if (!tailPart.length && !counted) return new Response(body, { status: code, headers });
  // The tail goes out only while the template is still the one it was
  // made of.
  const check = byETag && tailPart.length ? [unchanged(templateUrl, templateETag, window, link.name)] : [];
  return new Response(joined(length, [body, ...check, tailPart], ctx), { status: code, headers });
}

function status(code, headers) {
  return new Response(null, { status: code, headers });
}

export default {
  async fetch(request, env, ctx) {
    try {
      return await handle(request, env, ctx);
    } catch {
      return refusal(new Refused(502, "worker failed"), new URL(request.url).pathname);
    }
  },
};
