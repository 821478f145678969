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

for build in "${builds[@]}"; do
  for file in ui/Quorrin.exe tests/windows/window_driver.exe tests/windows/window_probe.dll; do
    if [ ! -f "$build/$file" ]; then
      echo "skipped: $build/$file has not been built (tools/build_windows.sh builds it)"
      exit 77
    fi
  done
done

source "$root/tests/windows/wine_session.sh"
session=0
start_wine_session "$out" || session=$?
[ "$session" -eq 0 ] || exit "$session"

# The main checks run at 96 dpi, whatever an interrupted earlier run left behind.
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 96 /f >/dev/null 2>&1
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
  driver=0
  wine "$build/tests/windows/window_driver.exe" "$(winepath -w "$build/ui/Quorrin.exe")" \
    "$(winepath -w "$build/tests/windows/window_probe.dll")" "$(winepath -w "$shot.bmp")" \
    2>/dev/null | tr -d '\r' || driver=$?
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

# At 120 dpi the UiFont grows to -15 while every position and size stays as it is.
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 120 /f >/dev/null 2>&1
for build in "${builds[@]}"; do
  name=$(basename "$build")
  echo "# $name at 120 dpi"
  driver=0
  wine "$build/tests/windows/window_driver.exe" --layout "$(winepath -w "$build/ui/Quorrin.exe")" \
    "$(winepath -w "$build/tests/windows/window_probe.dll")" 2>/dev/null | tr -d '\r' || driver=$?
  if [ "$driver" -ne 0 ]; then
    echo "not ok - $name: the window driver reported failures at 120 dpi (exit status $driver)"
    status=1
  else
    echo "ok - $name: every layout check passed at 120 dpi"
  fi
done
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 96 /f >/dev/null 2>&1
exit "$status"
