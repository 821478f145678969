#!/usr/bin/env bash
# The command-line tool for Windows (quorrin-cli.exe) under Wine, for each Windows
# build given (default: build-win32 and build-win64): cases drawn from the Linux
# suite (tests/cli/cli_tests.sh), each result held against a model of the tool
# written here in Python, and what only Windows has: wildcards the tool expands
# itself, names that arrive as UTF-16, Ctrl-C, Ctrl-Break and the console closing
# (delivered by console_driver.exe).
#
# The tool's output is always redirected to files: read through a pipe, a console
# program's output can hang under Wine after the program has ended, because a Wine
# helper keeps the pipe open.
#
# Exit status: 0 when every build passed, 1 otherwise, 77 when Wine, Xvfb or a build
# is missing (CTest reports that as skipped).
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
out=${QUORRIN_WINDOW_TEST_OUT:-${TMPDIR:-/tmp}/quorrin-window-test}
if [ "$#" -gt 0 ]; then builds=("$@"); else builds=("$root/build-win32" "$root/build-win64"); fi
for build in "${builds[@]}"; do
  for file in cli/quorrin-cli.exe tests/windows/console_driver.exe; do
    if [ ! -f "$build/$file" ]; then
      echo "skipped: $build/$file has not been built (tools/build_windows.sh builds it)"
      exit 77
    fi
  done
done

source "$root/tests/windows/wine_session.sh"
session=0
start_wine_session "$out" || session=$?
[ "$session" -eq 0 ] || exit "$session"
scratch=$(mktemp -d "$out/cli.XXXXXX")
trap 'end_wine_session; rm -rf "$scratch"' EXIT
# The tool speaks the user's display language, which Wine takes from the locale:
# Chinese (run's default), unless a case sets $locale. Wine also decodes the
# arguments by the locale's character set, and no Chinese locale need be installed
# here: cases with Chinese names in their arguments run in C.UTF-8, in English.

# The model: what the tool must write for FILES with the remove-lists given by
# --remove LIST, and with --duplicates, the lines it leaves out instead. Each file's
# content (gzip read decompressed) ends before its first 0x00 or 0x1A; the files are
# joined; lines end at CR, LF or CR LF; empty lines are dropped; the first of each
# line is kept, unless a list holds it; every line is written with CR LF.
cat >"$scratch/model.py" <<'EOF'
import gzip, re, sys
def content(path):
    data = open(path, 'rb').read()
    if data[:2] == b'\x1f\x8b':
        data = gzip.decompress(data)
    return re.split(b'[\x00\x1a]', data)[0]
def lines(data):
    return [l for l in re.split(b'\r\n|\r|\n', data) if l]
args, files, lists, left_out = sys.argv[1:], [], [], False
while args:
    a = args.pop(0)
    if a == '--remove': lists.append(args.pop(0))
    elif a == '--duplicates': left_out = True
    else: files.append(a)
listed = set()
for l in lists: listed.update(lines(content(l)))
seen, kept, gone = set(), [], []
for line in lines(b''.join(content(f) for f in files)):
    if line in seen or line in listed: gone.append(line)
    else: kept.append(line)
    seen.add(line)
sys.stdout.buffer.write(b''.join(l + b'\r\n' for l in (gone if left_out else kept)))
EOF
model() { python3 "$scratch/model.py" "$@"; }

failures=0
current=""
fail() {
  echo "not ok - $name: $current: $*"
  failures=$((failures + 1))
}

# run ARGS...: the tool in the case's folder, in $locale, standard input from
# /dev/null (or $stdin); sets $status, $out and $err, with the CRs of Windows' text
# mode removed.
run() {
  LC_ALL=${locale:-zh_CN.UTF-8} LANG=${locale:-zh_CN.UTF-8} wine "$cli" "$@" <"${stdin:-/dev/null}" \
    >"$dir/.stdout" 2>"$dir/.stderr"
  status=$?
  out=$(tr -d '\r' <"$dir/.stdout")
  err=$(tr -d '\r' <"$dir/.stderr")
  rm -f "$dir/.stdout" "$dir/.stderr"
}

begin() {
  current=$1
  dir="$scratch/$name/$1"
  mkdir -p "$dir"
  cd "$dir" || exit 1
}

