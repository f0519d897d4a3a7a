#!/usr/bin/env bash
# A full scan of the staged test clip broken down by read, next to ffprobe,
# exiftool and mediainfo run directly.
#   bench/scan_file_bench.sh [runs] [build-dir] [media file]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs="${1:-10}"
build="${2:-$root/build/bench}"
# A relative build folder is taken from where the script was started.
build="$(realpath -m "$build")"
bin="$build/bench/scan_file_bench"

if [[ ! -x "$bin" ]]; then
  cmake -S "$root" -B "$build" -DVORNU_TESTS=OFF -DVORNU_BENCH=ON >/dev/null
  cmake --build "$build" --target scan_file_bench vornu_stage_runners vornu_stage_runtime \
    vornu_stage_test_clip -j"$(nproc)" >/dev/null
fi

"$bin" "$runs" ${3:+"$3"}
