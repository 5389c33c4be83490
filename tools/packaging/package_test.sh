#!/usr/bin/env bash
# Installs the built tree into a temporary folder and checks that it is complete and runs from
# there; then builds the Debian package, unpacks it into a scratch root and checks its files,
# its systemd unit (it verifies clean with `systemd-analyze verify`, its sandbox rates no worse
# in `systemd-analyze security` than the packaged README says), its maintainer scripts (they
# pass shellcheck, and run against the unpacked tree with the system's commands stubbed, they
# do what an installation, an upgrade, a removal and a purge need) and its control fields.
# When lintian is installed, the package must pass it with no error or warning beyond its
# overrides.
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
  # The settings key is for its owner and group only; the encryption tool beside the programs
  # encrypts with it.
  [ "$(stat -c %a "$t/edge/config/config.key")" = "640" ] ||
    fail "$t/edge/config/config.key has mode $(stat -c %a "$t/edge/config/config.key"), expected 640"
  check_exec "$t/velmora-encrypt-json"
  echo '{"a": 1}' >"$work/plain.json"
  "$t/velmora-encrypt-json" "$work/plain.json" >"$work/encrypt.out" 2>&1 && [ "$(head -c 7 "$work/plain.json")" = "VQENC1" ] ||
    fail "$t/velmora-encrypt-json did not encrypt a file: $(cat "$work/encrypt.out")"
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

# One maintainer script step in the sandbox (see check_maintainer_scripts): run_step SANDBOX
# SCRIPT ARGS...
run_step() {
  local sandbox="$1"
  shift
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare --user --map-root-user --mount sh -c '
    mount --bind "$1/opt" /opt && mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system &&
      shift && exec "$@"' sh "$sandbox" env PATH="$sandbox/stubs:$PATH" sh "$@" >>"$sandbox/output" 2>&1 ||
    fail "$(basename "$1") $2 failed: $(cat "$sandbox/output")"
}

# The maintainer scripts run for real against the unpacked tree, in a mount namespace of their
# own where /opt is that tree and /run has a systemd, with the commands that would change the
# system (users, ownership, units, dpkg's database) replaced by stubs that log their arguments.
# Checks what an installation, an upgrade, a removal and a purge do.
check_maintainer_scripts() {
  if ! unshare --user --map-root-user --mount true 2>/dev/null || [ ! -d /opt ]; then
    echo "SKIP: the maintainer scripts are not run (no user and mount namespace here)" >&2
    # Listed with the skipped test cases at the end of tools/test.sh.
    if [ -n "${VELMORA_SKIP_REPORT:-}" ]; then
      echo "package_test maintainer scripts: not run (no user and mount namespace here)" >>"$VELMORA_SKIP_REPORT"
    fi
    return
  fi
  local sandbox="$work/scripts" stubs="$work/scripts/stubs"
  mkdir -p "$sandbox/opt" "$stubs"
  cp -a "$root/opt/velmora" "$sandbox/opt/velmora"
  # What an earlier version left: a log folder that everybody may enter.
  mkdir -p "$sandbox/opt/velmora/data/logs"
  echo "old" >"$sandbox/opt/velmora/data/logs/edge_server.log"
  chmod 0755 "$sandbox/opt/velmora/data/logs"
  for cmd in chown deb-systemd-helper deb-systemd-invoke systemctl; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$cmd" "$sandbox" >"$stubs/$cmd"
  done
  # No velmora user until adduser made it.
  printf '#!/bin/sh\n[ -e "%s/user" ]\n' "$sandbox" >"$stubs/getent"
  printf '#!/bin/sh\necho "adduser $*" >>"%s/calls"\ntouch "%s/user"\n' "$sandbox" "$sandbox" >"$stubs/adduser"
  # runuser -u USER -- COMMAND...: the command runs as this namespace's root.
  printf '#!/bin/sh\necho "runuser $*" >>"%s/calls"\nshift 3\nexec "$@"\n' "$sandbox" >"$stubs/runuser"
  # dpkg-statoverride keeps its overrides in a file of its own.
  cat >"$stubs/dpkg-statoverride" <<STUB
#!/bin/sh
echo "dpkg-statoverride \$*" >>"$sandbox/calls"
case "\$1" in
  --list) grep -qx "\$2" "$sandbox/overrides" 2>/dev/null ;;
  --update) echo "\$6" >>"$sandbox/overrides" ;;
  --remove) grep -vx "\$2" "$sandbox/overrides" >"$sandbox/overrides.new"; mv "$sandbox/overrides.new" "$sandbox/overrides" ;;
