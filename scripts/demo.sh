#!/usr/bin/env bash
# The demo: a movie played through a node that pulls it from the network while it plays.
#
#   bash scripts/demo.sh [--no-build] [--keep]
#
# 1. installs the packages and builds the release (skipped with --no-build; SK_DEMO_BIN names
#    another directory with the programs);
# 2. makes a 30-second H.264 clip with ffmpeg and packs it, encrypted with a fresh key, into
#    the store of the super server;
# 3. starts skyrel-backend (the movie with its key, a user) and a local network: the super
#    server, a buddy server and three regular nodes on 127.0.10.x;
# 4. publishes the movie: the super server pushes it to the buddy server, which pushes it into
#    its cluster of regular nodes;
# 5. logs in through the node rn1's local HTTP service, prepares the movie with /list/ and
#    plays /watch/ with ffmpeg, printing progress: rn1 streams from what it holds and pulls the
#    rest from the others while it plays;
# 6. ends with a verdict: frames decoded (and equal to the source's), bytes, time to first byte.
# --keep leaves everything running until Enter, to point mpv or Kodi at the same URL.
# Every step is bounded in time; every process started here is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

build=1
keep=0
for a in "$@"; do
    case "$a" in
        --no-build) build=0 ;;
        --keep) keep=1 ;;
        *) echo "usage: $0 [--no-build] [--keep]" >&2; exit 2 ;;
    esac
done
if [ "$build" = 1 ]; then
    bash scripts/setup.sh
    bash scripts/build.sh release
fi
bin=$(cd "${SK_DEMO_BIN:-build/release}" && pwd)

crid=c-000000042-b000007-skyreldemo
node=127.0.10.3
http=http://$node:50726
work=$(mktemp -d /tmp/skyrel-demo.XXXXXX)
backend_pid=
net_pid=

