#!/usr/bin/env bash
# End-to-end cases of the built programs: the updater behind its window, the install helper as
# root, a release made by the release tool and served by nginx, and the demo product as what gets
# installed and relaunched. Each case runs in a sandbox folder of its own with an X server of its
# own, and checks the exit status, the relaunch (or its absence), the helper's log, the files in the
# sandbox root, and that no process or mount is left.
#
#   e2e/cases.sh CASE
#
# The programs come from E2E_UPDATER, E2E_HELPER, E2E_RELEASE, E2E_DEMO_V1 and E2E_DEMO_V2
# (e2e/CMakeLists.txt sets them). Exit status 0: passed; 77: skipped, with the reason on stdout;
# anything else: failed. A failed case keeps its folder and prints where it is; E2E_KEEP=1 keeps
# it for a passed case too.
set -euo pipefail
umask 022 # the helper works only in folders no one but root may write to
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=../scripts/lib/stage.sh
source "$here/../scripts/lib/stage.sh"

readonly sku="demo-product" name="Demo Product" owned="opt/Kovalen/DemoProduct"
readonly sibling="opt/Kovalen/OtherProduct"
# Where the window's controls are, in the panel's coordinates (300 x 100 panel, no frame under a
# bare X server): the middle of "Launch Installer" and of "Quit".
readonly launch_installer_xy=(75 63) quit_xy=(225 63)

work=""
# What a case changes in how the updater is started: the resources host (default: the stage's
# nginx over plain HTTP), the base URL of the release's links, and extra variables (NAME=VALUE).
resources_host=""
release_base=""
updater_env=()
updater_pid=""
started_pid=""
updater_status=""

fail()
{
    echo "FAIL: $*" >&2
    if [ -n "$work" ]; then
        for log in updater.out helper.log nginx/access.log nginx/error.log release.log proxy/proxy.log; do
            [ -s "$work/$log" ] && { echo "--- $log" >&2; tail -n 40 "$work/$log" >&2; }
        done
        echo "(the case's files are kept in $work)" >&2
    fi
    exit 1
}

skip()
{
    echo "skipped: $*"
    exit 77
}

need_root()
{
    [ "$(id -u)" -eq 0 ] || skip "runs the install helper, which needs root (run as root, as CI does)"
}

need_fuse()
{
    [ -r /dev/fuse ] && [ -w /dev/fuse ] || skip "mounts a disk image, and /dev/fuse is not open to this user"
}

need()
{
    local variable
    for variable in "$@"; do
        [ -n "${!variable:-}" ] && [ -x "${!variable}" ] || skip "$variable is not built"
    done
}

teardown()
{
    local status=$?
    [ -n "$updater_pid" ] && stage_stop_pid "$updater_pid"
    stage_stop_all
    exit "$status"
}

# A sandbox root with version 1 installed and another product of the same maker beside it.
setup()
{
    need E2E_UPDATER E2E_DEMO_V1 E2E_DEMO_V2
    work="$(mktemp -d "${TMPDIR:-/tmp}/updater-e2e-$1.XXXXXX")"
    chmod 755 "$work" # nginx's workers may run as another user
    stage_work="$work"
    stage_traps teardown

    sandbox="$work/root"
    mkdir -p "$sandbox/$owned" "$sandbox/$sibling" "$work/home/Downloads" "$work/ipc" "$work/keys" "$work/release"
    install -m 755 "$E2E_DEMO_V1" "$sandbox/$owned/demo-product"
    echo "another product" > "$sandbox/$sibling/keep.txt"
    install -d -m 700 "$work/runtime"

    # Version 2: the program and a little incompressible data, so that a cut lands mid-image.
    mkdir -p "$work/files/data"
    install -m 755 "$E2E_DEMO_V2" "$work/files/demo-product"
    head -c 262144 /dev/urandom > "$work/files/data/payload.bin"

    # Whatever desktop the caller runs, xdg-open must take its generic path to our stand-in.
    unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID BROWSER
    stage_start_xvfb 400x200
}

