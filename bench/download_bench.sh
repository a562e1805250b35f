#!/usr/bin/env bash
# Download-plus-verification and checksum figures of the updater against curl and md5sum.
#
# Serves a file (512 MiB by default) with nginx on a free loopback port, from a temporary folder,
# once limited to 250 MB/s and once unthrottled, then for each case and run measures
#   reference: curl -o FILE URL && md5sum FILE
#   updater:   download_bench URL FILE MD5   (DownloaderBackgrounder: download, digest, verdict)
# and prints the ratio updater / reference (lower is better) and the updater's peak resident memory.
# Finally compares checksum_bench (Check::ComputeChecksum) with md5sum on the file in page cache.
#
# Usage: bench/download_bench.sh [BUILD_DIR] [RUNS] [SIZE_MIB]   (BUILD_DIR defaults to build/release)
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build/release}"
runs="${2:-3}"
size_mib="${3:-512}"
download_bench="$build/bench/download_bench"
checksum_bench="$build/bench/checksum_bench"
for tool in "$download_bench" "$checksum_bench"; do
    [ -x "$tool" ] || { echo "missing $tool: run scripts/build release" >&2; exit 2; }
done
source bench/nginx_serve.sh

work="$(mktemp -d)"
cleanup()
{
    stop_server
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/www/installer.dmg"
chmod 644 "$work/www/installer.dmg"
expected="$(md5sum "$work/www/installer.dmg" | cut -d' ' -f1)"

calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
now() { date +%s.%N; }

serve_folder "$work" "$work/www" 0 "
        location /throttled/ { alias $work/www/; limit_rate 250000000; }
        location /fast/ { alias $work/www/; }"

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "file: $size_mib MiB, md5 $expected"
for case in throttled fast; do
    url="http://127.0.0.1:$nginx_port/$case/installer.dmg"
    for run in $(seq "$runs"); do
        rm -f "$work/curl.dmg" "$work/updater.dmg"
        start="$(now)"
        curl -s -o "$work/curl.dmg" "$url" && md5sum "$work/curl.dmg" > /dev/null
        reference="$(calc "$(now) - $start")"
        rm -f "$work/curl.dmg"

        result="$("$download_bench" "$url" "$work/updater.dmg" "$expected" | grep "^seconds ")"
        rm -f "$work/updater.dmg"
        updater="$(echo "$result" | awk '{print $2}')"
        rss="$(echo "$result" | awk '{print $6}')"
        state="$(echo "$result" | awk '{print $4}')"
        printf '%-9s run %d: curl+md5sum %.3f s, updater %.3f s (state %s), ratio %.3f, peak RSS %d KiB\n' \
            "$case" "$run" "$reference" "$updater" "$state" "$(calc "$updater / $reference")" "$rss"
    done
done

echo "checksum of the file in page cache:"
cat "$work/www/installer.dmg" > /dev/null
for run in $(seq "$runs"); do
    start="$(now)"
    md5sum "$work/www/installer.dmg" > /dev/null
    md5sum_seconds="$(calc "$(now) - $start")"
    line="$("$checksum_bench" "$work/www/installer.dmg" 1 | grep "^ComputeChecksum ")"
    ours="$(echo "$line" | awk '{print $2}')"
    poco="$(echo "$line" | awk '{print $9}')"
    printf 'md5sum %.3f s | ComputeChecksum %.3f s (%.3f x md5sum speed) | Poco::MD5Engine %.3f s (%.3f x)\n' \
        "$md5sum_seconds" "$ours" "$(calc "$md5sum_seconds / $ours")" "$poco" \
        "$(calc "$md5sum_seconds / $poco")"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
