# Stages a real update on this machine with nothing but this project's programs and Debian's:
# nginx serving a release folder as plain files on a free loopback port, the install helper on a
# private socket folder, and an X server of its own. Sourced by scripts/demo and by the
# end-to-end tests (e2e/cases.sh).
#
# The caller sets stage_work to an empty folder of its own (world-searchable: nginx's workers may
# run as another user) and calls `stage_traps CLEANUP` with a cleanup that calls stage_stop_all.
# Each start function records what it started; stage_stop_all stops exactly that, by process id,
# and unmounts any disk image left mounted under stage_work, so nothing is left behind even when a
# step fails or the script is interrupted.

stage_work="${stage_work:-}"
stage_port=""
stage_nginx_pid=""
# Set both before stage_start_nginx to serve HTTPS with that certificate (PEM) and key.
stage_tls_cert="${stage_tls_cert:-}"
stage_tls_key="${stage_tls_key:-}"
stage_proxy_port=""
stage_proxy_pid=""
stage_helper_pid=""
stage_helper_sudo=0
stage_xvfb_pid=""

stage_die()
{
    echo "stage: $*" >&2
    exit 1
}

# Runs a command as root: directly when we are root, else through sudo without a prompt (callers
# that may prompt run `sudo -v` first, in the foreground).
stage_as_root()
{
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    else
        sudo -n -- "$@"
    fi
}

# Waits up to SECONDS (whole seconds) for a command to succeed, polling every 20 ms.
stage_wait_for()
{
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.02
    done
}

# Stops a process this script started: SIGTERM, then SIGKILL after five seconds. AS_ROOT=1 signals
# through sudo (a helper started through sudo belongs to root).
stage_stop_pid()
{
    local pid="$1" as_root="${2:-0}"
    [ -n "$pid" ] || return 0
    local signal=(kill)
    [ "$as_root" -eq 1 ] && signal=(stage_as_root kill)
    "${signal[@]}" -TERM "$pid" 2>/dev/null || true
    if ! stage_wait_for 5 stage_pid_gone "$pid"; then
        "${signal[@]}" -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
}

# Gone, or a zombie waiting to be reaped. Read from /proc: kill -0 cannot see a root process
# started through sudo.
stage_pid_gone()
{
    [ -e "/proc/$1" ] || return 0
    [ "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)" = "Z" ]
}

# Runs CLEANUP at exit, also when the script is interrupted or terminated (bash runs no EXIT
# trap for a signal that kills it).
stage_traps()
{
    trap "$1" EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
}

# --- nginx ------------------------------------------------------------------------------------