new_key()
{
    minisign -G -W -p "$work/keys/$1.pub" -s "$work/$1.key" < /dev/null > /dev/null
}

# release_version KEY_NAME VERSION [OPTION...]: the files of $work/files released as VERSION, signed
# with that key, served as plain files.
release_version()
{
    need E2E_RELEASE
    "$E2E_RELEASE" make --files "$work/files" --install-to "$owned" --sku "$sku" --name "$name" \
        --version "$2" --base-url "${release_base:-http://127.0.0.1:$stage_port}" --secret-key "$work/$1.key" \
        --out "$work/release" "${@:3}" >> "$work/release.log" 2>&1 || fail "updater-release failed"
    chmod -R a+rX "$work/release"
}

# make_release KEY_NAME [OPTION...]: version 2 signed with that key, served as plain files.
make_release()
{
    release_version "$1" 2.0.0.0 "${@:2}"
    image="$work/release/downloads/$sku-2.0.0.0.dmg"
    chunked="$image.zck"
    document="$work/release/api/resources/soft/$sku/mac/latest"
    [ -f "$image" ] && [ -f "$document" ] || fail "the release lacks its image or its document"
}

start_helper()
{
    need E2E_HELPER
    mkdir -p "$work/trusted"
    cp "$work/keys/$1.pub" "$work/trusted/"
    # No .folders list beside the key: it may install under opt/ only, where the demo product lives.
    stage_start_helper "$E2E_HELPER" "$sandbox" "$work/trusted" "$work/state" "$work/ipc" "$work/helper.log"
}

# start_updater RELAUNCH_ARG...: the updater for the demo product, relaunching the installed program.
start_updater()
{
    # No proxy of the caller's: a case that wants one says so in updater_env.
    env -u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY -u no_proxy -u NO_PROXY \
        UPDATER_RESOURCES_HOST="${resources_host:-127.0.0.1:$stage_port}" UPDATER_IPC_DIR="$work/ipc" \
        HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_CACHE_HOME="$work/cache" UPDATER_LOG='*=debug' \
        XDG_DATA_HOME="$work/xdg-data" XDG_CONFIG_HOME="$work/xdg-config" ${updater_env[@]+"${updater_env[@]}"} \
        "$E2E_UPDATER" --product-sku "$sku" -- "$sandbox/$owned/demo-product" "$@" \
        > "$work/updater.out" 2>&1 &
    updater_pid=$!
    started_pid=$updater_pid
}

updater_running()
{
    ! stage_pid_gone "$updater_pid"
}

wait_updater()
{
    stage_wait_for 60 stage_pid_gone "$updater_pid" || fail "the updater did not end within 60 s"
    updater_status=0
    wait "$updater_pid" || updater_status=$?
    updater_pid=""
}

updater_window()
{
    xdotool search --onlyvisible --name '^Auto Update$' 2>/dev/null | head -n 1
}

# Number of distinct colours in a rectangle X Y W H of the window as shown.
window_colours()
{
    local window
    window="$(updater_window)"
    # Without a window id, xwd would wait for someone to pick a window with the mouse.
    [ -n "$window" ] || return 1
    stage_window_image "$window" -crop "$3x$4+$1+$2" +repage -format %k info: 2>/dev/null
}

# The colour of the pixel X Y of the window as shown, as RRGGBB.
window_pixel()
{
    local window
    window="$(updater_window)"
    [ -n "$window" ] || return 1
    stage_window_image "$window" -crop "1x1+$1+$2" +repage -depth 8 -format '%[hex:u.p{0,0}]' info: 2>/dev/null
}

# "Install failed." with the manual choice: the progress bar gives way to the two buttons. Where
# the bar began (x 10..19, left of the first button) the window's light grey shows then, and each
# button's box holds more than a flat fill: its label.
manual_choice_shown()
{
    [ "$(window_pixel 12 47)" = D3D3D3 ] && [ "$(window_pixel 17 72)" = D3D3D3 ] &&
        [ "$(window_colours 20 51 110 24)" -gt 2 ] && [ "$(window_colours 170 51 110 24)" -gt 2 ]
}

