#!/usr/bin/env bash
# Differential-update figures: what an update from release 1 to release 2 of a realistic product
# transfers through the release's chunked form, against today's whole compressed image, a
# precomputed binary delta (xdelta3 -9) and zsync with the old image as seed.
#
# The product (SIZE_MIB, 300 by default) is shared libraries and data files copied from this
# machine. Release 2 changes about 5% of its bytes the way a new build does: three libraries
# rebuilt (new code at eight places each, same size), one library with a block of code inserted in
# its middle (everything after it shifts), and one new file. Both releases are made with
# updater-release, once in the chunked form (the default) and once with --image compressed (what a
# release was before the chunked form: the image every update downloaded whole).
#
# Reported for the 1 -> 2 update:
#   - bytes on the wire through the chunked form: computed by libzck (zck_delta_size: header plus
#     the compressed chunks release 1 lacks) and measured from nginx's log for zckdl, zchunk's own
#     range-request client, with release 1's chunked file as its seed; against the whole
#     compressed image (goal <= 6%) and the xdelta3 -9 delta of the two packages (goal <= 2.5x);
#   - zsync with release 1's image as seed (the uncompressed images and today's compressed ones);
#   - a first install without seed: the whole chunked form against today's compressed image
#     (goal <= 1.05x);
#   - updater-release's time for each form;
#   - wall time at 250 Mbit/s and unthrottled and peak memory, for zckdl against curl fetching
#     today's image, and for the updater itself once its download_bench takes a chunked form
#     ("download_bench URL FILE MD5 --chunked HREF HEADER_SIZE HEADER_SHA256 CACHE_DIR IMAGE_SIZE",
#     seeded with CACHE_DIR/installed.zck), with the bytes nginx served it.
#
# Usage: bench/delta_bench.sh [BUILD_DIR] [SIZE_MIB] [code|random]
#   BUILD_DIR defaults to build/release; the changed bytes are machine code from other libraries of
#   this machine, or random bytes with "random".
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build/release}"
size_mib="${2:-300}"
changes="${3:-code}"
release_tool="$build/release/updater-release"
download_bench="$build/bench/download_bench"
[ -x "$release_tool" ] || { echo "missing $release_tool: run scripts/build release updater-release" >&2; exit 2; }
for tool in zck_delta_size zckdl unzck xdelta3 zsyncmake zsync unsquashfs minisign curl; do
    command -v "$tool" > /dev/null || { echo "missing $tool: run scripts/setup" >&2; exit 2; }
done
[[ "$size_mib" =~ ^[1-9][0-9]*$ ]] || { echo "SIZE_MIB is a number of MiB" >&2; exit 2; }
[ "$changes" = code ] || [ "$changes" = random ] || { echo "the changes are code or random" >&2; exit 2; }
source bench/nginx_serve.sh

work="$(mktemp -d)"
cleanup()
{
    stop_server
    rm -rf "$work"
}
trap cleanup EXIT

calc() { awk "BEGIN { printf \"%.${2:-3}f\", $1 }"; }
now() { date +%s.%N; }
mib() { calc "$1 / 1048576" 2; }
peak_kib() { /usr/bin/time -f %M -o "$work/time.out" "$@" > /dev/null 2>&1 || true; cat "$work/time.out"; }

# --- the product ---------------------------------------------------------------------------------
# Libraries up to 85% of the size, data files for the rest; sorted, so every run takes the same.
budget=$((size_mib * 1024 * 1024))
libraries=$((budget * 85 / 100))
mkdir -p "$work/v1/lib" "$work/v1/share"
taken=0
: > "$work/chosen"
while IFS=$'\t' read -r bytes file; do
    [ $((taken + bytes)) -le "$libraries" ] || continue
    cp "$file" "$work/v1/lib/"
    echo "$file" >> "$work/chosen"
    taken=$((taken + bytes))
done < <(find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name '*.so*' -size +64k -size -40M \
    -printf '%s\t%p\n' | sort -t$'\t' -k2)
n=0
while IFS=$'\t' read -r bytes file; do
    [ $((taken + bytes)) -le "$budget" ] || continue
    n=$((n + 1))
    cp "$file" "$work/v1/share/$(printf '%05d' "$n")-$(basename "$file")"
    taken=$((taken + bytes))
