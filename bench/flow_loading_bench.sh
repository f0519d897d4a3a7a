#!/usr/bin/env bash
# Loading a handler of three flows and 30 plugins next to the same 30 details
# calls made alone.
#   bench/flow_loading_bench.sh [rounds] [build-dir]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
rounds="${1:-3}"
build="${2:-$root/build/bench}"
# A relative build folder is taken from where the script was started.
build="$(realpath -m "$build")"
bin="$build/bench/flow_loading_bench"

if [[ ! -x "$bin" ]]; then
  cmake -S "$root" -B "$build" -DVORNU_TESTS=OFF -DVORNU_BENCH=ON >/dev/null
  cmake --build "$build" --target flow_loading_bench vornu_stage_runners vornu_stage_runtime -j"$(nproc)" >/dev/null
fi

"$bin" "$rounds" "$build/stage/Vornu_Node"