# Clicks at panel coordinates X Y of the updater's window until CONDITION (a command) holds,
# for at most 30 s. A click that lands before the button is shown hits the progress bar, which
# ignores it, so the loop needs no knowledge of when the button appears.
click_until()
{
    local x="$1" y="$2"
    shift 2
    local tries=120 window
    while [ "$tries" -gt 0 ]; do
        "$@" && return 0
        window="$(updater_window || true)"
        [ -n "$window" ] && xdotool mousemove --window "$window" "$x" "$y" click 1 2>/dev/null || true
        sleep 0.25
        tries=$((tries - 1))
    done
    "$@"
}

expect_status()
{
    [ "$updater_status" -eq "$1" ] || fail "exit status $updater_status, expected $1"
}

# The relaunched demo product prints its version and its argument vector, one entry a line.
expect_relaunch()
{
    local version="$1"
    shift
    grep -qF "Demo Product version $version" "$work/updater.out" ||
        fail "no relaunch of version $version"
    local index=0 argument
    for argument in "\"$sandbox/$owned/demo-product\"" "$@"; do
        grep -qxF "  argument $index: $argument" "$work/updater.out" ||
            fail "relaunch argument $index is not $argument"
        index=$((index + 1))
    done
    ! grep -q "  argument $index: " "$work/updater.out" || fail "the relaunch got more than $index arguments"
}

expect_no_relaunch()
{
    ! grep -qF "Demo Product version" "$work/updater.out" || fail "the product was relaunched"
}

installed_version()
{
    "$sandbox/$owned/demo-product" | sed -n 's/^Demo Product version //p'
}

expect_installed()
{
    [ "$(installed_version)" = "$1" ] || fail "installed version is '$(installed_version)', expected $1"
    [ "$(cat "$sandbox/$sibling/keep.txt")" = "another product" ] || fail "the other product was touched"
    if [ "$1" = 2.0.0.0 ]; then
        cmp -s "$work/files/data/payload.bin" "$sandbox/$owned/data/payload.bin" ||
            fail "the installed data differs from the release's"
        [ -z "$(find "$sandbox/$owned" -not -user 0)" ] || fail "installed files not owned by root"
    else
        [ ! -e "$sandbox/$owned/data" ] || fail "version 2's files were installed"
    fi
}

expect_helper_log()
{
    grep -qiE "$1" "$work/helper.log" || fail "the helper's log does not match /$1/"
}

# Stops the servers, then fails if anything started for the case is still running or mounted.
finish()
{
    stage_stop_all
    local mounts processes
    mounts="$(stage_mounts_under "$work")"
    processes="$(stage_processes_under "$work")"
    [ -z "$mounts" ] || fail "still mounted: $mounts"
    [ -z "$processes" ] || fail "still running: $processes"
    [ -z "$(ls -A "$work/runtime/updatemanager" 2>/dev/null)" ] || fail "a mount point is left in $work/runtime"
    trap - EXIT
    if [ -n "${E2E_KEEP:-}" ]; then
        echo "passed (files kept in $work)"
    else
        rm -rf "$work"
        echo "passed"
    fi
}

# --- cases ------------------------------------------------------------------------------------

case_full_update()
{
    need_root
    setup full_update
    new_key maker
    stage_start_nginx "$work/release"
    make_release maker
    start_helper maker
    start_updater --hello "two words"
    wait_updater

    expect_status 0
    expect_relaunch 2.0.0.0 '"--hello"' '"two words"'
    expect_installed 2.0.0.0
    # One request, from the updater itself, answered "ok".
    expect_helper_log "request from uid $(id -u) pid $started_pid: package \".*/Demo_Product\\.pkg\": ok \("
    [ "$(grep -c ': package ' "$work/helper.log")" -eq 1 ] || fail "the helper got more than one request"
    grep -qF "Checksum : '$(md5sum < "$image" | cut -d' ' -f1)'" "$work/updater.out" ||
        fail "the updater did not log the image's checksum"
    [ -z "$(ls -A "$work/home/Downloads" 2>/dev/null)" ] || fail "the installer was left in Downloads"
    finish
}

