#!/usr/bin/env bash
# Command-line tests for quorrin: each case runs the tool in a scratch folder and
# checks its exit status, standard output, standard error and the files it leaves.
# Usage: cli_tests.sh PATH/TO/quorrin
set -u
# The tool speaks the language of the locale: these cases were written for its
# Chinese texts, and the case of the English ones sets a locale of its own. (No such
# locale need be installed: the tool reads the variable; the shell's warning that it
# cannot switch to it is not shown.)
export LC_ALL=zh_CN.UTF-8 2>/dev/null
QUORRIN=$(realpath "$1")
SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT
failures=0
current=""

fail() {
  echo "FAIL [$current]: $*" >&2
  failures=$((failures + 1))
}

# run ARGS...: runs quorrin in the case's folder; sets $status, $out, $err.
run() {
  "$QUORRIN" "$@" >"$dir/.stdout" 2>"$dir/.stderr"
  status=$?
  out=$(cat "$dir/.stdout")
  err=$(cat "$dir/.stderr")
  rm -f "$dir/.stdout" "$dir/.stderr"
}

begin() {
  current=$1
  dir="$SCRATCH/$1"
  mkdir -p "$dir"
  cd "$dir" || exit 1
}

expect_status() { [ "$status" -eq "$1" ] || fail "exit status $status, expected $1 (stderr: $err)"; }
expect_in() { case "$2" in *"$1"*) ;; *) fail "expected '$1' in: $2" ;; esac; }
expect_bytes() { # FILE EXPECTED (printf format)
  local want
  want=$(printf "$2" | od -An -c)
  [ "$(od -An -c <"$1")" = "$want" ] || fail "$1 holds $(od -An -c <"$1"), expected $want"
}
expect_files() { # the folder holds exactly these names
  local have
  have=$(ls -A | tr '\n' ' ' | sed 's/ $//')
  [ "$have" = "$*" ] || fail "folder holds '$have', expected '$*'"
}

begin help
run --help
expect_status 0
expect_in "Usage: quorrin [options] FILE..." "$out"
run --version
expect_status 0
[[ $out =~ ^quorrin\ [0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version printed: $out"

begin usage_errors
for args in "" "--bogus" "-o" "--path=fast a.txt" "-o '' a.txt" "--memory" "--memory 12X a.txt" \
  "--memory=100K a.txt" "--memory M a.txt" "--temp-dir" "--temp-dir= a.txt" "--remove" \
  "--remove - a.txt" "--remove= a.txt" "--duplicates" "--duplicates - a.txt" \
  "--duplicates a.txt a.txt" "--duplicates=out -o out a.txt" "--duplicates ./new.txt -o new.txt a.txt" \
  "--duplicates=new.txt -o .//new.txt a.txt" "--eol" "--eol cr a.txt" \
  "--eol=LF a.txt" "--eol= a.txt" "--min-length" "--min-length x a.txt" "--max-length=-1 a.txt" \
  "--max-length= a.txt" "--min-length 1.5 a.txt" "--min-length 4 --max-length 3 a.txt" \
  "--max-length=3 --min-length=4 a.txt" "--threads" "--threads 0 a.txt" \
  "--threads=x a.txt" "--threads 1025 a.txt" "--threads -1 a.txt" "--threads= a.txt" \
  "--top" "--top 0 a.txt" "--top=00 a.txt" "--top x a.txt" "--top=-1 a.txt" "--top= a.txt" \
  "--top 1.5 a.txt" "--count=1 a.txt" \
  "--quiet=no a.txt" "--no-sync=0 a.txt" "-5 a.txt" "---quiet a.txt" "-qx a.txt"; do
  eval run $args
  expect_status 2
  expect_in "Try 'quorrin --help'" "$err"
done

begin option_values_and_operands
# What follows an option that takes a value is its value, even when it starts with
# '-'; after "--" every argument is a FILE; a FILE or a value is taken whole,
# brackets and commas included; and "--name=" is an empty value, refused, never the
# next argument taken in its place (which would run with a FILE as the list, the
# file of left-out lines or the output).
printf 'b\nb\na\nc\n' >-in.txt
printf 'a\n' >-list.txt
printf 'c\nd\n' >'[x,y]'
run -q --remove -list.txt --remove='[x,y]' -o -out.txt -- -in.txt
expect_status 0
expect_bytes -out.txt 'b\r\n'
run -q --no-sync -oout2.txt '[x,y]' -- -in.txt
expect_status 0
expect_bytes out2.txt 'c\r\nd\r\nb\r\na\r\n'
run -qo out3.txt --remove -list.txt -in.txt
expect_status 2
expect_in "unknown option '-in.txt'" "$err"
for option in output remove duplicates temp-dir min-length eol threads top; do
  run --$option= '[x,y]' -- -in.txt
  expect_status 2
  expect_in "Try 'quorrin --help'" "$err"
done
expect_bytes -in.txt 'b\nb\na\nc\n'
expect_bytes '[x,y]' 'c\nd\n'
expect_files '-in.txt -list.txt -out.txt [x,y] out2.txt'

# run_in_locale LC_ALL LC_MESSAGES LANG ARGS...: run with those three variables.
run_in_locale() {
  local all=${1#-} messages=${2#-} lang=${3#-}  # "-": set but empty
  shift 3
  env LC_ALL="$all" LC_MESSAGES="$messages" LANG="$lang" "$QUORRIN" "$@" >"$dir/.stdout" 2>"$dir/.stderr"
  status=$?
  out=$(cat "$dir/.stdout")
  err=$(cat "$dir/.stderr")
  rm -f "$dir/.stdout" "$dir/.stderr"
}

begin messages_follow_the_locale
# The first of LC_ALL, LC_MESSAGES and LANG that is set chooses: a locale starting
# with zh gives the Chinese texts, any other or none the English ones, for the log,
# the summary and the failures alike.
printf 'b\nb\na\r\nb\r\n\r\nc' >words.txt
printf 'c\n' >tried.txt
while read -r all messages lang language; do
  for way in memory external; do
    cp words.txt in.txt
    run_in_locale "$all" "$messages" "$lang" --path=$way --temp-dir . in.txt --remove tried.txt
    expect_status 0
    expect_bytes in.txt 'b\r\na\r\n'
    if [ "$language" = en ]; then
      expect_in $'\n-Reading the files.......... \n-size of file 1: 13...-reading all files took: ' "$err"
      expect_in $'\n-lines after: 3; repeats: 2\n' "$err"
      expect_in $'-lines removed by the remove-lists: 1\n' "$err"
      expect_in "repeats removed: 2, lines kept: 2, removed by the lists: 1, total time: " "$out"
    else
      expect_in $'\n-正在读入文件.......... \n-第 1 个文件大小:13...-读入全部文件用时：' "$err"
      expect_in "去除重复数：0.0002万,不重复数：0.0002万, 按名单去除数：0.0001万, 总用时:" "$out"
    fi
    case "$way $language" in
      "external en") expect_in "-partition files: 1, " "$err" ;;
      "memory en") expect_in $'\n-Writing the file, please wait............-writing the file took: ' "$err" ;;
    esac
  done
  run_in_locale "$all" "$messages" "$lang" -o out.txt words.txt gone.txt
  expect_status 1
  if [ "$language" = en ]; then
    expect_in "quorrin: cannot read gone.txt (No such file or directory); no file was changed" "$err"
  else
    expect_in "quorrin: 无法读入文件：gone.txt（No such file or directory）。原来的文件没有改变。" "$err"
  fi
  run_in_locale "$all" "$messages" "$lang" -o out.txt words.txt --remove gone.txt
  expect_status 1
  [ "$language" = en ] && expect_in "quorrin: cannot read the remove-list gone.txt (No such file or directory); no file was changed" "$err"
done <<'CASES'
- - - en
- - C.UTF-8 en
- - en_US.UTF-8 en
- - zh_CN.UTF-8 zh
- zh_TW.UTF-8 en_US.UTF-8 zh
C zh_CN.UTF-8 zh_CN.UTF-8 en
zh_CN.GB18030 - en_GB zh
CASES
expect_files in.txt tried.txt words.txt

begin in_place
printf 'b\nb\na\r\nb\r\n\r\nc' >dict.txt
run dict.txt
expect_status 0
expect_bytes dict.txt 'b\r\na\r\nc\r\n'
expect_in "去除重复数：0.0002万,不重复数：0.0003万, 总用时:" "$out"
expect_files dict.txt
# The log: one phase per line, as the window shows it.
expect_in $'\n-正在读入文件.......... \n-第 1 个文件大小:13...-读入全部文件用时：' "$err"
expect_in $'\n-正在分割文本，请稍候............-分割文本用时：' "$err"
expect_in $'-处理后文件行数： 0.0003万行。 重复数：0.0002万\n' "$err"
expect_in $'\n-正在写回文件，请稍候............-写回文件用时：' "$err"
expect_in '-结果文件大小： 0.000009 M ' "$err"
case "$err" in *$'\r'*) fail "CR in the terminal log" ;; esac

begin two_files_default_output
printf 'x\ny' >a.txt
printf 'z\nx\n' >b.txt
run -q a.txt b.txt
expect_status 0
[ -z "$err" ] || fail "-q still logged: $err"
expect_bytes 'a.txt+b.txt' 'x\r\nyz\r\n'
expect_bytes a.txt 'x\ny'

begin both_paths_agree
for i in $(seq 1 3000); do echo "w$((i % 1700))"; done >in.txt
run -q --path=memory -o m.txt in.txt
expect_status 0
run -q --path=streaming -o s.txt in.txt
expect_status 0
cmp -s m.txt s.txt || fail "the two output paths differ"
[ "$(wc -l <m.txt)" -eq 1700 ] || fail "expected 1700 lines"

begin three_ways_agree
for i in $(seq 1 3000); do echo "w$((i % 1700))"; done >in.txt
mkdir spill
run -q --path=memory -o m.txt in.txt
expect_status 0
run -q --path=external --memory 1M --temp-dir spill -o e.txt in.txt
expect_status 0
cmp -s m.txt e.txt || fail "the external run differs from the run in memory"
run -q --path=external --memory=2m --temp-dir=spill -o e2.txt in.txt
expect_status 0
cmp -s m.txt e2.txt || fail "the external run (2m) differs from the run in memory"
[ -z "$(ls -A spill)" ] || fail "spill files left: $(ls -A spill)"

begin auto_takes_the_external_run
# About 790 KB: three times that does not fit in 2 MiB, and does in 4 MiB.
awk 'BEGIN { for (i = 0; i < 100000; i++) printf "line%d\n", (i * 7) % 60000 }' >in.txt
mkdir spill
for budget in 2M 4M; do
  run --memory "$budget" --temp-dir spill -o "out$budget.txt" in.txt
  expect_status 0
  if [ "$budget" = 2M ]; then expect_in "-分区文件：" "$err"; else
    case "$err" in *"-分区文件："*) fail "4M took the external run" ;; esac
  fi
