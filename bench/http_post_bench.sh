#!/usr/bin/env bash
# Requests per second of small JSON posts over loopback against the fake
# server: the node's HTTP client versus the curl program run in a loop.
#   bench/http_post_bench.sh [count] [build-dir]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
count="${1:-2000}"
build="${2:-$root/build/bench}"
# A relative build folder is taken from where the script was started.
build="$(realpath -m "$build")"
bin="$build/bench/http_post_bench"

if [[ ! -x "$bin" ]]; then
  cmake -S "$root" -B "$build" -DVORNU_TESTS=OFF -DVORNU_BENCH=ON >/dev/null
  cmake --build "$build" --target http_post_bench -j"$(nproc)" >/dev/null
fi

state="$(mktemp -d)"
control="$root/tests/fake-server/control.js"
cleanup() {
  node "$control" stop "$state" >/dev/null 2>&1 || true
  rm -rf "$state"
}
trap cleanup EXIT
node "$control" start "$state" --watch-pid $$
cport="$(cat "$state/control-port")"
session="$(curl -s --noproxy '*' -X POST "http://127.0.0.1:$cport/sessions")"
id="$(node -e 'console.log(JSON.parse(process.argv[1]).id)' "$session")"
port="$(node -e 'console.log(JSON.parse(process.argv[1]).port)' "$session")"
curl -s --noproxy '*' -o /dev/null -X POST -H 'content-type: application/json' \
  -d '{"method":"POST","path":"/api/v2/bench","default":{"status":200,"body":{"ok":true}}}' \
  "http://127.0.0.1:$cport/sessions/$id/replies"
url="http://127.0.0.1:$port"

# Warm the server up first (its JIT), so the first side timed is not the
# slower one only because it came first.
"$bin" "$url" /api/v2/bench 500 >/dev/null
read -r _ node_secs node_rate < <("$bin" "$url" /api/v2/bench "$count")

body='{"n":1,"name":"bench","ok":true}'
start=$(date +%s.%N)
for ((i = 0; i < count; i++)); do
  curl -s --noproxy '*' -o /dev/null -X POST -H 'content-type: application/json' \
    -H 'x-api-key: bench-key' -H 'connection: close' --data "$body" "$url/api/v2/bench"
done
end=$(date +%s.%N)

# The same posts from one curl process (no program start per post): each
# entry of the config file is one request, closed after its reply.
config="$state/curl-config"
for ((i = 0; i < count; i++)); do
  ((i > 0)) && echo next
  printf 'url = "%s"\nrequest = "POST"\nheader = "content-type: application/json"\nheader = "x-api-key: bench-key"\nheader = "connection: close"\ndata = "%s"\noutput = "/dev/null"\nsilent\n' \
    "$url/api/v2/bench" "${body//\"/\\\"}"
done >"$config"
one_start=$(date +%s.%N)
curl --noproxy '*' --config "$config"
one_end=$(date +%s.%N)

awk -v n="$count" -v ns="$node_secs" -v nr="$node_rate" -v s="$start" -v e="$end" \
  -v os="$one_start" -v oe="$one_end" 'BEGIN {
  cs = e - s; cr = n / cs
  ocs = oe - os; ocr = n / ocs
  printf "%-32s %10s %12s\n", "small JSON posts, loopback", "seconds", "requests/s"
  printf "%-32s %10.3f %12.1f\n", "node client (post_json_once)", ns, nr
  printf "%-32s %10.3f %12.1f\n", "curl program in a loop", cs, cr
  printf "%-32s %10.3f %12.1f\n", "one curl process, all posts", ocs, ocr
  printf "ratio node/curl loop: %.2f, node/one curl process: %.2f (%d posts each)\n", nr / cr, nr / ocr, n
}'
