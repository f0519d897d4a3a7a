#!/usr/bin/env bash
# Idle cost of the connected node: its CPU time and peak RSS over a window of
# N minutes beside an idle `sleep` process (bench/node_idle_bench.js).
#   bench/node_idle_bench.sh [minutes, default 10] [build-dir]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
minutes="${1:-10}"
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

exec node "$root/bench/node_idle_bench.js" --node "$bin" --minutes "$minutes"