done < <(find /usr/share -type f -size +16k -size -8M -printf '%s\t%p\n' 2> /dev/null | sort -t$'\t' -k2)
product_bytes="$(du -sb "$work/v1" | cut -f1)"

# --- release 2: about 5% of the bytes changed ------------------------------------------------------
cp -R "$work/v1" "$work/v2"
# The changes scale with the size: at 300 MiB, 128 KiB at each place, a 4 MiB block, a 5-10 MiB file.
piece=$((budget / 2400))
block=$((budget / 75))
# New code is machine code from libraries the product does not hold; "random" makes it random bytes,
# which no compression shrinks (the worst case for every method alike).
if [ "$changes" = random ]; then
    head -c $((block + 24 * piece)) /dev/urandom > "$work/donor"
else
    find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name '*.so*' -size +64k | sort -r |
        grep -vxFf "$work/chosen" | xargs cat 2> /dev/null | head -c $((block + 24 * piece)) > "$work/donor" || true
fi
donated=0
# donate BYTES: prints that many new bytes of code.
donate()
{
    dd if="$work/donor" bs=1M skip="$donated" count="$1" iflag=skip_bytes,count_bytes status=none
    donated=$((donated + $1))
}
changed=0
mapfile -t rebuilt < <(find "$work/v2/lib" -type f -size +2M -size -9M | sort | head -n 3)
for file in "${rebuilt[@]}"; do
    size="$(stat -c %s "$file")"
    for i in 1 2 3 4 5 6 7 8; do
        dd if="$work/donor" of="$file" bs="$piece" count=1 skip="$donated" iflag=skip_bytes \
            seek=$((size * i / 9)) oflag=seek_bytes conv=notrunc status=none
        donated=$((donated + piece))
        changed=$((changed + piece))
    done
done
grown="$(find "$work/v2/lib" -type f -printf '%s\t%p\n' | sort -n | tail -n 1 | cut -f2)"
size="$(stat -c %s "$grown")"
{ head -c $((size / 2)) "$grown"; donate "$block"; tail -c +$((size / 2 + 1)) "$grown"; } > "$work/grown"
mv "$work/grown" "$grown"
changed=$((changed + block))
newfile="$(find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name '*.so*' -size +$((budget / 60))c \
    -size -$((budget / 30))c | sort | grep -vxFf "$work/chosen" | head -n 1)"
[ -n "$newfile" ] || newfile="$(find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name '*.so*' | sort |
    grep -vxFf "$work/chosen" | head -n 1)"
cp "$newfile" "$work/v2/lib/new-$(basename "$newfile")"
changed=$((changed + $(stat -c %s "$newfile")))

# --- the releases ------------------------------------------------------------------------------------
minisign -G -W -p "$work/bench.pub" -s "$work/bench.key" < /dev/null > /dev/null
# make_release VERSION FORM OUT: prints the seconds updater-release took.
make_release()
{
    local version="$1" form="$2" out="$3" start
    start="$(now)"
    "$release_tool" make --files "$work/v$version" --install-to opt/Bench/Product --sku BENCH \
        --name "Bench Product" --version "$version.0" --base-url "http://127.0.0.1:1" \
        --secret-key "$work/bench.key" --out "$out" --image "$form" > /dev/null
    calc "$(now) - $start" 1
}
chunked_seconds_1="$(make_release 1 chunked "$work/chunked")"
chunked_seconds_2="$(make_release 2 chunked "$work/chunked")"
compressed_seconds_1="$(make_release 1 compressed "$work/compressed")"
compressed_seconds_2="$(make_release 2 compressed "$work/compressed")"
dmg1="$work/chunked/downloads/BENCH-1.0.dmg"
dmg2="$work/chunked/downloads/BENCH-2.0.dmg"
zck1="$dmg1.zck"
zck2="$dmg2.zck"
old1="$work/compressed/downloads/BENCH-1.0.dmg"
old2="$work/compressed/downloads/BENCH-2.0.dmg"
document="$work/chunked/api/resources/soft/BENCH/mac/latest"
header_size="$(sed -n 's/.*"header_size": \([0-9]*\).*/\1/p' "$document")"
header_sha256="$(sed -n 's/.*"header_sha256": "\([0-9a-f]*\)".*/\1/p' "$document")"
md5_2="$(md5sum "$dmg2" | cut -d' ' -f1)"

