#!/usr/bin/env bash
# bash scripts/edge-nginx.sh TEMPLATES_DIR PORT SECRET_FILE [ALLOWED_HOSTS]
#
# Runs the distribution's nginx with the per-download module
# (ngx_http_trailurl_module, edge/nginx/) on 127.0.0.1:PORT: links
# /NAME?u=URL&e=EXPIRY&s=SIG to the templates in TEMPLATES_DIR, checked with
# the secret in SECRET_FILE (docs/formats.md, "Link secret file");
# ALLOWED_HOSTS (stamp's --allowed-hosts syntax) limits the addresses further.
# TRAILURL_URL_SIGNING_KEY names the vendor's private key (PEM), with which the
# copies of signed templates are signed (trailurl_url_signing_key); without it
# such templates are refused.
# The same server serves the folder as static files under /static/, the
# reference of the benchmarks. Prints one line once it listens, then runs in
# the foreground until SIGTERM or SIGINT.
#
# Needs nginx and the module, build/linux/edge/nginx/ngx_http_trailurl_module.so
# (the linux preset, with nginx-dev installed). For tests and benchmarks:
# TRAILURL_NGINX_MODULE names another build of the module,
# TRAILURL_NGINX_LOCATION adds directives to both locations (such as
# "directio 1m; aio threads;"), TRAILURL_NGINX_WORKERS runs a master and that
# many worker processes instead of one process, and TRAILURL_NGINX_LOG names
# the error log (level info) instead of one in the server's folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

fail() { echo "edge-nginx.sh: $*" >&2; exit 2; }

[ $# -ge 3 ] && [ $# -le 4 ] || fail "usage: bash scripts/edge-nginx.sh TEMPLATES_DIR PORT SECRET_FILE [ALLOWED_HOSTS]"
templates=$(cd "$1" 2>/dev/null && pwd) || fail "$1: no such folder"
port=$2
secret_file=$(realpath -m "$3")
allowed_hosts=${4:-}
[[ $port =~ ^[0-9]{1,5}$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 65535 ] || fail "$port: not a port number"
[ -r "$secret_file" ] || fail "$secret_file: cannot read the secret"
[[ $allowed_hosts =~ ^[A-Za-z0-9.,\;*-]*$ ]] || fail "$allowed_hosts: not a list of host names"
signing_key=${TRAILURL_URL_SIGNING_KEY:-}
if [ -n "$signing_key" ]; then
  signing_key=$(realpath -m "$signing_key")
  [ -r "$signing_key" ] || fail "$signing_key: cannot read the URL signing key"
fi
module=$(realpath -m "${TRAILURL_NGINX_MODULE:-$root/build/linux/edge/nginx/ngx_http_trailurl_module.so}")
[ -r "$module" ] || fail "$module: missing (cmake --build --preset linux, with nginx-dev installed)"
workers=${TRAILURL_NGINX_WORKERS:-}
[ -z "$workers" ] || [[ $workers =~ ^[1-9][0-9]?$ ]] || fail "$workers: not a number of workers"
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || fail "nginx is not installed (bash scripts/deps.sh)"

work=$(mktemp -d "${TMPDIR:-/tmp}/trailurl-edge-nginx.XXXXXX")
log=${TRAILURL_NGINX_LOG:-$work/error.log}
nginx_pid=
stop() {
  trap - TERM INT EXIT
  set +e
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null
  wait
  rm -rf "$work"
}
trap 'stop; exit 0' TERM INT
trap stop EXIT

. "$root/scripts/ports.sh"
! listening "$port" || fail "127.0.0.1:$port is in use"

if [ -n "$workers" ]; then
  processes="master_process on; worker_processes $workers;"
else
  processes="master_process off; worker_processes 1;"
fi
hosts_directive=
[ -z "$allowed_hosts" ] || hosts_directive="trailurl_allowed_hosts \"$allowed_hosts\";"
signing_directive=
[ -z "$signing_key" ] || signing_directive="trailurl_url_signing_key \"$signing_key\";"
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
load_module "$module";
daemon off;
$processes
pid $work/nginx/nginx.pid;
error_log "$log" info;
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
  trailurl_link_secret_file "$secret_file";
  $hosts_directive
  $signing_directive
  server {
    listen 127.0.0.1:$port;
    location / {
      trailurl_templates "$templates";
      ${TRAILURL_NGINX_LOCATION:-}
    }
    location /static/ {
      alias "$templates/";
      ${TRAILURL_NGINX_LOCATION:-}
    }
  }
}
CONF
"$nginx" -p "$work/nginx" -e stderr -c "$work/nginx/nginx.conf" >&2 &
nginx_pid=$!
for _ in $(seq 200); do
  kill -0 "$nginx_pid" 2>/dev/null || { nginx_pid=; fail "nginx stopped while starting (see above)"; }
  held_by "$port" "$nginx_pid" && break
  sleep 0.1
done
held_by "$port" "$nginx_pid" || fail "nginx does not listen on 127.0.0.1:$port"

echo "nginx-module: http://127.0.0.1:$port/ templates $templates (nginx pid $nginx_pid, log $log)"
while kill -0 "$nginx_pid" 2>/dev/null; do
  wait "$nginx_pid" && status=0 || status=$?
  kill -0 "$nginx_pid" 2>/dev/null || { nginx_pid=; echo "edge-nginx.sh: nginx stopped ($status)" >&2; exit 1; }
done
exit 1
