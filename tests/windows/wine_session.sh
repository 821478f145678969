# Sourced by the scripts that run Quorrin.exe under Wine (run_wine_tests.sh,
# bench/window_bench.sh). start_wine_session DIR starts a virtual X display and one
# persistent wineserver on the Wine prefix DIR/wineprefix, creating the prefix on
# first use; an EXIT trap ends both. Returns 77 when Wine, Xvfb or the CJK font is
# missing.

wine_session_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
wine_session_cjk=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc

# prepare_wine_prefix PREFIX SCRATCH: creates the Wine prefix PREFIX once (later calls
# find it ready): Wine's own fonts copied in, "宋体" and the other Chinese faces mapped
# to WenQuanYi Micro Hei, a 1024x768 virtual desktop. SCRATCH holds the settings file.
prepare_wine_prefix() {
  local prefix=$1 scratch=$2
  [ -f "$prefix/.quorrin-ready" ] && return 0
  echo "# creating the Wine prefix $prefix"
  rm -rf "$prefix"
  mkdir -p "$scratch" "$(dirname "$prefix")"
  WINEPREFIX="$prefix" wineboot -i >/dev/null 2>&1
  WINEPREFIX="$prefix" wineserver -w
  local fonts="$prefix/drive_c/windows/Fonts"
  mkdir -p "$fonts"
  # Debian's Wine does not find its own fonts unless they are in the prefix.
  cp /usr/share/wine/fonts/*.ttf "$fonts/" 2>/dev/null || true
  cp "$wine_session_cjk" "$fonts/"
  python3 "$wine_session_root/tests/windows/wine_settings.py" >"$scratch/settings.reg"
  WINEPREFIX="$prefix" wine regedit /S "$(WINEPREFIX="$prefix" winepath -w "$scratch/settings.reg")" \
    >/dev/null 2>&1
  WINEPREFIX="$prefix" wineserver -w
  touch "$prefix/.quorrin-ready"
}

start_wine_session() {
  local dir=$1 tool
  for tool in wine wineserver winepath Xvfb python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "skipped: $tool is not installed (tools/setup.sh installs it)"
      return 77
    fi
  done
  if [ ! -f "$wine_session_cjk" ]; then
    echo "skipped: fonts-wqy-microhei is not installed (tools/setup.sh installs it)"
    return 77
  fi
  mkdir -p "$dir"
  export WINEPREFIX="$dir/wineprefix"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  export LANG=C.UTF-8 LC_ALL=C.UTF-8
  unset WAYLAND_DISPLAY

  # A display of our own: Xvfb picks a free number and tells it through a pipe.
  wine_session_displayfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$wine_session_displayfile" \
    2>/dev/null &
  wine_session_xvfb=$!
  trap end_wine_session EXIT
  local _
  for _ in $(seq 100); do
    [ -s "$wine_session_displayfile" ] && break
    sleep 0.1
  done
  if [ ! -s "$wine_session_displayfile" ]; then
    echo "not ok - Xvfb did not start"
    return 1
  fi
  export DISPLAY=":$(head -n1 "$wine_session_displayfile")"

  prepare_wine_prefix "$WINEPREFIX" "$dir"
  # One server for all the programs of the session: each start then costs little.
  wineserver -p
  # The first program starts Wine's background services, which keep its standard
  # streams open; started here, they hold /dev/null, not a caller's pipe.
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}

end_wine_session() {
  wineserver -k 2>/dev/null || true
  if [ -n "${wine_session_xvfb:-}" ]; then
    kill "$wine_session_xvfb" 2>/dev/null || true
    wait "$wine_session_xvfb" 2>/dev/null || true
  fi
  rm -f "${wine_session_displayfile:-}"
}