case_resume_after_cut()
{
    need_root
    setup resume_after_cut
    new_key maker
    local cut=65536
    stage_start_nginx "$work/release" 0 "$cut"
    # A release without a chunked form: the image itself is downloaded and resumed.
    make_release maker --image compressed
    start_helper maker
    start_updater --hello
    wait_updater

    expect_status 0
    expect_relaunch 2.0.0.0 '"--hello"'
    expect_installed 2.0.0.0
    # The first transfer stops at the cut; the next asks for the rest, from exactly there.
    local size downloads
    size="$(stat -c %s "$image")"
    downloads="$(grep '^/downloads/' "$work/nginx/access.log")"
    [ "$(echo "$downloads" | sed -n 1p)" = "/downloads/$sku-2.0.0.0.dmg 200 $cut \"-\"" ] ||
        fail "the first transfer was not cut at $cut bytes: $(echo "$downloads" | sed -n 1p)"
    [ "$(echo "$downloads" | sed -n 2p)" = "/downloads/$sku-2.0.0.0.dmg 206 $((size - cut)) \"bytes=$cut-\"" ] ||
        fail "no resume from byte $cut: $(echo "$downloads" | sed -n 2p)"
    [ "$(echo "$downloads" | wc -l)" -eq 2 ] || fail "more than two transfers: $downloads"
    finish
}

# The whole update through a proxy that asks for credentials: the document and the image (cut
# once, then resumed with a Range request) both pass through it.
case_through_proxy()
{
    need_root
    command -v tinyproxy > /dev/null || skip "tinyproxy is not installed (scripts/setup installs it)"
    setup through_proxy
    new_key maker
    local cut=65536
    stage_start_nginx "$work/release" 0 "$cut"
    # The image itself, not its chunked form: this case is about the way to the server.
    make_release maker --image compressed
    start_helper maker
    stage_start_proxy updater "pr0xy-secret"
    updater_env=("http_proxy=http://updater:pr0xy-secret@127.0.0.1:$stage_proxy_port")
    start_updater --hello
    wait_updater

    expect_status 0
    expect_relaunch 2.0.0.0 '"--hello"'
    expect_installed 2.0.0.0
    local origin="http://127.0.0.1:$stage_port" size requests
    size="$(stat -c %s "$image")"
    requests="$(grep -o "Request (file descriptor [0-9]*): GET [^ ]*" "$work/proxy/proxy.log" | sed 's/.*: GET //')"
    # The document is asked for again once the installation is done.
    [ "$(grep -cxF "$origin/api/resources/soft/$sku/mac/latest" <<<"$requests")" -ge 1 ] ||
        fail "the proxy did not forward the document request: $requests"
    [ "$(grep -cxF "$origin/downloads/$sku-2.0.0.0.dmg" <<<"$requests")" -eq 2 ] ||
        fail "the proxy did not forward the download and its resume: $requests"
    # Every request nginx saw came through the proxy.
    [ "$(grep -c '^/' "$work/nginx/access.log")" -eq "$(grep -vc '/\.stage-ping$' <<<"$requests")" ] ||
        fail "nginx saw requests that did not come through the proxy"
    grep -qxF "/downloads/$sku-2.0.0.0.dmg 206 $((size - cut)) \"bytes=$cut-\"" "$work/nginx/access.log" ||
        fail "no resume from byte $cut through the proxy"
    grep -qF "Through the proxy http://updater:********@127.0.0.1:$stage_proxy_port" "$work/updater.out" ||
        fail "the updater did not log the proxy"
    ! grep -qF "pr0xy-secret" "$work/updater.out" || fail "the proxy's password is in the log"
    finish
}

