#!/usr/bin/env bash
# `cmake --install` into a scratch prefix: exactly the tool, its manual page and
# its documents land there, and the installed tool works from anywhere.
# Usage: install_test.sh BUILD_DIR VERSION
set -u
BUILD=$(realpath "$1")
VERSION=$2
SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

prefix="$SCRATCH/prefix"
if ! cmake --install "$BUILD" --prefix "$prefix" >"$SCRATCH/install.log" 2>&1; then
  cat "$SCRATCH/install.log" >&2
  echo "FAIL: cmake --install failed" >&2
  exit 1
fi

# Nothing else of the build tree: no library, test or benchmark program.
expected="bin/quorrin
share/doc/quorrin/LICENSE
share/doc/quorrin/README.md
share/man/man1/quorrin.1"
installed=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
[ "$installed" = "$expected" ] ||
  fail "installed files:"$'\n'"$installed"$'\n'"expected:"$'\n'"$expected"
[ -x "$prefix/bin/quorrin" ] || fail "bin/quorrin is not executable"
cmp -s "$prefix/share/doc/quorrin/LICENSE" "$(dirname "$0")/../../LICENSE" ||
  fail "the installed LICENSE differs from the repository's"

# The installed tool, run from a folder of its own, on a small list in place.
mkdir "$SCRATCH/work"
cd "$SCRATCH/work" || exit 1
printf 'pear\napple\r\npear\n\nfig' >words.txt
"$prefix/bin/quorrin" -q words.txt >summary.txt 2>log.txt
status=$?
[ "$status" -eq 0 ] || fail "installed quorrin exited $status: $(cat log.txt)"
[ "$(od -An -c words.txt)" = "$(printf 'pear\r\napple\r\nfig\r\n' | od -An -c)" ] ||
  fail "installed quorrin wrote: $(od -An -c words.txt)"
[ "$("$prefix/bin/quorrin" --version)" = "quorrin $VERSION" ] ||
  fail "installed quorrin --version: $("$prefix/bin/quorrin" --version)"

# man finds the page where it was installed, as it would under /usr or /usr/local.
if command -v man >/dev/null 2>&1; then
  page=$(MANWIDTH=80 man -M "$prefix/share/man" -P cat quorrin 2>"$SCRATCH/man.err")
  case "$page" in
    *"remove duplicate lines from word lists"*) ;;
    *) fail "man -M PREFIX/share/man quorrin did not show the page: $(cat "$SCRATCH/man.err")" ;;
  esac
else
  fail "man is not installed (tools/setup.sh installs man-db)"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "install: $(echo "$installed" | wc -l) files under the prefix; the installed tool and its page work"
