#!/usr/bin/env bash
# Builds the Debian package of Velmora from the checkout: installs what is missing, builds the
# packaged product (no tests, no benchmarks, the compiler and linker flags of dpkg-buildflags) in
# build-package/ (or $VELMORA_PACKAGE_BUILD_DIR) and makes velmora_<version>_amd64.deb there with
# cpack. Prints the package's path last.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/install.sh"
source "$root/tools/build-jobs.sh"
build="${VELMORA_PACKAGE_BUILD_DIR:-$root/build-package}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_PACKAGED=ON \
  -DVELMORA_DPKG_BUILDFLAGS=ON -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(build_jobs)"
rm -f "$build"/velmora_*.deb
(cd "$build" && cpack -G DEB -B "$build" >/dev/null)
ls "$build"/velmora_*.deb
