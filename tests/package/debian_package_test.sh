#!/usr/bin/env bash
# The Debian package that tools/package.sh makes from build/: its name, control
# fields and contents (dpkg-deb -I / -c), the tool and page inside it, and an
# install, run and removal with dpkg in a scratch root.
# Usage: debian_package_test.sh BUILD_DIR VERSION
set -u
BUILD=$(realpath "$1")
VERSION=$2
REPOSITORY=$(realpath "$(dirname "$0")/../..")
SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

arch=$(dpkg --print-architecture)
if ! deb=$("$REPOSITORY/tools/package.sh" --deb --no-build --build "$BUILD" --out "$SCRATCH/out" 2>"$SCRATCH/package.err"); then
  cat "$SCRATCH/package.err" >&2
  echo "FAIL: tools/package.sh --deb failed" >&2
  exit 1
fi
[ "$deb" = "$SCRATCH/out/quorrin_${VERSION}_$arch.deb" ] ||
  fail "package file '$deb', expected quorrin_${VERSION}_$arch.deb"
[ -f "$deb" ] || { echo "FAIL: no package file" >&2; exit 1; }

# The same build and commit give the same bytes.
again=$("$REPOSITORY/tools/package.sh" --deb --no-build --build "$BUILD" --out "$SCRATCH/again" 2>&1) &&
  cmp -s "$deb" "$again" || fail "a second package of the same build differs: $again"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
for row in "Package quorrin" "Version $VERSION" "Architecture $arch" "Section utils"; do
  [ "$(field "${row%% *}")" = "${row#* }" ] ||
    fail "${row%% *}: '$(field "${row%% *}")', expected '${row#* }'"
done
[ -n "$(field Maintainer)" ] || fail "no Maintainer field"
case "$(field Description)" in
  "remove duplicate lines"*$'\n'" "*) ;;
  *) fail "Description lacks its summary or long text: $(field Description)" ;;
esac
# The tool links the C and C++ run-time libraries, zlib (gzip input), liblzma (xz
# input) and libarchive (the other compressed and archived input), nothing else.
depends=$(field Depends)
names=$(tr ',' '\n' <<<"$depends" | sed -E 's/^ +//; s/ .*//' | LC_ALL=C sort)
grep -qx libc6 <<<"$names" || fail "Depends does not name libc6: $depends"
grep -qx 'libstdc++6' <<<"$names" || fail "Depends does not name libstdc++6: $depends"
grep -qx zlib1g <<<"$names" || fail "Depends does not name zlib1g: $depends"
grep -qx libarchive13 <<<"$names" || fail "Depends does not name libarchive13: $depends"
grep -qx liblzma5 <<<"$names" || fail "Depends does not name liblzma5: $depends"
others=$(grep -vx -e libc6 -e 'libstdc++6' -e libgcc-s1 -e zlib1g -e libarchive13 -e liblzma5 <<<"$names")
[ -z "$others" ] || fail "Depends names more than the run-time libraries: $depends"

# Contents: paths, modes and owners.
contents=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $NF }')
expected="drwxr-xr-x root/root ./
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/quorrin
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/quorrin/
-rw-r--r-- root/root ./usr/share/doc/quorrin/README.md.gz
-rw-r--r-- root/root ./usr/share/doc/quorrin/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/quorrin.1.gz"
[ "$(LC_ALL=C sort <<<"$contents")" = "$(LC_ALL=C sort <<<"$expected")" ] ||
  fail "package contents:"$'\n'"$contents"$'\n'"expected:"$'\n'"$expected"

# What is inside: the tool runs, the page and the licence are this tree's.
tree="$SCRATCH/tree"
dpkg-deb -x "$deb" "$tree"
run_tool() { # ROOT: deduplicates a small list with ROOT/usr/bin/quorrin
  local list="$SCRATCH/words.txt"
  printf 'b\na\r\nb\n\nc' >"$list"
  "$1/usr/bin/quorrin" -q "$list" >/dev/null 2>"$SCRATCH/run.err" ||
    { fail "$1/usr/bin/quorrin failed: $(cat "$SCRATCH/run.err")"; return; }
  [ "$(od -An -c "$list")" = "$(printf 'b\r\na\r\nc\r\n' | od -An -c)" ] ||
    fail "$1/usr/bin/quorrin wrote $(od -An -c "$list")"
}
run_tool "$tree"
[ "$("$tree/usr/bin/quorrin" --version)" = "quorrin $VERSION" ] ||
  fail "the packaged tool's --version: $("$tree/usr/bin/quorrin" --version)"
zcat "$tree/usr/share/man/man1/quorrin.1.gz" | cmp -s - "$BUILD/cli/quorrin.1" ||
  fail "the packaged manual page is not the build's"
cmp -s "$tree/usr/share/doc/quorrin/copyright" "$REPOSITORY/LICENSE" ||
  fail "the packaged copyright file is not LICENSE"

# dpkg in a root of its own: installs the package (its dependencies are this
# machine's, not that root's), the tool runs there, and removing the package
# leaves no file behind.
dpkgroot="$SCRATCH/dpkg-root"
mkdir -p "$dpkgroot/var/lib/dpkg/info" "$dpkgroot/var/lib/dpkg/updates"
touch "$dpkgroot/var/lib/dpkg/status" "$dpkgroot/var/lib/dpkg/available"
rootdpkg() { dpkg --root="$dpkgroot" --force-not-root --log=/dev/null "$@" >>"$SCRATCH/dpkg.log" 2>&1; }
if rootdpkg --force-depends -i "$deb"; then
  dpkg-query --root="$dpkgroot" -W -f='${Status}' quorrin | grep -qx "install ok installed" ||
    fail "dpkg does not list quorrin as installed"
  run_tool "$dpkgroot"
  rootdpkg -r quorrin || fail "dpkg -r quorrin failed: $(cat "$SCRATCH/dpkg.log")"
  left=$(cd "$dpkgroot" && find . -path ./var -prune -o -print | grep -vx .)
  [ -z "$left" ] || fail "left after dpkg -r quorrin: $left"
else
  fail "dpkg -i failed: $(cat "$SCRATCH/dpkg.log")"
fi

# The dependencies resolve on this machine, as apt-get install ./PACKAGE needs
# (where this very package is installed already, apt has nothing to do).
apt-get install --simulate "$deb" >"$SCRATCH/apt.log" 2>&1 &&
  grep -qE "^Inst quorrin .*\($VERSION |quorrin is already the newest version \($VERSION\)" "$SCRATCH/apt.log" ||
  fail "apt-get install --simulate: $(cat "$SCRATCH/apt.log")"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "debian package: $(basename "$deb"), Depends: $depends; installed, run and removed in a scratch root"
