#!/usr/bin/env bash
# Resident memory of the connected node after one 50 MiB worker-limit poll
# reply and ten 5 MiB socket events, beside its bounds (bench/node_memory_bench.js).
#   bench/node_memory_bench.sh [build-dir] [options of node_memory_bench.js...]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
# A relative build folder is taken from where the script was started.
build="$(realpath -m "$build")"
shift || true
bin="$build/stage/Vornu_Node/srcug/vask/Vornu_Node"

if [[ ! -x "$bin" ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORNU_TESTS=OFF -DVORNU_BENCH=ON >/dev/null
  cmake --build "$build" --target Vornu_Node -j"$(nproc)" >/dev/null
fi
dir="$root/tests/fake-server"
[[ -d "$dir/node_modules" ]] || (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)

exec node "$root/bench/node_memory_bench.js" --node "$bin" "$@"
