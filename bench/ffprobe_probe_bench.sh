#!/usr/bin/env bash
# The node's ffprobe read of a 1080p clip next to ffprobe run alone with the
# same arguments, as a ratio over repeated runs.
#   bench/ffprobe_probe_bench.sh [runs] [build-dir] [media file]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs="${1:-30}"
build="${2:-$root/build/bench}"
# A relative build folder is taken from where the script was started.
build="$(realpath -m "$build")"
bin="$build/bench/ffprobe_probe_bench"

if [[ ! -x "$bin" ]]; then
  cmake -S "$root" -B "$build" -DVORNU_TESTS=OFF -DVORNU_BENCH=ON >/dev/null
  cmake --build "$build" --target ffprobe_probe_bench -j"$(nproc)" >/dev/null
fi

"$bin" "$runs" ${3:+"$3"}
