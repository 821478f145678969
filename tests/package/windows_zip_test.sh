#!/usr/bin/env bash
# The zip for Windows users that tools/package.sh makes from the cross builds: its
# name and entries, each Quorrin.exe and quorrin-cli.exe the tested build of the
# right machine type and subsystem (the console program run once under Wine where
# Wine is installed), the read-me and the licence in CR LF text. Exit 77 (skipped) where the Windows
# programs were not built.
# Usage: windows_zip_test.sh BUILD_WIN32 BUILD_WIN64 VERSION
set -u
WIN32_BUILD=$1
WIN64_BUILD=$2
VERSION=$3
REPOSITORY=$(realpath "$(dirname "$0")/../..")
for program in "$WIN32_BUILD/ui/Quorrin.exe" "$WIN64_BUILD/ui/Quorrin.exe" \
  "$WIN32_BUILD/cli/quorrin-cli.exe" "$WIN64_BUILD/cli/quorrin-cli.exe"; do
  [ -f "$program" ] || { echo "skipped: $program was not built (tools/build_windows.sh)"; exit 77; }
done
SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if ! zip_file=$("$REPOSITORY/tools/package.sh" --zip --no-build --out "$SCRATCH/out" 2>"$SCRATCH/package.err"); then
  cat "$SCRATCH/package.err" >&2
  echo "FAIL: tools/package.sh --zip failed" >&2
  exit 1
fi
[ "$zip_file" = "$SCRATCH/out/Quorrin-$VERSION-windows.zip" ] ||
  fail "zip file '$zip_file', expected Quorrin-$VERSION-windows.zip"
[ -f "$zip_file" ] || { echo "FAIL: no zip file" >&2; exit 1; }

# The same builds and commit give the same bytes.
again=$("$REPOSITORY/tools/package.sh" --zip --no-build --out "$SCRATCH/again" 2>&1) &&
  cmp -s "$zip_file" "$again" || fail "a second zip of the same builds differs: $again"

top="Quorrin-$VERSION"
entries=$(unzip -Z1 "$zip_file" | LC_ALL=C sort)
expected="$top/
$top/32-bit/
$top/32-bit/Quorrin.exe
$top/32-bit/quorrin-cli.exe
$top/64-bit/
$top/64-bit/Quorrin.exe
$top/64-bit/quorrin-cli.exe
$top/LICENSE.txt
$top/README.txt"
[ "$entries" = "$expected" ] || fail "zip entries:"$'\n'"$entries"$'\n'"expected:"$'\n'"$expected"
unzip -q "$zip_file" -d "$SCRATCH/unzipped" || fail "unzip failed"
dir="$SCRATCH/unzipped/$top"

# u16 / u32 FILE OFFSET: little-endian numbers of a program's headers.
u16() { od -An -tu2 -j "$2" -N2 "$1" | tr -d ' '; }
u32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
# BITS MACHINE OPTIONAL-HEADER-MAGIC, PROGRAM SUBSYSTEM BUILT-AS: i386 and PE32,
# x86-64 and PE32+; subsystem 2 is a window program with no console beside it, 3 a
# console program.
while read -r bits machine magic program subsystem built; do
  exe="$dir/$bits-bit/$program"
  [ -f "$exe" ] || continue
  pe=$(u32 "$exe" 60)
  [ "$(head -c 2 "$exe")" = MZ ] && [ "$(od -An -c -j "$pe" -N4 "$exe" | tr -d ' ')" = 'PE\0\0' ] ||
    { fail "$bits-bit/$program is not a Windows program"; continue; }
  [ "$(u16 "$exe" $((pe + 4)))" = "$machine" ] ||
    fail "$bits-bit/$program is for machine $(u16 "$exe" $((pe + 4))), expected $machine"
  [ "$(u16 "$exe" $((pe + 24)))" = "$magic" ] ||
    fail "$bits-bit/$program has optional header magic $(u16 "$exe" $((pe + 24))), expected $magic"
  [ "$(u16 "$exe" $((pe + 24 + 68)))" = "$subsystem" ] ||
    fail "$bits-bit/$program has subsystem $(u16 "$exe" $((pe + 24 + 68))), expected $subsystem"
  build=$WIN32_BUILD
  [ "$bits" = 32 ] || build=$WIN64_BUILD
  cmp -s "$exe" "$build/$built" || fail "$bits-bit/$program is not $build/$built"
