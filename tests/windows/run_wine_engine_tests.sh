#!/usr/bin/env bash
# Runs the engine tests of each Windows build (default: build-win32 and build-win64)
# under Wine, so that the whole engine suite also runs over platform_win.cpp. Uses
# the same Wine prefix as run_wine_tests.sh.
#
# Exit status: 0 when every build passed, 1 otherwise, 77 when Wine or a build is
# missing (CTest reports that as skipped).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
out=${QUORRIN_WINDOW_TEST_OUT:-${TMPDIR:-/tmp}/quorrin-window-test}
if [ "$#" -gt 0 ]; then builds=("$@"); else builds=("$root/build-win32" "$root/build-win64"); fi
for build in "${builds[@]}"; do
  if [ ! -f "$build/tests/windows/engine_tests_windows.exe" ]; then
    echo "skipped: $build/tests/windows/engine_tests_windows.exe has not been built"
    exit 77
  fi
done

source "$root/tests/windows/wine_session.sh"
session=0
start_wine_session "$out" || session=$?
[ "$session" -eq 0 ] || exit "$session"

# Written for POSIX paths ("/" between folders); the Windows default output path is
# checked through the window by run_wine_tests.sh.
posix_only="RecountFiles.SetsTheDefaultPathTheTotalAndTheSizeLine"

status=0
for build in "${builds[@]}"; do
  name=$(basename "$build")
  # Scratch folders a killed earlier run left behind (a read-only file among them
  # cannot be removed from inside on Windows). Only a tidy-up: the tests' own folders
  # carry their process id, so one that cannot be removed (another run of the suite
  # still writing in it, sharing the prefix) fails nothing.
  rm -rf "$WINEPREFIX"/drive_c/users/*/AppData/Local/Temp/quorrin-test-* \
    "$WINEPREFIX"/drive_c/users/*/Temp/quorrin-test-* 2>/dev/null || true
  echo "# $name: engine tests under Wine"
  result=0
  log="$out/engine-tests-$name.txt"
  wine "$build/tests/windows/engine_tests_windows.exe" --gtest_filter="-$posix_only" \
    </dev/null >"$log" 2>&1 || result=$?
  # The summary, and every failure with its details.
  tr -d '\r' <"$log" | sed -n '/Failure$/,/^\[  FAILED  \]/p; /^\[==========\]/p; /^\[  PASSED  \]/p'
  if [ "$result" -ne 0 ]; then
    echo "not ok - $name: engine tests failed under Wine"
    status=1
  else
    echo "ok - $name: engine tests passed under Wine"
  fi
done
exit "$status"
