#!/usr/bin/env bash
# Times the HTTP client against curl on 1, 8 and 32 MiB bodies served by nginx
# on loopback; prints "download <size>: client <ms> ms, curl <ms> ms, ratio <r>"
# (medians of RUNS runs each, default 7, both measured in the same run).
# Usage: bench/download/run.sh [build-dir]    (default: <repo>/build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
runs=${RUNS:-7}

nginx=$(command -v nginx || true)
[ -z "$nginx" ] && [ -x /usr/sbin/nginx ] && nginx=/usr/sbin/nginx
if [ -z "$nginx" ] || ! command -v curl >/dev/null; then
    echo "download: needs nginx and curl (tools/install-deps test)" >&2
    exit 1
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target bench_download -j2 >/dev/null
bin=$(find "$build" -type f -name bench_download -perm -u+x | head -n 1)
[ -n "$bin" ] || { echo "download: bench_download was not built" >&2; exit 1; }

tmp=$(mktemp -d)
pid=""
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/www"
for mib in 1 8 32; do
    head -c $((mib * 1024 * 1024)) /dev/urandom >"$tmp/www/$mib.bin"
done

# A free loopback port: one nothing answers on.
port=""
for _ in $(seq 50); do
    candidate=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
        port=$candidate
        break
    fi
done
[ -n "$port" ] || { echo "download: no free port" >&2; exit 1; }

cat >"$tmp/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/error.log;
events { worker_connections 64; }
http {
    access_log off;
    sendfile on;
    client_body_temp_path $tmp/tmp-body;
    proxy_temp_path $tmp/tmp-proxy;
    fastcgi_temp_path $tmp/tmp-fastcgi;
    uwsgi_temp_path $tmp/tmp-uwsgi;
    scgi_temp_path $tmp/tmp-scgi;
    server {
        listen 127.0.0.1:$port;
        root $tmp/www;
    }
}
CONF
"$nginx" -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/error.log" &
pid=$!
for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || { cat "$tmp/error.log" >&2; exit 1; }
    sleep 0.1
done

"$bin" --runs "$runs" \
    "http://127.0.0.1:$port/1.bin" "1 MiB" \
    "http://127.0.0.1:$port/8.bin" "8 MiB" \
    "http://127.0.0.1:$port/32.bin" "32 MiB"
