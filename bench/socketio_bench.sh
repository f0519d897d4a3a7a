#!/usr/bin/env bash
# Round-trip latency and events per second of emit -> server -> emit over
# loopback: the node's socket.io client next to the npm socket.io-client, both
# against the same socket.io 4.8 echo server (tests/socketio-peer).
# Loopback figures swing by a third from one run to the next (the echo server
# is one Node.js thread shared by both clients), so each client runs several
# times, turn about, and each figure is the median of its runs.
#   bench/socketio_bench.sh [round trips] [burst events] [build-dir] [runs, default 5]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
trips="${1:-2000}"
burst="${2:-20000}"
build="${3:-$root/build/bench}"
# A relative build folder is taken from where the script was started.
build="$(realpath -m "$build")"
runs="${4:-5}"
bin="$build/bench/socketio_bench"

if [[ ! -x "$bin" ]]; then
  cmake -S "$root" -B "$build" -DVORNU_TESTS=OFF -DVORNU_BENCH=ON >/dev/null
  cmake --build "$build" --target socketio_bench -j"$(nproc)" >/dev/null
fi
for dir in "$root/tests/socketio-peer" "$root/bench/socketio-node"; do
  [[ -d "$dir/node_modules" ]] || (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
done

# The peer exits when its stdin (this coprocess pipe) closes.
coproc PEER { exec node "$root/tests/socketio-peer/peer.js" '{"echo":true,"quiet":true}'; }
trap 'kill "$PEER_PID" 2>/dev/null || true' EXIT
read -r listening <&"${PEER[0]}"
port="$(node -e 'console.log(JSON.parse(process.argv[1]).port)' "$listening")"
url="http://127.0.0.1:$port"

row() {  # label, our figures, theirs
  local label="$1"
  read -r our_med our_p99 our_rate <<<"$2"
  read -r npm_med npm_p99 npm_rate <<<"$3"
  printf '%-10s %-26s %12s %12s %8s\n' "$label" "round trip median (us)" "$our_med" "$npm_med" \
    "$(awk -v a="$our_med" -v b="$npm_med" 'BEGIN { printf "%.2f", a / b }')"
  printf '%-10s %-26s %12s %12s %8s\n' "" "round trip p99 (us)" "$our_p99" "$npm_p99" \
    "$(awk -v a="$our_p99" -v b="$npm_p99" 'BEGIN { printf "%.2f", a / b }')"
  printf '%-10s %-26s %12s %12s %8s\n' "" "events per second" "$our_rate" "$npm_rate" \
    "$(awk -v a="$our_rate" -v b="$npm_rate" 'BEGIN { printf "%.2f", a / b }')"
}

# The median of each column of "median p99 rate" lines.
medians() {
  awk '{ for (i = 1; i <= NF; ++i) v[i, NR] = $i; n = NR; f = NF }
    END { for (i = 1; i <= f; ++i) {
            for (j = 1; j <= n; ++j) a[j] = v[i, j]
            for (j = 2; j <= n; ++j) for (k = j; k > 1 && a[k - 1] > a[k]; --k) { t = a[k]; a[k] = a[k - 1]; a[k - 1] = t }
            m = n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
            printf "%s%.1f", (i > 1 ? " " : ""), m } print "" }'
}

echo "socket.io echo over loopback: $trips round trips, burst of $burst events, median of $runs runs"
printf '%-10s %-26s %12s %12s %8s\n' "transport" "figure" "node client" "npm client" "ratio"
# The last row, "ws+thread", hands each reply to the client's handler thread,
# as the node does for handlers that may block; the others run a counting
# handler on the I/O thread, as the npm client runs every handler on its one
# thread.
for transport in websocket polling ws+thread; do
  args=()
  [[ $transport == polling ]] && args=(polling)
  [[ $transport == ws+thread ]] && args=(handler-thread)
  mode=""
  [[ $transport == polling ]] && mode=polling
  ours="" theirs=""
  for ((run = 0; run < runs; ++run)); do
    ours+="$("$bin" "$url" "$trips" "$burst" "${args[@]}")"$'\n'
    theirs+="$(node "$root/bench/socketio-node/bench.js" "$url" "$trips" "$burst" $mode)"$'\n'
  done
  row "$transport" "$(printf '%s' "$ours" | medians)" "$(printf '%s' "$theirs" | medians)"
done