# A signed CDN link: the document's link carries a query that nginx ignores. The file keeps the
# path's name; the query goes out with every request, the resume after the cut included, and
# stays out of the log.
case_signed_link()
{
    need_root
    setup signed_link
    new_key maker
    local cut=65536
    stage_start_nginx "$work/release" 0 "$cut"
    # The image itself, not its chunked form: this case is about the way to the server.
    make_release maker --image compressed
    local query="Expires=1767225600&Signature=c2lnbmVk~LXRlc3Q_&Key-Pair-Id=APKAE2E"
    sed -i "s|/downloads/$sku-2.0.0.0.dmg\"|/downloads/$sku-2.0.0.0.dmg?${query//&/\\&}\"|" "$document"
    grep -qF "?$query\"" "$document" || fail "the document's link did not take the query"
    start_helper maker
    start_updater --hello
    wait_updater

    expect_status 0
    expect_relaunch 2.0.0.0 '"--hello"'
    expect_installed 2.0.0.0
    local size downloads
    size="$(stat -c %s "$image")"
    downloads="$(grep '^/downloads/' "$work/nginx/access.log")"
    [ "$downloads" = "/downloads/$sku-2.0.0.0.dmg?$query 200 $cut \"-\"
/downloads/$sku-2.0.0.0.dmg?$query 206 $((size - cut)) \"bytes=$cut-\"" ] ||
        fail "not every request carried the query: $downloads"
    grep -qF "HttpDownload Start http://127.0.0.1:$stage_port/downloads/$sku-2.0.0.0.dmg?******** -> \"$work/home/Downloads/$sku-2.0.0.0.dmg\"" \
        "$work/updater.out" || fail "the download did not go to $sku-2.0.0.0.dmg with its query masked"
    ! grep -qE "Signature|APKAE2E" "$work/updater.out" || fail "the query is in the log"
    finish
}

# The document and the image over HTTPS, from a server whose certificate OpenSSL trusts through
# SSL_CERT_FILE; the same server is refused when the certificate is not trusted.
case_https_host()
{
    need_root
    setup https_host
    new_key maker
    stage_make_certificate "$work/tls"
    stage_start_nginx "$work/release"
    release_base="https://localhost:$stage_port"
    # The image itself, not its chunked form: this case is about the way to the server.
    make_release maker --image compressed
    start_helper maker
    resources_host="https://localhost:$stage_port"

    # Not trusted: the updater cannot reach the server and ends as when it is down.
    start_updater --hello
    wait_updater
    expect_status 1
    expect_no_relaunch
    grep -qF "Error connecting to https://localhost:$stage_port/api/resources/soft/$sku/mac/latest: " \
        "$work/updater.out" || fail "no connection error for the untrusted server"
    [ -z "$(grep '^/' "$work/nginx/access.log")" ] || fail "an untrusted server got a request"

    updater_env=("SSL_CERT_FILE=$stage_tls_cert")
    start_updater --hello
    wait_updater
    expect_status 0
    expect_relaunch 2.0.0.0 '"--hello"'
    expect_installed 2.0.0.0
    grep -qF "/downloads/$sku-2.0.0.0.dmg 200 $(stat -c %s "$image")" "$work/nginx/access.log" ||
        fail "the image was not downloaded over HTTPS"
    finish
}

case_wrong_checksum()
{
    setup wrong_checksum
    new_key maker
    stage_start_nginx "$work/release"
    make_release maker
    local good
    good="$(md5sum < "$image" | cut -d' ' -f1)"
    sed -i "s/$good/0123456789abcdef0123456789abcdef/" "$document"
    grep -q 0123456789abcdef "$document" || fail "the document carries no checksum to spoil"
    [ "$(id -u)" -eq 0 ] && start_helper maker
    start_updater --hello
    wait_updater

    expect_status 0
    expect_no_relaunch
    expect_installed 1.0.0.0
    # The whole image arrived and was refused for its checksum alone.
    grep -qF "Checksum : '$good'. Expected: '0123456789abcdef0123456789abcdef'" "$work/updater.out" ||
        fail "the updater did not refuse the image for its checksum"
    if [ -e "$work/helper.log" ]; then
        ! grep -qF '.pkg' "$work/helper.log" || fail "the helper was asked to install"
    fi
    finish
}

