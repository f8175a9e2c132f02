#!/usr/bin/env bash
# bash scripts/edge.sh ORIGIN_DIR PORT SECRET_FILE [ALLOWED_HOSTS]
#
# Runs the per-download Worker (edge/worker.mjs) under workerd on
# 127.0.0.1:PORT in front of nginx, which serves the templates in ORIGIN_DIR
# on a free loopback port (ORIGIN_DIR may instead be the URL of an origin that
# already runs on loopback, http://127.0.0.1:PORT/: then no nginx is started).
# Links are checked with the secret in SECRET_FILE (docs/formats.md, "Link
# secret file": printable ASCII, the white space around it dropped; another file
# is refused); ALLOWED_HOSTS (stamp's --allowed-hosts syntax) limits the
# addresses further. TRAILURL_URL_SIGNING_KEY names the vendor's private key
# file (PEM, as trailurl-tool key writes it), the Worker's secret
# URL_SIGNING_KEY, with which the copies of signed templates are signed;
# without it such templates are refused. Prints one line once both listen,
# then runs in the foreground until SIGTERM or SIGINT. When the origin stops,
# the Worker goes on answering (502); when workerd stops, so does this script.
#
# Needs nginx (scripts/deps.sh) and workerd (`npm ci` in edge/), and
# build/linux/edge/trailurl-tail.wasm (the linux preset). For tests and
# benchmarks: TRAILURL_TAIL_WASM names another Wasm file, TRAILURL_EDGE_WORKER
# a folder with another worker.mjs and link.mjs, and
# TRAILURL_EDGE_PASSTHROUGH=PORT2 has the same workerd also run a Worker that
# passes requests through to the same origin unchanged, on 127.0.0.1:PORT2.
# TRAILURL_EDGE_SECRET_UNCHECKED=1 hands the secret file to the Worker
# unchecked, so that the Worker's own check of its binding answers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

fail() { echo "edge.sh: $*" >&2; exit 2; }

[ $# -ge 3 ] && [ $# -le 4 ] || fail "usage: bash scripts/edge.sh ORIGIN_DIR PORT SECRET_FILE [ALLOWED_HOSTS]"
origin_url=
if [[ $1 =~ ^http://127\.0\.0\.1:([0-9]{1,5})/$ ]]; then
  origin_url=$1
  origin_port=${BASH_REMATCH[1]}
else
  origin_dir=$(cd "$1" 2>/dev/null && pwd) || fail "$1: no such folder"
fi
port=$2
secret_file=$3
allowed_hosts=${4:-}
passthrough_port=${TRAILURL_EDGE_PASSTHROUGH:-}
is_port() { [[ $1 =~ ^[0-9]{1,5}$ ]] && [ "$1" -ge 1 ] && [ "$1" -le 65535 ]; }
is_port "$port" || fail "$port: not a port number"
[ -z "$passthrough_port" ] || is_port "$passthrough_port" || fail "$passthrough_port: not a port number"
[ -r "$secret_file" ] || fail "$secret_file: cannot read the secret"
# Host names, ';' or ',' between them, or '*': the Worker checks them as stamp does.
[[ $allowed_hosts =~ ^[A-Za-z0-9.,\;*-]*$ ]] || fail "$allowed_hosts: not a list of host names"
signing_key=${TRAILURL_URL_SIGNING_KEY:-}
if [ -n "$signing_key" ]; then
  # The Worker reads it by the key files' rule, and refuses what breaks it.
  [ -r "$signing_key" ] || fail "$signing_key: cannot read the URL signing key"
fi

worker_dir=$(realpath -m "${TRAILURL_EDGE_WORKER:-$root/edge}")
wasm=$(realpath -m "${TRAILURL_TAIL_WASM:-$root/build/linux/edge/trailurl-tail.wasm}")
[ -r "$worker_dir/worker.mjs" ] || fail "$worker_dir/worker.mjs: no such Worker"
[ -r "$wasm" ] || fail "$wasm: missing (cmake --build --preset linux)"
# The secret as every reader takes it; one that some reader would take
# otherwise is refused here (and by the Worker itself, 500).
if [ -z "${TRAILURL_EDGE_SECRET_UNCHECKED:-}" ]; then
  command -v node > /dev/null || fail "node is not installed (bash scripts/deps.sh)"
  problem=$(node "$root/edge/check-secret.mjs" --wasm "$wasm" "$secret_file" 2>&1) || fail "${problem#check-secret: }"
fi
case $(uname -m) in
  x86_64) platform=linux-64 ;;
  aarch64) platform=linux-arm64 ;;
  *) fail "no workerd for $(uname -m)" ;;
esac
workerd=$root/edge/node_modules/@cloudflare/workerd-$platform/bin/workerd
[ -x "$workerd" ] || fail "$workerd: missing (run npm ci in edge/)"
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -n "$origin_url" ] || [ -x "$nginx" ] || fail "nginx is not installed (bash scripts/deps.sh)"

