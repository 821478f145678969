#!/usr/bin/env bash
# Opens Quorrin.exe's window under Wine on this machine's display: builds the Windows
# programs, makes a sample dictionary and starts the program in its folder (where the
# add-files dialog opens). QUORRIN_WINDOW_BITS=64 runs the 64-bit program instead of
# the 32-bit one. The Wine prefix lives outside the repository, in
# $QUORRIN_WINEPREFIX (default ~/.cache/quorrin/wineprefix).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
if [ -z "${DISPLAY:-}" ] || ! command -v wine >/dev/null 2>&1; then
  echo "run_window.sh: needs a display and Wine" >&2
  exit 1
fi
tools/build_windows.sh >/dev/null
tools/build.sh >/dev/null
bits=${QUORRIN_WINDOW_BITS:-32}
program="$root/build-win$bits/ui/Quorrin.exe"
[ -f "$program" ] || { echo "run_window.sh: $program was not built" >&2; exit 1; }

source "$root/tests/windows/wine_session.sh"
cache=${XDG_CACHE_HOME:-$HOME/.cache}/quorrin
export WINEPREFIX=${QUORRIN_WINEPREFIX:-$cache/wineprefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
prepare_wine_prefix "$WINEPREFIX" "$cache"

samples="$cache/samples"
mkdir -p "$samples"
[ -f "$samples/dict.txt" ] ||
  build/bench/make_corpus --lines 200000 --seed 7 "$samples/dict.txt" >/dev/null
echo "Quorrin.exe ($bits-bit) under Wine; a sample dictionary: $samples/dict.txt"
cd "$samples"
exec wine "$program"
