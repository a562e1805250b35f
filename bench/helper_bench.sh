#!/usr/bin/env bash
# Installing a package through the install helper against the same work done by the plain tools.
#
# Makes a package of SIZE_MIB MiB of product files (a tar archive, incompressible content, plain or
# with FILTER: gzip, xz, zstd), signs it with a fresh minisign key, and for each run measures
#   reference: minisign -Vm PKG -p KEY && tar -xf PKG -C DIR
#   helper:    one request to a running updater-helper (copy as the user, verify, unpack, move in)
# each into an empty place, the package in page cache. Prints the ratio helper / reference (lower
# is better) and the helper's peak resident memory (VmHWM), once for a small package and once for
# the full one, to show that memory stays flat in the package size.
#
# Usage: bench/helper_bench.sh [BUILD_DIR] [RUNS] [SIZE_MIB] [FILTER]   (defaults: build/release 3 256)
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build/release}"
runs="${2:-3}"
size_mib="${3:-256}"
filter="${4:-}"
helper="$build/helper/updater-helper"
client="$build/helper/tests/helper_client"
for tool in "$helper" "$client"; do
    [ -x "$tool" ] || { echo "missing $tool: run scripts/build release" >&2; exit 2; }
done
command -v minisign >/dev/null || { echo "minisign is not installed (scripts/setup)" >&2; exit 2; }

work="$(mktemp -d)"
helper_pid=""
cleanup()
{
    if [ -n "$helper_pid" ]; then kill "$helper_pid" 2>/dev/null || true; wait "$helper_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
now() { date +%s.%N; }
product="opt/Kovalen/BenchProduct"

minisign -G -W -p "$work/maker.pub" -s "$work/maker.key" >/dev/null
mkdir -p "$work/keys" "$work/sockets" "$work/root" "$work/reference"
cp "$work/maker.pub" "$work/keys/"

# make_package MIB NAME: MIB MiB in 4 MiB files plus a few small ones, signed.
make_package()
{
    local mib="$1" name="$2" content="$work/content-$2"
    mkdir -p "$content/$product/lib" "$content/$product/share"
    printf '%s\n' "$product" > "$content/+INSTALL"
    for i in $(seq $((mib / 4))); do
        head -c $((4 * 1024 * 1024)) /dev/urandom > "$content/$product/lib/part$i.bin"
    done
    for i in $(seq 200); do echo "small file $i" > "$content/$product/share/file$i.txt"; done
    local compress=()
    case "$filter" in
        gzip) compress=(--gzip) ;; xz) compress=(--xz) ;; zstd) compress=(--zstd) ;; "") ;;
        *) echo "unknown filter $filter" >&2; exit 2 ;;
    esac
    tar -C "$content" "${compress[@]}" -cf "$work/$name.pkg" +INSTALL opt
    rm -rf "$content"
    # The helper reads the product, version and exact size from the trusted comment, as
    # updater-release writes it.
    minisign -S -s "$work/maker.key" -m "$work/$name.pkg" \
        -t "sku=BenchProduct version=1.0 size=$(stat -c %s "$work/$name.pkg")" >/dev/null
}

start_helper()
{
    "$helper" --root "$work/root" --keys "$work/keys" --state "$work/state" --socket-dir "$work/sockets" \
        2> "$work/helper.log" &
    helper_pid=$!
    for _ in $(seq 500); do
        grep -q "listening on" "$work/helper.log" && return 0
        sleep 0.01
    done
    echo "the helper did not start: $(cat "$work/helper.log")" >&2
    exit 1
}

stop_helper()
{
    kill "$helper_pid"
    wait "$helper_pid" || true
    helper_pid=""
}

socket="$work/sockets/com.Kovalen.UpdaterHelper.socket"
request() { "$client" "$socket" "run /usr/sbin/installer -verboseR -target / -pkg $1"; }

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"

# Memory on a small package first, in a fresh helper, to compare with the full size below.
make_package 32 small
start_helper
[ "$(request "$work/small.pkg")" = ok ] || { echo "small install failed: $(tail -1 "$work/helper.log")" >&2; exit 1; }
small_rss="$(awk '/^VmHWM/ {print $2}' "/proc/$helper_pid/status")"
stop_helper
rm -rf "$work/root/opt" "$work/small.pkg"*

make_package "$size_mib" bench
pkg="$work/bench.pkg"
echo "package: $(du -m "$pkg" | cut -f1) MiB ${filter:-plain} tar, $(tar -tf "$pkg" | wc -l) entries"
cat "$pkg" > /dev/null
start_helper
for run in $(seq "$runs"); do
    rm -rf "$work/reference"/* "$work/root/opt"
    sync
    start="$(now)"
    minisign -Vm "$pkg" -p "$work/maker.pub" -q && tar -xf "$pkg" -C "$work/reference"
    reference="$(calc "$(now) - $start")"

    sync
    start="$(now)"
    reply="$(request "$pkg")"
    ours="$(calc "$(now) - $start")"
    [ "$reply" = ok ] || { echo "install failed: $reply" >&2; exit 1; }
    cmp -s "$work/reference/$product/lib/part1.bin" "$work/root/$product/lib/part1.bin" || { echo "different result" >&2; exit 1; }
    printf 'run %d: minisign -V && tar -x %.3f s, helper %.3f s, ratio %.3f\n' "$run" "$reference" "$ours" \
        "$(calc "$ours / $reference")"
done
full_rss="$(awk '/^VmHWM/ {print $2}' "/proc/$helper_pid/status")"
stop_helper
echo "helper peak RSS: $small_rss KiB after a 32 MiB package, $full_rss KiB after $size_mib MiB packages"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
