#!/bin/bash
# Installs the Debian packages of .ci/debian-packages.txt (root, or through sudo).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
as_root=()
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update
grep -v '^\s*#' "$here/.ci/debian-packages.txt" | grep -v '^\s*$' |
    xargs "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends
