# Sourced by the scripts that run Windows builds: a private Wine prefix and, unless DISPLAY
# is set, a private Xvfb. Call wine_start first; wine_stop runs on exit.
WINE64=/usr/lib/wine/wine64
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

wine_start() {
  local root=$1
  export WINEPREFIX=${KESTROVA_WINEPREFIX:-$root/build/wineprefix}
  mkdir -p "$WINEPREFIX"
  if [ -z "${DISPLAY:-}" ]; then
    local n
    for n in $(seq 90 140); do
      [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] && continue
      Xvfb :$n -screen 0 ${KESTROVA_SCREEN:-1920x1080x24} -nolisten tcp >/dev/null 2>&1 &
      XVFB_PID=$!
      export DISPLAY=:$n
      local i
      for i in $(seq 1 50); do [ -e /tmp/.X11-unix/X$n ] && break; sleep 0.1; done
      break
    done
  fi
  # The first start in a new prefix creates it (about 10 s).
  "$WINE64" wineboot --init >/dev/null 2>&1 || true
  wineserver -w 2>/dev/null || true
}

wine_stop() {
  [ -n "${WINEPREFIX:-}" ] && WINEPREFIX=$WINEPREFIX wineserver -k >/dev/null 2>&1 || true
  [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null || true
  XVFB_PID=
}

# A Linux path as Wine's Z: drive sees it.
winpath() { printf 'Z:%s' "$(printf '%s' "$1" | sed 's|/|\\|g')"; }
