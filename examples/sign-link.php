<?php
// Signs a download link for the trailurl edge servers (the nginx module and
// the Worker), as a shop written in PHP does it:
//
//     php sign-link.php SECRET_FILE NAME URL [SECONDS]
//
// prints /NAME?u=URL&e=EXPIRY&s=SIGNATURE, good for SECONDS (default 86400).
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
// until EXPIRY (Unix seconds).
function trailurl_link(string $secret, string $name, string $url, int $expiry): string {
    if (!preg_match('/\A[A-Za-z0-9_-][A-Za-z0-9._-]{0,254}\z/', $name)) {
        throw new RuntimeException("not a template's name: " . json_encode($name));
    }
    $e = (string) max(0, $expiry);
    $s = hash_hmac('sha256', "trailurl-link-1\n$name\n$e\n$url", $secret);
    // As JavaScript's encodeURIComponent, which leaves !'()* as they are.
    $u = strtr(rawurlencode($url), ['%21' => '!', '%27' => "'", '%28' => '(', '%29' => ')', '%2A' => '*']);
    return "/$name?u=$u&e=$e&s=$s";
}

try {
    if ($argc < 4 || $argc > 5) throw new RuntimeException('usage: php sign-link.php SECRET_FILE NAME URL [SECONDS]');
    $seconds = $argv[4] ?? '86400';
    if (!preg_match('/\A-?[0-9]{1,12}\z/', $seconds)) throw new RuntimeException("SECONDS must be whole seconds: $seconds");
    echo trailurl_link(trailurl_secret($argv[1]), $argv[2], $argv[3], time() + (int) $seconds), "\n";
} catch (RuntimeException $error) {
    fwrite(STDERR, 'sign-link: ' . $error->getMessage() . "\n");
    exit(2);
}
