<?php
// Signs a download link for the trailurl edge servers (the nginx module and
// the Worker), as a shop written in PHP does it:
//
//     php sign-link.php [--sign-key KEY_FILE] SECRET_FILE NAME URL [SECONDS]
//
// prints /NAME?u=URL&e=EXPIRY&s=SIGNATURE, good for SECONDS (default 86400).
// With --sign-key, the vendor's private key (PEM, as trailurl-tool key writes
// it), the link also carries the URL's signature:
// /NAME?u=URL&e=EXPIRY&g=URL_SIGNATURE&s=SIGNATURE, which the servers put
// into the copy, so that they need no key of their own.
// The servers check the address (400 for one that trailurl-tool stamp would
// refuse); trailurl-tool link checks it before it signs.

// The secret: the file's bytes without the blanks, tabs, CRs and LFs around
// them, which must be printable ASCII.
function trailurl_secret(string $file): string {
    $bytes = @file_get_contents($file);
    if ($bytes === false) throw new RuntimeException("$file: cannot be read");
    $secret = trim($bytes, " \t\r\n");
    if ($secret === '') throw new RuntimeException("$file: the secret is empty");
    if (preg_match('/[^\x20-\x7e]/', $secret)) throw new RuntimeException("$file: the secret must be printable ASCII");
    return $secret;
}

// The link's path and query for the template NAME and the address URL, good
// until EXPIRY (Unix seconds), carrying SIGNATURE (trailurl_url_signature's)
// when there is one.
function trailurl_link(string $secret, string $name, string $url, int $expiry, ?string $signature = null): string {
    if (!preg_match('/\A[A-Za-z0-9_-][A-Za-z0-9._-]{0,254}\z/', $name)) {
        throw new RuntimeException("not a template's name: " . json_encode($name));
    }
    $e = (string) max(0, $expiry);
    $message = $signature === null ? "trailurl-link-1\n$name\n$e\n$url" : "trailurl-link-2\n$name\n$e\n$signature\n$url";
    $s = hash_hmac('sha256', $message, $secret);
    // As JavaScript's encodeURIComponent, which leaves !'()* as they are.
    $u = strtr(rawurlencode($url), ['%21' => '!', '%27' => "'", '%28' => '(', '%29' => ')', '%2A' => '*']);
    $g = $signature === null ? '' : "&g=$signature";
    return "/$name?u=$u&e=$e$g&s=$s";
}

// The vendor's signature of URL with the ECDSA P-256 private key in
// KEY_FILE, over "trailurl/signed-url/1\n" and the URL, with SHA-256: r then
// s, 32 bytes each, as 128 lowercase hex digits.
function trailurl_url_signature(string $key_file, string $url): string {
    $pem = @file_get_contents($key_file);
    if ($pem === false) throw new RuntimeException("$key_file: cannot be read");
    $key = openssl_pkey_get_private($pem);
    if ($key === false) throw new RuntimeException("$key_file: not an unencrypted private key in PEM");
    $details = openssl_pkey_get_details($key);
    if ($details['type'] !== OPENSSL_KEYTYPE_EC || ($details['ec']['curve_name'] ?? '') !== 'prime256v1') {
        throw new RuntimeException("$key_file: not an ECDSA P-256 key");
    }
    if (strlen($url) > 259) throw new RuntimeException("the address is longer than 259 bytes");
    if (!openssl_sign("trailurl/signed-url/1\n$url", $der, $key, OPENSSL_ALGO_SHA256)) {
        throw new RuntimeException("$key_file: the key does not sign");
    }
    return bin2hex(trailurl_raw_signature($der));
}

// r then s, 32 bytes each, of the DER SEQUENCE { INTEGER r, INTEGER s } that
// openssl_sign gives (at most 72 bytes for P-256, so one-byte lengths).
function trailurl_raw_signature(string $der): string {
    if (strlen($der) < 8 || $der[0] !== "\x30" || ord($der[1]) !== strlen($der) - 2) {
        throw new RuntimeException('not an ECDSA signature');
    }
    $raw = '';
    $at = 2;
    foreach ([0, 1] as $part) {
        $length = $at + 2 <= strlen($der) && $der[$at] === "\x02" ? ord($der[$at + 1]) : 0;
        $value = ltrim(substr($der, $at + 2, $length), "\0");
        if ($length === 0 || $at + 2 + $length > strlen($der) || strlen($value) > 32) {
            throw new RuntimeException('not an ECDSA signature');
        }
        $raw .= str_pad($value, 32, "\0", STR_PAD_LEFT);
        $at += 2 + $length;
    }
    if ($at !== strlen($der)) throw new RuntimeException('not an ECDSA signature');
    return $raw;
}

try {
    $args = array_slice($argv, 1);
    $key_file = null;
    if (($args[0] ?? '') === '--sign-key' && count($args) >= 2) {
        $key_file = $args[1];
        $args = array_slice($args, 2);
    }
    if (count($args) < 3 || count($args) > 4) {
        throw new RuntimeException('usage: php sign-link.php [--sign-key KEY_FILE] SECRET_FILE NAME URL [SECONDS]');
    }
    $seconds = $args[3] ?? '86400';
    if (!preg_match('/\A-?[0-9]{1,12}\z/', $seconds)) throw new RuntimeException("SECONDS must be whole seconds: $seconds");
    $secret = trailurl_secret($args[0]);
    $signature = $key_file === null ? null : trailurl_url_signature($key_file, $args[2]);
    echo trailurl_link($secret, $args[1], $args[2], time() + (int) $seconds, $signature), "\n";
} catch (RuntimeException $error) {
    fwrite(STDERR, 'sign-link: ' . $error->getMessage() . "\n");
    exit(2);
}
