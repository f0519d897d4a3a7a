#!/usr/bin/env bash
# Builds the node and starts it from its staged application tree. The server is
# named by serverURL and apiKey, in the environment or the configuration file.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/build.sh"
exec "$here/build/node/stage/Vornu_Node/srcug/vask/Vornu_Node"
