#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test the node.
# Idempotent: it does nothing (and prints nothing) when everything is present.
#   scripts/install-deps.sh          build and run needs
#   scripts/install-deps.sh --test   also the media tools and the test peers
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
want_test=0
[[ "${1:-}" == "--test" ]] && want_test=1

build_pkgs=(build-essential cmake pkg-config git
  libcurl4-openssl-dev libboost-dev libssl-dev libre2-dev libzip-dev
  libfmt-dev nlohmann-json3-dev libgtest-dev libgmock-dev ca-certificates)
# The media tools are run by the node itself; tests drive them for real.
tool_pkgs=(ffmpeg handbrake-cli mkvtoolnix mediainfo libimage-exiftool-perl)

pkgs=("${build_pkgs[@]}" "${tool_pkgs[@]}")
[[ $want_test == 1 ]] && pkgs+=(clang-format gdb)

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js may come from another source than Debian; only install it when absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) != 0 ]] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Node packages, locked: the test server's peers and the runtime's package tools.
npm_ci() {
  local dir="$1"
  [[ -f "$dir/package-lock.json" ]] || return 0
  local stamp="$dir/node_modules/.package-lock.json"
  if [[ ! -f "$stamp" || "$dir/package-lock.json" -nt "$stamp" ]]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
}
npm_ci "$here/runtime"
if [[ $want_test == 1 ]]; then
  for lock in "$here"/tests/*/package-lock.json "$here"/bench/*/package-lock.json; do
    [[ -f "$lock" ]] && npm_ci "$(dirname "$lock")"
  done
fi
exit 0
