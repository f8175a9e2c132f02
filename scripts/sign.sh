#!/usr/bin/env bash
# Signs Windows programs in place with Authenticode (SHA-256):
#   TRAILURL_SIGN_CERT=cert.pem TRAILURL_SIGN_KEY=key.pem sign.sh EXE...
# TRAILURL_SIGN_CERT  the certificate (PEM; may hold the chain after it)
# TRAILURL_SIGN_KEY   its private key (PEM)
# TRAILURL_SIGN_PASS  the key's password, if it has one
# TRAILURL_SIGN_TIMESTAMP  an RFC 3161 time-stamping URL, if wanted
# The password reaches osslsigncode through a file that only this user can
# read, never on a command line, which other users can see.
set -euo pipefail

cert=${TRAILURL_SIGN_CERT:-}
key=${TRAILURL_SIGN_KEY:-}
if [ -z "$cert" ] || [ -z "$key" ]; then
  echo "sign.sh: TRAILURL_SIGN_CERT and TRAILURL_SIGN_KEY must both be set" >&2
  exit 2
fi
for f in "$cert" "$key"; do
  [ -r "$f" ] || { echo "sign.sh: cannot read $f" >&2; exit 2; }
done
[ $# -gt 0 ] || { echo "sign.sh: no program to sign" >&2; exit 2; }

umask 077
private=$(mktemp -d "${TMPDIR:-/tmp}/trailurl-sign.XXXXXX")
trap 'rm -rf "$private"' EXIT
options=(-h sha256 -n trailurl -certs "$cert" -key "$key")
if [ -n "${TRAILURL_SIGN_PASS:-}" ]; then
  # printf is a shell builtin: the password is in no process's arguments.
  printf '%s' "$TRAILURL_SIGN_PASS" > "$private/pass"
  options+=(-readpass "$private/pass")
fi
if [ -n "${TRAILURL_SIGN_TIMESTAMP:-}" ]; then
  options+=(-ts "$TRAILURL_SIGN_TIMESTAMP")
fi

for exe in "$@"; do
  # Signed into a copy first: a failure leaves the program as it was.
  if ! osslsigncode sign "${options[@]}" -in "$exe" -out "$private/signed.exe" > "$private/log" 2>&1; then
    echo "sign.sh: signing $exe failed:" >&2
    cat "$private/log" >&2
    exit 1
  fi
  cat "$private/signed.exe" > "$exe"
  rm -f "$private/signed.exe"
  echo "signed $exe"
done
