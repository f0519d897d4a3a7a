#!/usr/bin/env bash
# The staged node binary is small enough to copy around, and its split-off
# debug information still turns a backtrace into function names and lines.
#   staged_binary_test.sh <staged binary> <debug-file-directory> <data folder>
set -euo pipefail
binary="$1" debug_root="$2" data="$3"

size=$(stat -c %s "$binary")
limit=$((10 * 1024 * 1024))
if ((size > limit)); then
  echo "staged binary is $size bytes, over $limit"
  exit 1
fi
if readelf -S "$binary" | grep -q '\.debug_info'; then
  echo "staged binary still carries .debug_info"
  exit 1
fi

mkdir -p "$data"
trace=$(env -i rootDataPath="$data" PATH="$PATH" gdb -batch -nx \
  -iex "set debug-file-directory $debug_root" \
  -ex "break vornu::run_node_startup" -ex run -ex bt -ex kill "$binary" 2>&1)
if ! grep -Eq '^#0 +vornu::run_node_startup .* at [^ ]+:[0-9]+' <<<"$trace" ||
   ! grep -Eq '^#1 .*main \(\) at .*node/main\.cpp:[0-9]+' <<<"$trace"; then
  echo "no symbolic backtrace:"
  echo "$trace"
  exit 1
fi
echo "staged binary: $size bytes, backtrace resolved"