done
cmp -s out2M.txt out4M.txt || fail "the automatic ways differ"
[ -z "$(ls -A spill)" ] || fail "spill files left: $(ls -A spill)"

begin external_standard_input
mkdir spill
out_bytes=$(printf 'q\nq\r\np' | "$QUORRIN" -q --path=external --memory 1M --temp-dir spill - -o - \
  2>/dev/null | od -An -c)
[ "$out_bytes" = "$(printf 'q\r\np\r\n' | od -An -c)" ] || fail "stdin to stdout gave $out_bytes"
[ -z "$(ls -A spill)" ] || fail "spill files left: $(ls -A spill)"

begin external_partitions_past_the_open_file_limit
# A pipe past a third of the budget (5.4 MB here) is planned as a large input: at 12M, 512
# partition files. A soft limit below that is raised toward the hard one; a hard
# limit makes the run deal into fewer files and split them again, with the same bytes;
# a limit too small for the spill files fails the run, nothing changed.
awk 'BEGIN { srand(3); for (i = 0; i < 800000; i++) printf "%d\n", int(rand() * 600000) }' >in.txt
mkdir spill
run -q --path=memory -o memory.txt in.txt
expect_status 0
partitions() { sed -n 's/^-分区文件： *\([0-9]*\).*/\1/p' <<<"$err"; }
piped_with_limit() { # ULIMIT-ARGS OUTPUT
  local limit=$1
  status=0
  cat in.txt | (ulimit $limit && exec "$QUORRIN" - --memory 12M --temp-dir spill -o "$2") \
    >"$dir/.stdout" 2>"$dir/.stderr" || status=$?
  err=$(cat "$dir/.stderr")
  rm -f "$dir/.stdout" "$dir/.stderr"
}
for limit in "-Sn $(ulimit -Hn)" "-Sn 60" "-n 60" "-n 12"; do
  printf 'old\r\n' >out.txt
  piped_with_limit "$limit" out.txt
  expect_status 0
  cmp -s memory.txt out.txt || fail "ulimit $limit: the result differs from the run in memory"
  case "$limit" in
    -S*) hard=$(ulimit -Hn)
      if [ "$hard" = unlimited ] || [ "$hard" -ge 600 ]; then
        [ "$(partitions)" -gt 256 ] || fail "ulimit $limit: $(partitions) partition files"
      fi ;;
    *) [ "$(partitions)" -lt 60 ] || fail "ulimit $limit: $(partitions) partition files" ;;
  esac
  [ -z "$(ls -A spill)" ] || fail "ulimit $limit: spill files left: $(ls -A spill)"
