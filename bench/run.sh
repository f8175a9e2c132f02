#!/usr/bin/env bash
# Benchmarks of the Linux programs, each a ratio against a reference that
# runs in the same session, in alternating pairs:
#  0. the launcher's start-up alone (no arguments) against a do-nothing C
#     program;
#  1. an extraction run against the do-nothing C program (target <= 1.2);
#  2. extraction from a 64 GiB sparse host against a 1 KiB host (<= 1.05);
#  3. time until the box is on screen against zenity showing the same box
#     (<= 1.0); and a launcher that holds a key, on a signed URL file,
#     against the launcher as it was before signed addresses (built here from
#     REFERENCE_COMMIT) on the same address unsigned (<= 1.05); and the
#     German box, then a launcher with English texts, against the launcher
#     before the texts (TEXTS_REFERENCE_COMMIT) (<= 1.05 each);
#  4. trailurl-tool stamp -o of a 1 GiB host, half data and half holes,
#     against cp of the same file on the same file system (<= 1.0);
#  5. trailurl-tool show of a 64 GiB sparse host against a 1 KiB host
#     (<= 1.05);
#  6. trailurl-tool stamp -o of a signed exe against osslsigncode verify of
#     it, for the record;
#  7. the tail function of templates (trailurl-tool template): its time a
#     call in C++ and as WebAssembly under node (goal <= 10 us each), on a
#     1 KiB and a 64 GiB sparse template by turns (large / small <= 1.05),
#     and on a dual-signed exe's template, whose tail also balances the
#     CheckSum;
#  8-10. the per-download Worker under workerd (bench/edge.py): 80 MiB
#     downloads and requests for the last K bytes against a pass-through
#     Worker (>= 0.9, and for the record the same body through a
#     FixedLengthStream; >= 0.8), and workerd's memory during 50 parallel
#     downloads of a 1 GiB against an 80 MiB template (<= 1.1).
# 11. trailurl-tool stamp -o of each signed MSI fixture of tests/support/msi.py
#     against cp of the same file, on tmpfs and on the disk of $TMPDIR, with
#     the sizes before and after, for the record.
# 12-15. the nginx module (bench/nginx_module.py) against the same nginx
#     serving the template as a static file: full downloads of an 80 MiB and a
#     1 GiB template (>= 0.95), requests for the last K bytes against static
#     ranges (>= 0.9), the worker's memory during 50 parallel downloads, 1 GiB
#     against 80 MiB (<= 1.05), and for the record the Worker against the same
#     static nginx.
# 16. a signed 80 MiB template's downloads against the unsigned one's through
#     the Worker with the vendor's key (bench/edge.py; signing should cost
#     nothing measurable), and for the record the last K bytes;
# 17. the same through the nginx module (bench/nginx_module.py).
# 18-21. the edge under wrk's load (bench/edge_load.py): the module against
#     the same nginx serving the same bytes as a static file (64 KiB and 2 MiB
#     copies, tail-only requests), copies of links that carry the signature
#     against unsigned ones, the nginx worker's system calls per request, and
#     for the record the Worker against its pass-through.
# 0-2 and 4-5 run on tmpfs and again on the disk of $TMPDIR. PAIRS (default
# 400) sets the number of pairs; BOX_PAIRS (30) for 3, COPY_PAIRS (20) for 4.
# With arguments, only the lines they name run: bench/run.sh 5, or 2 5 7
# (8-10 and 16, 12-15 and 17, and 18-21 run as a group each, through their
# scripts).
set -euo pipefail
only=" $* "
want() {  # LINE...: whether one of these lines was asked for
  [ "$only" = "  " ] && return 0
  local line
  for line in "$@"; do [[ "$only" == *" $line "* ]] && return 0; done
  return 1
}
cd "$(dirname "$0")/.."

bash scripts/deps.sh linux zenity g++-mingw-w64-x86-64
cmake --preset linux >/dev/null
cmake --build --preset linux --target trailurl trailurl-tool bench_noop pairtime tail_bench trailurl_tail_wasm \
  $(grep -q '^TRAILURL_NGINX_MODULE:INTERNAL=.' build/linux/CMakeCache.txt && echo trailurl_nginx_module) >/dev/null
build=$PWD/build/linux
bench=$build/bench
exe=$build/trailurl
tool=$build/trailurl-tool
pairs=${PAIRS:-400}
copy_pairs=${COPY_PAIRS:-20}
host=$(sed -n 's/^TRAILURL_PURCHASE_HOST:STRING=//p' "$build/CMakeCache.txt")
url=https://www.example.com/buy

