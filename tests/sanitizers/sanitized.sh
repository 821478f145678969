#!/usr/bin/env bash
# The engine's tests in sanitizer builds beside the main build, and the engine fuzzer.
#   sanitized.sh build asan|tsan   configure and build build-asan/ or build-tsan/
#   sanitized.sh test asan|tsan    run the engine tests of that build
#   sanitized.sh build-and-test asan|tsan
#   sanitized.sh fuzz SECONDS      run the engine fuzzer of build-asan/ for SECONDS
# build-asan/ (clang, AddressSanitizer + UndefinedBehaviorSanitizer, libFuzzer
# coverage) holds the engine tests, the fuzzer and the command-line tool;
# build-tsan/ (clang, ThreadSanitizer) the engine tests. Both with warnings as errors.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
action=${1:?build, test or fuzz}

# Any report of a sanitizer fails the run at once.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

build() {
  local kind=$1 flags
  case "$kind" in
    asan) flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize=fuzzer-no-link -fno-sanitize-coverage=trace-cmp" ;;
    tsan) flags="-fsanitize=thread" ;;
    *) echo "unknown build '$kind'" >&2; exit 2 ;;
  esac
  cmake -S "$root" -B "$root/build-$kind" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_FLAGS="$flags -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" \
    -DQUORRIN_WERROR=ON -DQUORRIN_BUILD_BENCH=OFF -DQUORRIN_BUILD_TESTS=ON \
    -DQUORRIN_BUILD_CLI=ON -DQUORRIN_BUILD_FUZZER=$([ "$kind" = asan ] && echo ON || echo OFF) \
    -DQUORRIN_SANITIZER_SUITES=OFF \
    >/dev/null
  if [ "$kind" = asan ]; then
    cmake --build "$root/build-$kind" --target engine_tests engine_fuzzer quorrin
  else
    cmake --build "$root/build-$kind" --target engine_tests
  fi
}

run_tests() {
  local kind=$1
  local tests="$root/build-$kind/tests/engine_tests"
  case "$kind" in
    asan) "$tests" --gtest_brief=1 ;;
    # The threads of the engine: the progress ticker beside a whole run at 4 threads,
    # the pool of workers (its loops, a stop with every worker busy, workers that
    # cannot start, whole runs at 1, 2, 3 and 8 threads on every way), the duplicate
    # search on the workers (inputs of 65,536 lines and more), and the thread that
    # inflates a gzip input ahead of its reader.
    # TSan cannot map its shadow memory under the widest address-space randomisation
    # of recent kernels: the run is made without it.
    tsan) setarch "$(uname -m)" -R "$tests" --gtest_brief=1 \
            --gtest_filter='ProgressTicker*:MarkDuplicates*:Threads*:StreamResultLines*:*WhileSearching*:CompressedInput*:WorkerPool*:*StopWithEveryWorkerBusy*:*EveryThreadCount*' ;;
    *) echo "unknown build '$kind'" >&2; exit 2 ;;
  esac
}

fuzz() {
  local seconds=${1:?seconds}
  shift
  local work="$root/build-asan/fuzz"
  mkdir -p "$work/corpus" "$work/findings"
  # New inputs go to the work corpus; the committed seeds are only read. The engine
  # allocates tens of thousands of small blocks per run: a short quarantine and no
  # allocation stacks keep the fuzzer fast. Rerun a finding with the defaults
  # (engine_fuzzer FILE) for the full report.
  ASAN_OPTIONS=quarantine_size_mb=32:malloc_context_size=0:detect_leaks=1 \
  "$root/build-asan/tests/fuzz/engine_fuzzer" -max_total_time="$seconds" -max_len=4096 \
    -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$work/findings/" "$@" "$work/corpus" "$root/tests/fuzz/seeds"
}

case "$action" in
  build) build "${2:?asan or tsan}" ;;
  build-and-test) build "${2:?asan or tsan}" && run_tests "$2" ;;
  test) run_tests "${2:?asan or tsan}" ;;
  fuzz) fuzz "${@:2}" ;;
  *) echo "unknown action '$action'" >&2; exit 2 ;;
esac