done
printf 'old\r\n' >out.txt
status=0
(ulimit -n 6 && exec "$QUORRIN" --path=external --memory 12M --temp-dir spill -o out.txt in.txt) \
  >/dev/null 2>err.txt || status=$?
err=$(cat err.txt)
expect_status 1
# Where the limit is met depends on the descriptors the run inherits: at the spill
# files, or already at the input. Either way the reason is given and nothing changes.
expect_in "Too many open files" "$err"
expect_in "没有改变" "$err"
expect_bytes out.txt 'old\r\n'
[ -z "$(ls -A spill)" ] || fail "spill files left: $(ls -A spill)"
rm -f in.txt

begin external_temp_dir_unusable
printf 'a\na\n' >a.txt
printf 'not a folder' >file
for folder in missing file; do
  run --path=external --temp-dir "$folder" a.txt
  expect_status 1
  expect_in "无法使用临时文件夹：$folder（" "$err"
done
expect_bytes a.txt 'a\na\n'
expect_files a.txt file

begin standard_streams
out_bytes=$(printf 'q\nq\r\np' | "$QUORRIN" - -o - 2>"$dir/err" | od -An -c)
[ "$out_bytes" = "$(printf 'q\r\np\r\n' | od -An -c)" ] || fail "stdin to stdout gave $out_bytes"
expect_in "去除重复数：" "$(cat err)"
rm err

begin missing_input_is_the_output
run gone.txt
expect_status 1
expect_in "gone.txt" "$err"
expect_files

begin missing_input
# A listed file that cannot be opened fails the run on every way, named with the
# reason, and nothing is written: not the old output, not the file of duplicates
# (the window skips such a file instead).
printf 'a\n' >a.txt
printf 'old\r\n' >old.txt
mkdir folder
for way in memory streaming external; do
  for args in "-o old.txt a.txt gone.txt" "-o old.txt gone.txt" "-q -o old.txt a.txt folder" \
    "a.txt gone.txt --duplicates dup.txt"; do
    eval run --path=$way --temp-dir . $args
    expect_status 1
    case "$args" in
      *folder*) expect_in "quorrin: 无法读入文件：folder（Is a directory）。原来的文件没有改变。" "$err" ;;
      *) expect_in "quorrin: 无法读入文件：gone.txt（No such file or directory）。原来的文件没有改变。" "$err" ;;
    esac
  done
done
expect_bytes old.txt 'old\r\n'
expect_files a.txt folder old.txt

begin unwritable_output
printf 'a\na\n' >a.txt
mkdir sub
for target in missing/out.txt sub; do
  run -o "$target" a.txt
  expect_status 1
  expect_in "保存结果到文件失败：$target" "$err"
done
expect_bytes a.txt 'a\na\n'
expect_files a.txt sub

begin long_names
# Names as long as a file system takes: the temporary file beside a file named with
# 250 bytes, and the default name of a dozen files whose names joined would be far
# longer (cut to the first names, "...", and the last).
long=$(printf 'w%.0s' $(seq 1 246)).txt
printf 'b\nb\na\n' >"$long"
run -q "$long"
expect_status 0
expect_bytes "$long" 'b\r\na\r\n'
names=()
for c in a b c d e f g h i j k l; do
  names+=("$(printf "$c%.0s" $(seq 1 36)).txt")
  printf '%s\nshared\n' "$c" >"${names[-1]}"
done
run -q "${names[@]}"
expect_status 0
joined="${names[0]}+${names[1]}+${names[2]}+${names[3]}+${names[4]}+...+${names[11]}"
expect_bytes "$joined" 'a\r\nshared\r\nb\r\nc\r\nd\r\ne\r\nf\r\ng\r\nh\r\ni\r\nj\r\nk\r\nl\r\n'
[ "$(ls -A | wc -l)" -eq 14 ] || fail "folder holds: $(ls -A)"

begin pipe_outputs
# A named pipe given as the output or as the file of left-out lines is written to as
# its reader takes it, and stays a pipe, on every way of running: never replaced by a
# file. (A reader still waiting once the run has replaced the pipe is let go, so that
# the failure shows instead of a hang.)
printf 'pear\napple\npear\nfig\napple\n' >words.txt
mkfifo out.fifo gone.fifo
read_pipe() { # PIPE FILE: reads PIPE into FILE in the background; sets $reader
  timeout 120 cat "$1" >"$2" &
  reader=$!
}
let_reader_go() { # PIPE
  if [ -p "$1" ]; then wait "$reader"; else fail "$way: $1 was replaced"; kill "$reader" 2>/dev/null; wait "$reader"; fi
}
for way in memory streaming external; do
  read_pipe out.fifo got.txt
  run -q --path=$way --temp-dir . -o out.fifo words.txt
  let_reader_go out.fifo
  expect_status 0
  expect_bytes got.txt 'pear\r\napple\r\nfig\r\n'
  read_pipe gone.fifo gone.txt
  run -q --path=$way --temp-dir . -o out.txt --duplicates gone.fifo words.txt
  let_reader_go gone.fifo
  expect_status 0
  expect_bytes out.txt 'pear\r\napple\r\nfig\r\n'
  expect_bytes gone.txt 'pear\r\napple\r\n'
  # A reader that leaves early: the write fails with the pipe named, exit 1, and the
  # message does not claim that nothing changed (a pipe cannot take bytes back).
  awk 'BEGIN { for (i = 0; i < 300000; i++) printf "line%d\n", i }' >big.txt
  timeout 120 head -c 1 out.fifo >/dev/null &
  reader=$!
  run -q --path=$way --temp-dir . -o out.fifo big.txt
  let_reader_go out.fifo
  expect_status 1
  expect_in "保存结果到文件失败：out.fifo（Broken pipe）。它不是普通文件，已写入的部分无法收回。" "$err"
done
rm big.txt
expect_files gone.fifo gone.txt got.txt out.fifo out.txt words.txt

begin interrupted_waiting_for_a_reader
# A named pipe as the output that no reader opens: the run waits for one, and an
# interrupt ends the wait (exit 130), the pipe left a pipe. The signal goes once the
# log says that the result is being written: the wait for the reader follows that
# line. (The run is killed after a minute should the interrupt not end it.)
printf 'b\nb\na\n' >words.txt
mkfifo out.fifo
for way in memory streaming external; do
  # The log of the way before must not be taken for this run's.
  rm -f "$dir/.err"
  timeout -s KILL 60 "$QUORRIN" --path=$way --temp-dir . -o out.fifo words.txt >/dev/null 2>"$dir/.err" &
  pid=$!
  until grep -qE "正在写回文件|正在保存结果到文件" "$dir/.err" 2>/dev/null || ! kill -0 "$pid" 2>/dev/null; do
    sleep 0.01
  done
  kill -INT "$pid" 2>/dev/null  # timeout hands it on to the run
  wait "$pid"
  status=$?
  err=$(cat "$dir/.err")
  expect_status 130
  expect_in "interrupted; no file was changed" "$err"
  [ -p out.fifo ] || fail "$way: the pipe was replaced"
