#!/usr/bin/env bash
# Runs a command as the ordinary user "kestrova-player" (made by setup.sh) when started as root,
# and as the caller otherwise:
#   bash scripts/as_player.sh COMMAND [ARGS...]
# Wine run as root lets a program open, replace and delete files marked read-only; Windows and
# Wine run as an ordinary user refuse that, as they refuse a player. So the Wine tests run as a
# player would: with their own Wine prefix (build/wineprefix-kestrova-player) and scratch
# directories in /tmp, owned by that user.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PLAYER=kestrova-player

if [ "$(id -u)" != 0 ]; then exec "$@"; fi

if ! id -u "$PLAYER" >/dev/null 2>&1; then
  echo "as_player: the user $PLAYER does not exist; run scripts/setup.sh first" >&2
  exit 1
fi
uid=$(id -u "$PLAYER")
gid=$(id -g "$PLAYER")
home=$(getent passwd "$PLAYER" | cut -d: -f6)
as_player() { setpriv --reuid="$uid" --regid="$gid" --init-groups "$@"; }

# The player reads the work tree and its builds. Each folder above it must let the player
# pass: a clone under /root (mode 0700) would not, so such a folder gets an entry for this one
# user (an ACL), never wider rights.
dir=$root
while [ "$dir" != / ]; do
  if ! as_player test -x "$dir"; then
    setfacl -m "u:$PLAYER:x" "$dir"
    echo "as_player: $PLAYER may now pass through $dir (ACL)"
  fi
  dir=$(dirname "$dir")
done
if ! as_player test -r "$root/scripts/wine_env.sh"; then
  echo "as_player: $PLAYER cannot read $root (a umask that hides the files?)" >&2
  exit 1
fi

# What the player writes inside the work tree: its Wine prefix and the scenarios' artefacts.
# Wine refuses a prefix that belongs to another user.
export KESTROVA_WINEPREFIX=${KESTROVA_WINEPREFIX:-$root/build/wineprefix-$PLAYER}
for d in "$KESTROVA_WINEPREFIX" "$root/build/artifacts"; do
  mkdir -p "$d"
  chown -R "$uid:$gid" "$d"
done

# Root's own tools (a Python under /root, say) are out of the player's reach: the system's are
# used. Everything else in the environment (DISPLAY, GTEST_FILTER, E2E_*) passes through.
exec setpriv --reuid="$uid" --regid="$gid" --init-groups \
  env HOME="$home" USER="$PLAYER" LOGNAME="$PLAYER" \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