unsquashfs -q -d "$work/p1" "$dmg1" > /dev/null
unsquashfs -q -d "$work/p2" "$dmg2" > /dev/null
pkg1="$work/p1/Bench_Product.pkg"
pkg2="$work/p2/Bench_Product.pkg"

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "product: $(mib "$product_bytes") MiB ($(find "$work/v1" -type f | wc -l) files); release 2 changes" \
    "$(mib "$changed") MiB ($(calc "100 * $changed / $product_bytes" 1)%, new bytes: $changes): ${#rebuilt[@]} libraries rebuilt in" \
    "place, $(mib "$block") MiB inserted into $(basename "$grown"), new file $(basename "$newfile")"
echo "updater-release: chunked $chunked_seconds_1 s / $chunked_seconds_2 s, compressed $compressed_seconds_1 s /" \
    "$compressed_seconds_2 s (releases 1 / 2)"
echo "release 2: package $(stat -c %s "$pkg2") bytes; image $(stat -c %s "$dmg2"), chunked form" \
    "$(stat -c %s "$zck2") ($(zck_read_header "$zck2" | sed -n 's/^Chunk count: //p') chunks);" \
    "today's compressed image $(stat -c %s "$old2")"

# --- bytes -------------------------------------------------------------------------------------------
full="$(stat -c %s "$old2")"
computed="$(zck_delta_size "$zck1" "$zck2" | sed -n 's/^Would download \([0-9]*\) of.*/\1/p')"

start="$(now)"
xdelta3 -9 -f -e -B "$(( ($(stat -c %s "$pkg1") / 1048576 + 1) * 1048576 ))" -s "$pkg1" "$pkg2" "$work/xdelta" 2> /dev/null
xdelta_seconds="$(calc "$(now) - $start" 1)"
xdelta="$(stat -c %s "$work/xdelta")"

# Release 2 as served: its image, its chunked form, and today's compressed image under old/.
mkdir -p "$work/www/old"
ln "$dmg2" "$work/www/image.dmg"
ln "$zck2" "$work/www/image.dmg.zck"
ln "$old2" "$work/www/old/image.dmg"
serve_folder "$work" "$work/www" 0 "
        access_log $work/logs/access.log;
        location /throttled/ { alias $work/www/; limit_rate 31250000; }"
base="http://127.0.0.1:$nginx_port"
(cd "$work/www" && zsyncmake -u "$base/image.dmg" -o image.dmg.zsync image.dmg > /dev/null 2>&1 &&
    zsyncmake -u "$base/old/image.dmg" -o old/image.dmg.zsync old/image.dmg > /dev/null 2>&1)

# served COMMAND...: runs it and prints the body bytes nginx sent meanwhile.
served()
{
    : > "$work/logs/access.log"
    "$@" > /dev/null 2>&1 || echo "($* failed)" >&2
    sleep 0.2 # the log line is written once the answer is sent
    awk '{ n += $10 } END { print n + 0 }' "$work/logs/access.log"
}

mkdir -p "$work/zckdl"
cp "$zck1" "$work/zckdl/seed.zck"
zckdl_bytes="$(cd "$work/zckdl" && served zckdl -q -s seed.zck "$base/image.dmg.zck")"
unzck -c "$work/zckdl/image.dmg.zck" | cmp -s - "$dmg2" && zckdl_ok="expands to image 2" || zckdl_ok="DOES NOT expand to image 2"
zckdl_requests="$(grep -c . "$work/logs/access.log")"
rm -f "$work/zckdl/image.dmg.zck"

mkdir -p "$work/zsync"
zsync_bytes="$(cd "$work/zsync" && served zsync -q -i "$dmg1" -o image.dmg "$base/image.dmg.zsync")"
cmp -s "$work/zsync/image.dmg" "$dmg2" && zsync_ok="" || zsync_ok=" (result DIFFERS from image 2)"
old_zsync_bytes="$(cd "$work/zsync" && served zsync -q -i "$old1" -o old.dmg "$base/old/image.dmg.zsync")"
rm -rf "$work/zsync"

