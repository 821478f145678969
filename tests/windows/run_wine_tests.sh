#!/usr/bin/env bash
# Runs the window test driver against Quorrin.exe under Wine, in a virtual X display
# started here, for each Windows build given (default: build-win32 and build-win64).
#
# Everything it creates lives outside the repository, under $QUORRIN_WINDOW_TEST_OUT
# (default ${TMPDIR:-/tmp}/quorrin-window-test): its own Wine prefix, with "宋体" and
# the other Chinese faces mapped to WenQuanYi Micro Hei, and one screenshot of the
# window per build (window-<build>.png).
#
# Exit status: 0 when every build passed, 1 otherwise, 77 when Wine, Xvfb or a build
# is missing (CTest reports that as skipped).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
out=${QUORRIN_WINDOW_TEST_OUT:-${TMPDIR:-/tmp}/quorrin-window-test}
if [ "$#" -gt 0 ]; then builds=("$@"); else builds=("$root/build-win32" "$root/build-win64"); fi

for tool in wine wineserver winepath Xvfb python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed (tools/setup.sh installs it)"
    exit 77
  fi
done
for build in "${builds[@]}"; do
  for file in ui/Quorrin.exe tests/windows/window_driver.exe tests/windows/window_probe.dll; do
    if [ ! -f "$build/$file" ]; then
      echo "skipped: $build/$file has not been built (tools/build_windows.sh builds it)"
      exit 77
    fi
  done
done

mkdir -p "$out"
export WINEPREFIX="$out/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export LANG=C.UTF-8 LC_ALL=C.UTF-8
unset WAYLAND_DISPLAY

# A display of our own: Xvfb picks a free number and tells it through a pipe.
displayfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$displayfile" 2>/dev/null &
xvfb=$!
cleanup() {
  WINEPREFIX="$out/wineprefix" wineserver -k 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -f "$displayfile"
}
trap cleanup EXIT
for _ in $(seq 100); do
  [ -s "$displayfile" ] && break
  sleep 0.1
done
if [ ! -s "$displayfile" ]; then
  echo "not ok - Xvfb did not start"
  exit 1
fi
export DISPLAY=":$(head -n1 "$displayfile")"

# The prefix is made once and kept: later runs reuse it.
if [ ! -f "$WINEPREFIX/.quorrin-ready" ]; then
  echo "# creating the Wine prefix $WINEPREFIX"
  rm -rf "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  wineserver -w
  fonts="$WINEPREFIX/drive_c/windows/Fonts"
  mkdir -p "$fonts"
  # Debian's Wine does not find its own fonts unless they are in the prefix.
  cp /usr/share/wine/fonts/*.ttf "$fonts/" 2>/dev/null || true
  cjk=$(ls /usr/share/fonts/truetype/wqy/wqy-microhei.ttc 2>/dev/null || true)
  if [ -z "$cjk" ]; then
    echo "skipped: fonts-wqy-microhei is not installed (tools/setup.sh installs it)"
    exit 77
  fi
  cp "$cjk" "$fonts/"
  python3 "$root/tests/windows/wine_settings.py" >"$out/settings.reg"
  wine regedit /S "$(winepath -w "$out/settings.reg")" >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.quorrin-ready"
fi

# One server for all the programs of the run: each start then costs little.
wineserver -p

status=0
for build in "${builds[@]}"; do
  name=$(basename "$build")
  echo "# $name"
  # Statically linked: no runtime DLL of the compiler may be imported.
  imports=$(x86_64-w64-mingw32-objdump -p "$build/ui/Quorrin.exe" 2>/dev/null | sed -n 's/.*DLL Name: //p' | tr '\n' ' ')
  if [ -z "$imports" ]; then
    echo "not ok - $name: could not read the imports of Quorrin.exe"
    status=1
  elif echo "$imports" | grep -qiE 'libstdc|libgcc|libwinpthread'; then
    echo "not ok - $name: Quorrin.exe imports compiler runtime DLLs: $imports"
    status=1
  else
    echo "ok - $name: Quorrin.exe imports system DLLs only: $imports"
  fi
  shot="$out/window-$name"
  rm -f "$shot.bmp" "$shot.png"
  if wine "$build/tests/windows/window_driver.exe" "$(winepath -w "$build/ui/Quorrin.exe")" \
      "$(winepath -w "$build/tests/windows/window_probe.dll")" "$(winepath -w "$shot.bmp")" \
      2>/dev/null | tr -d '\r'; then
    :
  fi
  driver=${PIPESTATUS[0]}
  if [ "$driver" -ne 0 ]; then
    echo "not ok - $name: the window driver reported failures (exit status $driver)"
    status=1
  else
    echo "ok - $name: every window check passed"
  fi
  if [ -f "$shot.bmp" ]; then
    python3 "$root/tests/windows/bmp_to_png.py" "$shot.bmp" "$shot.png" && rm -f "$shot.bmp"
    echo "# screenshot: $shot.png"
  fi
done
exit "$status"