make_host() {  # FILE SIZE: a host file of SIZE bytes (sparse) with a trailer
  truncate -s "$2" "$1"
  "$tool" stamp "$1" "$url"
}

work=
trap 'rm -rf "$work"' EXIT
for where in /dev/shm "${TMPDIR:-/tmp}"; do
  want 0 1 2 4 5 || break
  work=$(mktemp -d "$where/trailurl-bench.XXXXXX")
  make_host "$work/small.dat" 1024
  make_host "$work/big.dat" $((64 << 30))
  # 1 GiB: a MiB of data, a MiB of hole, and so on.
  want 4 && python3 -c 'import os, sys
with open(sys.argv[1], "wb") as f:
    for at in range(0, 1 << 30, 2 << 20):
        f.seek(at)
        f.write(os.urandom(1 << 20))
    f.truncate(1 << 30)' "$work/half.dat"
  fs=$(stat -f -c %T "$where")
  echo "== on $where ($fs)"
  if want 0; then
    echo -n "0. start-up alone (no arguments) / do-nothing C program: "
    "$bench/pairtime" "$pairs" "$exe" --vs "$bench/bench_noop"
  fi
  if want 1; then
    echo -n "1. extraction / do-nothing C program:  "
    "$bench/pairtime" "$pairs" "$exe" "$work/small.dat" "$work/link.dat" --vs "$bench/bench_noop"
  fi
  if want 2; then
    echo -n "2. 64 GiB sparse host / 1 KiB host:    "
    "$bench/pairtime" "$pairs" "$exe" "$work/big.dat" "$work/link.dat" --vs "$exe" "$work/small.dat" "$work/link.dat"
  fi
  if want 4; then
    echo -n "4. stamp -o of 1 GiB half holes / cp:  "
    "$bench/pairtime" "$copy_pairs" "$tool" stamp -o "$work/out.dat" "$work/half.dat" "$url" \
      --vs /bin/cp "$work/half.dat" "$work/copy.dat"
  fi
  if want 5; then
    echo -n "5. show, 64 GiB sparse / 1 KiB host:   "
    "$bench/pairtime" "$pairs" "$tool" show "$work/big.dat" --vs "$tool" show "$work/small.dat"
  fi
  rm -rf "$work"
done

work=$(mktemp -d /dev/shm/trailurl-bench.XXXXXX)
if want 3; then
  make_host "$work/h.dat" 0
  "$exe" "$work/h.dat" "$work/link.dat"
  echo -n "3. "
  python3 bench/boxtime.py "$exe" "$work/link.dat" "$host" "${BOX_PAIRS:-30}"
  # main before signed addresses: the launcher with no record and no key.
  reference_commit=${REFERENCE_COMMIT:-1bc461b8e559d3c422e90ea87304493d5baed21b}
  if git cat-file -e "$reference_commit^{commit}" 2>/dev/null; then
    mkdir "$work/reference"
    git archive "$reference_commit" | tar -x -C "$work/reference"
    cmake -S "$work/reference" -B "$work/reference/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$work/reference/build" --target trailurl -j4 >/dev/null
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/vendor.key" 2>/dev/null
    openssl pkey -in "$work/vendor.key" -pubout -out "$work/vendor.pub"
    "$tool" launcher -o "$work/keyed" --public-key "$work/vendor.pub" "$exe"
    chmod +x "$work/keyed"
    "$tool" urlfile -o "$work/signed.dat" --sign-key "$work/vendor.key" "$url"
    "$tool" urlfile -o "$work/unsigned.dat" "$url"
    echo -n "3. keyed launcher, signed URL file / launcher before signed addresses: "
    python3 bench/boxtime.py "$work/keyed" "$work/signed.dat" "$host" "${BOX_PAIRS:-30}" \
      --vs "$work/reference/build/trailurl" "$work/unsigned.dat"
  else
    echo "3. keyed launcher: skipped, the history lacks $reference_commit"
  fi
  # main before the texts: the launcher with the German box alone.
  texts_commit=${TEXTS_REFERENCE_COMMIT:-5ea02dae72887cbeacdbeace52e1e896b7777c5f}
  if git cat-file -e "$texts_commit^{commit}" 2>/dev/null; then
    mkdir "$work/before-texts"
    git archive "$texts_commit" | tar -x -C "$work/before-texts"
    cmake -S "$work/before-texts" -B "$work/before-texts/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
      >/dev/null
    cmake --build "$work/before-texts/build" --target trailurl -j4 >/dev/null
    printf '[en]\ncaption = Buy the full version\ntext = You will now be taken to {host} to buy the full version.\n' \
      > "$work/texts.txt"
    "$tool" launcher -o "$work/texts" --texts "$work/texts.txt" "$exe"
    chmod +x "$work/texts"
    echo -n "3. German box / launcher before the texts: "
    python3 bench/boxtime.py "$exe" "$work/link.dat" "$host" "${BOX_PAIRS:-30}" --locale en_US.UTF-8 \
      --vs "$work/before-texts/build/trailurl" "$work/link.dat"
    echo -n "3. English texts, LANG=en_US / launcher before the texts: "
    python3 bench/boxtime.py "$work/texts" "$work/link.dat" "$host" "${BOX_PAIRS:-30}" --locale en_US.UTF-8 \
      --caption "Buy the full version" --vs "$work/before-texts/build/trailurl" "$work/link.dat"
  else
    echo "3. texts: skipped, the history lacks $texts_commit"
  fi
