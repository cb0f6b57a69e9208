#!/bin/sh
# Requests per second, and server CPU time per request, for "/" with "Accept-Encoding: gzip": the web
# server (fixture files) against nginx serving the very same stored gzip bytes with gzip_static, side
# by side on loopback, with the same number of worker threads (2). Two alternating rounds each, so
# that a burst of other load on the machine does not favour one side.
#
#   bench/static_files.sh [build-dir]     (default: build-web-rel, a Release build)
#
# Needs wrk, nginx, curl and bc. Prints the figures and the ratios.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-web-rel}
SERVER=$BUILD/tests/web/tervano_web_fixture_server
WRK_ARGS=${WRK_ARGS:--t2 -c32 -d5s}

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$BUILD" --target tervano_web_fixture_server >/dev/null

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

TMP=$(mktemp -d /tmp/tervano-bench-XXXXXX)
chmod 755 "$TMP"
SERVER_PID=
NGINX_PID=
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

"$SERVER" --first-port "$(free_port)" >"$TMP/server.out" &
SERVER_PID=$!
for _ in $(seq 50); do grep -qs listening "$TMP/server.out" && break; sleep 0.1; done
OURS=http://$(sed -n 's/^listening //p' "$TMP/server.out")/

# nginx gets the bytes our server sends, so both sides move exactly the same body.
mkdir -p "$TMP/www"
curl -sf -H 'Accept-Encoding: gzip' -o "$TMP/www/index.html.gz" "$OURS"
curl -sf -o "$TMP/www/index.html" "$OURS"
chmod 644 "$TMP/www/"*
NPORT=$(free_port)
cat >"$TMP/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $TMP/nginx.pid;
error_log $TMP/nginx-error.log;
events { worker_connections 1024; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NPORT;
    root $TMP/www;
    gzip_static on;
    location / { index index.html; }
  }
}
CONF
nginx -c "$TMP/nginx.conf" -p "$TMP" &
NGINX_PID=$!
NGINX=http://127.0.0.1:$NPORT/
for _ in $(seq 50); do curl -sf -o /dev/null "$NGINX" && break; sleep 0.1; done

curl -sf -H 'Accept-Encoding: gzip' -o "$TMP/a" "$OURS"
curl -sf -H 'Accept-Encoding: gzip' -D "$TMP/nginx.head" -o "$TMP/b" "$NGINX"
cmp -s "$TMP/a" "$TMP/b" || { echo "the two servers send different bytes" >&2; exit 1; }
grep -qi '^content-encoding: gzip' "$TMP/nginx.head" || { echo "nginx did not serve the gzip file" >&2; exit 1; }
echo "body: $(wc -c <"$TMP/a") bytes gzip (identical on both sides); wrk $WRK_ARGS"

# CPU time (user + system, all threads) of the given processes, in clock ticks.
ticks() {
  t=0
  for p in "$@"; do
    for st in /proc/"$p"/task/*/stat; do
      v=$(awk '{print $14 + $15}' "$st" 2>/dev/null || true)
      t=$((t + ${v:-0}))
    done
  done
  echo "$t"
}
HZ=$(getconf CLK_TCK)

# One wrk run; prints "<requests/s> <server CPU microseconds per request>". CPU per request hardly
# depends on what else the machine is doing, requests per second very much.
run() {
  url=$1
  shift
  before=$(ticks "$@")
  # shellcheck disable=SC2086
  out=$(wrk $WRK_ARGS -H 'Accept-Encoding: gzip' "$url")
  after=$(ticks "$@")
  echo "$out" >>"$TMP/wrk.log"
  n=$(echo "$out" | awk '/requests in/ {print $1}')
  r=$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')
  echo "$r $(echo "scale=1; ($after - $before) * 1000000 / $HZ / $n" | bc)"
}

NGINX_WORKERS=$(pgrep -P "$NGINX_PID" | tr '\n' ' ')
ours_rps=0
nginx_rps=0
ours_cpu=0
nginx_cpu=0
for round in 1 2; do
  set -- $(run "$OURS" "$SERVER_PID")
  o=$1 oc=$2
  # shellcheck disable=SC2086
  set -- $(run "$NGINX" "$NGINX_PID" $NGINX_WORKERS)
  n=$1 nc=$2
  echo "round $round: tervano $o req/s ($oc us CPU/req), nginx $n req/s ($nc us CPU/req)"
  ours_rps=$(echo "$ours_rps + $o" | bc)
  nginx_rps=$(echo "$nginx_rps + $n" | bc)
  ours_cpu=$(echo "$ours_cpu + $oc" | bc)
  nginx_cpu=$(echo "$nginx_cpu + $nc" | bc)
done
if grep -q 'Non-2xx\|Socket errors' "$TMP/wrk.log"; then
  echo "errors during the runs:" >&2
  grep 'Non-2xx\|Socket errors' "$TMP/wrk.log" >&2
fi
echo "mean: tervano $(echo "scale=0; $ours_rps / 2" | bc) req/s, nginx $(echo "scale=0; $nginx_rps / 2" | bc) req/s," \
  "ratio $(echo "scale=3; $ours_rps / $nginx_rps" | bc)"
echo "CPU per request: tervano $(echo "scale=1; $ours_cpu / 2" | bc) us, nginx $(echo "scale=1; $nginx_cpu / 2" | bc) us," \
  "efficiency ratio (nginx/tervano) $(echo "scale=3; $nginx_cpu / $ours_cpu" | bc)"
