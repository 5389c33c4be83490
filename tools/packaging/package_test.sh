#!/usr/bin/env bash
# Installs the built tree into a temporary folder and checks that it is complete and runs from
# there; then builds the Debian package, unpacks it into a scratch root and checks its files,
# its systemd unit, its maintainer scripts and its control fields.
# When lintian is installed, the package must pass it with no error or warning beyond its
# overrides; and the unit's sandbox must rate at most 6.0 in `systemd-analyze security`.
# Usage: package_test.sh <build folder> <version of edge/config/version.json> <ON when the build
#        uses dpkg-buildflags>
set -euo pipefail
build="$1"
version="$2"
buildflags="${3:-OFF}"
work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-package-test-XXXXXX")"
trap 'rm -rf "$work"' EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check_file() { [ -f "$1" ] || fail "missing file $1"; }
check_exec() { [ -f "$1" ] && [ -x "$1" ] || fail "missing program $1"; }
check_has() { grep -qE -- "$2" "$1" || fail "$1 lacks a line matching: $2"; }

# What every install holds, relative to its install folder.
check_tree() {
  local t="$1"
  check_exec "$t/velmora"
  check_exec "$t/VelmoraUpdater"
  for f in models/pose_landmarker_lite.task models/hand_landmarker.task edge/config/version.json \
           edge/config/tuning.json edge/config/edge_settings.json edge/public.html \
           data/gestures/gesture_actions.json; do
    check_file "$t/$f"
  done
  [ -n "$(find "$t/ui" -type f -print -quit 2>/dev/null)" ] || fail "no web UI under $t/ui"
  [ ! -e "$t/models/.cache" ] || fail "the model download cache was installed"
  [ ! -e "$t/ui/chrome_theme/Cached Theme.pak" ] || fail "Chromium's theme cache was installed"
  # The offscreen shell, when this build has it, once: in shell/, where the program looks.
  if [ -x "$build/shell/velmora-shell" ]; then check_exec "$t/shell/velmora-shell"; fi
  [ ! -e "$t/velmora-shell" ] || fail "velmora-shell is installed beside the program as well as in shell/"
  # The installed program finds its version record in its own folder.
  local shown
  shown="$("$t/velmora" --version 2>&1)" || fail "$t/velmora --version failed: $shown"
  [[ "$shown" == *" $version" ]] || fail "$t/velmora --version shows '$shown', expected version $version"
  "$t/VelmoraUpdater" --help >"$work/help" && grep -q -- "--installer" "$work/help" ||
    fail "$t/VelmoraUpdater --help shows no usage"
  # The launcher's self-test loads both landmark models from the tree and checks the install.
  local report
  report="$(cd "$work" && "$t/velmora" --selftest 2>&1)" || fail "$t/velmora --selftest failed: $report"
  [[ "$report" == *"$t"* ]] || fail "the self-test ran on another install: $report"
  [[ "$report" == *"self test passed"* ]] || fail "the self-test of $t did not pass: $report"
  # ONNX Runtime and its licence travel with the program, which finds the runtime in its own
  # folder: the engine-build mode sets the runtime up, then answers that TensorRT is not there
  # (exit 2); without the runtime its set-up fails first (exit 1).
  check_file "$t/third_party/onnxruntime/lib/libonnxruntime.so.1"
  check_file "$t/third_party/onnxruntime/LICENSE"
  local code=0
  (cd "$work" && "$t/velmora" --build-tensorrt-engine "$work/none.onnx" '{}' >"$work/engine.out" 2>&1) || code=$?
  [ "$code" = 2 ] && grep -q "TensorRT is not available in this process" "$work/engine.out" ||
    fail "$t/velmora does not find its ONNX Runtime (engine-build mode exit $code): $(cat "$work/engine.out")"
}

# 1. cmake --install into a plain folder: the whole tree, no systemd unit outside it.
cmake --install "$build" --prefix "$work/tree" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; exit 1; }
check_tree "$work/tree"
[ ! -e "$work/tree/lib/systemd" ] || fail "a plain install wrote the systemd unit into the tree"
# A copy of the installed tree runs from where it was copied to, the original gone.
cp -a "$work/tree" "$work/copied"
mv "$work/tree" "$work/tree.away"
check_tree "$work/copied"
mv "$work/tree.away" "$work/tree"

# 2. The package.
(cd "$build" && VELMORA_PACKAGE_COMPRESSION=gzip cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; exit 1; }
deb="$(find "$work/pkg" -maxdepth 1 -name 'velmora_*.deb' -print -quit)"
[ -n "$deb" ] || { cat "$work/cpack.log" >&2; echo "FAIL: cpack made no velmora_*.deb" >&2; exit 1; }
[ "$(basename "$deb")" = "velmora_${version}_amd64.deb" ] || fail "package file named $(basename "$deb")"