case_bad_signature()
{
    need_root
    setup bad_signature
    new_key maker
    new_key stranger
    stage_start_nginx "$work/release"
    make_release stranger
    start_helper maker
    start_updater --hello
    stage_wait_for 30 grep -qF 'Demo_Product.pkg' "$work/helper.log" || fail "the helper got no request"
    stage_wait_for 30 manual_choice_shown || fail "the window did not offer Launch Installer and Quit"
    click_until "${quit_xy[@]}" stage_pid_gone "$updater_pid" || fail "clicking Quit did not end the updater"
    wait_updater

    expect_status 0
    expect_no_relaunch
    expect_installed 1.0.0.0
    expect_helper_log "pid $started_pid: package \".*/Demo_Product\\.pkg\": .*(signature|key)"
    ! grep -q '": ok (' "$work/helper.log" || fail "the helper installed the package"
    finish
}

case_helper_not_running()
{
    need_fuse
    setup helper_not_running
    new_key maker
    stage_start_nginx "$work/release"
    make_release maker

    # xdg-open's generic path finds the default application for the package's type through
    # mimeapps.list and runs its desktop entry: ours records what it was asked to open.
    local package_type
    unsquashfs -q -d "$work/unpacked" "$image" > /dev/null
    package_type="$(xdg-mime query filetype "$work/unpacked/Demo_Product.pkg" | sed 's/;.*//')"
    [ -n "$package_type" ] || fail "no file type for the package"
    mkdir -p "$work/xdg-data/applications" "$work/xdg-config"
    # Like a desktop's opener, it returns at once and reads the file a moment later (a real
    # handler asks for a password first), after the updater has finished its run.
    cat > "$work/record-open" <<EOF
#!/bin/sh
(
    sleep 1
    { echo "\$1"; [ -f "\$1" ] && cat "\$1" > /dev/null && echo readable; } > "$work/opened.part"
    mv "$work/opened.part" "$work/opened"
) > /dev/null 2>&1 &
EOF
    chmod 755 "$work/record-open"
    printf '[Desktop Entry]\nType=Application\nName=Record open\nExec=%s %%f\nMimeType=%s;\n' \
        "$work/record-open" "$package_type" > "$work/xdg-data/applications/e2e-record-open.desktop"
    printf '[Default Applications]\n%s=e2e-record-open.desktop\n' "$package_type" \
        > "$work/xdg-config/mimeapps.list"

    start_updater --hello
    stage_wait_for 30 manual_choice_shown || fail "the window did not offer Launch Installer and Quit"
    click_until "${launch_installer_xy[@]}" test -s "$work/opened" ||
        fail "clicking Launch Installer opened nothing"
    wait_updater

    # The stand-in opened the package inside the mounted image, then the updater counted the
    # installation as done and relaunched what is installed: still version 1.
    local opened
    opened="$(sed -n 1p "$work/opened")"
    case "$opened" in
        "$work/runtime/updatemanager"*/Demo_Product.pkg) ;;
        *) fail "xdg-open got $opened" ;;
    esac
    [ "$(sed -n 2p "$work/opened")" = readable ] || fail "the opened package was not readable"
    expect_status 0
    expect_relaunch 1.0.0.0 '"--hello"'
    expect_installed 1.0.0.0
    # The image stays mounted for the handler; the session's end (or the user) unmounts it.
    [ -n "$(stage_mounts_under "$work/runtime")" ] || fail "the image was not left mounted"
    fusermount3 -u "$work/runtime/updatemanager" && rmdir "$work/runtime/updatemanager" ||
        fail "cannot unmount the image left for the handler"
    finish
}

