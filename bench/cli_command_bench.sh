#!/usr/bin/env bash
# Tool runs: an ffmpeg transcode of a 10 s 1080p clip through run_cli_command
# with the progress handler next to ffmpeg run directly (ratio of median wall
# times), and the time from a stored cancel request to the tool's tree being
# gone (median and worst, in poll intervals).
#   bench/cli_command_bench.sh [transcode runs] [cancel runs] [build-dir]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${3:-$root/build/bench}"
# A relative build folder is taken from where the script was started.
build="$(realpath -m "$build")"
bin="$build/bench/cli_command_bench"

if [[ ! -x "$bin" ]]; then
  cmake -S "$root" -B "$build" -DVORNU_TESTS=OFF -DVORNU_BENCH=ON >/dev/null
  cmake --build "$build" --target cli_command_bench -j4 >/dev/null
fi

"$bin" "${1:-5}" "${2:-50}"
