#!/usr/bin/env bash
# Download throughput over loopback: the node's working-file download of a
# 1 GB file from the fake server, next to `curl` posting the same request to
# the same route. The file is made in /tmp before timing starts and deleted
# at the end, with everything received. Each side runs `rounds` times,
# alternating, and its best run is shown.
#   bench/download_bench.sh [megabytes] [build-dir] [rounds]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
megabytes="${1:-1024}"
build="${2:-$root/build/bench}"
# A relative build folder is taken from where the script was started.
build="$(realpath -m "$build")"
rounds="${3:-2}"
bin="$build/bench/download_bench"

if [[ ! -x "$bin" ]]; then
  cmake -S "$root" -B "$build" -DVORNU_TESTS=OFF -DVORNU_BENCH=ON >/dev/null
  cmake --build "$build" --target download_bench -j4 >/dev/null
fi

work="$(mktemp -d /tmp/vornu-download-bench-XXXXXX)"
control="node $root/tests/fake-server/control.js"
cleanup() {
  $control stop "$work/server" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

file="$work/big.bin"
head -c "$((megabytes * 1048576))" /dev/urandom >"$file"
sync "$file"

$control start "$work/server" --watch-pid $$ >/dev/null
api="http://127.0.0.1:$(cat "$work/server/control-port")"
session="$(curl -s --noproxy '*' -X POST "$api/sessions")"
id="$(node -e 'console.log(JSON.parse(process.argv[1]).id)' "$session")"
port="$(node -e 'console.log(JSON.parse(process.argv[1]).port)' "$session")"
set_reply() {
  curl -s --noproxy '*' -X POST -H 'Content-Type: application/json' -d "$1" \
    "$api/sessions/$id/replies" >/dev/null
}
set_reply '{"method":"POST","path":"*","default":{"status":200,"body":{}}}'
set_reply "{\"method\":\"POST\",\"path\":\"/api/v2/file/download\",\"default\":{\"status\":200,\"bodyFile\":\"$file\"}}"
url="http://127.0.0.1:$port"
body='{"filePath":"/bench/big.bin","nodeID":"bench-node","workerID":"bench-worker"}'

node_secs=""
curl_secs=""
for ((r = 0; r < rounds; r++)); do
  rm -f "$work/node.bin" "$work/node.bin.vornu" "$work/curl.bin"
  read -r bytes secs _ < <("$bin" "$url" "$work/node.bin")
  if [[ -z "$node_secs" ]] || awk -v a="$secs" -v b="$node_secs" 'BEGIN { exit !(a < b) }'; then
    node_secs="$secs"
  fi
  secs="$(curl -s --noproxy '*' -X POST -H 'Content-Type: application/json' \
    -H 'x-api-key: bench-key' -d "$body" -o "$work/curl.bin" -w '%{time_total}' \
    "$url/api/v2/file/download")"
  if [[ -z "$curl_secs" ]] || awk -v a="$secs" -v b="$curl_secs" 'BEGIN { exit !(a < b) }'; then
    curl_secs="$secs"
  fi
  cmp -s "$file" "$work/node.bin" || { echo "node copy differs" >&2; exit 1; }
  cmp -s "$file" "$work/curl.bin" || { echo "curl copy differs" >&2; exit 1; }
done

awk -v b="$bytes" -v ns="$node_secs" -v cs="$curl_secs" -v r="$rounds" 'BEGIN {
  nr = b / 1048576 / ns
  cr = b / 1048576 / cs
  printf "%-36s %10s %10s\n", "file download, loopback", "seconds", "MB/s"
  printf "%-36s %10.3f %10.1f\n", "node (download_file_from_server)", ns, nr
  printf "%-36s %10.3f %10.1f\n", "curl -o", cs, cr
  printf "ratio node/curl: %.2f (%d bytes each, best of %d runs)\n", nr / cr, b, r
}'