case_server_down()
{
    setup server_down
    # A port that was free a moment ago: nothing answers there once this nginx is gone.
    stage_start_nginx "$work/release"
    stage_stop_nginx
    start_updater --hello
    local window_seen=0 tries=3000
    while updater_running && [ "$tries" -gt 0 ]; do
        if xdotool search --onlyvisible --name '^Auto Update$' > /dev/null 2>&1; then
            window_seen=1
        fi
        sleep 0.02
        tries=$((tries - 1))
    done
    wait_updater

    expect_status 1
    [ "$window_seen" -eq 0 ] || fail "a window appeared"
    expect_no_relaunch
    expect_installed 1.0.0.0
    finish
}

# --- differential updates ---------------------------------------------------------------------

# Version 1.9 released and its chunked form kept as the seed of what is installed, then version 2
# released with two blocks of its data changed. $1: a name for the case.
setup_differential()
{
    need_root
    setup "$1"
    new_key maker
}

release_with_seed()
{
    head -c 4194304 /dev/urandom > "$work/files/data/big.bin"
    release_version maker 1.9.0.0
    seed="$work/cache/updater/$sku/installed.zck"
    mkdir -p "$(dirname "$seed")"
    cp "$work/release/downloads/$sku-1.9.0.0.dmg.zck" "$seed"
    local at
    for at in 1048576 3145728; do
        head -c 196608 /dev/urandom | dd of="$work/files/data/big.bin" bs=1 seek="$at" conv=notrunc status=none
    done
    make_release maker
    [ -f "$chunked" ] || fail "the release has no chunked form"
}

# Bytes nginx sent for URI, over all its requests.
bytes_served()
{
    awk -v uri="$1" '$1 == uri { sum += $3 } END { print sum + 0 }' "$work/nginx/access.log"
}

# The differential download ended in an installation, and the installed release's chunked form is
# the seed now.
expect_differential_installed()
{
    expect_status 0
    expect_relaunch 2.0.0.0 '"--hello"'
    expect_installed 2.0.0.0
    cmp -s "$work/files/data/big.bin" "$sandbox/$owned/data/big.bin" || fail "the installed data differs"
    cmp -s "$chunked" "$seed" || fail "the installed release's chunked form did not become the seed"
    [ ! -e "$(dirname "$seed")/download.zck" ] && [ ! -e "$(dirname "$seed")/ready.zck" ] ||
        fail "an assembled chunked form was left in the cache"
}

case_differential_update()
{
    setup_differential differential_update
    stage_start_nginx "$work/release"
    release_with_seed
    start_helper maker
    start_updater --hello
    wait_updater

    expect_differential_installed
    local served size
    served="$(bytes_served "/downloads/$sku-2.0.0.0.dmg.zck")"
    size="$(stat -c %s "$chunked")"
    [ "$(bytes_served "/downloads/$sku-2.0.0.0.dmg")" -eq 0 ] || fail "the image was downloaded"
    # The header and the changed chunks: about 400 KiB of 4 MiB.
    [ "$served" -gt 0 ] && [ "$served" -lt $((size / 4)) ] ||
        fail "$served bytes of the $size-byte chunked form were served"
    grep -q '"bytes=[0-9]*-[0-9]*,' "$work/nginx/access.log" || fail "no request asked for several ranges"
    echo "differential update: $served of $size bytes of the chunked form served"
    finish
}

