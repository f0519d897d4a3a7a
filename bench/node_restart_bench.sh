#!/usr/bin/env bash
# The node's restart through the updater beside its cold start, each to its
# registration with the server (bench/node_restart_bench.js).
#   bench/node_restart_bench.sh [build-dir] [options of node_restart_bench.js...]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
# A relative build folder is taken from where the script was started.
build="$(realpath -m "$build")"
shift || true
app="$build/stage/Vornu_Node"

if [[ ! -x "$app/srcug/vask/Vornu_Node" ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORNU_TESTS=OFF -DVORNU_BENCH=ON >/dev/null
  cmake --build "$build" --target Vornu_Node vornu_stage_updater -j"$(nproc)" >/dev/null
fi
dir="$root/tests/fake-server"
[[ -d "$dir/node_modules" ]] || (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)

exec node "$root/bench/node_restart_bench.js" --app "$app" "$@"