# stage_start_nginx ROOT [RATE] [CUT_BYTES] [CUT_WHEN] [DIRECTIVES]
# Serves ROOT on 127.0.0.1:$stage_port (over HTTPS when stage_tls_cert and stage_tls_key are set).
# RATE (nginx limit_rate, e.g. 2m) slows the downloads; CUT_BYTES > 0 breaks every download that
# asks for the whole file after that many bytes, so a client's first transfer is cut once and its
# resume (a Range request) goes through. CUT_WHEN, an nginx condition, picks other downloads to
# break instead (e.g. '$http_range ~ ","': those asking for several ranges). DIRECTIVES go into the
# downloads' location as they are (e.g. 'max_ranges 1;'). Requests go to
# $stage_work/nginx/access.log as "URI STATUS BYTES_SENT \"RANGE\"" (the URI with its query).
stage_start_nginx()
{
    local root="$1" rate="${2:-0}" cut="${3:-0}" cut_when="${4:-\$http_range = \"\"}" directives="${5:-}"
    local dir="$stage_work/nginx"
    mkdir -p "$dir/temp"
    : > "$dir/access.log"
    local token
    token="$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
    local nginx_bin
    nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

    local scheme=http listen_options="" tls_rules=""
    if [ -n "$stage_tls_cert" ]; then
        scheme=https
        listen_options=" ssl"
        tls_rules="ssl_certificate $stage_tls_cert; ssl_certificate_key $stage_tls_key;"
    fi

    local attempt
    for attempt in $(seq 20); do
        stage_port="$(shuf -i 20000-60999 -n 1)"
        local cut_rules=""
        if [ "$cut" -gt 0 ]; then
            # A whole-file download is proxied back to this server, which sends CUT_BYTES and then
            # stalls; the proxy gives up after 300 ms and closes the client's connection mid-body.
            # A download that resumes with a Range header is served directly.
            cut_rules="if ($cut_when) { rewrite ^/(.*)\$ /.cut/\$1 last; }"
        fi
        cat > "$dir/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 64; }
http {
    default_type application/octet-stream;
    types { application/json json; }
    log_format stage '\$request_uri \$status \$body_bytes_sent "\$http_range"';
    access_log $dir/access.log stage;
    client_body_temp_path $dir/temp;
    proxy_temp_path $dir/temp;
    fastcgi_temp_path $dir/temp;
    uwsgi_temp_path $dir/temp;
    scgi_temp_path $dir/temp;
    sendfile on;
    server {
        listen 127.0.0.1:$stage_port$listen_options;
        $tls_rules
        root $root;
        location = /.stage-ping { access_log off; return 200 "$token"; }
        location /downloads/ {
            limit_rate $rate;
            $directives
            $cut_rules
        }
        location /.cut/ {
            internal;
            limit_rate $rate;
            proxy_pass $scheme://127.0.0.1:$stage_port/.slow/;
            proxy_buffering off;
            proxy_read_timeout 300ms;
        }
        location /.slow/ {
            access_log off;
            alias $root/;
            limit_rate_after $cut;
            limit_rate 1;
        }
    }
}
CONF
        "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
        stage_nginx_pid=$!
        # The token proves that our nginx answered, not some other server on a port it failed to get.
        if stage_wait_for 5 stage_nginx_answers "$token"; then
            return 0
        fi
        stage_stop_pid "$stage_nginx_pid"
        stage_nginx_pid=""
    done
    stage_die "nginx did not start: $(tail -n 3 "$dir/error.log" 2>/dev/null)"
}

stage_nginx_answers()
{
    kill -0 "$stage_nginx_pid" 2>/dev/null || return 1
    local url="http://127.0.0.1:$stage_port/.stage-ping" trust=()
    if [ -n "$stage_tls_cert" ]; then
        url="https://localhost:$stage_port/.stage-ping"
        trust=(--cacert "$stage_tls_cert")
    fi
    [ "$(curl -s --max-time 2 --noproxy '*' ${trust[@]+"${trust[@]}"} "$url" 2>/dev/null)" = "$1" ]
}

# stage_make_certificate DIR: a throw-away self-signed certificate for localhost and 127.0.0.1 in
# DIR (cert.pem, key.pem), set as stage_tls_cert and stage_tls_key. Clients trust it by pointing
# OpenSSL's SSL_CERT_FILE at cert.pem.
stage_make_certificate()
{
    local dir="$1"
    mkdir -p "$dir"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
        -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
        -keyout "$dir/key.pem" -out "$dir/cert.pem" > "$dir/openssl.log" 2>&1 ||
        stage_die "openssl could not make a certificate: $(tail -n 3 "$dir/openssl.log")"
    stage_tls_cert="$dir/cert.pem"
    stage_tls_key="$dir/key.pem"
}

stage_stop_nginx()
{
    stage_stop_pid "$stage_nginx_pid"
    stage_nginx_pid=""
}

# --- proxy ------------------------------------------------------------------------------------

