#!/usr/bin/env bash
# The updater's window: start-up time and a whole download-and-verify through it.
#
# 1. Start-up: startup_bench runs the updater RUNS times against a local nginx whose installer is
#    missing (the update fails at the first tick, so each run ends by itself) and measures exec to
#    "window mapped" from the X server's notifications; the updater's "timing" lines split it into
#    JUCE start, first Update and first paint. Median of the runs.
# 2. A SIZE_MIB installer (512 MiB by default) downloaded and verified through the window, unthrottled:
#    wall time from exec until the confirm file appears (the download verified), and the updater's
#    peak resident memory (VmHWM) until then; against download_bench (the library alone) on the same
#    file and server. The installation that follows is not part of it (no helper runs here).
#
# Usage: bench/window_bench.sh [BUILD_DIR] [RUNS] [SIZE_MIB] [UPDATE_RUNS]
# Runs under its own Xvfb when DISPLAY is not set.
set -euo pipefail
script="$(realpath "$0")"
if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24" "$script" "$@"
fi
cd "$(dirname "$script")/.."
source bench/nginx_serve.sh

build="${1:-build/release}"
runs="${2:-10}"
size_mib="${3:-512}"
update_runs="${4:-3}"
updater="$build/updatemanager/updater"
for tool in "$updater" "$build/bench/startup_bench" "$build/bench/download_bench"; do
    [ -x "$tool" ] || { echo "missing $tool: run scripts/build release" >&2; exit 2; }
done

work="$(mktemp -d)"
updater_pid=""
cleanup()
{
    if [ -n "$updater_pid" ]; then kill -9 "$updater_pid" 2>/dev/null || true; wait "$updater_pid" 2>/dev/null || true; fi
    stop_server
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/home"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/www/installer.dmg"
serve_folder "$work" "$work/www"
publish_product "$work/www" BENCH installer.dmg "$nginx_port"
publish_product "$work/www" MISSING missing.dmg "$nginx_port"
expected="$(md5sum "$work/www/installer.dmg" | cut -d' ' -f1)"

calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
now() { date +%s.%N; }

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "=== start-up, $runs runs"
HOME="$work/home" UPDATER_RESOURCES_HOST="127.0.0.1:$nginx_port" UPDATER_LOG="timing=notice" \
    "$build/bench/startup_bench" "$runs" "$updater" --product-sku MISSING

echo "=== whole download and verification of $size_mib MiB"
for run in $(seq "$update_runs"); do
    rm -f "$work/lib.dmg"
    line="$("$build/bench/download_bench" "http://127.0.0.1:$nginx_port/installer.dmg" "$work/lib.dmg" \
        "$expected" | grep '^seconds ')"
    rm -f "$work/lib.dmg"
    library="$(echo "$line" | awk '{print $2}')"
    library_rss="$(echo "$line" | awk '{print $6}')"

    rm -rf "$work/home/Downloads"
    mkdir -p "$work/home/Downloads"
    confirm="$work/home/Downloads/installer.dmg.confirm"
    start="$(now)"
    HOME="$work/home" UPDATER_RESOURCES_HOST="127.0.0.1:$nginx_port" \
        "$updater" --product-sku BENCH > "$work/updater.log" 2>&1 &
    updater_pid=$!
    peak=0
    while [ ! -e "$confirm" ]; do
        kill -0 "$updater_pid" 2>/dev/null || { echo "the updater ended early" >&2; exit 1; }
        hwm="$(awk '/^VmHWM:/ {print $2}' "/proc/$updater_pid/status" 2>/dev/null || echo 0)"
        [ "${hwm:-0}" -le "$peak" ] || peak="$hwm"
        sleep 0.02
    done
    window="$(calc "$(now) - $start")"
    hwm="$(awk '/^VmHWM:/ {print $2}' "/proc/$updater_pid/status" 2>/dev/null || echo 0)"
    [ "${hwm:-0}" -le "$peak" ] || peak="$hwm"
    kill -9 "$updater_pid"
    wait "$updater_pid" 2>/dev/null || true
    updater_pid=""
    printf 'run %d: library %.3f s (peak RSS %d KiB) | window %.3f s (peak RSS %d KiB, %.1f MiB) | ratio %.3f\n' \
        "$run" "$library" "$library_rss" "$window" "$peak" "$(calc "$peak / 1024")" "$(calc "$window / $library")"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
