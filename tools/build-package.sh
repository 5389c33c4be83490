#!/usr/bin/env bash
# Builds the Debian package of Velmora from the checkout: installs what is missing, builds the
# packaged product (no tests, no benchmarks, the compiler and linker flags of dpkg-buildflags) in
# build-package/ (or $VELMORA_PACKAGE_BUILD_DIR) and makes velmora_<version>_amd64.deb there with
# cpack. Prints the package's path last.
# The release's settings key is named by VELMORA_RELEASE_KEY_FILE (a file holding the one Fernet
# key that every version of the package carries); without it nothing is built, since a package
# with another key could not read the settings of the installs it upgrades. A key that has been
# public (the one this repository once carried) is refused.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
release_key="${VELMORA_RELEASE_KEY_FILE:-}"
if [ -z "$release_key" ]; then
  echo "build-package: no release key: set VELMORA_RELEASE_KEY_FILE to the file holding the settings key of the" \
    "released packages (the checkout's own key would leave every existing install unable to read its settings)" >&2
  exit 1
fi
if [ ! -f "$release_key" ]; then
  echo "build-package: the release key $release_key (VELMORA_RELEASE_KEY_FILE) is not a file" >&2
  exit 1
fi
release_key="$(cd "$(dirname "$release_key")" && pwd)/$(basename "$release_key")"
bash "$root/tools/settings-key.sh" check-release "$release_key" "$root"
bash "$root/tools/install.sh"
source "$root/tools/build-jobs.sh"
build="${VELMORA_PACKAGE_BUILD_DIR:-$root/build-package}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_PACKAGED=ON \
  -DVELMORA_CONFIG_KEY_FILE="$release_key" \
  -DVELMORA_DPKG_BUILDFLAGS=ON -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(build_jobs)"
rm -f "$build"/velmora_*.deb
(cd "$build" && cpack -G DEB -B "$build" >/dev/null)
ls "$build"/velmora_*.deb