expect_status() { [ "$status" -eq "$1" ] || fail "exit status $status, expected $1 (stderr: $err)"; }
expect_in() { case "$2" in *"$1"*) ;; *) fail "expected '$1' in: $2" ;; esac; }
expect_model() { # FILE MODEL-ARGUMENTS...: FILE holds what the model writes
  local file=$1
  shift
  cmp -s "$file" <(model "$@") || fail "$file differs from the model of $*"
}
# Every file below the folder, with its checksum: the same before and after a run
# that must change nothing (and no temporary file or spill folder may appear).
snapshot() { find . -mindepth 1 -printf '%y %p\n' -type f -exec md5sum {} + 2>/dev/null | LC_ALL=C sort; }

# A dictionary with every kind of line end, empty lines, Chinese and bytes above
# 0x7F, repeats near and far, 0x1A ending the second file's content.
make_words() {
  awk 'BEGIN { for (i = 0; i < 3000; i++) printf "w%d%s", (i * 7) % 1700, (i % 3 == 0 ? "\r\n" : (i % 3 == 1 ? "\n" : "\r")) }' >a.txt
  printf '\xe4\xb8\xad\xe6\x96\x87\n\n\xff\xfe\r\nw5\r\n\xe4\xb8\xad\xe6\x96\x87\x1aw9999\n' >b.txt
}

