#!/usr/bin/env bash
# Makes what is handed to users, in dist/ (or --out DIR):
#   quorrin_VERSION_ARCH.deb       the command-line tool with its manual page, for
#                                  Debian and its derivatives
#   Quorrin-VERSION-windows.zip    Quorrin.exe and the command-line quorrin-cli.exe
#                                  for 32-bit and 64-bit Windows, a read-me in
#                                  Chinese and English, the licence
# VERSION is the project's (the project() line of CMakeLists.txt), read from the
# builds, which must all carry the same one.
#
# Usage: tools/package.sh [--deb] [--zip] [--no-build] [--build DIR] [--out DIR]
#   --deb, --zip   make only that package (default: both)
#   --no-build     package build/, build-win32/ and build-win64/ as they are
#                  instead of bringing them up to date first
#   --build DIR    take the command-line tool from DIR, as it is, instead of build/
# File times inside both packages are the last commit's (SOURCE_DATE_EPOCH when
# it is set), so the same commit and builds give the same bytes.
set -euo pipefail
repository=$(realpath "$(dirname "$0")/..")

make_deb=0 make_zip=0 build=1 out=$repository/dist tool_build=$repository/build
while [ $# -gt 0 ]; do
  case $1 in
    --deb) make_deb=1 ;;
    --zip) make_zip=1 ;;
    --no-build) build=0 ;;
    --build) tool_build=$(realpath "${2:?--build needs a folder}"); shift ;;
    --out) out=${2:?--out needs a folder}; shift ;;
    *) echo "usage: tools/package.sh [--deb] [--zip] [--no-build] [--build DIR] [--out DIR]" >&2
       exit 2 ;;
  esac
  shift
done
[ "$make_deb$make_zip" != 00 ] || make_deb=1 make_zip=1
mkdir -p "$out"
out=$(realpath "$out")
cd "$repository"

die() { echo "package.sh: $*" >&2; exit 1; }

if [ "$build" = 1 ]; then
  [ "$make_deb" = 0 ] || [ "$tool_build" != "$repository/build" ] || tools/build.sh >/dev/null
  [ "$make_zip" = 0 ] || tools/build_windows.sh >/dev/null
fi

# The version a build was configured with; they must agree, or one is stale.
build_version() {
  [ -f "$1/CMakeCache.txt" ] || die "$1 is not configured (run tools/build.sh or tools/build_windows.sh)"
  sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt"
}
builds=()
[ "$make_deb" = 0 ] || builds+=("$tool_build")
[ "$make_zip" = 0 ] || builds+=(build-win32 build-win64)
version=$(build_version "${builds[0]}")
for dir in "${builds[@]}"; do
  [ "$(build_version "$dir")" = "$version" ] ||
    die "$dir was configured for version $(build_version "$dir"), ${builds[0]} for $version; rebuild it"
done

# Outside a git checkout, the time of CMakeLists.txt stands in for the commit's.
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || stat -c %Y CMakeLists.txt)}
export SOURCE_DATE_EPOCH=$epoch
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every file and folder of a staged tree gets the same time.
settle_times() {
  find "$1" -exec touch --no-dereference --date="@$epoch" {} +
}

if [ "$make_deb" = 1 ]; then
  arch=$(dpkg --print-architecture)
  stage="$work/deb"
  DESTDIR="$stage" cmake --install "$tool_build" --prefix /usr --strip >/dev/null
  doc="$stage/usr/share/doc/quorrin"
  # Debian's places: the licence as doc/PACKAGE/copyright, the manual page and the
  # longer documents compressed.
  mv "$doc/LICENSE" "$doc/copyright"
  gzip -9n "$stage/usr/share/man/man1/quorrin.1" "$doc/README.md"

  # The libraries the tool links against, as package dependencies.
  mkdir -p "$work/shlibs/debian"
  printf 'Source: quorrin\n\nPackage: quorrin\nArchitecture: any\n' >"$work/shlibs/debian/control"
  shlibs=$(cd "$work/shlibs" && dpkg-shlibdeps -O "$stage/usr/bin/quorrin" 2>"$work/shlibs.err") ||
    die "dpkg-shlibdeps failed: $(cat "$work/shlibs.err")"
  depends=$(sed -n 's/^shlibs:Depends=//p' <<<"$shlibs")
  [ -n "$depends" ] || die "dpkg-shlibdeps found no dependencies for usr/bin/quorrin"

  mkdir -p "$stage/DEBIAN"
  (cd "$stage" && find usr -type f | LC_ALL=C sort | xargs md5sum) >"$stage/DEBIAN/md5sums"
  cat >"$stage/DEBIAN/control" <<EOF
Package: quorrin
Version: $version
Architecture: $arch
Maintainer: The Quorrin developers
Installed-Size: $(du -sk --apparent-size "$stage/usr" | cut -f1)
Depends: $depends
Section: utils
Priority: optional
Description: remove duplicate lines from word lists, keeping the first of each
 quorrin removes duplicate lines from word-list files (dictionaries: one entry
 per line, often millions of lines). It keeps the first occurrence of every
 line, in input order, and writes each kept line followed by CR LF. Lines are
 compared byte for byte, in any encoding.
 .
 The result replaces the output only once it is complete: a run that fails or
 is interrupted leaves every file as it was.
EOF
  find "$stage" -type d -exec chmod 0755 {} +
  find "$stage" -type f -exec chmod 0644 {} +
  chmod 0755 "$stage/usr/bin/quorrin"
  settle_times "$stage"
  deb="$out/quorrin_${version}_${arch}.deb"
  dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
  echo "$deb"
fi

if [ "$make_zip" = 1 ]; then
  top="Quorrin-$version"
  stage="$work/zip/$top"
  mkdir -p "$stage/32-bit" "$stage/64-bit"
  for bits in 32 64; do
    for exe in "build-win$bits/ui/Quorrin.exe" "build-win$bits/cli/quorrin-cli.exe"; do
      [ -f "$exe" ] || die "$exe was not built (tools/build_windows.sh needs mingw-w64)"
      cp "$exe" "$stage/$bits-bit/"
    done
  done
  # Read in Notepad: CR LF line ends, and a byte-order mark so that a Chinese
  # Windows does not take the UTF-8 text for its own code page.
  {
    printf '\xef\xbb\xbf'
    sed "s/@VERSION@/$version/" packaging/windows-readme.txt
  } | sed 's/$/\r/' >"$stage/README.txt"
  sed 's/$/\r/' LICENSE >"$stage/LICENSE.txt"
  settle_times "$work/zip"
  zip_file="$out/Quorrin-$version-windows.zip"
  rm -f "$zip_file"
  (cd "$work/zip" && find "$top" | LC_ALL=C sort |
    TZ=UTC zip -X -q -9 "$zip_file" -@)
  echo "$zip_file"
fi
