#!/usr/bin/env bash
# Installs what building and testing Quorrin needs on a fresh Debian machine.
# Safe to run again: it only installs what is missing.
set -euo pipefail

packages=(build-essential cmake ninja-build libgtest-dev gawk python3)
# CLI11, header only, reads the command line's options (the Windows builds too).
packages+=(libcli11-dev)
# strace shows the order in which the result is flushed and renamed.
packages+=(strace)
# /usr/bin/time gives the peaks of memory that the budget checks hold runs to.
packages+=(time)
# zlib's headers, for reading gzip input; libz-mingw-w64-dev is zlib built for
# mingw-w64 (headers, libz.a and an import library for both i686 and x86_64), which
# the Windows command-line tool links statically.
packages+=(zlib1g-dev libz-mingw-w64-dev)
# libarchive's headers, for reading xz, zstd, bzip2, zip, 7z and tar input, liblzma's
# for xz on several threads, and the tools the tests make such files with (the Windows
# builds do without).
packages+=(libarchive-dev liblzma-dev xz-utils zstd bzip2 p7zip-full tar)
# clang for the sanitizer builds and the engine fuzzer (libFuzzer comes with it).
packages+=(clang)
# The packages and their tests: dpkg-deb and dpkg-shlibdeps, zip and unzip, groff
# and man for the manual page.
packages+=(dpkg-dev zip unzip groff-base man-db)
# The Windows program: mingw-w64 cross compilers (posix thread model), and Wine,
# a virtual X display and a CJK font to run and look at it in the tests.
packages+=(g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
           wine wine64 wine32:i386 xvfb fonts-wqy-microhei)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # wine32 is an i386 package.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
