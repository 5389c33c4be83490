#!/usr/bin/env bash
# The settings key of a checkout and of a release.
#   settings-key.sh checkout [ROOT]       makes the checkout's own key at edge/config/config.key
#                                         when there is none (tools/install.sh runs it)
#   settings-key.sh check-release FILE [ROOT]
#                                         refuses a release key that is no Fernet key or that has
#                                         been public (tools/build-package.sh runs it)
# ROOT is the checkout, by default the one this script lies in.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mode="${1:-}"

# The key the repository carried in its first versions, by its SHA-256 (with its line feed): it
# is in the history of every full clone, so it is public. A shallow clone lacks that history,
# which is why it is named here as well.
PUBLISHED_KEY_SHA256="f765ab7336a45b86945dc1d2a090f2b561e75aaab38a305da8fadf3ade8d3ce2"

# Every text edge/config/config.key had in the history of the checkout at $1, one a line.
committed_keys() {
  local root="$1" commit
  git -C "$root" log --all --format=%H -- edge/config/config.key 2>/dev/null | while read -r commit; do
    git -C "$root" show "$commit:edge/config/config.key" 2>/dev/null || true
  done
}

# What the key text $1 makes of the encrypted settings file $2 ("VQENC1" and a line feed, then
# one Fernet token), printed as one word: "opens" when the token's HMAC-SHA256, made with the
# key's first 16 bytes over all of the token before it, matches; "damaged" when the token is not
# whole (not base64, or not the length of a token: cut short), so that no key can open it;
# "other" when a whole token does not verify, so another key wrote it.
key_reads() {
  local key_hex tmp n mac want
  key_hex="$(printf '%s' "$1" | tr -d ' \t\r\n' | tr -- '-_' '+/' | base64 -d 2>/dev/null | od -An -v -tx1 | tr -d ' \n')"
  tmp="$(mktemp -d)"
  if ! tail -c +8 "$2" | tr -d ' \t\r\n' | tr -- '-_' '+/' | base64 -d >"$tmp/token" 2>/dev/null; then
    rm -rf "$tmp"
    echo damaged
    return
  fi
  n="$(stat -c %s "$tmp/token")"
  # version and time (9 bytes), IV (16), whole cipher blocks (16 each, at least one), HMAC (32)
  if [ "$n" -lt 73 ] || [ $(((n - 57) % 16)) -ne 0 ]; then
    rm -rf "$tmp"
    echo damaged
    return
  fi
  if [ "${#key_hex}" -ne 64 ]; then
    rm -rf "$tmp"
    echo other
    return
  fi
  head -c $((n - 32)) "$tmp/token" >"$tmp/signed"
  mac="$(tail -c 32 "$tmp/token" | od -An -v -tx1 | tr -d ' \n')"
  want="$(openssl dgst -sha256 -mac HMAC -macopt "hexkey:${key_hex:0:32}" -binary "$tmp/signed" | od -An -v -tx1 | tr -d ' \n')"
  rm -rf "$tmp"
  if [ -n "$want" ] && [ "$mac" = "$want" ]; then echo opens; else echo other; fi
}