done
rm -f "$dir/.err"
expect_files out.fifo words.txt

begin dangling_links
# A symbolic link that points to no file yet, as the output or the file of left-out
# lines: the file is made where it points, and the link stays a link.
printf 'pear\napple\npear\n' >words.txt
mkdir there
ln -s there/out.txt out.link
ln -s gone.txt gone.link
for way in memory streaming external; do
  rm -f there/out.txt gone.txt
  run -q --path=$way --temp-dir . -o out.link --duplicates gone.link words.txt
  expect_status 0
  expect_bytes there/out.txt 'pear\r\napple\r\n'
  expect_bytes gone.txt 'pear\r\n'
  [ -L out.link ] && [ -L gone.link ] || fail "$way: a link was replaced"
done
expect_files gone.link gone.txt out.link there words.txt

begin remove_and_duplicates
# The same bytes on every way of running: the result without repeats and without the
# listed lines, and every left-out line, in input order, in the file of duplicates.
printf 'pear\r\napple\nfig\rpear\nkiwi\napple\n' >words.txt
printf 'fig\nplum\n' >tried.txt
printf 'kiwi\r\n' >tried2.txt
for way in memory streaming external; do
  cp words.txt in.txt
  run --path=$way --temp-dir . in.txt --remove tried.txt --remove=tried2.txt --duplicates gone.txt
  expect_status 0
  expect_bytes in.txt 'pear\r\napple\r\n'
  expect_bytes gone.txt 'fig\r\npear\r\nkiwi\r\napple\r\n'
  expect_in "去除重复数：0.0002万,不重复数：0.0002万, 按名单去除数：0.0002万, 总用时:" "$out"
  expect_in "-按删除名单去除的行数： 0.0002万行。" "$err"
done
expect_files gone.txt in.txt tried.txt tried2.txt words.txt
# A list that cannot be read fails the run, named, before anything is written.
cp words.txt in.txt
run in.txt --remove tried.txt --remove missing.txt --duplicates gone2.txt
expect_status 1
expect_in "无法读入删除名单：missing.txt（No such file or directory）" "$err"
cmp -s in.txt words.txt || fail "a failed run changed its input"
expect_files gone.txt in.txt tried.txt tried2.txt words.txt

begin line_ends
# --eol lf: LF after every line written, in the result and in the file of left-out
# lines, the same bytes on every way; crlf is the default, given or not.
printf 'pear\r\napple\nfig\rpear\nkiwi\napple' >words.txt
printf 'fig\n' >tried.txt
for way in memory streaming external; do
  run -q --path=$way --temp-dir . --eol lf words.txt --remove tried.txt --duplicates gone.txt -o out.txt
  expect_status 0
  expect_bytes out.txt 'pear\napple\nkiwi\n'
  expect_bytes gone.txt 'fig\npear\napple\n'
  run -q --path=$way --temp-dir . --eol=crlf words.txt -o out.txt
  expect_status 0
  expect_bytes out.txt 'pear\r\napple\r\nfig\r\nkiwi\r\n'
done
run -q --eol lf words.txt -o -
expect_status 0
[ "$out" = $'pear\napple\nfig\nkiwi' ] || fail "standard output holds: $out"
expect_files gone.txt out.txt tried.txt words.txt

begin length_bounds
# Bounds included, bytes counted; a listed line counts under the lists, a repeat of a
# line left out by length as a repeat; every one of them in the file of left-out
# lines, in input order; the same bytes and counts on every way.
printf 'ab\r\nabc\nabcdef\nabcd\nab\nxyz\n\xe4\xb8\xad\n' >words.txt
printf 'xyz\n' >tried.txt
for way in memory streaming external; do
  run --path=$way --temp-dir . --min-length 3 --max-length=4 words.txt --remove tried.txt \
    --duplicates gone.txt -o out.txt
  expect_status 0
  expect_bytes out.txt 'abc\r\nabcd\r\n\xe4\xb8\xad\r\n'
  expect_bytes gone.txt 'ab\r\nabcdef\r\nab\r\nxyz\r\n'
  expect_in "去除重复数：0.0001万,不重复数：0.0003万, 按名单去除数：0.0001万, 按长度去除数：0.0002万, 总用时:" "$out"
  expect_in "-按长度去除的行数： 0.0002万行。" "$err"
done
run_in_locale C - - -q --max-length 3 words.txt -o out.txt
expect_status 0
expect_bytes out.txt 'ab\r\nabc\r\nxyz\r\n\xe4\xb8\xad\r\n'
expect_in "repeats removed: 1, lines kept: 4, removed by length: 2, total time: " "$out"
# No bound, no count: the summary is the one the window shows.
run -q words.txt -o out.txt
[[ $out == *按长度* ]] && fail "a run without bounds counts by length: $out"
expect_files gone.txt out.txt tried.txt words.txt

begin counts
# --count: each kept line after its count and a tab, in first-occurrence order; --top
# K: the K most frequent, ties in first-occurrence order. A listed line or one outside
# the bounds is not written; the file of left-out lines is the one without counts;
# the line end follows the line. The same bytes on every way.
printf 'b\r\na\nb\nc\nb\na\nzz\nd\nd\nq\n' >words.txt
printf 'q\n' >tried.txt
for way in memory streaming external; do
  run -q --path=$way --temp-dir . --count words.txt --remove tried.txt --duplicates gone.txt -o out.txt
  expect_status 0
  expect_bytes out.txt '3\tb\r\n2\ta\r\n1\tc\r\n1\tzz\r\n2\td\r\n'
  expect_bytes gone.txt 'b\r\nb\r\na\r\nd\r\nq\r\n'
  run -q --path=$way --temp-dir . --top 3 --eol lf --max-length 1 words.txt -o out.txt
  expect_status 0
  expect_bytes out.txt '3\tb\n2\ta\n2\td\n'
  run -q --path=$way --temp-dir . --top=100 --count words.txt -o out.txt
  expect_status 0
  expect_bytes out.txt '3\tb\r\n2\ta\r\n2\td\r\n1\tc\r\n1\tzz\r\n1\tq\r\n'
done
# With --ignore-case a line's spellings count together, under the first.
printf 'Pass\npass\nx\nPASS\nX\ny\n' >cases.txt
for way in memory streaming external; do
  run -q --path=$way --temp-dir . --ignore-case --count cases.txt -o out.txt
  expect_status 0
  expect_bytes out.txt '3\tPass\r\n2\tx\r\n1\ty\r\n'
  run -q --path=$way --temp-dir . --ignore-case --top 1 cases.txt -o out.txt
  expect_status 0
  expect_bytes out.txt '3\tPass\r\n'