fi

if want 6 7; then
signed=$(python3 -c 'import sys; sys.path.insert(0, "tests/support"); import signing
print(signing.Fixtures(sys.argv[1]).signed("x64", "dual"))' "$work/signing")
fi
if want 6; then
  echo -n "6. stamp -o of a signed exe / osslsigncode verify: "
  "$bench/pairtime" 100 "$tool" stamp -o "$work/stamped.exe" "$signed" "$url" \
    --vs "$(command -v osslsigncode)" verify -CAfile "$work/signing/cs.pem" -in "$signed"
fi

if want 7; then
wasm=$build/edge/trailurl-tail.wasm
head -c 1024 /dev/urandom > "$work/small.plain"
truncate -s $((64 << 30)) "$work/large.template"
"$tool" template -o "$work/small.template" "$work/small.plain" "$url"
"$tool" template "$work/large.template" "$url"
"$tool" template -o "$work/signed.template" "$signed" "$url"
echo "7. tail function, 1 KiB / 64 GiB template:"
echo -n "   "; "$bench/tail_bench" 21 20000 "$work/small.template" "$work/large.template"
echo -n "   "; node bench/tail_bench.mjs "$wasm" 21 20000 "$work/small.template" "$work/large.template"
echo "   on a dual-signed exe's template (K = 265):"
echo -n "   "; "$bench/tail_bench" 21 20000 "$work/signed.template" "$work/signed.template"
echo -n "   "; node bench/tail_bench.mjs "$wasm" 21 20000 "$work/signed.template" "$work/signed.template"
fi
rm -rf "$work"

if want 8 9 10 12 13 14 15 18 19 20 21; then
  [ -x edge/node_modules/.bin/workerd ] || (cd edge && npm ci --no-audit --no-fund >/dev/null)
fi
if want 8 9 10 16; then python3 bench/edge.py "$build"; fi
if want 12 13 14 15 17; then python3 bench/nginx_module.py "$build"; fi
if want 18 19 20 21; then python3 bench/edge_load.py "$build"; fi
want 11 || exit 0

# 11. Each signed package, copied to the file system under test first.
packages=$(mktemp -d /dev/shm/trailurl-bench.XXXXXX)
trap 'rm -rf "$work" "$packages"' EXIT
fixtures=$(python3 -c 'import sys; sys.path.insert(0, "tests/support"); import msi, signing
made = msi.Packages(sys.argv[1], signing.Fixtures(sys.argv[1]))
for size, kind in [("small", k) for k in msi.KINDS] + [("large", "single"), ("fat_full", "single")]:
    print(size + "-" + kind, made.signed(size, kind))' "$packages")
for where in /dev/shm "${TMPDIR:-/tmp}"; do
  work=$(mktemp -d "$where/trailurl-bench.XXXXXX")
  echo "11. stamp -o of a signed MSI / cp, on $where ($(stat -f -c %T "$where")):"
  while read -r name path; do
    cp "$path" "$work/in.msi"
    "$tool" stamp -o "$work/out.msi" "$work/in.msi" "$url"
    printf '   %-20s %9d -> %9d bytes: ' "$name" "$(stat -c %s "$work/in.msi")" "$(stat -c %s "$work/out.msi")"
    "$bench/pairtime" 50 "$tool" stamp -o "$work/out.msi" "$work/in.msi" "$url" --vs /bin/cp "$work/in.msi" "$work/copy.msi"
  done <<< "$fixtures"
  rm -rf "$work"
done
