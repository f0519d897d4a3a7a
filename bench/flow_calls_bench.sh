#!/usr/bin/env bash
# Runner calls per second from one flow plugin ("job.log" next to a refused
# name) and the node side's peak thread count.
#   bench/flow_calls_bench.sh [calls] [build-dir]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
calls="${1:-10000}"
build="${2:-$root/build/bench}"
# A relative build folder is taken from where the script was started.
build="$(realpath -m "$build")"
bin="$build/bench/flow_calls_bench"

if [[ ! -x "$bin" ]]; then
  cmake -S "$root" -B "$build" -DVORNU_TESTS=OFF -DVORNU_BENCH=ON >/dev/null
  cmake --build "$build" --target flow_calls_bench vornu_stage_runners vornu_stage_runtime -j"$(nproc)" >/dev/null
fi

# The node's log lines (the job report queue overflowing) go to standard output too.
"$bin" "$calls" "$build/stage/Vornu_Node" | grep -E '^(job\.log|refused|[0-9]+ calls)'
