// Signed download links: /NAME?u=URL&e=EXPIRY&s=MAC, or, carrying the URL's
// signature, /NAME?u=URL&e=EXPIRY&g=SIG&s=MAC.
//
// s is the lowercase hex HMAC-SHA256, keyed with the secret's bytes (printable
// ASCII, see readSecret), of
//
//     "trailurl-link-1\n" NAME "\n" EXPIRY "\n" URL              without g
//     "trailurl-link-2\n" NAME "\n" EXPIRY "\n" SIG "\n" URL     with g
//
// with NAME the template's file name, EXPIRY the digits of e (Unix seconds;
// the link is good while the clock is below it), SIG g's 128 lowercase hex
// digits (the vendor's ECDSA P-256 signature of the URL, r then s, which the
// copy carries) and URL the value of u as a web form's field decodes. Every
// rule of it (the query's reading, the name, the expiry, the hex, the
// message, the link's text) is the format unit's (format/link.h), in
// trailurl-tail.wasm, whose exports T each function here takes; this file
// does the Web API work: WebCrypto's HMAC, and the module's buffers.
//
// Shared by the Worker and by sign-link.mjs; standard Web APIs only.

const encoder = new TextEncoder();
const decoder = new TextDecoder();

// The secret in a secret file's BYTES (a Uint8Array), by the one rule every
// reader keeps (format/secret.h: ASCII white space trimmed at both ends, the
// rest printable ASCII), which T, the exports of trailurl-tail.wasm,
// applies: { secret } (its text, the HMAC key's bytes as they are), or
// { refused } with the reason, naming the byte at fault ("at byte N", the
// first being 1), never what it holds.
export function readSecret(t, bytes) {
  const capacity = t.tu_secret_capacity();
  if (bytes.length > capacity) return { refused: "the secret file is longer than " + capacity + " bytes" };
  new Uint8Array(t.memory.buffer).set(bytes, t.tu_secret_file());
  const fault = t.tu_secret(bytes.length);
  const [start, length, position] = new Uint32Array(t.memory.buffer, t.tu_secret_span(), 3);
  if (fault === 0) return { secret: new TextDecoder().decode(bytes.subarray(start, start + length)) };
  const memory = new Uint8Array(t.memory.buffer);
  const at = t.tu_secret_reason(fault);
  const reason = new TextDecoder().decode(memory.subarray(at, memory.indexOf(0, at)));
  return { refused: fault === t.tu_secret_not_printable() ? "at byte " + (position + 1) + ": " + reason : reason };
}

// The key for the last secret used, imported once.
let cached = { secret: null, key: null };

async function importKey(secret) {
  if (cached.secret !== secret) {
    const key = await crypto.subtle.importKey("raw", encoder.encode(secret), { name: "HMAC", hash: "SHA-256" },
      false, ["sign", "verify"]);
    cached = { secret, key };
  }
  return cached.key;
}

// The module's memory as bytes, looked up anew after each call that may grow
// it.
function memory(t) {
  return new Uint8Array(t.memory.buffer);
}

// The path and query of the link for NAME and URL, good until EXPIRY (Unix
// seconds), and with SIGNATURE (64 bytes, or null for none) carried in g.
export async function signLink(t, secret, name, url, expiry, signature = null) {
  const nameBytes = encoder.encode(name);
  const urlBytes = encoder.encode(url);
  const expiryBytes = encoder.encode(String(expiry));
  const lengths = [nameBytes.length, urlBytes.length, expiryBytes.length, signature ? 1 : 0];
  const put = () => {
    if (nameBytes.length <= 255) memory(t).set(nameBytes, t.tu_link_name());
    if (urlBytes.length <= t.tu_url_capacity()) memory(t).set(urlBytes, t.tu_link_url());
    if (expiryBytes.length <= 16) memory(t).set(expiryBytes, t.tu_link_expiry());
    if (signature) memory(t).set(signature, t.tu_link_signature());
  };
  put();
  const length = t.tu_link_mint(...lengths);
  if (length === -1) throw new Error("the name must be letters, digits, '.', '-' and '_' only, "
    + "not starting with '.', at most 255 characters: " + JSON.stringify(name));
  if (length === -2) throw new Error("the expiry must be a Unix time in seconds: " + expiry);
  if (length <= 0) throw new Error("the URL is longer than " + t.tu_url_capacity() + " bytes");
  const message = memory(t).slice(t.tu_link_message(), t.tu_link_message() + length);
  const mac = new Uint8Array(await crypto.subtle.sign("HMAC", await importKey(secret), message));
  put();
  memory(t).set(mac, t.tu_link_mac());
  const n = t.tu_link_text(...lengths);
  return decoder.decode(memory(t).slice(t.tu_link_out(), t.tu_link_out() + n));
}