# stage_start_proxy [USER PASSWORD]
# Starts tinyproxy on 127.0.0.1:$stage_proxy_port, asking for USER and PASSWORD (HTTP Basic) when
# given. It logs each connection and each request it forwards (CONNECT included) to
# $stage_work/proxy/proxy.log. Start nginx first: the proxy counts as up once it forwards to it.
stage_start_proxy()
{
    local user="${1:-}" password="${2:-}"
    local dir="$stage_work/proxy"
    mkdir -p "$dir"
    local attempt credentials=""
    [ -n "$user" ] && credentials="$user:$password@"
    for attempt in $(seq 20); do
        stage_proxy_port="$(shuf -i 20000-60999 -n 1)"
        : > "$dir/proxy.log"
        {
            echo "Port $stage_proxy_port"
            echo "Listen 127.0.0.1"
            echo "Timeout 60"
            echo "MaxClients 32"
            echo "LogLevel Connect"
            echo "DisableViaHeader Yes"
            echo "Allow 127.0.0.1"
            echo "LogFile \"$dir/proxy.log\""
            [ -n "$user" ] && echo "BasicAuth $user $password"
        } > "$dir/tinyproxy.conf"
        tinyproxy -d -c "$dir/tinyproxy.conf" > "$dir/output.log" 2>&1 &
        stage_proxy_pid=$!
        if stage_wait_for 5 stage_proxy_answers "http://${credentials}127.0.0.1:$stage_proxy_port"; then
            return 0
        fi
        stage_stop_proxy
    done
    stage_die "tinyproxy did not start: $(tail -n 3 "$dir/output.log" "$dir/proxy.log" 2>/dev/null)"
}

stage_proxy_answers()
{
    kill -0 "$stage_proxy_pid" 2>/dev/null || return 1
    local url="http://127.0.0.1:$stage_port/.stage-ping" trust=()
    if [ -n "$stage_tls_cert" ]; then
        url="https://localhost:$stage_port/.stage-ping"
        trust=(--cacert "$stage_tls_cert")
    fi
    curl -s -f --max-time 2 --proxy "$1" ${trust[@]+"${trust[@]}"} -o /dev/null "$url" 2>/dev/null
}

stage_stop_proxy()
{
    stage_stop_pid "$stage_proxy_pid"
    stage_proxy_pid=""
}

# --- install helper ---------------------------------------------------------------------------

# stage_start_helper HELPER ROOT KEYS STATE SOCKET_DIR LOG
# Starts the install helper as root (through sudo when we are not root) and waits until it
# accepts connections. STATE is its state folder (installed versions, journal, lock), made by the
# helper when missing; a sandbox passes one of its own so the machine's is never touched.
stage_start_helper()
{
    local helper="$1" root="$2" keys="$3" state="$4" socket_dir="$5" log="$6"
    # No terminal on any stream: sudo then has no reason to touch the terminal of a background job.
    if [ "$(id -u)" -eq 0 ]; then
        "$helper" --root "$root" --keys "$keys" --state "$state" --socket-dir "$socket_dir" < /dev/null > "$log" 2>&1 &
        stage_helper_sudo=0
    else
        sudo -n -- "$helper" --root "$root" --keys "$keys" --state "$state" --socket-dir "$socket_dir" < /dev/null > "$log" 2>&1 &
        stage_helper_sudo=1
    fi
    stage_helper_pid=$!
    stage_wait_for 10 stage_helper_listening "$log" ||
        stage_die "the install helper did not start: $(tail -n 3 "$log")"
}

stage_helper_listening()
{
    ! stage_pid_gone "$stage_helper_pid" || return 1
    grep -q '^updater-helper: listening on ' "$1"
}

stage_stop_helper()
{
    stage_stop_pid "$stage_helper_pid" "$stage_helper_sudo"
    stage_helper_pid=""
}

# --- X server ---------------------------------------------------------------------------------