say() { printf '\n== %s\n' "$*"; }
cleanup() {
    set +e
    if [ -n "$net_pid" ] && kill -0 "$net_pid" 2>/dev/null; then
        kill -INT "$net_pid"
        wait "$net_pid" 2>/dev/null
    fi
    if [ -n "$backend_pid" ] && kill -0 "$backend_pid" 2>/dev/null; then
        kill "$backend_pid"
        wait "$backend_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits (at most $1 seconds) until the network's transcript has a line matching $2.
wait_for() {
    local limit=$1 pattern=$2 i
    for ((i = 0; i < limit * 5; i++)); do
        grep -Eq "$pattern" "$work/net.log" && return 0
        sleep 0.2
    done
    echo "timed out waiting for: $pattern" >&2
    tail -20 "$work/net.log" >&2
    return 1
}

say "making a 30 s H.264 clip (640x360, 25 fps)"
timeout 120 ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=duration=30:size=640x360:rate=25 \
    -f lavfi -i sine=frequency=440:duration=30 -c:v libx264 -b:v 2M -g 25 -pix_fmt yuv420p \
    -c:a aac -f mpegts "$work/clip.ts"
echo "clip: $(stat -c %s "$work/clip.ts") bytes"

say "packing it, encrypted, into the super server's store"
(umask 077 && openssl rand -hex 32 > "$work/movie.key")
mkdir -p "$work/net/ss"
"$bin/skyrel-pack" --crid "$crid" --key-file "$work/movie.key" --slice-size 262144 \
    --store "$work/net/ss/store" --dbroot "$work/net/ss/db" "$work/clip.ts" | tail -1

say "starting the backend with the movie and a user"
db="$work/backend.db"
echo demo-password | "$bin/skyrel-backend" --db "$db" add-user demo - >/dev/null 2>&1
"$bin/skyrel-backend" --db "$db" add-movie "$crid" "Skyrel demo clip" "$(cat "$work/movie.key")" \
    >/dev/null 2>&1
"$bin/skyrel-backend" --db "$db" add-menu "All movies" all >/dev/null 2>&1
"$bin/skyrel-backend" --db "$db" serve --listen 127.0.0.1:0 --port-file "$work/backend.port" \
    >"$work/backend.log" 2>&1 &
backend_pid=$!
for _ in $(seq 50); do [ -s "$work/backend.port" ] && break; sleep 0.1; done
api=http://127.0.0.1:$(cat "$work/backend.port")
echo "backend at $api"

say "starting the network: super server, buddy server, three regular nodes"
python3 tools/skyrel-localnet --bs 1 --rn 3 --dir "$work/net" --bin-dir "$bin" \
    --log-level NOTICE --grace 5 \
    --set "sk_api/metadataBaseUrl=$api/skyrel2" --set "sk_api/statBaseUrl=$api/skstats/" \
    --set "sk_api/connectivityTestUrl=$api/skyrel2/index/connectivity-test" \
    --set sk_api/verifyPeer=0 --set sk_api/timeoutMs=5000 --set sk_http/loglevel=NOTICE \
    --set sk_push/loglevel=NOTICE \
    </dev/null >"$work/net.log" 2>&1 &
net_pid=$!
wait_for 60 "STATUS bs1 [4-6]"
wait_for 60 "STATUS rn1 [5-6]"
wait_for 60 "STATUS rn2 [5-6]"
wait_for 60 "STATUS rn3 [5-6]"
grep -E "NODE|STATUS rn1" "$work/net.log" | sed 's/^/  /'

say "publishing: the super server pushes to the buddy server, which pushes into its cluster"
"$bin/skyrel-server" --control "$work/net/ss/db" publish "$crid" 100
for _ in $(seq 300); do
    grep -q "Push has been completed for crid $crid" "$work/net/bs1/skyrel.log" 2>/dev/null && break
    sleep 0.2
done
grep -h "Push has been completed for crid $crid" "$work/net/ss/skyrel.log" \
    "$work/net/bs1/skyrel.log" | sed 's/^.*(): /  /'
echo "  regular nodes that took part: $(grep -l "Push job for crid $crid done" \
    "$work"/net/rn*/skyrel.log 2>/dev/null | wc -l) of 3"

say "logging in and listing the catalogue through rn1 ($http)"
curl -s --max-time 30 "$http/falcrin/register?name=demo&password=demo-password&savepassword=1"
echo
curl -s --max-time 30 "$http/view/menu-list" | sed 's/></>\n</g' | grep -E "<title>" | sed 's/^/  /'
curl -s --max-time 30 "$http/falcrin/view/all" | sed 's/></>\n</g' | grep -E "<(title|crid)>" \
    | sed 's/^/  /'

say "preparing the movie (/list/) and reading /watch/ (rn1 pulls it while it is read)"
size=0
for attempt in 1 2 3 4 5; do
    playlist=$(curl -s --max-time 30 "$http/list/?id=1")
    echo "playlist: $playlist"
    read -r code size ttfb total < <(curl -s --max-time 120 -o "$work/watched.ts" \
        -w '%{http_code} %{size_download} %{time_starttransfer} %{time_total}\n' \
        "$http/watch/$crid")
    [ "$size" -gt 0 ] && break
    echo "  the node could not open the movie yet (attempt $attempt); preparing it again"
    sleep 2
done
echo "HTTP $code, $size bytes, first byte after ${ttfb}s, all after ${total}s"

say "playing /watch/ with ffmpeg"
timeout 300 ffmpeg -nostdin -loglevel error -i "$http/watch/$crid" -map 0:v -f framemd5 \
    "$work/played.md5" -progress pipe:1 -nostats |
    awk -F= '/^frame=/{f=$2} /^out_time=/{t=$2} /^progress=/{printf "  frames %5d  at %s\n", f, t}'
timeout 120 ffmpeg -nostdin -loglevel error -i "$work/clip.ts" -map 0:v -f framemd5 \
    "$work/source.md5"
played=$(grep -vc '^#' "$work/played.md5" || true)
source_frames=$(grep -vc '^#' "$work/source.md5" || true)
same=no
if diff -q <(grep -v '^#' "$work/source.md5") <(grep -v '^#' "$work/played.md5") >/dev/null; then
    same=yes
fi
bytes_same=no
cmp -s "$work/clip.ts" "$work/watched.ts" && bytes_same=yes

say "verdict"
echo "  frames decoded:      $played of $source_frames (checksums equal to the source: $same)"
echo "  bytes:               $size (equal to the packed file after decryption: $bytes_same)"
echo "  time to first byte:  ${ttfb}s"
echo "  rn1's log:           $(grep -c 'Movie request' "$work/net/rn1/skyrel.log") movie requests served"
echo
echo "  A real player takes the same URL while the network runs (use --keep):"
echo "    mpv $http/watch/$crid"
echo "    Kodi: open the playlist $http/list/?id=1 (after /falcrin/login), or add the /watch/"
echo "    URL as a video source in a .strm file."
if [ "$keep" = 1 ]; then
    read -r -p "running; press Enter to stop everything " _ || true
fi
[ "$same" = yes ] && [ "$bytes_same" = yes ]
