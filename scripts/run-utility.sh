#!/bin/bash
# Installs what is needed, builds the utility and starts it.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
out="${VTC_BUILD_DIR:-$here/build}"
"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVTC_BUILD_TESTS=OFF
cmake --build "$out" -j "$(nproc)"
exec "$out/app/vantric-utility" "$@"