esac
STUB
  chmod +x "$stubs"/*
  local calls="$sandbox/calls" key=/opt/velmora/edge/config/config.key
  : >"$calls"
  run_step "$sandbox" "$work/control/postinst" configure ""
  check_has "$calls" "^adduser --system --group .* velmora$"
  for folder in data data/config data/logs content updates; do
    check_has "$calls" "^chown -h velmora:velmora /opt/velmora/$folder$"
    [ -d "$sandbox/opt/velmora/$folder" ] || fail "postinst did not make /opt/velmora/$folder"
  done
  # The settings and the logs, also the log an earlier version left, are out of other users' reach.
  for folder in data/config data/logs; do
    [ "$(stat -c %a "$sandbox/opt/velmora/$folder")" = "750" ] ||
      fail "postinst leaves /opt/velmora/$folder with mode $(stat -c %a "$sandbox/opt/velmora/$folder"), expected 750"
  done
  check_has "$calls" "^dpkg-statoverride --update --add root velmora 0640 $key$"
  check_has "$calls" "^deb-systemd-helper enable velmora.service$"
  check_has "$calls" "^deb-systemd-invoke start velmora.service$"
  # An upgrade: the running server is restarted, the key's override is not added twice.
  : >"$calls"
  run_step "$sandbox" "$work/control/postinst" configure "5.0.0"
  check_has "$calls" "^deb-systemd-invoke try-restart velmora.service$"
  if grep -q -- "--add" "$calls"; then fail "an upgrade adds the key's override again"; fi
  if grep -q "^adduser" "$calls"; then fail "an upgrade adds the user again"; fi
  # A removal stops the server and masks the unit; a purge forgets the unit and the override and
  # removes what the server wrote.
  : >"$calls"
  run_step "$sandbox" "$work/control/prerm" remove
  run_step "$sandbox" "$work/control/postrm" remove
  check_has "$calls" "^deb-systemd-invoke stop velmora.service$"
  check_has "$calls" "^deb-systemd-helper mask velmora.service$"
  : >"$calls"
  run_step "$sandbox" "$work/control/postrm" purge
  check_has "$calls" "^deb-systemd-helper purge velmora.service$"
  check_has "$calls" "^dpkg-statoverride --remove $key$"
  for folder in data content updates; do
    [ ! -e "$sandbox/opt/velmora/$folder" ] || fail "a purge leaves /opt/velmora/$folder"
  done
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
# What the program calls when it is there: the windows' browser, the file dialog, xdg-open for
# the help pages and opened files, dmidecode for the device id; nothing it does not call.
for recommended in chromium zenity xdg-utils dmidecode; do check_has "$work/info" "^ Recommends: .*\b$recommended\b"; done
if grep -q "^ Recommends: .*xvfb" "$work/info"; then fail "the package recommends xvfb, which nothing uses"; fi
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
# The kiosk's display comes from the display manager, where the system has one.
check_has "$unit" "^After=.*\bdisplay-manager\.service\b"
# systemd's own reading of the unit: no warning (an unknown key or a bad value is one), and its
# program present in the package (verify looks for it: a copy of the unit that starts it from
# the unpacked tree is verified).
exec_start="$(sed -n 's/^ExecStart=//p' "$unit")"
check_exec "$root$exec_start"
sed "s#^ExecStart=#ExecStart=$root#" "$unit" >"$work/velmora.service"
systemd-analyze verify "$work/velmora.service" >"$work/verify" 2>&1 || fail "systemd-analyze verify failed"
[ ! -s "$work/verify" ] || fail "systemd-analyze verify of the unit: $(cat "$work/verify")"
# The sandbox rates no worse than the README says ("rates it N.N").
readme="$root/usr/share/doc/velmora/README.md"
check_file "$readme"
claimed="$(grep -o 'rates it [0-9]*\.[0-9]' "$readme" | head -n 1 | sed 's/rates it //')"
if [ -z "$claimed" ]; then
  fail "$readme does not say how systemd-analyze security rates the unit"
else
  systemd-analyze security --offline=true --threshold="${claimed/./}" "$unit" >"$work/security" 2>&1 ||
    fail "the unit's sandbox rates worse than the README's $claimed: $(tail -n 1 "$work/security")"
  # What the server writes is for its own user and group only (systemd's words for the umask:
  # "Files created by service are group-readable by default").
  grep -E "UMask=" "$work/security" | grep -q "group-readable" ||
    fail "the unit lets the server write files that other users may read: $(grep -E "UMask=" "$work/security")"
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
  shellcheck "$work/control/$script" >"$work/shellcheck" 2>&1 || fail "shellcheck $script: $(cat "$work/shellcheck")"
done
check_maintainer_scripts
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
