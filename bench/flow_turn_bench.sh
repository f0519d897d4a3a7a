#!/usr/bin/env bash
# A flow of 50 pass-through plugins on a 10 s 1080p clip, turn by turn: the
# plugin session next to the node's own time around it, and `node -e 0`.
#   bench/flow_turn_bench.sh [rounds] [build-dir]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
rounds="${1:-2}"
build="${2:-$root/build/bench}"
# A relative build folder is taken from where the script was started.
build="$(realpath -m "$build")"
bin="$build/bench/flow_turn_bench"

if [[ ! -x "$bin" ]]; then
  cmake -S "$root" -B "$build" -DVORNU_TESTS=OFF -DVORNU_BENCH=ON >/dev/null
  cmake --build "$build" --target flow_turn_bench vornu_stage_runners vornu_stage_runtime -j"$(nproc)" >/dev/null
fi

"$bin" "$rounds" "$build/stage/Vornu_Node" "$root"