# stage_start_xvfb [WIDTHxHEIGHT]
# Starts an X server on a display number it picks itself (no race with other servers), open only
# to holders of a fresh cookie, and exports DISPLAY and XAUTHORITY for it.
stage_start_xvfb()
{
    # A server that said it was ready has been seen refusing its first client while other servers
    # started beside it; one that refuses a probe is replaced.
    local attempt
    for attempt in 1 2 3; do
        stage_start_xvfb_once "$@"
        stage_wait_for 5 stage_x_answers && return 0
        stage_stop_xvfb
    done
    stage_die "Xvfb on $DISPLAY refused every client"
}

stage_start_xvfb_once()
{
    local size="${1:-480x270}"
    local dir="$stage_work/xvfb"
    rm -rf "$dir"
    mkdir -p "$dir"
    local cookie
    cookie="$(mcookie)"
    # The server loads every cookie of its file whatever display it is filed under; the client's
    # copy is filed under the display number once the server has chosen it.
    touch "$dir/server.auth" "$dir/Xauthority"
    xauth -q -f "$dir/server.auth" add :0 . "$cookie"
    : > "$dir/display"
    # -noreset: a server resets when its last client leaves, and a client that comes meanwhile (the
    # updater right after a probe) can be refused.
    Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset -auth "$dir/server.auth" \
        3>"$dir/display" 2>"$dir/xvfb.log" &
    stage_xvfb_pid=$!
    stage_wait_for 10 stage_xvfb_ready "$dir/display" ||
        stage_die "Xvfb did not start: $(tail -n 3 "$dir/xvfb.log")"
    local number
    number="$(tr -dc 0-9 < "$dir/display")"
    xauth -q -f "$dir/Xauthority" add ":$number" . "$cookie"
    export DISPLAY=":$number" XAUTHORITY="$dir/Xauthority"
}

stage_x_answers()
{
    xdotool getdisplaygeometry > /dev/null 2>&1
}

stage_xvfb_ready()
{
    kill -0 "$stage_xvfb_pid" 2>/dev/null || return 1
    grep -q '[0-9]' "$1"
}

stage_stop_xvfb()
{
    stage_stop_pid "$stage_xvfb_pid"
    stage_xvfb_pid=""
}

# stage_window_image WINDOW CONVERT_ARGUMENT...: the window as it is shown, handed to imagemagick's
# convert as its input. Never through imagemagick's import: that grabs the whole X server and then
# waits for the window to show, and a window replaced meanwhile (the updater's is, once, when it
# goes always-on-top) leaves import waiting for ever and every other client of the server with it.
stage_window_image()
{
    local window="$1"
    shift
    xwd -silent -id "$window" | convert xwd:- "$@"
}

# --- what is left -----------------------------------------------------------------------------

# Mount points under DIR, one a line.
stage_mounts_under()
{
    awk -v prefix="$1/" 'index($2, prefix) == 1 { print $2 }' /proc/mounts
}

# Processes whose command line names DIR (other than this shell), one "PID COMMAND" a line.
stage_processes_under()
{
    local dir="$1" entry pid cmdline
    for entry in /proc/[0-9]*; do
        pid="${entry#/proc/}"
        [ "$pid" = "$$" ] || [ "$pid" = "${BASHPID:-$$}" ] && continue
        cmdline="$(tr '\0' ' ' 2>/dev/null < "$entry/cmdline")" || continue
        case "$cmdline" in
            *"$dir"*) echo "$pid $cmdline" ;;
        esac
    done
}

stage_unmount_under()
{
    local mount_point
    stage_mounts_under "$1" | while read -r mount_point; do
        fusermount3 -u -z "$mount_point" 2>/dev/null || stage_as_root umount -l "$mount_point" 2>/dev/null || true
    done
}

# Stops everything the stage started and unmounts what is left under stage_work. Safe to call
# more than once.
stage_stop_all()
{
    stage_stop_xvfb
    stage_stop_helper
    stage_stop_proxy
    stage_stop_nginx
    [ -n "$stage_work" ] && stage_unmount_under "$stage_work"
    return 0
}