done
rm -f cases.txt
run --top 2 words.txt -o out.txt
expect_in "写出出现最多的行：0.0002万, 总用时:" "$out"
run_in_locale C - - -q --top 2 words.txt -o -
expect_status 0
[ "$out" = $'3\tb\r\n2\ta\r' ] || fail "standard output holds: $out"
expect_in "repeats removed: 4, lines kept: 6, most frequent lines written: 2, total time: " "$err"
# Larger than a 1M budget holds in memory: the external run takes over, with the same
# counts and the same top as the run in memory.
awk 'BEGIN { srand(3); for (i = 0; i < 60000; i++) printf "w%d\n", int(rand() * rand() * 5000) }' >big.txt
for option in --count "--top 300"; do
  run -q --path=memory $option big.txt -o mem.txt
  expect_status 0
  run --memory 1M --temp-dir . $option big.txt -o ext.txt
  expect_status 0
  expect_in "-分区文件：" "$err"
  cmp -s mem.txt ext.txt || fail "$option: the external run differs from the run in memory"
done
[ "$(awk -F'\t' '{ n += $1 } END { print n }' mem.txt)" -gt 0 ] || fail "no counts in the top"
[ "$(wc -l <mem.txt)" -eq 300 ] || fail "--top 300 wrote $(wc -l <mem.txt) lines"
rm -f big.txt mem.txt ext.txt
expect_files gone.txt out.txt tried.txt words.txt

begin ignore_case
# --ignore-case: lines that differ only in the case of A-Z and a-z are one line, the
# first spelling kept as it stands; a listed line removes every spelling of it; bytes
# of 0x80 and above never fold (UTF-8 "Ä" and "ä" stay two lines), a GBK trail byte
# in A-Z folds; the same bytes and counts on every way.
printf 'Pear\r\napple\nPEAR\nFig\nAPPLE\nfig\n\xc3\x84\n\xc3\xa4\n\x81A\n\x81a\nKiwi' >words.txt
printf 'fIG\n' >tried.txt
for way in memory streaming external; do
  run --path=$way --temp-dir . --ignore-case words.txt --remove tried.txt --duplicates gone.txt \
    -o out.txt
  expect_status 0
  expect_bytes out.txt 'Pear\r\napple\r\n\xc3\x84\r\n\xc3\xa4\r\n\x81A\r\nKiwi\r\n'
  expect_bytes gone.txt 'PEAR\r\nFig\r\nAPPLE\r\nfig\r\n\x81a\r\n'
  expect_in "去除重复数：0.0004万,不重复数：0.0006万, 按名单去除数：0.0001万, 总用时:" "$out"
done
# With the length bounds and LF line ends, on standard output.
run -q --ignore-case --min-length 4 --eol lf words.txt -o -
expect_status 0
[ "$out" = $'Pear\napple\nKiwi' ] || fail "standard output holds: $out"
# Without it, case tells lines apart.
run -q words.txt -o out.txt
expect_status 0
expect_bytes out.txt 'Pear\r\napple\r\nPEAR\r\nFig\r\nAPPLE\r\nfig\r\n\xc3\x84\r\n\xc3\xa4\r\n\x81A\r\n\x81a\r\nKiwi\r\n'
expect_files gone.txt out.txt tried.txt words.txt

begin threads
# Every thread count, and the processors a taskset leaves, write the same output, the
# same left-out lines and the same log but for its times, on every way of running
# (with length bounds too, whose walk the threads share).
awk 'BEGIN { for (i = 0; i < 300000; i++) printf "w%d%s", (i * 7919) % 120000, (i % 3 ? "\n" : "\r\n") }' >words.txt
awk 'BEGIN { for (i = 0; i < 30000; i++) printf "w%d\n", i * 13 }' >tried.txt
untimed() { sed -E 's/[0-9.]+ 秒/# 秒/g' "$1"; }
for way in memory streaming external; do
  for threads in 1 2 3 8 taskset; do
    if [ "$threads" = taskset ]; then
      command -v taskset >/dev/null || continue
      taskset -c 0 "$QUORRIN" --path=$way --memory 4M --temp-dir . words.txt --remove tried.txt \
        --min-length 3 --max-length 5 --duplicates gone.$threads -o out.$threads >summary.$threads 2>log.$threads
      status=$?
      err=$(cat log.$threads)
    else
      run --path=$way --memory 4M --temp-dir . words.txt --remove tried.txt --threads $threads \
        --min-length 3 --max-length 5 --duplicates gone.$threads -o out.$threads
      printf '%s' "$out" >summary.$threads
      printf '%s' "$err" >log.$threads
    fi
    expect_status 0
    if [ "$threads" != 1 ]; then
      cmp -s out.1 out.$threads || fail "$way: the output differs with $threads threads"
      cmp -s gone.1 gone.$threads || fail "$way: the left-out lines differ with $threads threads"
      [ "$(untimed log.1)" = "$(untimed log.$threads)" ] || fail "$way: the log differs with $threads threads"
      [ "$(untimed summary.1)" = "$(untimed summary.$threads)" ] ||
        fail "$way: the summary differs with $threads threads"
    fi
  done
  [ "$way" = memory ] && cp out.1 out.memory
  cmp -s out.memory out.1 || fail "$way: the output differs from the run in memory's"
  rm -f out.[0-9t]* gone.* log.* summary.*
done
expect_files out.memory tried.txt words.txt

begin compressed
# gzip content is read decompressed, whatever the name; one compressed file's result
# goes beside it, plain, and never over it.
printf 'b\nb\na\r\n' | gzip >words.txt.gz
printf 'c\na\n' | gzip >list.dat
cp words.txt.gz words.orig
run words.txt.gz
expect_status 0
expect_bytes words.txt 'b\r\na\r\n'
expect_in "the result is in words.txt; words.txt.gz stays compressed as it was" "$out"
cmp -s words.txt.gz words.orig || fail "the compressed input changed"
run list.dat
expect_status 0
expect_bytes list.dat.txt 'c\r\na\r\n'
# Concatenated members read as one stream, each way; a compressed remove-list.
{ printf 'x\ny\n' | gzip; printf 'y\nz\n' | gzip -9; } >members.gz
printf 'y\n' | gzip >tried.gz
for way in memory streaming external; do
  run --path=$way --temp-dir . -o out.txt members.gz --remove tried.gz
  expect_status 0
  expect_bytes out.txt 'x\r\nz\r\n'
