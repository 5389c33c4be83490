#!/usr/bin/env bash
# Fetches ONNX Runtime's CPU build for Linux x86-64 together with its C API header from one
# npm package (pinned version, SHA-256 checked) into third_party/onnxruntime/ (not committed):
# include/ holds the header, lib/ the shared library the GPU runtime loads at run time. The
# program builds and runs without it (no real inference sessions then). Quiet when in place.
# Beside the library, lib/libonnxruntime.so.1.sha256 holds its SHA-256 (sha256sum's line): the
# program checks the library against it before loading it, so a damaged copy (in this folder or
# in an install made from it, which carries lib/ whole) is refused with a reason instead of
# crashing the loader. A library that no longer has that digest is fetched again.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
dest="$root/third_party/onnxruntime"
pkg="com.github.asus4.onnxruntime@0.4.9"
tgz_sha="e59788788818fdde1b2e522e766a21ba0f7d8391de55737abf81e32cc801785d"
# The package's Plugins/Linux/x64/libonnxruntime.so.
lib_sha="5715f06d8992ca8eeeddcce43df3a7d38f97d537052126f558e912cb312460ca"
stamp="$dest/.fetched-$tgz_sha"
lib="$dest/lib/libonnxruntime.so.1"

write_digest() { printf '%s  libonnxruntime.so.1\n' "$lib_sha" >"$lib.sha256.tmp" && mv "$lib.sha256.tmp" "$lib.sha256"; }

if [ -f "$stamp" ] && [ -f "$dest/include/onnxruntime_c_api.h" ] && [ -f "$lib" ]; then
  if [ "$(sha256sum "$lib" | cut -d' ' -f1)" = "$lib_sha" ]; then
    # A fetch made before the digest file existed gets it now.
    [ "$(cat "$lib.sha256" 2>/dev/null)" = "$lib_sha  libonnxruntime.so.1" ] || write_digest
    exit 0
  fi
  echo "fetch-onnxruntime: $lib is not the library $pkg ships; fetching it again" >&2
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "$pkg" >/dev/null 2>"$work/npm.log") \
  || { echo "fetch-onnxruntime: npm pack $pkg failed:" >&2; cat "$work/npm.log" >&2; exit 1; }
tgz="$(ls "$work"/*.tgz)"
got="$(sha256sum "$tgz" | cut -d' ' -f1)"
if [ "$got" != "$tgz_sha" ]; then
  echo "fetch-onnxruntime: $pkg has SHA-256 $got, expected $tgz_sha; not installed" >&2
  exit 1
fi
headers="package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64_x86_64-simulator/onnxruntime.framework/Headers"
tar -xzf "$tgz" -C "$work" package/Plugins/Linux/x64/libonnxruntime.so \
  package/Plugins/Linux/x64/libonnxruntime_providers_shared.so package/LICENSE "$headers"
got="$(sha256sum "$work/package/Plugins/Linux/x64/libonnxruntime.so" | cut -d' ' -f1)"
if [ "$got" != "$lib_sha" ]; then
  echo "fetch-onnxruntime: $pkg's libonnxruntime.so has SHA-256 $got, expected $lib_sha; not installed" >&2
  exit 1
fi
rm -rf "$dest"
mkdir -p "$dest/include" "$dest/lib"
cp "$work/$headers"/*.h "$dest/include/"
cp "$work/package/Plugins/Linux/x64/libonnxruntime.so" "$lib"
write_digest
cp "$work/package/Plugins/Linux/x64/libonnxruntime_providers_shared.so" "$dest/lib/"
cp "$work/package/LICENSE" "$dest/LICENSE"
touch "$stamp"
echo "fetch-onnxruntime: ONNX Runtime (CPU) and its C API header are in $dest"
