#!/usr/bin/env bash
# Fails on any tracked C++ file that clang-format (the repository's .clang-format) would change.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