done
# The way of running goes by the content a compressed file is likely to hold, not by
# its size on disk: about 180 KB of gzip for 400 KB of lines is more than a 1M budget
# holds in memory.
awk 'BEGIN { srand(1); for (i = 0; i < 40000; i++) printf "%d\n", int(rand() * 1e9) }' | gzip >big.gz
run --memory 1M --temp-dir . -o big.txt big.gz
expect_status 0
expect_in "-分区文件：" "$err"
rm -f big.gz big.txt
# A truncated or corrupt file fails the run with its name and the reason; nothing
# is written.
head -c 20 words.txt.gz >cut.gz
cp words.txt.gz bad.gz
printf '\377\377\377\377' | dd of=bad.gz bs=1 seek=12 conv=notrunc 2>/dev/null
printf 'old\r\n' >out.txt
for way in memory streaming external; do
  run --path=$way --temp-dir . -o out.txt cut.gz
  expect_status 1
  expect_in "读入文件出错：cut.gz（the compressed data ends early）" "$err"
  run --path=$way --temp-dir . -o out.txt words.txt.gz --remove bad.gz
  expect_status 1
  expect_in "无法读入删除名单：bad.gz（corrupt compressed data" "$err"
  run --path=$way --temp-dir . -o out.txt bad.gz
  expect_status 1
  expect_in "bad.gz（corrupt compressed data" "$err"
done
expect_bytes out.txt 'old\r\n'
expect_files bad.gz cut.gz list.dat list.dat.txt members.gz out.txt tried.gz words.orig words.txt words.txt.gz

begin archives
# xz, zstd and bzip2 streams and zip, 7z and tar archives, as inputs and as lists, on
# every way, write what the plain files write: an archive's members joined as input
# files are (in the order the archive stores them; folders passed over), and as
# remove-lists each member a list of its own. From a pipe as from a file.
mkdir -p m/d/e
printf 'alpha\nbe' >m/a1.txt
: >m/a2.txt
printf 'ta\r\nalpha\0hidden\n' >m/d/e/a3.txt
printf 'gamma\r\nbeta' >m/a4.txt
printf 'ta\nzeta\x1Aunseen\n' >m/a5.txt
names="a1.txt a2.txt d d/e d/e/a3.txt a4.txt a5.txt"
(cd m && zip -q ../w.zip $names && tar cf ../w.tar --no-recursion $names &&
  7z a -bd ../w.7z $names >/dev/null && tar cf - --no-recursion $names | xz >../w.tar.xz &&
  tar cf - --no-recursion $names | gzip >../w.tgz) ||
  fail "making the archives"
xz -c m/a4.txt >w.xz; zstd -q -c m/a4.txt >w.zst; bzip2 -c m/a4.txt >w.bz2
# Blocks of 4 bytes, which the run's threads decode side by side.
xz -T3 --block-size=4 -c m/a4.txt >w.blocks.xz
# The files in each archive's order: 7z keeps an order of its own.
order_7z=$(7z l -slt w.7z | sed -n 's/^Path = //p' | tail -n +2)
printf 'input\nalpha\nbeta\nta\nzeta\ngamma\nbe\n' >in.txt
for way in memory streaming external; do
  for archive in w.zip w.tar w.7z w.tar.xz w.tgz w.xz w.blocks.xz w.zst w.bz2; do
    case $archive in
      w.7z) files=$order_7z ;;
      w.xz | w.blocks.xz | w.zst | w.bz2) files=a4.txt ;;
      *) files=$names ;;
    esac
    plain=() lists=()
    for f in $files; do
      [ -f "m/$f" ] && plain+=("m/$f") && lists+=(--remove "m/$f")
    done
    run --path=$way --temp-dir . -o want.txt in.txt "${plain[@]}"
    run --path=$way --temp-dir . -o out.txt in.txt "$archive"
    expect_status 0
    cmp -s out.txt want.txt || fail "$way: $archive as input wrote $(od -An -c out.txt)"
    run --path=$way --temp-dir . -o out.txt - <"$archive"
    expect_status 0
    run --path=$way --temp-dir . -o want.txt "${plain[@]}"
    cmp -s out.txt want.txt || fail "$way: $archive on standard input wrote $(od -An -c out.txt)"
    run --path=$way --temp-dir . -o want.txt in.txt "${lists[@]}"
    run --path=$way --temp-dir . -o out.txt in.txt --remove "$archive"
    expect_status 0
    cmp -s out.txt want.txt || fail "$way: $archive as a list wrote $(od -An -c out.txt)"
    run --path=$way --temp-dir . -o out.txt in.txt --remove <(cat "$archive")
    cmp -s out.txt want.txt || fail "$way: $archive as a list on a pipe wrote $(od -An -c out.txt)"
  done
done
# A member whose checksum does not match fails the run, naming the file and the
# member, with nothing changed, as a member cut short does.
(cd m && zip -q -0 ../stored.zip a4.txt a1.txt) || fail "making stored.zip"
sed 's/gamma/gamMa/' stored.zip >crc.zip
head -c 1000 w.tar >cut.tar
printf 'old\r\n' >out.txt
for way in memory streaming external; do
  run --path=$way --temp-dir . -o out.txt crc.zip
  expect_status 1
  expect_in "读入文件出错：crc.zip（corrupt compressed data in member a4.txt (ZIP bad CRC" "$err"
  run --path=$way --temp-dir . -o out.txt in.txt --remove crc.zip
  expect_status 1
  expect_in "无法读入删除名单：crc.zip（corrupt compressed data in member a4.txt" "$err"
  run --path=$way --temp-dir . -o out.txt cut.tar
  expect_status 1
  expect_in "cut.tar（corrupt compressed data in member a1.txt (Truncated" "$err"
done
expect_bytes out.txt 'old\r\n'
# One archive's result goes beside it, plain: a stream loses its ending, an archive's
# becomes .txt.
cp w.tar.xz words.tar.xz
run words.tar.xz
expect_status 0
expect_in "the result is in words.txt; words.tar.xz stays compressed as it was" "$out"

begin pipes
# Inputs and lists that are pipes (another program's output, through the shell's
# process substitution) lose no byte to the look for compressed content, and the
# external run copies them aside for its second reading.
for way in memory streaming external; do
  run --path=$way --temp-dir . -o out.txt <(printf 'abc\nbcd\nabc\n') <(printf 'x\nzz\n' | gzip) \
    --remove <(printf 'bcd\r\n' | gzip) --remove <(printf 'zz')
  expect_status 0
  expect_bytes out.txt 'abc\r\nx\r\n'
done
expect_files out.txt