case_differential_cut()
{
    setup_differential differential_cut
    # Every request for several ranges is cut after 256 KiB: the first one at least.
    stage_start_nginx "$work/release" 0 262144 '$http_range ~ ","'
    release_with_seed
    start_helper maker
    start_updater --hello
    wait_updater

    expect_differential_installed
    local uri="/downloads/$sku-2.0.0.0.dmg.zck" first served size
    first="$(grep -m1 "^$uri 206 [0-9]* \"bytes=[0-9]*-[0-9]*," "$work/nginx/access.log")" ||
        fail "no request for several ranges"
    [ "$(echo "$first" | cut -d' ' -f3)" -le 300000 ] || fail "the first request was not cut: $first"
    # What arrived before the cut is not asked for again: the next request asks for other ranges.
    [ "$(grep -c "^$uri 206 " "$work/nginx/access.log")" -ge 3 ] || fail "no resumed request"
    [ "$(grep "^$uri 206 " "$work/nginx/access.log" | sed -n 3p | cut -d' ' -f4)" != \
        "$(echo "$first" | cut -d' ' -f4)" ] || fail "the resumed request asked for the same ranges"
    served="$(bytes_served "$uri")"
    size="$(stat -c %s "$chunked")"
    [ "$served" -lt $((size / 3)) ] || fail "$served bytes of the $size-byte chunked form were served"
    [ "$(bytes_served "/downloads/$sku-2.0.0.0.dmg")" -eq 0 ] || fail "the image was downloaded"
    finish
}

case_differential_corrupt_chunk()
{
    need_root
    setup differential_corrupt_chunk
    new_key maker
    stage_start_nginx "$work/release"
    make_release maker
    # One byte of a chunk changed, past the header: no seed, so that chunk is fetched and refused.
    local header at byte
    header="$(sed -n 's/.*"header_size" *: *\([0-9]*\).*/\1/p' "$document")"
    [ -n "$header" ] || fail "the document names no chunked form"
    at=$((header + 100000))
    byte="$(od -An -tu1 -j "$at" -N1 "$chunked" | tr -d ' ')"
    printf "\\$(printf '%03o' $((byte ^ 255)))" | dd of="$chunked" bs=1 seek="$at" conv=notrunc status=none
    start_helper maker
    start_updater --hello
    wait_updater

    expect_status 0
    expect_relaunch 2.0.0.0 '"--hello"'
    expect_installed 2.0.0.0
    [ "$(grep -c 'Differential download of .* not used: ' "$work/updater.out")" -eq 1 ] ||
        fail "no single line tells why the chunked form was left"
    grep -q 'not used: the chunk at byte [0-9]* does not match its digest; downloading the image' \
        "$work/updater.out" || fail "the reason is not the chunk's digest"
    grep -q "^/downloads/$sku-2.0.0.0.dmg 200 " "$work/nginx/access.log" || fail "the image was not downloaded"
    [ ! -e "$work/cache/updater/$sku/installed.zck" ] || fail "the corrupt chunked form became a seed"
    finish
}

case_differential_single_range()
{
    setup_differential differential_single_range
    stage_start_nginx "$work/release" 0 0 '' 'max_ranges 1;'
    release_with_seed
    start_helper maker
    start_updater --hello
    wait_updater

    expect_differential_installed
    local uri="/downloads/$sku-2.0.0.0.dmg.zck" served size
    grep -q "^$uri 200 [0-9]* \"bytes=[0-9]*-[0-9]*," "$work/nginx/access.log" ||
        fail "no request for several ranges was refused"
    [ "$(grep -c "^$uri 206 [0-9]* \"bytes=[0-9]*-[0-9]*\"\$" "$work/nginx/access.log")" -ge 2 ] ||
        fail "the chunks were not asked for one range at a time"
    ! grep -q "^$uri 206 [0-9]* \"bytes=[0-9]*-[0-9]*," "$work/nginx/access.log" ||
        fail "a request for several ranges was answered"
    served="$(bytes_served "$uri")"
    size="$(stat -c %s "$chunked")"
    [ "$(bytes_served "/downloads/$sku-2.0.0.0.dmg")" -eq 0 ] || fail "the image was downloaded"
    echo "one range per request: $served of $size bytes of the chunked form served"
    finish
}

[ $# -eq 1 ] && declare -F "case_$1" > /dev/null || {
    echo "usage: $0 CASE (one of: $(declare -F | sed -n 's/.* case_//p' | tr '\n' ' '))" >&2
    exit 2
}
"case_$1"
