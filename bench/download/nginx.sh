# Sourced by the benchmark scripts: serve_nginx WWW starts nginx on a free
# loopback port with WWW as its root, sets $port, and stops it on exit.
# Needs $tmp (a scratch folder the caller removes).

serve_nginx() {
    # The port may be taken between choosing it and binding it: try again.
    local attempt
    for attempt in 1 2 3 4 5; do
        start_nginx "$1" && return 0
    done
    cat "$tmp/error.log" >&2
    return 1
}

start_nginx() {
    local www=$1 nginx candidate
    nginx=$(command -v nginx || true)
    [ -z "$nginx" ] && [ -x /usr/sbin/nginx ] && nginx=/usr/sbin/nginx
    if [ -z "$nginx" ]; then
        echo "needs nginx (tools/install-deps test)" >&2
        return 1
    fi
    # A free loopback port: one nothing answers on.
    port=""
    for _ in $(seq 50); do
        candidate=$((20000 + RANDOM % 40000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
            port=$candidate
            break
        fi
    done
    [ -n "$port" ] || { echo "no free port" >&2; return 1; }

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
        root $www;
    }
}
CONF
    "$nginx" -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/error.log" 2>/dev/null &
    nginx_pid=$!
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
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