pct() { calc "100 * $1 / $full" 2; }
echo "bytes on the wire for 1 -> 2 (today: the whole compressed image, $full bytes):"
printf '  chunked form, computed (zck_delta_size): %12d  %6s%% of today, %5sx xdelta3\n' \
    "$computed" "$(pct "$computed")" "$(calc "$computed / $xdelta" 2)"
printf '  chunked form, zckdl from nginx:          %12d  %6s%% of today, %5sx xdelta3 (%d requests, %s)\n' \
    "$zckdl_bytes" "$(pct "$zckdl_bytes")" "$(calc "$zckdl_bytes / $xdelta" 2)" "$zckdl_requests" "$zckdl_ok"
printf '  xdelta3 -9 of the packages:              %12d  %6s%% of today (made in %s s)\n' \
    "$xdelta" "$(pct "$xdelta")" "$xdelta_seconds"
printf '  zsync, uncompressed images:              %12d  %6s%% of today%s\n' \
    "$zsync_bytes" "$(pct "$zsync_bytes")" "$zsync_ok"
printf '  zsync, compressed images:                %12d  %6s%% of today\n' \
    "$old_zsync_bytes" "$(pct "$old_zsync_bytes")"
printf 'first install, no seed: chunked form %d bytes = %sx today'"'"'s compressed image\n' \
    "$(stat -c %s "$zck2")" "$(calc "$(stat -c %s "$zck2") / $full" 3)"

# --- time and memory ---------------------------------------------------------------------------------
echo "wall time of the 1 -> 2 update (and peak memory):"
updater_chunked=0
if [ -x "$download_bench" ]; then
    usage_text="$("$download_bench" 2>&1 || true)" # its usage text, with status 2
    case "$usage_text" in *--chunked*) updater_chunked=1 ;; esac
fi
for case in throttled fast; do
    prefix=""
    [ "$case" = fast ] || prefix="/throttled"
    rm -f "$work/curl.dmg"
    start="$(now)"
    curl -s -o "$work/curl.dmg" "$base$prefix/old/image.dmg"
    curl_seconds="$(calc "$(now) - $start")"
    rm -f "$work/curl.dmg"

    mkdir -p "$work/zckdl"
    cp "$zck1" "$work/zckdl/seed.zck"
    start="$(now)"
    zckdl_kib="$(cd "$work/zckdl" && peak_kib zckdl -q -s seed.zck "$base$prefix/image.dmg.zck")"
    zckdl_seconds="$(calc "$(now) - $start")"
    rm -rf "$work/zckdl"
    line="$(printf '  %-9s curl of today'"'"'s image %7.3f s | zckdl %7.3f s (%s KiB)' \
        "$case" "$curl_seconds" "$zckdl_seconds" "$zckdl_kib")"

    if [ "$updater_chunked" -eq 1 ]; then
        rm -rf "$work/cache" "$work/updater.dmg"
        mkdir -p "$work/cache"
        cp "$zck1" "$work/cache/installed.zck"
        : > "$work/logs/access.log"
        result="$("$download_bench" "$base$prefix/image.dmg" "$work/updater.dmg" "$md5_2" --chunked \
            "$base$prefix/image.dmg.zck" "$header_size" "$header_sha256" "$work/cache" "$(stat -c %s "$dmg2")" |
            grep '^seconds ' || true)"
        sleep 0.2
        updater_bytes="$(awk '{ n += $10 } END { print n + 0 }' "$work/logs/access.log")"
        cmp -s "$work/updater.dmg" "$dmg2" && updater_ok="" || updater_ok=", result DIFFERS from image 2"
        line="$line | updater $(echo "$result" | awk '{ printf "%.3f s (state %s, %s KiB", $2, $4, $6 }'),"
        line="$line $updater_bytes bytes = $(pct "$updater_bytes")% of today$updater_ok)"
        rm -rf "$work/cache" "$work/updater.dmg"
    else
        line="$line | updater: its download_bench takes no chunked form yet"
    fi
    echo "$line"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
