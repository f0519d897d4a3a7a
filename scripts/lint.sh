#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over the node's sources with the test build's
# compile commands. CI runs it (scripts/test.sh); a full pass takes about 35
# CPU-minutes.
#   scripts/lint.sh [files...]   default: every source under core/ and node/
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
tidy=$(command -v clang-tidy-16 || true)
if [[ -z "$tidy" ]]; then
  # Debian 12's default clang-tidy (14) cannot read std::source_location.
  sudo=""
  [[ $(id -u) != 0 ]] && sudo="sudo"
  $sudo apt-get install -y -qq --no-install-recommends clang-tidy-16 >/dev/null
  tidy=clang-tidy-16
fi
[[ -f build/test/compile_commands.json ]] ||
  cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if (($#)); then
  files=("$@")
else
  # The socket client's coroutines are beyond what clang-tidy 16 parses with
  # this standard library; the compiler's warnings cover them.
  mapfile -t files < <(git ls-files 'core/*.cpp' 'node/*.cpp' | grep -v '^core/socketio/')
fi
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 8 "$tidy" -p build/test --quiet