case "$mode" in
  checkout)
    root="$(cd "${2:-$here/..}" && pwd)"
    # Made once: an existing key is never replaced, since the settings this checkout wrote are
    # encrypted with it. Settings written while the repository still carried its key are
    # encrypted with that one, so only such a checkout gets it back from the history; everyone
    # else gets a new key of their own.
    key="$root/edge/config/config.key"
    [ -e "$key" ] && exit 0
    # Every encrypted settings file is looked at: the key put back must open them all.
    encrypted=()
    for f in "$root"/data/config/*.json; do
      if [ -f "$f" ] && [ "$(head -c 7 "$f")" = "VQENC1" ]; then encrypted+=("$f"); fi
    done
    old_key=""
    if [ "${#encrypted[@]}" -gt 0 ]; then
      removed="$(git -C "$root" log -1 --format=%H --diff-filter=D -- edge/config/config.key 2>/dev/null || true)"
      if [ -n "$removed" ]; then old_key="$(git -C "$root" show "$removed^:edge/config/config.key" 2>/dev/null || true)"; fi
      # The old key comes back only for settings it opens: any others another key wrote. A file
      # cut short tells no key: it is named as damaged, and decides nothing while a whole file
      # does.
      unread=""
      damaged=()
      for f in "${encrypted[@]}"; do
        state="$(key_reads "$old_key" "$f")"
        if [ "$state" = damaged ]; then
          damaged+=("$f")
        elif [ "$state" = other ] && [ -z "$unread" ]; then
          unread="$f"
        fi
      done
      if [ -n "$unread" ] || [ "${#damaged[@]}" -eq "${#encrypted[@]}" ]; then
        old_key_refused=""
        if [ -n "$unread" ] && [ -n "$old_key" ]; then old_key_refused=1; fi
        old_key=""
        if [ -z "$unread" ]; then
          # Every encrypted file is damaged: no key reads them, whichever wrote them.
          rel="${damaged[0]#"$root"/}"
          echo "install: $rel is damaged: its encrypted text is cut short or changed, so no key can read it." \
            "Put back a good copy from a backup; or move data/config/*.json aside (the settings start again" \
            "from the shipped defaults) and run tools/install.sh again. No key was made." >&2
          exit 1
        fi
        # A new key could not read these settings: every start would stop at them.
        rel="${unread#"$root"/}"
        if [ -n "$old_key_refused" ]; then
          why="the key the repository carried before does not open them, so they were written with another key"
          fix="Put back the key file they were written with at edge/config/config.key"
        elif [ "$(git -C "$root" rev-parse --is-shallow-repository 2>/dev/null || true)" = "true" ]; then
          why="the key they were written with is the one the repository carried before, and this shallow clone's history does not reach it"
          fix="Fetch the history (git fetch --unshallow) and run tools/install.sh again"
        else
          why="edge/config/config.key, the key they were written with, is gone and the history holds none"
          fix="Put back the key file they were written with at edge/config/config.key"
        fi
        echo "install: $rel is encrypted, but this checkout has no settings key that reads it: $why." \
          "$fix; or move data/config/*.json aside (the settings start again from the shipped defaults) and run" \
          "tools/install.sh again. No key was made." >&2
        exit 1
      fi
      for f in "${damaged[@]}"; do
        echo "install: ${f#"$root"/} is damaged: its encrypted text is cut short or changed, so no key can read" \
          "it and the start stops at it. Put back a good copy from a backup, or move it aside (its settings start" \
          "again from the shipped defaults)." >&2
      done
    fi
    tmp="$key.tmp.$$"
    (
      umask 077
      if [ -n "$old_key" ]; then
        printf '%s\n' "$old_key" >"$tmp"
      else
        # 32 random bytes in URL-safe base64: one Fernet key.
        printf '%s\n' "$(head -c 32 /dev/urandom | base64 -w0 | tr '+/' '-_')" >"$tmp"
      fi
    )
    mv -n "$tmp" "$key"
    rm -f "$tmp"
    if [ -n "$old_key" ]; then
      echo "install: put back the settings key this checkout's settings were written with at edge/config/config.key"
    else
      echo "install: made this checkout's settings key at edge/config/config.key"
    fi
    ;;
  check-release)
    file="${2:?check-release needs the key file}"
    root="$(cd "${3:-$here/..}" && pwd)"
    text="$(tr -d ' \t\r\n' <"$file")"
    if ! [[ "$text" =~ ^[A-Za-z0-9_-]{43}=$ ]]; then
      echo "build-package: the release key $file holds no Fernet key (44 characters of URL-safe base64);" \
        "make one with: head -c 32 /dev/urandom | base64 -w0 | tr '+/' '-_'" >&2
      exit 1
    fi
    if [ "$(printf '%s\n' "$text" | sha256sum | cut -d' ' -f1)" = "$PUBLISHED_KEY_SHA256" ] ||
      committed_keys "$root" | tr -d ' \t\r' | grep -qxF -- "$text"; then
      echo "build-package: the release key $file is one this repository has carried, so it is public: anyone" \
        "could read the settings of a package built with it. Make the release key once with" \
        "head -c 32 /dev/urandom | base64 -w0 | tr '+/' '-_' and keep it outside the repository." >&2
      exit 1
    fi
    ;;
  *)
    echo "usage: settings-key.sh checkout [ROOT] | check-release FILE [ROOT]" >&2
    exit 2
    ;;
esac
