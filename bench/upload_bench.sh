#!/usr/bin/env bash
# Upload throughput over loopback: the node's multipart upload of a 1 GB file
# next to `curl -F` of the same file to the same receiver. The file is made in
# /tmp (written out before timing starts) and deleted at the end. Each side
# runs `rounds` times, alternating, and its best run is shown.
#   bench/upload_bench.sh [megabytes] [build-dir] [rounds]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
megabytes="${1:-1024}"
build="${2:-$root/build/bench}"
# A relative build folder is taken from where the script was started.
build="$(realpath -m "$build")"
rounds="${3:-2}"
bin="$build/bench/upload_bench"

if [[ ! -x "$bin" ]]; then
  cmake -S "$root" -B "$build" -DVORNU_TESTS=OFF -DVORNU_BENCH=ON >/dev/null
  cmake --build "$build" --target upload_bench -j4 >/dev/null
fi

work="$(mktemp -d /tmp/vornu-upload-bench-XXXXXX)"
file="$work/upload.bin"
sink_pid=""
cleanup() {
  [[ -n "$sink_pid" ]] && kill "$sink_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

head -c "$((megabytes * 1048576))" /dev/urandom >"$file"
sync "$file"
node "$root/bench/upload_sink.js" "$work/port" &
sink_pid=$!
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.1; done
url="http://127.0.0.1:$(cat "$work/port")/api/v2/file/upload"

node_secs=""
curl_secs=""
for ((r = 0; r < rounds; r++)); do
  read -r bytes secs _ < <("$bin" "$url" "$file")
  if [[ -z "$node_secs" ]] || awk -v a="$secs" -v b="$node_secs" 'BEGIN { exit !(a < b) }'; then
    node_secs="$secs"
  fi
  read -r secs _ < <(curl -s --noproxy '*' -o /dev/null -w '%{time_total} %{speed_upload}\n' \
    -H 'x-api-key: bench-key' -H 'x-vornu-request-source: node' \
    -F "filePath=$file" -F "fileSize=$bytes" -F 'nodeID=bench-node' -F 'workerID=bench-worker' \
    -F 'reqID=bench-req' -F "file=@$file;type=application/octet-stream" "$url")
  if [[ -z "$curl_secs" ]] || awk -v a="$secs" -v b="$curl_secs" 'BEGIN { exit !(a < b) }'; then
    curl_secs="$secs"
  fi
done

awk -v b="$bytes" -v ns="$node_secs" -v cs="$curl_secs" -v r="$rounds" 'BEGIN {
  nr = b / 1048576 / ns
  cr = b / 1048576 / cs
  printf "%-34s %10s %10s\n", "multipart upload, loopback", "seconds", "MB/s"
  printf "%-34s %10.3f %10.1f\n", "node (upload_file_multipart)", ns, nr
  printf "%-34s %10.3f %10.1f\n", "curl -F", cs, cr
  printf "ratio node/curl: %.2f (%d bytes each, best of %d runs)\n", nr / cr, b, r
}'