begin past_the_content_end
# A content ends at its first 0x00 or 0x1A byte. A device is read no further there
# (/dev/zero would never end); a pipe is read to its end, so that its writer does not
# fail, but what follows the end is dropped as it comes, never held: 300 MB after it
# leave the run's peak memory far below that, on every way.
for way in memory streaming external; do
  timeout -k 5 60 "$QUORRIN" -q --path=$way --temp-dir . -o out.txt /dev/zero \
    >/dev/null 2>.err
  status=$?
  err=$(cat .err)
  expect_status 0
  expect_bytes out.txt ''
  (
    set -o pipefail
    { printf 'b\na\nb\n\032'; head -c 300000000 /dev/zero; } |
      /usr/bin/time -f %M -o rss.txt "$QUORRIN" -q --path=$way --temp-dir . -o out.txt - \
        >/dev/null 2>.err
  )
  status=$?
  err=$(cat .err)
  expect_status 0
  expect_bytes out.txt 'b\r\na\r\n'
  peak=$(tail -n 1 rss.txt)
  [ "$peak" -lt 150000 ] || fail "peak memory ${peak} KiB with 300 MB past the content's end ($way)"
  rm -f out.txt .err rss.txt
done
expect_files

begin named_pipes
# Named pipes as inputs and lists are opened once, for their one reading, on every
# way: never to learn their size or to look at their first bytes, which would leave
# their writers without a reader (a hang, or lines missing).
for way in memory streaming external; do
  mkfifo in1 in2 list1 list2
  printf 'abc\nbcd\nabc\n' >in1 &
  printf 'x\nzz\nyy\n' | gzip >in2 &
  printf 'bcd\r\n' | gzip >list1 &
  printf 'zz' >list2 &
  timeout -k 5 60 "$QUORRIN" --path=$way --temp-dir . -o out.txt in1 in2 --remove list1 \
    --remove list2 --duplicates dup.txt >/dev/null 2>.err
  status=$?
  err=$(cat .err)
  expect_status 0
  expect_bytes out.txt 'abc\r\nx\r\nyy\r\n'
  expect_bytes dup.txt 'bcd\r\nabc\r\nzz\r\n'
  # A writer whose pipe the run never opened would wait for ever: opening each pipe
  # for reading and writing, which never waits, lets it go on to its end.
  for pipe in in1 in2 list1 list2; do
    exec 4<>"$pipe"
    exec 4<&-
  done
  wait
  rm -f in1 in2 list1 list2 .err
done
expect_files dup.txt out.txt

begin interrupted_while_waiting
# A run waiting in open (a named pipe that has no writer yet) or in read (a pipe
# whose writer is idle) still ends on SIGINT, SIGTERM and SIGHUP: interrupted,
# nothing changed. The signal is sent until the run ends, so that one which comes
# just before the wait begins is followed by one inside it.
printf 'a\na\n' >words.txt
printf 'old\r\n' >out.txt
stop_until_ended() { # PID SIGNAL
  local tries=0
  # Not before the run has begun: its handlers are in place by then.
  until grep -qs -e '-正在读入文件' .err || [ $tries -ge 300 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  tries=0
  while kill -0 "$1" 2>/dev/null && [ $tries -lt 300 ]; do
    kill -"$2" "$1" 2>/dev/null
    sleep 0.1
    tries=$((tries + 1))
  done
  kill -KILL "$1" 2>/dev/null
  wait "$1"
  status=$?
}
# way, signal, where the pipe is (input or list), and whether a writer holds it idle.
while read -r way signal place writer; do
  mkfifo pipe
  if [ "$place" = input ]; then
    "$QUORRIN" --path=$way --temp-dir . -o out.txt words.txt pipe >/dev/null 2>.err &
  else
    "$QUORRIN" --path=$way --temp-dir . -o out.txt words.txt --remove pipe >/dev/null 2>.err &
  fi
  pid=$!
  # An idle writer: its open returns once the run has opened the pipe, so the run is
  # then in its read, or on its way there. The start of a gzip stream has the rest
  # read by the thread that inflates ahead, where the machine has two processors.
  case "$writer" in
    idle) exec 3>pipe; printf 'b\n' >&3 ;;
    idle-gzip) exec 3>pipe; printf 'b\nc\n' | gzip | head -c 15 >&3 ;;
  esac
  stop_until_ended "$pid" "$signal"
  [ "$writer" != none ] && exec 3>&-
  err=$(cat .err)
  expect_status 130
  expect_in "interrupted; no file was changed" "$err"
  rm -f pipe .err
done <<'CASES'
memory INT input none
streaming TERM input idle
external HUP input none
external INT input idle
memory TERM list none
streaming HUP list idle
external INT list idle
memory INT input idle-gzip
external TERM list idle-gzip
CASES
# Standard input a terminal that nobody types on: the run waits in its read of "-",
# and SIGINT ends it there.
if command -v python3 >/dev/null; then
  # Python itself in a locale it has (it warns about any other), the tool in the
  # suite's.
  status=$(env LC_ALL=C.UTF-8 python3 - "$QUORRIN" <<'PYTHON'
import os, pty, signal, sys, time
pid, fd = pty.fork()
if pid == 0:
    os.execve(sys.argv[1], [sys.argv[1], "-o", "out.txt", "words.txt", "-"],
              dict(os.environ, LC_ALL="zh_CN.UTF-8"))
# Its first log line comes once its handlers are in place.
os.read(fd, 4096)
for _ in range(300):
    os.kill(pid, signal.SIGINT)
    time.sleep(0.1)
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        break
else:
    os.kill(pid, signal.SIGKILL)
    done, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
PYTHON
)
  err="(on a terminal)"
  expect_status 130
else
  echo "skipped: a run reading a terminal (no python3 for a pseudo-terminal)" >&2
fi
expect_bytes out.txt 'old\r\n'
expect_files out.txt words.txt

begin closed_standard_streams
# With standard output or standard error closed, the files a run opens never take
# their place: no log line or summary goes into the result, the file of duplicates
# or a spill file, on any way.
printf 'b\na\nb\nc\na\n' >words.txt
for way in memory streaming external; do
  for stream in 1 2; do
    eval '"$QUORRIN" --path=$way --temp-dir . -o out.txt words.txt --duplicates dup.txt >/dev/null 2>&1 '"$stream"'>&-'
    status=$?
    expect_status 0
    expect_bytes out.txt 'b\r\na\r\nc\r\n'
    expect_bytes dup.txt 'b\r\na\r\n'
    expect_files dup.txt out.txt words.txt
    rm -f out.txt dup.txt
  done
done
# A closed stream named as the input or the output ('-') fails the run before it
# reads anything: a closed standard input is no empty list, and a result sent to a
# closed standard output is not saved.
for way in memory streaming external; do
  eval '"$QUORRIN" --path=$way --temp-dir . -o out.txt - 2>"$dir/.err" <&-'
  status=$?
  err=$(cat "$dir/.err")
  expect_status 1
  expect_in "quorrin: -: standard input is closed; no file was changed" "$err"
  eval '"$QUORRIN" --path=$way --temp-dir . -o - words.txt 2>"$dir/.err" >&-'
  status=$?
  err=$(cat "$dir/.err")
  expect_status 1
  expect_in "quorrin: -: standard output is closed; no file was changed" "$err"
  rm -f "$dir/.err"
  expect_bytes words.txt 'b\na\nb\nc\na\n'
  expect_files words.txt
