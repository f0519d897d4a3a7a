#!/usr/bin/env bash
# One health check item of a 10 s 1080p clip through the worker loop against
# the fake server, next to the same tool command alone, with the item's
# stages. A quick check (HandBrakeCLI scan) unless "thorough" (ffmpeg decode).
#   bench/healthcheck_item_bench.sh [rounds] [build-dir] [quick|thorough]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
rounds="${1:-3}"
build="${2:-$root/build/bench}"
mode="${3:-quick}"
bin="$build/bench/healthcheck_item_bench"

if [[ ! -x "$bin" ]]; then
  cmake -S "$root" -B "$build" -DVORNU_TESTS=OFF >/dev/null
  cmake --build "$build" --target healthcheck_item_bench vornu_stage_runners vornu_stage_runtime -j"$(nproc)" >/dev/null
fi

"$bin" "$rounds" "$build/stage/Vornu_Node" "$root" "$mode"
