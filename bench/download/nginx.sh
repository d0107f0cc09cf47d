# Sourced by the benchmark scripts: serve_nginx WWW starts nginx on a loopback
# port it binds itself, with WWW as its root, sets $port, and stops it on
# exit. Needs $tmp (a scratch folder the caller removes). $nginx_http, when
# set, replaces "access_log off;" in the http block (a log of its own);
# $nginx_server is added to the server block.
# The port is drawn at random below the range of outgoing ports; nginx counts
# as started only once its own process holds a listening socket on it, so a
# port another program answers on is never taken for nginx's. When the port is
# taken nginx cannot bind it and exits, and another port is tried.

serve_nginx() {
    local attempt
    for attempt in 1 2 3 4 5; do
        start_nginx "$1" && return 0
        grep -q "in use" "$tmp/error.log" 2>/dev/null || break
    done
    cat "$tmp/error.log" >&2
    return 1
}

# Whether process $1 itself holds a listening socket on 127.0.0.1:$2.
holds_port() {
    local pid=$1 hex inode fd
    hex=$(printf '0100007F:%04X' "$2")
    for inode in $(awk -v a="$hex" '$2 == a && $4 == "0A" { print $10 }' "/proc/$pid/net/tcp" 2>/dev/null); do
        for fd in /proc/"$pid"/fd/*; do
            [ "$(readlink "$fd" 2>/dev/null)" = "socket:[$inode]" ] && return 0
        done
    done
    return 1
}

start_nginx() {
    local www=$1 nginx
    nginx=$(command -v nginx || true)
    [ -z "$nginx" ] && [ -x /usr/sbin/nginx ] && nginx=/usr/sbin/nginx
    if [ -z "$nginx" ]; then
        echo "needs nginx (tools/install-deps test)" >&2
        return 1
    fi
    port=$((20000 + RANDOM % 12768))
    : >"$tmp/error.log"

    cat >"$tmp/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/error.log;
events { worker_connections 64; }
http {
    ${nginx_http:-access_log off;}
    sendfile on;
    client_body_temp_path $tmp/tmp-body;
    proxy_temp_path $tmp/tmp-proxy;
    fastcgi_temp_path $tmp/tmp-fastcgi;
    uwsgi_temp_path $tmp/tmp-uwsgi;
    scgi_temp_path $tmp/tmp-scgi;
    server {
        listen 127.0.0.1:$port;
        root $www;
        ${nginx_server:-}
    }
}
CONF
    "$nginx" -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/error.log" 2>/dev/null &
    nginx_pid=$!
    for _ in $(seq 200); do
        holds_port "$nginx_pid" "$port" && return 0
        if ! kill -0 "$nginx_pid" 2>/dev/null; then
            wait "$nginx_pid" 2>/dev/null || true
            nginx_pid=""
            return 1
        fi
        sleep 0.1
    done
    echo "nginx did not start" >&2
    stop_nginx
    return 1
}

stop_nginx() {
    if [ -n "${nginx_pid:-}" ]; then
        kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
        nginx_pid=""
    fi
    return 0
}
