#!/usr/bin/env bash
# Fails when two folders of node/ include each other's headers: the arrows
# between the node's folders point one way only.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
edges=$(git ls-files 'node/*/*.h' 'node/*/*.cpp' 'node/*/*/*.h' 'node/*/*/*.cpp' |
  xargs grep -Ho '^#include "node/[a-z_0-9]*/' |
  sed -E 's#^node/([a-z_0-9]+)/[^:]*:\#include "node/([a-z_0-9]+)/#\1 \2#' |
  awk '$1 != $2' | sort -u)
status=0
while read -r from to; do
  [[ -z "$from" ]] && continue
  if grep -qx "$to $from" <<<"$edges"; then
    if [[ "$from" < "$to" ]]; then
      echo "node/$from and node/$to include each other"
      status=1
    fi
  fi
done <<<"$edges"
exit $status
