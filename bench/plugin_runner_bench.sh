#!/usr/bin/env bash
# One "plugin.classicDetails" round trip through the plugin runner next to
# `node -e 0` started the same way.
#   bench/plugin_runner_bench.sh [runs] [build-dir]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs="${1:-20}"
build="${2:-$root/build/bench}"
# A relative build folder is taken from where the script was started.
build="$(realpath -m "$build")"
bin="$build/bench/plugin_runner_bench"

if [[ ! -x "$bin" ]]; then
  cmake -S "$root" -B "$build" -DVORNU_TESTS=OFF -DVORNU_BENCH=ON >/dev/null
  cmake --build "$build" --target plugin_runner_bench vornu_stage_runners vornu_stage_runtime -j"$(nproc)" >/dev/null
fi

"$bin" "$runs" "$build/stage/Vornu_Node"
