#!/usr/bin/env bash
# Update archive download over loopback: the node's download of a 200 MB
# build archive (streamed to disk, SHA-256 checked as it arrives) next to
# `curl | tee | sha256sum` of the same archive, with the node's unpacking time
# of that archive beside them. The archive (incompressible files, stored) is
# made in /tmp before timing starts and deleted at the end. Each side runs
# `rounds` times, alternating, and its best run is shown.
#   bench/update_download_bench.sh [megabytes] [build-dir] [rounds]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
megabytes="${1:-200}"
build="${2:-$root/build/bench}"
# A relative build folder is taken from where the script was started.
build="$(realpath -m "$build")"
rounds="${3:-3}"
bin="$build/bench/update_download_bench"

if [[ ! -x "$bin" ]]; then
  cmake -S "$root" -B "$build" -DVORNU_TESTS=OFF -DVORNU_BENCH=ON >/dev/null
  cmake --build "$build" --target update_download_bench -j4 >/dev/null
fi

work="$(mktemp -d /tmp/vornu-update-bench-XXXXXX)"
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/tree/srcug/vask"
head -c "$((megabytes * 1048576 * 3 / 4))" /dev/urandom >"$work/tree/srcug/vask/Vornu_Node"
for i in 1 2 3 4; do
  head -c "$((megabytes * 1048576 / 16))" /dev/urandom >"$work/tree/part$i.bin"
done
(cd "$work/tree" && zip -q -0 -r "$work/archive.zip" .)
sha="$(sha256sum "$work/archive.zip" | cut -d' ' -f1)"
sync "$work/archive.zip"
node "$root/bench/archive_server.js" "$work/archive.zip" "$work/port" &
server_pid=$!
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.1; done
url="http://127.0.0.1:$(cat "$work/port")/versions/2.82.01/linux_x64/Vornu_Node.zip"

node_secs=""
unzip_secs=""
curl_secs=""
better() { [[ -z "$2" ]] || awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }
for ((r = 0; r < rounds; r++)); do
  rm -rf "$work/run" && mkdir -p "$work/run"
  read -r bytes secs unzip < <("$bin" "$url" "$sha" "$work/run" | tail -n 1)
  better "$secs" "$node_secs" && node_secs="$secs"
  better "$unzip" "$unzip_secs" && unzip_secs="$unzip"

  rm -rf "$work/run" && mkdir -p "$work/run"
  start="$(date +%s.%N)"
  got="$(curl -s --noproxy '*' "$url" | tee "$work/run/curl.zip" | sha256sum | cut -d' ' -f1)"
  secs="$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.3f", e - s }')"
  [[ "$got" == "$sha" ]] || { echo "curl digest differs" >&2; exit 1; }
  better "$secs" "$curl_secs" && curl_secs="$secs"
done

awk -v b="$bytes" -v ns="$node_secs" -v cs="$curl_secs" -v us="$unzip_secs" -v r="$rounds" 'BEGIN {
  nr = b / 1048576 / ns
  cr = b / 1048576 / cs
  printf "%-40s %10s %10s\n", "archive download + SHA-256, loopback", "seconds", "MB/s"
  printf "%-40s %10.3f %10.1f\n", "node (download_update_file)", ns, nr
  printf "%-40s %10.3f %10.1f\n", "curl | tee | sha256sum", cs, cr
  printf "%-40s %10.3f %10.1f\n", "node unpacking (unzip_update_archive)", us, b / 1048576 / us
  printf "ratio node/curl: %.2f (%d bytes each, best of %d runs)\n", nr / cr, b, r
}'