done

# interrupted_through_pipe OPTIONS...: a run with OPTIONS reads its input from a pipe
# that the test holds open, so it is still going when the signal comes, however fast
# the machine: more than a pipe's buffer has been taken in, and the rest of the input
# only follows the signal. The output file must be as it was.
interrupted_through_pipe() {
  awk 'BEGIN { for (i = 0; i < 300000; i++) printf "line%d\r\n", i % 200000 }' >dict.txt
  cp dict.txt original.txt
  mkfifo feed
  "$QUORRIN" -q "$@" -o dict.txt - <feed >/dev/null 2>"$dir/.err" &
  local pid=$!
  exec 3>feed
  head -c 1000000 original.txt >&3
  kill -INT "$pid"
  cat original.txt >&3 2>/dev/null
  exec 3>&-
  wait "$pid"
  status=$?
  err=$(cat "$dir/.err")
  expect_status 130
  expect_in "interrupted; no file was changed" "$err"
  cmp -s dict.txt original.txt || fail "an interrupted run changed the output file"
  rm -f "$dir/.err" feed
}

begin interrupted
interrupted_through_pipe
expect_files dict.txt original.txt

begin interrupted_external
# On the external run: nothing changed, and its spill folder gone.
mkdir spill
interrupted_through_pipe --path=external --memory 1M --temp-dir spill
[ -z "$(ls -A spill)" ] || fail "spill files left: $(ls -A spill)"
expect_files dict.txt original.txt spill

begin interrupted_with_every_option
# With a compressed remove-list and a file of duplicates, neither file is made.
printf 'line1\nline7\n' | gzip >tried.gz
interrupted_through_pipe --remove tried.gz --duplicates gone.txt
expect_files dict.txt original.txt tried.gz

begin each
# --each on every way: each FILE rewritten without its repeats and without the lines
# of the FILEs before it, its last line ending with it; with -o DIR the results go
# there under the FILEs' names (a compressed FILE's under its plain name) and the
# FILEs stay; --duplicates gathers what all of them leave out, in input order.
for way in memory streaming external; do
  rm -rf ./* && mkdir out
  printf 'a\nb\na\nab' >x.txt
  printf 'ab\r\nc\nb\ncd' >y.txt
  printf 'cd\ne\nc\n' | gzip >z.txt.gz
  printf 'e\n' >tried.txt
  run --path=$way --temp-dir . --each -o out x.txt y.txt z.txt.gz --remove tried.txt --duplicates gone.txt
  expect_status 0
  expect_bytes out/x.txt 'a\r\nb\r\nab\r\n'
  expect_bytes out/y.txt 'c\r\ncd\r\n'
  expect_bytes out/z.txt ''
  expect_bytes gone.txt 'a\r\nab\r\nb\r\ncd\r\ne\r\nc\r\n'
  expect_bytes x.txt 'a\nb\na\nab'
  expect_in "去除重复数：0.0005万,不重复数：0.0005万, 按名单去除数：0.0001万, out/x.txt：0.0003万, out/y.txt：0.0002万, out/z.txt：0万, 总用时:" "$out"
  expect_in $'-第 2 个文件：处理前 0.0004万行，写入 0.0002万行：out/y.txt\n' "$err"
  expect_files gone.txt out tried.txt x.txt y.txt z.txt.gz
  # In place, and a compressed FILE's result beside it, the tool saying so.
  run --path=$way --temp-dir . --each --eol lf x.txt y.txt z.txt.gz
  expect_status 0
  expect_bytes x.txt 'a\nb\nab\n'
  expect_bytes y.txt 'c\ncd\n'
  expect_bytes z.txt 'e\n'
  expect_in "quorrin: the result is in z.txt; z.txt.gz stays compressed as it was" "$out"
  # One FILE: the plain run's result.
  printf 'q\nq\nr' >one.txt
  run --path=$way --temp-dir . --each one.txt
  expect_status 0
  expect_bytes one.txt 'q\r\nr\r\n'
done

begin each_failures
# A FILE that cannot be read, and a result that cannot be written (-o into a folder
# the user may not write, unless root): exit 1, no FILE and no old result changed.
printf 'a\nb\n' >x.txt
printf 'b\nc\n' >y.txt
for way in memory streaming external; do
  run --path=$way --temp-dir . --each x.txt missing.txt y.txt
  expect_status 1
  expect_in "无法读入文件：missing.txt（" "$err"
  expect_bytes x.txt 'a\nb\n'
  expect_bytes y.txt 'b\nc\n'
done
expect_files x.txt y.txt
if [ "$(id -u)" -ne 0 ]; then
  mkdir locked && printf 'old\r\n' >locked/y.txt && chmod 555 locked
  for way in memory streaming external; do
    run --path=$way --temp-dir . --each -o locked x.txt y.txt
    expect_status 1
    expect_in "保存结果到文件失败：locked/x.txt（" "$err"
    expect_bytes locked/y.txt 'old\r\n'
  done
  chmod 755 locked
fi

begin each_usage_errors
# '-', a FILE named twice (by any path), two FILEs of one name into one folder, an -o
# that is no folder, a pipe to rewrite, a --duplicates file that is a result, and
# --count or --top.
printf 'a\n' >a.txt
printf 'b\n' >b.txt
mkdir sub out && printf 'c\n' >sub/a.txt
for args in "--each a.txt -" "--each=yes a.txt" "--each a.txt a.txt" "--each a.txt ./a.txt" "--each -o out a.txt sub/a.txt" \
  "--each -o b.txt a.txt" "--each -o missing a.txt" "--each -o - a.txt" \
  "--each a.txt <(printf 'x')" "--each a.txt b.txt --duplicates ./b.txt" \
  "--each -o out a.txt --duplicates out/a.txt" "--each --count a.txt b.txt" \
  "--top 3 --each a.txt"; do
  eval run $args
  expect_status 2
  expect_in "Try 'quorrin --help'" "$err"
done
# The pair named is the first that a comparison in order meets: the earliest FILE
# whose result an earlier one's takes, by any path or link, or by name in one folder.
ln -s a.txt link.txt
for case in "b.txt a.txt sub/../a.txt ./b.txt|a.txt and sub/../a.txt to one file: sub/../a.txt" \
  "b.txt a.txt link.txt|a.txt and link.txt to one file: link.txt" \
  "-o out b.txt sub/a.txt a.txt|sub/a.txt and a.txt to one file: out/a.txt"; do
  eval run --each "${case%%|*}"
  expect_status 2
  expect_in "--each would write the results of ${case#*|}" "$err"
done
rm link.txt
expect_bytes a.txt 'a\n'
expect_bytes b.txt 'b\n'
expect_files a.txt b.txt out sub
[ -z "$(ls -A out)" ] || fail "out holds $(ls -A out)"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all command-line checks passed"
