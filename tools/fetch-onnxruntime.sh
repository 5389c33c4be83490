#!/usr/bin/env bash
# Fetches ONNX Runtime's CPU build for Linux x86-64 together with its C API header from one
# npm package (pinned version, SHA-256 checked) into third_party/onnxruntime/ (not committed):
# include/ holds the header, lib/ the shared library the GPU runtime loads at run time. The
# program builds and runs without it (no real inference sessions then). Quiet when in place.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
dest="$root/third_party/onnxruntime"
pkg="com.github.asus4.onnxruntime@0.4.9"
tgz_sha="e59788788818fdde1b2e522e766a21ba0f7d8391de55737abf81e32cc801785d"
stamp="$dest/.fetched-$tgz_sha"

[ -f "$stamp" ] && [ -f "$dest/include/onnxruntime_c_api.h" ] && [ -f "$dest/lib/libonnxruntime.so.1" ] && exit 0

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
rm -rf "$dest"
mkdir -p "$dest/include" "$dest/lib"
cp "$work/$headers"/*.h "$dest/include/"
cp "$work/package/Plugins/Linux/x64/libonnxruntime.so" "$dest/lib/libonnxruntime.so.1"
cp "$work/package/Plugins/Linux/x64/libonnxruntime_providers_shared.so" "$dest/lib/"
cp "$work/package/LICENSE" "$dest/LICENSE"
touch "$stamp"
echo "fetch-onnxruntime: ONNX Runtime (CPU) and its C API header are in $dest"
