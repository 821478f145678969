#!/usr/bin/env bash
# Installs what building and testing Quorrin needs on a fresh Debian machine.
# Safe to run again: it only installs what is missing.
set -euo pipefail

packages=(build-essential cmake ninja-build libgtest-dev gawk python3)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
