#!/usr/bin/env bash
# Fails when two folders include each other's headers, or when core/ includes
# node/: the arrows between folders point one way only. A folder is a
# subfolder of core/ or node/ (node/workers/ counts each of its subfolders
# apart); a file directly in core/ or node/ is a folder of its own.
# Also fails when the folder table of docs/layout.md and the tree differ.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
status=0
listed=$(grep -o '^| `\(core\|node\)/[a-z_0-9/]*`' docs/layout.md | tr -d '|` ' | sort)
present=$(git ls-files 'core/*/*' 'node/*/*' | grep -E '\.(h|cpp)$' |
  sed -E -e 's#^(node/workers/[a-z_0-9]+)/.*#\1#' -e 't' -e 's#^((core|node)/[a-z_0-9]+)/.*#\1#' |
  grep -vx 'node/workers' | sort -u)
if [[ "$listed" != "$present" ]]; then
  echo "docs/layout.md lists other folders than the tree holds:"
  diff <(echo "$listed") <(echo "$present") | grep '^[<>]' || true
  status=1
fi
git ls-files 'core/*.h' 'core/*.cpp' 'node/*.h' 'node/*.cpp' |
  xargs grep -Ho '^#include "\(core\|node\)/[^"]*"' |
  awk -F'"' '
    function unit(p,   n, part) {
      n = split(p, part, "/")
      if (part[1] == "node" && part[2] == "workers" && n > 3) return "node/workers/" part[3]
      if (n > 2) return part[1] "/" part[2]
      sub(/\.(h|cpp)$/, "", p)
      return p
    }
    {
      from = unit(substr($1, 1, index($1, ":") - 1)); to = unit($2)
      if (from != to) edge[from " " to] = 1
    }
    END {
      status = 0
      for (e in edge) {
        split(e, f, " ")
        if (f[1] ~ /^core/ && f[2] ~ /^node/) {
          print f[1] " includes " f[2] ": core/ never includes node/"; status = 1
        } else if ((f[2] " " f[1]) in edge && f[1] < f[2]) {
          print f[1] " and " f[2] " include each other"; status = 1
        }
      }
      exit status
    }' || status=1
exit $status
