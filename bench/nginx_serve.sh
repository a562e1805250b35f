# Sourced by the benchmark and screenshot scripts: serves a folder with nginx on a free loopback port.
#   serve_folder WORK_DIR WWW_DIR [RATE_LIMIT [LOCATIONS]]   sets nginx_port and nginx_pid;
#   stop_server stops it.
# RATE_LIMIT (bytes per second, nginx's limit_rate, 0 for none) throttles every answer that
# LOCATIONS (nginx location blocks added to the server) do not set otherwise.

nginx_pid=""
nginx_port=""

serve_folder()
{
    local work="$1" www="$2" rate="${3:-0}" locations="${4:-}"
    local nginx_bin
    nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
    mkdir -p "$work/logs" "$work/temp"
    chmod 755 "$work" "$www" # nginx's workers may run as another user
    for _ in $(seq 20); do
        nginx_port="$(shuf -i 20000-60999 -n 1)"
        cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $work/temp;
    proxy_temp_path $work/temp;
    fastcgi_temp_path $work/temp;
    uwsgi_temp_path $work/temp;
    scgi_temp_path $work/temp;
    sendfile on;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$nginx_port;
        root $www;
        limit_rate $rate;
        $locations
    }
}
CONF
        "$nginx_bin" -p "$work" -c "$work/nginx.conf" -e "$work/logs/error.log" &
        nginx_pid=$!
        for _ in $(seq 100); do
            kill -0 "$nginx_pid" 2>/dev/null || break
            if curl -s -o /dev/null "http://127.0.0.1:$nginx_port/"; then return 0; fi
            sleep 0.05
        done
        wait "$nginx_pid" 2>/dev/null || true
        nginx_pid=""
    done
    echo "nginx did not start: $(tail -3 "$work/logs/error.log")" >&2
    return 1
}

stop_server()
{
    if [ -n "$nginx_pid" ]; then
        kill "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
        nginx_pid=""
    fi
}

# publish_product WWW_DIR SKU FILE_NAME PORT: the resources document for an installer in WWW_DIR
# (FILE_NAME need not exist: the download then fails with 404).
publish_product()
{
    local www="$1" sku="$2" file="$3" port="$4" size=0 checksum=""
    if [ -f "$www/$file" ]; then
        size="$(stat -c %s "$www/$file")"
        checksum="$(md5sum "$www/$file" | cut -d' ' -f1)"
    fi
    mkdir -p "$www/api/resources/soft/$sku/mac"
    cat > "$www/api/resources/soft/$sku/mac/latest" <<JSON
{"total": 1, "resources": [{"product_sku": "$sku", "name": "Bench Product",
 "permalink": "http://127.0.0.1:$port/$file", "version": "2.0.0",
 "resources_site_link": "http://127.0.0.1:$port/", "size": "$size", "checksum": "$checksum"}]}
JSON
    chmod -R a+rX "$www"
}
