#!/usr/bin/env bash
# Builds everything and runs every test suite; ends with CTest's summary line.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/build.sh
tools/build_windows.sh
ctest --test-dir build --output-on-failure -j2
