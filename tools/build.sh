#!/usr/bin/env bash
# Builds the engine, the command-line tool and the tests into build/ (Release,
# warnings as errors).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORRIN_WERROR=ON -DQUORRIN_BUILD_BENCH=ON -DQUORRIN_BUILD_TESTS=ON -DQUORRIN_BUILD_CLI=ON >/dev/null
cmake --build build
