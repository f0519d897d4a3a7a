#!/usr/bin/env bash
# Upload throughput over loopback: the node's multipart upload of a 1 GB file
# next to `curl -F` of the same file to the same receiver. The file is made in
# /tmp and deleted at the end.
#   bench/upload_bench.sh [megabytes] [build-dir]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
megabytes="${1:-1024}"
build="${2:-$root/build/bench}"
bin="$build/bench/upload_bench"

if [[ ! -x "$bin" ]]; then
  cmake -S "$root" -B "$build" -DVORNU_TESTS=OFF >/dev/null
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
node "$root/bench/upload_sink.js" "$work/port" &
sink_pid=$!
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.1; done
url="http://127.0.0.1:$(cat "$work/port")/api/v2/file/upload"

read -r bytes node_secs node_rate < <("$bin" "$url" "$file")

read -r curl_secs curl_speed < <(curl -s --noproxy '*' -o /dev/null -w '%{time_total} %{speed_upload}\n' \
  -H 'x-api-key: bench-key' -H 'x-vornu-request-source: node' \
  -F "filePath=$file" -F "fileSize=$bytes" -F 'nodeID=bench-node' -F 'workerID=bench-worker' \
  -F 'reqID=bench-req' -F "file=@$file;type=application/octet-stream" "$url")

awk -v b="$bytes" -v ns="$node_secs" -v nr="$node_rate" -v cs="$curl_secs" 'BEGIN {
  cr = b / 1048576 / cs
  printf "%-34s %10s %10s\n", "multipart upload, loopback", "seconds", "MB/s"
  printf "%-34s %10.3f %10.1f\n", "node (upload_file_multipart)", ns, nr
  printf "%-34s %10.3f %10.1f\n", "curl -F", cs, cr
  printf "ratio node/curl: %.2f (%d bytes each)\n", nr / cr, b
}'
