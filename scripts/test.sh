#!/usr/bin/env bash
# Installs what the tests need, checks the formatting and the folder layout,
# builds with warnings as errors, runs clang-tidy (scripts/lint.sh: about 35
# CPU-minutes, some 5 minutes on 8 cores) and every test (the sanitizer builds
# among them: "asan." and "tsan." tests).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/install-deps.sh" --test
bash "$here/scripts/check-format.sh"
bash "$here/scripts/check-layout.sh"
# Line tables only (-g1): some 300 test programs each link the libraries, and
# with full debug info the build took about 9 GB, enough to fill a shared disk.
cmake -S "$here" -B "$here/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DVORNU_WERROR=ON -DVORNU_BENCH=ON >/dev/null
cmake --build "$here/build/test" -j"$(nproc)"
bash "$here/scripts/lint.sh"
cd "$here/build/test"
ctest --output-on-failure -j"$(nproc)" "$@"
