#!/usr/bin/env bash
# One cache-cleaning pass over 100 000 files in 1 000 folders (5 000 markers,
# 1 000 staged jobs) next to `find` listing the same tree: time and peak RSS.
#   bench/cache_clean_bench.sh [build-dir] [files folders markers staged]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
# A relative build folder is taken from where the script was started.
build="$(realpath -m "$build")"
shift || true
bin="$build/bench/cache_clean_bench"

if [[ ! -x "$bin" ]]; then
  cmake -S "$root" -B "$build" -DVORNU_TESTS=OFF -DVORNU_BENCH=ON >/dev/null
  cmake --build "$build" --target cache_clean_bench -j4 >/dev/null
fi
"$bin" "$@"
