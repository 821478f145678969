#!/usr/bin/env bash
# The main job, on a small dictionary: builds quorrin, makes a word list with
# repeated lines in a scratch folder, and deduplicates it in place, showing the log
# lines (standard error) and the summary (standard output).
set -euo pipefail
cd "$(dirname "$0")/.."
# Where there is a display and Wine, the demo is the Windows program's window
# (tools/run_window.sh); QUORRIN_DEMO=cli keeps the command-line demo.
if [ -n "${DISPLAY:-}" ] && command -v wine >/dev/null 2>&1 && [ "${QUORRIN_DEMO:-}" != cli ]; then
  exec tools/run_window.sh
fi
tools/build.sh >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/bench/make_corpus --lines 200000 --seed 7 "$work/dict.txt" >/dev/null
echo "== dictionary: $(wc -l <"$work/dict.txt") lines, $(stat -c %s "$work/dict.txt") bytes"
echo "== quorrin $work/dict.txt"
build/cli/quorrin "$work/dict.txt"
echo "== after: $(wc -l <"$work/dict.txt") lines, $(stat -c %s "$work/dict.txt") bytes; first lines:"
head -5 "$work/dict.txt" | cat -A | cut -c1-60
