#!/usr/bin/env bash
# Soak test of the node's socket link against the fake server, its connection
# dropped every 30 s; reports reconnects, threads and descriptors at the start
# and the end (bench/node_socket_soak.js).
#   bench/node_socket_soak.sh [seconds, default 600] [build-dir]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-600}"
build="${2:-$root/build/bench}"
# A relative build folder is taken from where the script was started.
build="$(realpath -m "$build")"
bin="$build/stage/Vornu_Node/srcug/vask/Vornu_Node"

if [[ ! -x "$bin" ]]; then
  cmake -S "$root" -B "$build" -DVORNU_TESTS=OFF -DVORNU_BENCH=ON >/dev/null
  cmake --build "$build" --target Vornu_Node -j"$(nproc)" >/dev/null
fi
dir="$root/tests/fake-server"
[[ -d "$dir/node_modules" ]] || (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)

exec node "$root/bench/node_socket_soak.js" --node "$bin" --seconds "$seconds"
