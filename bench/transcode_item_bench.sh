#!/usr/bin/env bash
# One transcode item of a 10 s 1080p clip through the worker loop against the
# fake server, next to the same ffmpeg command alone, with the item's stages.
#   bench/transcode_item_bench.sh [rounds] [build-dir]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
rounds="${1:-3}"
build="${2:-$root/build/bench}"
# A relative build folder is taken from where the script was started.
build="$(realpath -m "$build")"
bin="$build/bench/transcode_item_bench"

if [[ ! -x "$bin" ]]; then
  cmake -S "$root" -B "$build" -DVORNU_TESTS=OFF -DVORNU_BENCH=ON >/dev/null
  cmake --build "$build" --target transcode_item_bench vornu_stage_runners vornu_stage_runtime -j"$(nproc)" >/dev/null
fi

"$bin" "$rounds" "$build/stage/Vornu_Node" "$root"