dpkg-deb -I "$deb" >"$work/info" || fail "dpkg-deb -I cannot read the package"
check_has "$work/info" "^ Package: velmora$"
check_has "$work/info" "^ Version: ${version//./\\.}$"
check_has "$work/info" "^ Architecture: amd64$"
check_has "$work/info" "^ Maintainer: .+"
check_has "$work/info" "^ Depends: .*libc6"
check_has "$work/info" "^ Depends: .*adduser"
check_has "$work/info" "^ Depends: .*systemd"
check_has "$work/info" "^ Depends: .*sudo"
check_has "$work/info" "^ Description: .+"
for script in postinst prerm postrm conffiles; do check_has "$work/info" " $script "; done

root="$work/root"
dpkg-deb -x "$deb" "$root"
check_tree "$root/opt/velmora"
unit="$root/lib/systemd/system/velmora.service"
check_file "$unit"
check_has "$unit" "^ExecStart=/opt/velmora/velmora$"
check_has "$unit" "^WorkingDirectory=/opt/velmora$"
check_has "$unit" "^User=velmora$"
check_has "$unit" "^Restart=on-failure$"
check_has "$unit" "^StandardOutput=journal$"
check_has "$unit" "^WantedBy=multi-user.target$"
check_has "$unit" "^KillMode=process$"
check_has "$unit" "^Environment=DISPLAY=:0$"
check_has "$unit" "^Environment=XAUTHORITY=/opt/velmora/data/\.Xauthority$"
# The sandbox: the system read-only but for the server's own folders and the temporary folder;
# sudo for the updater (no NoNewPrivileges).
check_has "$unit" "^ProtectSystem=strict$"
check_has "$unit" "^ReadWritePaths=/opt/velmora/data /opt/velmora/content /opt/velmora/updates /tmp$"
check_has "$unit" "^NoNewPrivileges=no$"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze security --offline=true --threshold=60 "$unit" >"$work/security" 2>&1 ||
    fail "the unit's sandbox rates above 6.0: $(tail -n 1 "$work/security")"
fi
# The sudo rule: root-owned, not writable, the updater's two privileged commands and the device
# id read only.
rule="$root/etc/sudoers.d/velmora"
check_file "$rule"
[ "$(stat -c %a "$rule")" = "440" ] || fail "$rule has mode $(stat -c %a "$rule"), sudo wants 440"
dpkg-deb -c "$deb" >"$work/listing"
grep -qE '^-r--r----- root/root .* \./etc/sudoers\.d/velmora$' "$work/listing" ||
  fail "the sudo rule is not owned by root in the package"
check_has "$rule" "^velmora ALL=\(root\) NOPASSWD: /opt/velmora/VelmoraUpdater --install-package \*, /opt/velmora/VelmoraUpdater --start-service, /usr/sbin/dmidecode -s system-uuid$"
[ "$(grep -vc '^#' "$rule")" = "1" ] || fail "$rule holds more than the one rule"
if grep -vE ' root/root ' "$work/listing" | grep -q .; then fail "files not owned by root in the package"; fi
# Nothing of the build machine leaks into the package.
if find "$root" -path "$root/opt/velmora/build*" | grep -q .; then fail "build folders in the package"; fi

dpkg-deb -e "$deb" "$work/control"
check_has "$work/control/conffiles" "^/etc/sudoers.d/velmora$"
for script in postinst prerm postrm; do
  check_exec "$work/control/$script"
  sh -n "$work/control/$script" || fail "$script is not valid sh"
done
check_has "$work/control/postinst" "adduser --system --group"
check_has "$work/control/postinst" 'chown "\$USER_NAME:\$USER_NAME"'
check_has "$work/control/postinst" 'deb-systemd-helper enable "\$UNIT"'
check_has "$work/control/postinst" 'deb-systemd-invoke start "\$UNIT"'
check_has "$work/control/postinst" "UNIT=\"velmora.service\""
check_has "$work/control/prerm" 'deb-systemd-invoke stop "velmora.service"'
check_has "$work/control/postrm" 'deb-systemd-helper purge "\$UNIT"'
check_file "$root/usr/share/doc/velmora/copyright"
check_file "$root/usr/share/doc/velmora/changelog.gz"
[[ "$(gzip -dc "$root/usr/share/doc/velmora/changelog.gz")" == "velmora ($version) "* ]] ||
  fail "the changelog's first entry is not version $version"

# Debian's own checks. A build without dpkg-buildflags (a development build) cannot pass the
# hardening checks, which some lintian versions only report as information; tools/build-package.sh
# builds with the flags, and such a build must show none of them.
if command -v lintian >/dev/null; then
  suppress=()
  if [ "$buildflags" != "ON" ]; then suppress=(--suppress-tags hardening-no-bindnow,hardening-no-fortify-functions); fi
  lintian --fail-on error,warning --info "${suppress[@]}" "$deb" >"$work/lintian" 2>&1 ||
    fail "lintian: $(cat "$work/lintian")"
  if grep -E "^[EWI]: velmora: hardening-" "$work/lintian"; then fail "programs built without the hardening flags"; fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package $(basename "$deb") checked"
