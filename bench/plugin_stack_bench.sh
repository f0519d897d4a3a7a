#!/usr/bin/env bash
# The classic plugin stack's wall time per plugin (five trivial plugins,
# dependencies present) next to two starts of `node -e 0`.
#   bench/plugin_stack_bench.sh [runs] [build-dir]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs="${1:-10}"
build="${2:-$root/build/bench}"
# A relative build folder is taken from where the script was started.
build="$(realpath -m "$build")"
bin="$build/bench/plugin_stack_bench"

if [[ ! -x "$bin" ]]; then
  cmake -S "$root" -B "$build" -DVORNU_TESTS=OFF -DVORNU_BENCH=ON >/dev/null
  cmake --build "$build" --target plugin_stack_bench vornu_stage_runners vornu_stage_runtime -j"$(nproc)" >/dev/null
fi

"$bin" "$runs" "$build/stage/Vornu_Node" "$root"
