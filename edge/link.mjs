// Signed download links: /NAME?u=URL&e=EXPIRY&s=SIGNATURE.
//
// s is the lowercase hex HMAC-SHA256, keyed with the secret's bytes (printable
// ASCII, see readSecret), of the UTF-8 bytes of
//
//     "trailurl-link-1\n" + NAME + "\n" + EXPIRY + "\n" + URL
//
// with NAME the template's file name as it is (never percent-encoded; see
// NAME_RULE), EXPIRY the decimal digits of e as they stand in the link (Unix
// seconds; the link is good while the clock is below it) and URL the value of
// u as URLSearchParams decodes a web form's field (percent-decoding, and '+'
// is a blank; signLink encodes both with encodeURIComponent). Neither NAME
// nor EXPIRY can hold a newline and URL comes last, so no two links share a
// message.
//
// Shared by the Worker and by sign-link.mjs; standard Web APIs only.

const PREFIX = "trailurl-link-1\n";

// A template's name: one path segment of letters, digits, dots, hyphens and
// underscores that does not start with a dot, so that it names a file in the
// origin's folder and nothing else, and needs no quoting in a header.
export const NAME_RULE = /^[A-Za-z0-9_-][A-Za-z0-9._-]{0,254}$/;
const EXPIRY_RULE = /^[0-9]{1,15}$/;
const SIGNATURE_RULE = /^[0-9a-f]{64}$/;

const encoder = new TextEncoder();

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

function message(name, expiry, url) {
  return encoder.encode(PREFIX + name + "\n" + expiry + "\n" + url);
}

function hex(bytes) {
  return Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, "0")).join("");
}

// The path and query of the link for NAME and URL, good until EXPIRY (Unix
// seconds).
export async function signLink(secret, name, url, expiry) {
  if (!NAME_RULE.test(name)) throw new Error("the name must be letters, digits, '.', '-' and '_' only, "
    + "not starting with '.', at most 255 characters: " + JSON.stringify(name));
  const e = String(expiry);
  if (!EXPIRY_RULE.test(e)) throw new Error("the expiry must be a Unix time in seconds: " + e);
  const key = await importKey(secret);
  const s = hex(await crypto.subtle.sign("HMAC", key, message(name, e, url)));
  return "/" + name + "?u=" + encodeURIComponent(url) + "&e=" + e + "&s=" + s;
}

// What a link is: { name, address } when its signature is right and it has
// not expired at NOW (Unix seconds); otherwise { refused } with the kind of
// fault, "malformed link" (u, e and s not there exactly once each and nothing
// more, or ill-formed, or a name that breaks NAME_RULE), "signature does not
// match", or "expired link" (told only of a link whose signature is right).
export async function verifyLink(secret, url, now) {
  const malformed = { refused: "malformed link" };
  const parameters = [...url.searchParams.keys()];
  if (parameters.length !== 3) return malformed;
  const u = url.searchParams.get("u");
  const e = url.searchParams.get("e");
  const s = url.searchParams.get("s");
  if (u === null || e === null || s === null) return malformed;
  if (!EXPIRY_RULE.test(e) || !SIGNATURE_RULE.test(s)) return malformed;
  let name;
  try {
    name = decodeURIComponent(url.pathname.slice(1));
  } catch {
    return malformed;
  }
  if (!NAME_RULE.test(name)) return malformed;
  const signature = new Uint8Array(32);
  for (let i = 0; i < 32; i++) signature[i] = parseInt(s.substr(2 * i, 2), 16);
  // verify compares in constant time.
  const key = await importKey(secret);
  if (!(await crypto.subtle.verify("HMAC", key, signature, message(name, e, u)))) {
    return { refused: "signature does not match" };
  }
  if (Number(e) <= now) return { refused: "expired link" };
  return { name, address: u };
}
