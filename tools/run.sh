#!/usr/bin/env bash
# Installs what is missing, builds the main program and runs it from the install folder.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/install.sh"
source "$root/tools/build-jobs.sh"
build="${VELMORA_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(build_jobs)" --target velmora
cd "$root"
exec "$build/edge/main/velmora" "$@"
