#!/usr/bin/env bash
# Builds the node and stages its application tree under build/node/stage.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/install-deps.sh"
cmake -S "$here" -B "$here/build/node" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNU_TESTS=OFF -DVORNU_BENCH=OFF >/dev/null
cmake --build "$here/build/node" -j"$(nproc)"