done <<'ROWS'
32 332 267 Quorrin.exe 2 ui/Quorrin.exe
64 34404 523 Quorrin.exe 2 ui/Quorrin.exe
32 332 267 quorrin-cli.exe 3 cli/quorrin-cli.exe
64 34404 523 quorrin-cli.exe 3 cli/quorrin-cli.exe
ROWS

# Each console program runs: under Wine, where it is installed, it deduplicates a
# gzip-compressed list into a file (output redirected to files, never read through
# a pipe, which can hang under Wine) and prints its version.
if command -v wine >/dev/null 2>&1; then
  export WINEPREFIX=${QUORRIN_WINDOW_TEST_OUT:-${TMPDIR:-/tmp}/quorrin-window-test}/wineprefix
  export WINEDEBUG=-all
  run="$SCRATCH/run"
  mkdir -p "$run"
  for bits in 32 64; do
    printf 'b\na\r\nb\n' | gzip >"$run/words.gz"
    rm -f "$run/words"
    (cd "$run" && wine "$dir/$bits-bit/quorrin-cli.exe" -q words.gz >"$run/out" 2>"$run/err" </dev/null) ||
      fail "$bits-bit/quorrin-cli.exe failed under Wine: $(cat "$run/err")"
    [ "$(od -An -c "$run/words" 2>/dev/null | tr -d ' ')" = 'b\r\na\r\n' ] ||
      fail "$bits-bit/quorrin-cli.exe wrote $(od -An -c "$run/words" 2>/dev/null)"
    (cd "$run" && wine "$dir/$bits-bit/quorrin-cli.exe" --version >"$run/out" 2>&1 </dev/null)
    grep -q "^quorrin $VERSION" "$run/out" || fail "$bits-bit/quorrin-cli.exe --version: $(cat "$run/out")"
  done
else
  echo "# Wine is not installed: the console programs were not run"
fi

# Text for Notepad: every line ends in CR LF, no CR stands alone.
crlf_text() { # FILE
  local lines crs
  lines=$(tr -cd '\n' <"$1" | wc -c)
  crs=$(tr -cd '\r' <"$1" | wc -c)
  [ "$lines" -gt 0 ] && [ "$lines" -eq "$crs" ] && [ "$(grep -c $'\r$' "$1")" -eq "$lines" ] &&
    [ "$(tail -c 2 "$1" | od -An -c | tr -d ' ')" = '\r\n' ]
}
readme="$dir/README.txt"
crlf_text "$readme" || fail "README.txt does not end every line in CR LF"
[ "$(head -c 3 "$readme" | od -An -tx1 | tr -d ' ')" = efbbbf ] ||
  fail "README.txt does not start with the UTF-8 byte-order mark"
grep -q "^.*Quorrin $VERSION"$'\r$' "$readme" || fail "README.txt does not name Quorrin $VERSION"
for text in '中文' '用法' 'English' 'How to use it' '32-bit\Quorrin.exe' '64-bit\Quorrin.exe' 'LICENSE.txt' 'MIT' \
  'quorrin-cli.exe words.txt' '命令行' 'command line'; do
  grep -qF "$text" "$readme" || fail "README.txt lacks '$text'"
done
crlf_text "$dir/LICENSE.txt" || fail "LICENSE.txt does not end every line in CR LF"
tr -d '\r' <"$dir/LICENSE.txt" | cmp -s - "$REPOSITORY/LICENSE" || fail "LICENSE.txt is not LICENSE"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "windows zip: $(basename "$zip_file"), $(wc -l <<<"$entries") entries; programs, read-me and licence checked"