work=$(mktemp -d "${TMPDIR:-/tmp}/trailurl-edge.XXXXXX")
nginx_pid=
workerd_pid=
stop() {
  trap - TERM INT EXIT
  set +e
  [ -n "$workerd_pid" ] && kill "$workerd_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null
  wait
  rm -rf "$work"
}
trap 'stop; exit 0' TERM INT
trap stop EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

. "$root/scripts/ports.sh"

wait_listening() {  # PORT PID NAME: up to 20 s
  for _ in $(seq 200); do
    kill -0 "$2" 2>/dev/null || fail "$3 stopped while starting (see above)"
    held_by "$1" "$2" && return 0
    sleep 0.1
  done
  fail "$3 does not listen on 127.0.0.1:$1"
}

# Something else listening there would pass for the Worker.
for p in "$port" $passthrough_port; do
  ! listening "$p" || fail "127.0.0.1:$p is in use"
done

if [ -n "$origin_url" ]; then
  listening "$origin_port" || fail "nothing listens on $origin_url"
else
  # nginx: one process, as the user running this script, everything in $work.
  origin_port=$(free_port)
  mkdir -p "$work/nginx"
  cat > "$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log stderr error;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { }
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$origin_port;
    root "$origin_dir";
    location / { }
  }
}
EOF
  "$nginx" -p "$work/nginx" -e stderr -c "$work/nginx/nginx.conf" >&2 &
  nginx_pid=$!
  wait_listening "$origin_port" "$nginx_pid" nginx
fi

# workerd: the Worker, its modules and settings, reachable only from here, and
# allowed to fetch from loopback only.
ln -s "$worker_dir/worker.mjs" "$work/worker.mjs"
ln -s "$worker_dir/link.mjs" "$work/link.mjs"
ln -s "$wasm" "$work/trailurl-tail.wasm"
ln -s "$(realpath "$secret_file")" "$work/secret"
signing_binding=
if [ -n "$signing_key" ]; then
  ln -s "$(realpath "$signing_key")" "$work/url-signing-key"
  signing_binding='(name = "URL_SIGNING_KEY", text = embed "url-signing-key"),'
fi
passthrough_service=
passthrough_socket=
if [ -n "$passthrough_port" ]; then
  ln -s "$root/bench/passthrough.mjs" "$work/passthrough.mjs"
  passthrough_service='(name = "passthrough", worker = (
      modules = [(name = "passthrough.mjs", esModule = embed "passthrough.mjs")],
      compatibilityDate = "2025-06-01",
      bindings = [(name = "ORIGIN", text = "http://127.0.0.1:'$origin_port'/")],
      globalOutbound = "origin")),'
  passthrough_socket='(name = "passthrough", address = "127.0.0.1:'$passthrough_port'", http = (), service = "passthrough"),'
fi
cat > "$work/edge.capnp" <<EOF
using Workerd = import "/workerd/workerd.capnp";
const config :Workerd.Config = (
  services = [
    (name = "edge", worker = .edge),
    (name = "origin", network = (allow = ["local"])),
    $passthrough_service
  ],
  sockets = [
    (name = "http", address = "127.0.0.1:$port", http = (), service = "edge"),
    $passthrough_socket
  ],
);
const edge :Workerd.Worker = (
  modules = [
    (name = "worker.mjs", esModule = embed "worker.mjs"),
    (name = "link.mjs", esModule = embed "link.mjs"),
    (name = "trailurl-tail.wasm", wasm = embed "trailurl-tail.wasm"),
  ],
  compatibilityDate = "2025-06-01",
  bindings = [
    (name = "ORIGIN", text = "http://127.0.0.1:$origin_port/"),
    (name = "LINK_SECRET", text = embed "secret"),
    (name = "ALLOWED_HOSTS", text = "$allowed_hosts"),
    $signing_binding
  ],
  globalOutbound = "origin",
);
EOF
"$workerd" serve "$work/edge.capnp" >&2 &
workerd_pid=$!
wait_listening "$port" "$workerd_pid" workerd
[ -z "$passthrough_port" ] || wait_listening "$passthrough_port" "$workerd_pid" workerd

echo "edge: http://127.0.0.1:$port/ in front of http://127.0.0.1:$origin_port/ (nginx pid ${nginx_pid:-none}, workerd pid $workerd_pid)"
# Until a signal, or until workerd stops. The origin may stop meanwhile.
while kill -0 "$workerd_pid" 2>/dev/null; do
  wait "$workerd_pid" && status=0 || status=$?
  # A trapped signal interrupts wait with a status above 128 while workerd runs on.
  kill -0 "$workerd_pid" 2>/dev/null || { workerd_pid=; echo "edge.sh: workerd stopped ($status)" >&2; exit 1; }
done
exit 1