// What a link (URL, a URL object) is: { name, address, signature } when
// its HMAC is right and it has not expired at NOW (Unix seconds), with
// signature the 64 bytes g carries or null; otherwise { refused } with the
// kind of fault, "malformed link" (u, e and s not there exactly once each, g
// more than once, anything more, or ill-formed, or a name that breaks the
// name rule), "signature does not match", or "expired link" (told only of a
// link whose HMAC is right).
export async function verifyLink(t, secret, url, now) {
  const query = encoder.encode(url.search.slice(1));
  const path = encoder.encode(url.pathname.slice(1));
  if (query.length <= 16384) memory(t).set(query, t.tu_link_query());
  if (path.length <= 768) memory(t).set(path, t.tu_link_path());
  if (t.tu_link_read(query.length, path.length) !== 0) return { refused: "malformed link" };
  const [urlLength, nameLength, expiryLength, signed, messageLength] =
    new Uint32Array(t.memory.buffer, t.tu_link_parts(), 5);
  const bytes = memory(t);
  const name = decoder.decode(bytes.slice(t.tu_link_name(), t.tu_link_name() + nameLength));
  const address = decoder.decode(bytes.slice(t.tu_link_url(), t.tu_link_url() + urlLength));
  const expiry = Number(decoder.decode(bytes.slice(t.tu_link_expiry(), t.tu_link_expiry() + expiryLength)));
  const mac = bytes.slice(t.tu_link_mac(), t.tu_link_mac() + 32);
  const signature = signed ? bytes.slice(t.tu_link_signature(), t.tu_link_signature() + 64) : null;
  const message = bytes.slice(t.tu_link_message(), t.tu_link_message() + messageLength);
  // verify compares in constant time.
  if (!(await crypto.subtle.verify("HMAC", await importKey(secret), mac, message))) {
    return { refused: "signature does not match" };
  }
  if (expiry <= now) return { refused: "expired link" };
  return { name, address, signature };
}

const ECDSA = { name: "ECDSA", namedCurve: "P-256" };

// BYTES in base64url without padding, as a JWK's members hold them.
function base64url(bytes) {
  return btoa(String.fromCharCode(...bytes)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

// The vendor's ECDSA P-256 private key file's TEXT (a string, or its bytes
// as a Uint8Array), read by the rule every reader of a key file keeps
// (format/key_file.h, in T): PEM PKCS#8 or "EC PRIVATE KEY" with the public
// point, one key a file. { key: { sign, verify } }, the key and its public
// half as WebCrypto keys, or { refused } with the reason, which holds
// nothing of the text. Neither the text nor the key is ever shown.
export async function readSigningKey(t, text) {
  const bytes = typeof text === "string" ? encoder.encode(text) : text;
  const capacity = t.tu_key_capacity();
  let fault;
  if (bytes.length > capacity) {
    fault = t.tu_key(capacity + 1);
  } else {
    memory(t).set(bytes, t.tu_key_file());
    fault = t.tu_key(bytes.length);
  }
  const parts = memory(t).slice(t.tu_key_parts(), t.tu_key_parts() + 96);
  t.tu_key_clear();
  if (fault !== 0) {
    const at = t.tu_key_reason(fault);
    return { refused: decoder.decode(memory(t).subarray(at, memory(t).indexOf(0, at))) };
  }
  const jwk = { kty: "EC", crv: "P-256", x: base64url(parts.subarray(32, 64)), y: base64url(parts.subarray(64, 96)) };
  const d = base64url(parts.subarray(0, 32));
  parts.fill(0);
  const key = {};
  try {
    key.verify = await crypto.subtle.importKey("jwk", jwk, ECDSA, false, ["verify"]);
  } catch {
    return { refused: "the public key is not a point of the P-256 curve" };
  }
  // The point must be d's: some WebCrypto refuses another point with d,
  // and what the key signs must verify under it.
  const notItsOwn = { refused: "the private key's public key is not its own" };
  try {
    key.sign = await crypto.subtle.importKey("jwk", { ...jwk, d }, ECDSA, false, ["sign"]);
  } catch {
    return notItsOwn;
  }
  const probe = encoder.encode("trailurl/key-check");
  const signature = await crypto.subtle.sign({ name: "ECDSA", hash: "SHA-256" }, key.sign, probe);
  if (!(await crypto.subtle.verify({ name: "ECDSA", hash: "SHA-256" }, key.verify, signature, probe))) return notItsOwn;
  return { key };
}

// Whether the signed template whose last N bytes are in T's
// tu_template_tail() was signed with KEY ({ verify }): its record's
// signature of its own URL verifies under the key. true for a template
// that carries no record.
export async function templateSignedWith(t, key, n) {
  const length = t.tu_template_signature(n);
  if (length === 0) return true;
  const signature = memory(t).slice(t.tu_signature(), t.tu_signature() + 64);
  const messageLength = t.tu_signed_message(length - 1);
  if (messageLength === 0) return false;
  const message = memory(t).slice(t.tu_message(), t.tu_message() + messageLength);
  return crypto.subtle.verify({ name: "ECDSA", hash: "SHA-256" }, key.verify, signature, message);
}

// The message signed for ADDRESS (format/signed_url.h's, from T), or null
// for an address longer than it takes.
function signedMessage(t, address) {
  const url = encoder.encode(address);
  if (url.length > t.tu_url_capacity()) return null;
  memory(t).set(url, t.tu_url());
  const length = t.tu_signed_message(url.length);
  return length ? memory(t).slice(t.tu_message(), t.tu_message() + length) : null;
}

// The signature (64 bytes, r then s: WebCrypto's own form) of ADDRESS made
// with KEY ({ sign }), or null for an address longer than 259 bytes.
export async function signAddress(t, key, address) {
  const message = signedMessage(t, address);
  if (!message) return null;
  return new Uint8Array(await crypto.subtle.sign({ name: "ECDSA", hash: "SHA-256" }, key.sign, message));
}

// Whether SIGNATURE (64 bytes, r then s) is KEY's ({ verify }) over ADDRESS.
export async function addressSignatureVerifies(t, key, address, signature) {
  const message = signedMessage(t, address);
  return message !== null && crypto.subtle.verify({ name: "ECDSA", hash: "SHA-256" }, key.verify, signature, message);
}