for build in "${builds[@]}"; do
  name=$(basename "$build")
  cli=$build/cli/quorrin-cli.exe
  driver=$build/tests/windows/console_driver.exe
  echo "# $name"
  before_failures=$failures

  # Statically linked, zlib included: no DLL beside the system's may be imported.
  current=imports
  imports=$(x86_64-w64-mingw32-objdump -p "$cli" 2>/dev/null | sed -n 's/.*DLL Name: //p' | tr '\n' ' ')
  if [ -z "$imports" ] || grep -qiE 'zlib|libz|libstdc|libgcc|libwinpthread' <<<"$imports"; then
    fail "quorrin-cli.exe imports: ${imports:-(unreadable)}"
  fi

  begin help
  run --help
  expect_status 0
  expect_in "Usage: quorrin-cli [options] FILE..." "$out"
  expect_in "  quorrin-cli words.txt                 rewrite words.txt without repeats" "$out"
  case "$out" in *"quorrin "*) fail "the help names quorrin, not quorrin-cli: $out" ;; esac
  run --version
  expect_status 0
  [[ $out =~ ^quorrin\ [0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version printed: $out"

  begin language
  # Chinese for any Chinese display language, English for any other.
  printf 'a\na\n' >a.txt
  while read -r language expected; do
    locale=$language run -o out.txt a.txt
    expect_status 0
    expect_in "$expected" "$out"
  done <<'ROWS'
zh_CN.UTF-8 去除重复数：0.0001万,不重复数：0.0001万, 总用时:
zh_TW.UTF-8 去除重复数：0.0001万,不重复数：0.0001万, 总用时:
C.UTF-8 repeats removed: 1, lines kept: 1, total time:
en_GB.UTF-8 repeats removed: 1, lines kept: 1, total time:
ROWS
  locale=C.UTF-8 run --help
  expect_in "They are in Chinese where the Windows display language is Chinese" "$out"

  begin usage_errors
  printf 'a\na\n' >a.txt
  state=$(snapshot)
  for args in "" "--bogus" "--path=fast a.txt" "--memory 12X a.txt" "--remove - a.txt" \
    "--duplicates a.txt a.txt"; do
    eval run $args
    expect_status 2
    expect_in "Try 'quorrin-cli --help'" "$err"
  done
  # --each results that land in one file: one file by another spelling of its name,
  # or two names into one folder that differ only in case.
  mkdir sub out && printf 'c\n' >sub/A.txt
  state=$(snapshot)
  for args in "--each a.txt A.TXT" "--each -o out a.txt sub/A.txt"; do
    eval run $args
    expect_status 2
    expect_in "--each would write the results of a.txt and " "$err"
  done
  [ "$(snapshot)" = "$state" ] || fail "a usage error changed the folder"

  begin every_way
  # Two files and in place, each way of running, against the model.
  make_words
  for way in memory streaming external; do
    run -q --path=$way --memory 1M --temp-dir . -o out.txt a.txt b.txt
    expect_status 0
    expect_model out.txt a.txt b.txt
    cp a.txt in.txt
    run --path=$way --memory 1M --temp-dir . in.txt
    expect_status 0
    expect_model in.txt a.txt
    expect_in "去除重复数：" "$out"
    expect_in "-正在读入文件.......... " "$err"
  done
  run -q a.txt b.txt
  expect_status 0
  expect_model 'a.txt+b.txt' a.txt b.txt
  [ "$(ls -A | tr '\n' ' ')" = "a.txt a.txt+b.txt b.txt in.txt out.txt " ] ||
    fail "the folder holds $(ls -A | tr '\n' ' ')"

  begin standard_streams
  make_words
  # The result's bytes on standard output, exactly: written past the C runtime's
  # text mode, which would make every LF a CR LF.
  wine "$cli" -q - b.txt -o - <a.txt >result.txt 2>/dev/null
  expect_model result.txt a.txt b.txt
  stdin=a.txt run - -o -
  expect_in "去除重复数：" "$err"

  begin remove_and_duplicates
  make_words
  printf 'w1\nw2\r\nnot there\n' >tried.txt
  printf 'w3' | gzip >tried.gz
  for way in memory streaming external; do
    run -q --path=$way --memory 1M --temp-dir . -o out.txt a.txt b.txt --remove tried.txt \
      --remove=tried.gz --duplicates gone.txt
    expect_status 0
    expect_model out.txt a.txt b.txt --remove tried.txt --remove tried.gz
    expect_model gone.txt a.txt b.txt --remove tried.txt --remove tried.gz --duplicates
  done

  begin compressed
  make_words
  { gzip -c a.txt; gzip -9 -c b.txt; } >members.gz
  cp members.gz members.orig
  for way in memory streaming external; do
    run -q --path=$way --memory 1M --temp-dir . -o out.txt members.gz
    expect_status 0
    expect_model out.txt a.txt b.txt
  done
  run members.gz
  expect_status 0
  expect_model members a.txt b.txt
  expect_in "the result is in members; members.gz stays compressed as it was" "$out"
  cmp -s members.gz members.orig || fail "the compressed input changed"

  begin chinese_names
  make_words
  mkdir '词典 文件夹'
  cp a.txt '词典 文件夹/甲乗 表.txt'
  locale=C.UTF-8
  run -q '词典 文件夹/甲乗 表.txt'
  expect_status 0
  expect_model '词典 文件夹/甲乗 表.txt' a.txt
  run -q -o '结果.txt' '词典 文件夹\甲乗 表.txt' b.txt --duplicates '重复.txt'
  expect_status 0
  expect_model '结果.txt' '词典 文件夹/甲乗 表.txt' b.txt
  expect_model '重复.txt' '词典 文件夹/甲乗 表.txt' b.txt --duplicates
  unset locale

  begin wildcards
  # In name order, letters without case; folders are not matched; a pattern in a
  # folder keeps the folder; a list may be a pattern too.
  printf 'c\nx\n' >c.txt
  printf 'a\nx\n' >a.txt
  printf 'B\nx\n' >B.txt
  mkdir sub dir.txt
  printf 's1\n' >sub/1.txt
  printf 's2\nx\n' >sub/2.txt
  printf 'x\n' >x.lst
  run -q '*.txt'
  expect_status 0
  expect_model 'a.txt+B.txt+c.txt' a.txt B.txt c.txt
  rm 'a.txt+B.txt+c.txt'
  run -q -o out.txt 'sub\?.txt' 'c.*' --remove '*.lst'
  expect_status 0
  expect_model out.txt sub/1.txt sub/2.txt c.txt --remove x.lst
  state=$(snapshot)
  for args in "'nothing*.txt'" "a.txt 'sub\\*.dat'" "a.txt --remove 'no?.lst'"; do
    eval run -o out.txt $args
    expect_status 1
    expect_in "no file matches " "$err"
  done
  [ "$(snapshot)" = "$state" ] || fail "a pattern that matched nothing changed the folder"

  begin failures_change_nothing
  # Each row: arguments, then what the message must say. Exit 1, and every file as
  # it was, no temporary file left.
  make_words
  printf 'old\r\n' >out.txt
  mkdir folder
  head -c 20 <(gzip -c a.txt) >cut.gz
  gzip -c a.txt >bad.gz
  printf '\377\377\377\377' | dd of=bad.gz bs=1 seek=12 conv=notrunc 2>/dev/null
  state=$(snapshot)
  while IFS='|' read -r args message; do
    eval run $args
    expect_status 1
    expect_in "$message" "$err"
    [ "$(snapshot)" = "$state" ] || fail "'$args' changed the folder"
  done <<'ROWS'
-o out.txt a.txt --remove missing.txt|无法读入删除名单：missing.txt（
-o 'missing\out.txt' a.txt|保存结果到文件失败：missing\out.txt（
-o folder a.txt|保存结果到文件失败：folder（
-o out.txt cut.gz|读入文件出错：cut.gz（the compressed data ends early）
-o out.txt bad.gz|bad.gz（corrupt compressed data
--path=external --temp-dir missing -o out.txt a.txt|无法使用临时文件夹：missing（
--path=external --temp-dir b.txt -o out.txt a.txt|无法使用临时文件夹：b.txt（
gone.txt|gone.txt
ROWS

  begin console
  # On a console the text is shown through the console's wide-character calls: it
  # reads right on a console whose code page (437) has no Chinese at all, the
  # messages in Chinese, and in English with Chinese names in them.
  printf 'b\nb\n\xe4\xb8\xad\xe6\x96\x87\r\n\xe4\xb8\xad\xe6\x96\x87\n' >dict.txt
  cp dict.txt '词典 甲.txt'
  while IFS='|' read -r language code args expected; do
    report=$(eval LC_ALL=$language LANG=$language wine "'$driver'" "'$(winepath -w "$cli")'" show 437 \
      screen.txt $args </dev/null 2>/dev/null | tr -d '\r')
    [ "$report" = "exit code $code" ] || fail "on a console, $args: $report"
    screen=$(cat screen.txt 2>/dev/null)
    IFS=';' read -ra texts <<<"$expected"
    for text in "${texts[@]}"; do expect_in "$text" "$screen"; done
    case "$screen" in *$'\e'*) fail "an escape sequence reached the console: $screen" ;; esac
  done <<'ROWS'
zh_CN.UTF-8|0|dict.txt|-正在读入文件..........;-第 1 个文件大小:19...;去除重复数：0.0002万,不重复数：0.0002万,;-结果文件大小：
C.UTF-8|1|'词典 甲.txt' --remove 没有.txt|quorrin: cannot read the remove-list 没有.txt (
ROWS

  begin interrupted
  # Ctrl-C, Ctrl-Break and closing the console, in memory and on the external run,
  # with every option: exit 130, every file as it was, no temporary file or spill
  # folder left.
  awk 'BEGIN { for (i = 0; i < 300000; i++) printf "line%d\r\n", i % 200000 }' >dict.txt
  printf 'line1\nline7\n' | gzip >tried.gz
  mkdir spill
  state=$(snapshot)
  for event in c break close; do
    for way in memory external; do
      # In Chinese: the driver waits for the run's first log line in that language.
      report=$(LC_ALL=zh_CN.UTF-8 LANG=zh_CN.UTF-8 wine "$driver" "$(winepath -w "$cli")" "$event" \
        dict.txt log.txt --path=$way \
        --memory 1M --temp-dir spill --remove tried.gz --duplicates gone.txt -o dict.txt - \
        </dev/null 2>/dev/null | tr -d '\r')
      [ "$report" = "exit code 130" ] || fail "$event on the $way run: $report ($(tr -d '\r' <log.txt | tail -n 3))"
      expect_in "interrupted; no file was changed" "$(tr -d '\r' <log.txt)"
      rm -f log.txt
      [ "$(snapshot)" = "$state" ] || fail "$event on the $way run changed the folder"
    done
  done

  if [ "$failures" -eq "$before_failures" ]; then
    echo "ok - $name: every command-line check passed"
  fi
done
exit $((failures > 0))
