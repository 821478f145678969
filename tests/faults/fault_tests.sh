#!/usr/bin/env bash
# Fault injection on the command-line tool. Every case runs quorrin in a scratch
# folder and checks the exit status and what standard error told the user, that every
# input and the previous output are byte for byte as they were (or, for a run that
# completes, that the output is exactly the result), and that no temporary file
# (.quorrin-*) is left.
#
#   fault_tests.sh PATH/TO/quorrin                  the test command's suite: inputs
#                                                   of 3,000,000 lines, 50 interrupts
#                                                   on each output path
#   fault_tests.sh PATH/TO/quorrin --long CORPUS    by hand: the interrupts and the
#                                                   memory limits on CORPUS (e.g. the
#                                                   bench's 50-million-line corpus),
#                                                   and an input of more than 4 GiB
#
# Permission cases run as the unprivileged user nobody (root ignores permissions);
# the full disk is a small tmpfs the suite mounts (root only; skipped otherwise, the
# file-size limit case still fails a write). INTERRUPT_SEED=N repeats a series of
# interrupt moments.
set -u
# The tool speaks the language of the locale; these cases check its Chinese texts.
# (No such locale need be installed: the tool only reads the variable.)
export LC_ALL=zh_CN.UTF-8 2>/dev/null
QUORRIN=$(realpath "$1")
shift
LONG_CORPUS=""
if [ "${1:-}" = "--long" ]; then
  LONG_CORPUS=$(realpath "${2:?--long needs a corpus file}")
fi
INTERRUPTS=${INTERRUPTS:-50}

SCRATCH=$(mktemp -d)
MOUNTED=""
cleanup() {
  [ -n "$MOUNTED" ] && umount "$MOUNTED" 2>/dev/null
  rm -rf "$SCRATCH"
}
trap cleanup EXIT
# The unprivileged user needs to reach the tool and the case folders.
chmod 755 "$SCRATCH"
mkdir -p "$SCRATCH/bin" "$SCRATCH/snap" "$SCRATCH/data"
cp "$QUORRIN" "$SCRATCH/bin/quorrin"
Q="$SCRATCH/bin/quorrin"
# The external run's spill folders go to a temporary folder of the suite's own, where
# a leftover one is seen.
mkdir -p "$SCRATCH/tmp"
chmod 1777 "$SCRATCH/tmp"
export TMPDIR="$SCRATCH/tmp"

failures=0
cases=0
current=""
fail() {
  echo "FAIL [$current]: $*" >&2
  failures=$((failures + 1))
}

begin() {
  current=$1
  cases=$((cases + 1))
  dir="$SCRATCH/$1"
  mkdir -p "$dir"
  chmod 755 "$dir"
  cd "$dir" || exit 1
}

# run [as nobody] ARGS...: runs quorrin in the case's folder; sets $status and $err.
run() {
  local prefix=()
  if [ "$1" = "--as-nobody" ]; then
    shift
    [ "$(id -u)" -eq 0 ] && prefix=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  fi
  "${prefix[@]}" "$Q" -q "$@" >/dev/null 2>"$SCRATCH/err"
  status=$?
  err=$(cat "$SCRATCH/err")
}

expect_status() { [ "$status" -eq "$1" ] || fail "exit status $status, expected $1 (stderr: $err)"; }
expect_told() { case "$err" in *"$1"*) ;; *) fail "expected '$1' in: $err" ;; esac; }

# The case folder as it is now, to hold the folder against after a run.
snapshot() {
  rm -rf "$SCRATCH/snap/$current"
  cp -a "$dir" "$SCRATCH/snap/$current"
}
expect_no_spill() {
  local left
  left=$(ls -A "$TMPDIR" | tr '\n' ' ')
  [ -z "$left" ] || fail "spill folder left: $left"
}
# Every file as in the snapshot, and no other file (so no temporary file either).
expect_unchanged() {
  expect_no_spill
  local have want name
  have=$(cd "$dir" && find . -mindepth 1 | sort | tr '\n' ' ')
  want=$(cd "$SCRATCH/snap/$current" && find . -mindepth 1 | sort | tr '\n' ' ')
  [ "$have" = "$want" ] || fail "the folder holds '$have', before the run '$want'"
  while IFS= read -r name; do
    cmp -s "$SCRATCH/snap/$current/$name" "$dir/$name" || fail "$name changed"
  done < <(cd "$SCRATCH/snap/$current" && find . -type f)
}
expect_no_temporary() { # FOLDER
  expect_no_spill
  local left
  left=$(find "$1" -name '.quorrin-*' | tr '\n' ' ')
  [ -z "$left" ] || fail "temporary file left: $left"
}

# --- Inputs -----------------------------------------------------------------------
# A few million lines with duplicates (or the long corpus), and its exact result.
make_input() {
  if [ -n "$LONG_CORPUS" ]; then
    INPUT=$LONG_CORPUS
    EXPECTED="$SCRATCH/data/expected.txt"
    # Computed apart from quorrin: first occurrences of the non-empty lines, CR LF.
    LC_ALL=C gawk 'BEGIN { RS = "\r\n|\r|\n"; ORS = "\r\n" } length($0) && !seen[$0]++' \
      "$INPUT" >"$EXPECTED"
  else
    INPUT="$SCRATCH/data/input.txt"
    EXPECTED="$SCRATCH/data/expected.txt"
    awk 'BEGIN { for (i = 0; i < 3000000; i++) printf "line%d\n", (i * 7) % 2000000 }' >"$INPUT"
    awk 'BEGIN { for (i = 0; i < 2000000; i++) printf "line%d\r\n", (i * 7) % 2000000 }' >"$EXPECTED"
  fi
  INPUT_KIB=$(( $(stat -c %s "$INPUT") / 1024 ))
}
# The address space the tool takes before it reads anything (its libraries: about
# 6 MiB with zlib alone, over 40 with libarchive, whose libxml2 maps ICU's tables):
# the limits below are that plus the input's size times a factor and 14 MiB.
base_address_space() {
  local pid kib tries=0 exe
  exe=$(readlink -f "$Q")
  rm -f "$SCRATCH/base.fifo"
  mkfifo "$SCRATCH/base.fifo"
  "$Q" -q -o "$SCRATCH/base.txt" - <"$SCRATCH/base.fifo" >/dev/null 2>&1 &
  pid=$!
  exec 8>"$SCRATCH/base.fifo"
  # Measured once the tool itself waits for its input: its libraries are mapped by then.
  until [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$exe" ] &&
        [ "$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null)" = S ] || [ $tries -ge 1000 ]; do
    sleep 0.01
    tries=$((tries + 1))
  done
  kib=$(awk '/^VmSize:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
  exec 8>&-
  wait "$pid"
  rm -f "$SCRATCH/base.fifo" "$SCRATCH/base.txt"
  echo "${kib:-6000}"
}
make_input
SLACK_KIB=$(( $(base_address_space) + 14000 ))
echo "input: $(stat -c %s "$INPUT") bytes, $(wc -l <"$INPUT") lines; result: $(wc -l <"$EXPECTED") lines"

# --- Failed writes ----------------------------------------------------------------
# A full disk: a 2 MiB tmpfs holding an input whose result does not fit beside it.
full_disk() {
  local way=$1 target
  begin "full_disk_$way"
  mkdir disk
  if ! mount -t tmpfs -o size=2m tmpfs disk 2>/dev/null; then
    echo "skipped [$current]: cannot mount a tmpfs here"
    return
  fi
  MOUNTED="$dir/disk"
  awk 'BEGIN { for (i = 0; i < 150000; i++) printf "w%d\n", i }' >disk/dict.txt
  printf 'older result\r\n' >disk/old.txt
  snapshot
  for target in "" old.txt; do
    if [ -z "$target" ]; then
      run --path="$way" disk/dict.txt
      expect_told "保存结果到文件失败：disk/dict.txt（No space left on device）。原来的文件没有改变。"
    else
      run --path="$way" -o "disk/$target" disk/dict.txt
      expect_told "保存结果到文件失败：disk/$target（No space left on device）。原来的文件没有改变。"
    fi
    expect_status 1
    expect_unchanged
  done
  umount disk && MOUNTED=""
}
full_disk memory
full_disk streaming
full_disk external

# A file-size limit: the write fails with EFBIG (the tool ignores SIGXFSZ).
file_size_limit() {
  local way=$1
  begin "file_size_limit_$way"
  head -c 3000000 "$INPUT" >dict.txt
  printf 'older result\r\n' >old.txt
  snapshot
  status=$( (ulimit -f 1024; "$Q" -q --path="$way" -o old.txt dict.txt >/dev/null 2>"$SCRATCH/err"; echo $?) )
  err=$(cat "$SCRATCH/err")
  expect_status 1
  if [ "$way" = external ]; then
    # The limit binds the spill files first.
    expect_told "写入临时文件失败：$TMPDIR（File too large）。原来的文件没有改变。"
  else
    expect_told "保存结果到文件失败：old.txt（File too large）。原来的文件没有改变。"
  fi
  expect_unchanged
}
file_size_limit memory
file_size_limit streaming
file_size_limit external

# Outputs that cannot be written, each with the reason the user is given.
unwritable_output() {
  local way=$1
  begin "unwritable_output_$way"
  printf 'b\nb\na\n' >a.txt
  mkdir sub locked
  printf 'older result\r\n' >locked/old.txt
  printf 'x\nx\n' >locked/dict.txt
  chown -R nobody:nogroup locked
  chmod 555 locked
  snapshot
  local row as target reason
  while IFS='|' read -r as target input reason; do
    run $as --path="$way" -o "$target" "$input"
    expect_status 1
    expect_told "保存结果到文件失败：$target（$reason）。原来的文件没有改变。"
    expect_unchanged
  done <<ROWS
|sub|a.txt|Is a directory
|missing/out.txt|a.txt|No such file or directory
--as-nobody|locked/old.txt|a.txt|Permission denied
--as-nobody|locked/dict.txt|locked/dict.txt|Permission denied
ROWS
  chmod 755 locked
}
unwritable_output memory
unwritable_output streaming
unwritable_output external

# --- Outputs that are not regular files ------------------------------------------------
# A device given as the output or as the file of left-out lines is written straight
# through, never replaced by a regular file: /dev/null takes the result, /dev/full
# fails the run with the file and the reason named (exit 1), and /dev/stdout, a link
# to standard output, carries the result down its pipe, the summary kept apart on
# standard error. The devices are made in a private mount namespace's own /dev (a
# tmpfs), never touched on the machine's: the checks run inside it and print a FAIL
# line each for the suite to count.
device_outputs() {
  begin device_outputs
  if ! unshare -m true 2>/dev/null; then
    echo "skipped [$current]: no private mount namespace here (unshare -m); the device outputs were not checked"
    return
  fi
  printf 'b\na\nb\n' >dict.txt
  printf 'old\r\n' >old.txt
  snapshot
  # Its standard error holds the shell's own warnings (a locale it lacks) only.
  unshare -m bash -s "$Q" >"$SCRATCH/namespace" 2>/dev/null <<'NAMESPACE'
Q=$1
if ! mount -t tmpfs -o mode=755 tmpfs /dev || ! mknod -m 666 /dev/null c 1 3 ||
   ! mknod -m 666 /dev/full c 1 7 || ! ln -s /proc/self/fd/1 /dev/stdout; then
  echo "SKIP: cannot make a /dev of the namespace's own"
  exit 0
fi
devices() { echo "$(stat -c '%n %F %t,%T' /dev/null /dev/full | tr '\n' ' ')$(ls -A /dev | tr '\n' ' ')"; }
want=$(devices)
for way in memory streaming external; do
  while IFS='|' read -r args status told; do
    "$Q" -q --path="$way" $args dict.txt >/dev/null 2>err
    got=$?
    [ "$got" -eq "$status" ] || echo "FAIL: $way $args: exit status $got, expected $status ($(cat err))"
    case "$(cat err)" in *"$told"*) ;; *) echo "FAIL: $way $args: expected '$told' in: $(cat err)" ;; esac
    [ "$(devices)" = "$want" ] || echo "FAIL: $way $args: /dev holds $(devices), before the run $want"
  done <<ROWS
-o /dev/null|0|
-o /dev/full|1|保存结果到文件失败：/dev/full（No space left on device）。它不是普通文件，已写入的部分无法收回。
--duplicates /dev/null -o -|0|
--duplicates /dev/full -o old.txt|1|保存结果到文件失败：/dev/full（No space left on device）。它不是普通文件，已写入的部分无法收回。
ROWS
  [ "$(cat old.txt)" = $'old\r' ] || echo "FAIL: $way: old.txt changed with the left-out lines failing"
  got=$("$Q" -q --path="$way" -o /dev/stdout dict.txt 2>err | od -An -c | tr -s ' ')
  [ "$got" = "$(printf 'b\r\na\r\n' | od -An -c | tr -s ' ')" ] || echo "FAIL: $way: /dev/stdout gave $got"
  case "$(cat err)" in *"去除重复数："*) ;; *) echo "FAIL: $way: the summary went elsewhere: $(cat err)" ;; esac
  [ "$(devices)" = "$want" ] || echo "FAIL: $way /dev/stdout: /dev holds $(devices), before $want"
  [ "$(readlink /dev/stdout)" = /proc/self/fd/1 ] || echo "FAIL: $way: /dev/stdout was replaced"
done
rm -f err
NAMESPACE
  local line
  while IFS= read -r line; do
    case "$line" in
      FAIL:*) fail "${line#FAIL: }" ;;
      SKIP:*) echo "skipped [$current]: ${line#SKIP: }" ;;
      *) fail "in the namespace: $line" ;;
    esac
  done <"$SCRATCH/namespace"
  expect_unchanged
}
device_outputs

# --- A result that may not replace its output ------------------------------------------
# The file of left-out lines is renamed into place before the result. When the rename
# of the result then fails (an output made immutable, or one in a folder with the
# sticky bit that belongs to another user), the old file of left-out lines must come
# back, so that exit 1 and its message mean what they say: nothing changed.
result_not_replaceable() {
  local way=$1
  begin "result_not_replaceable_$way"
  mkdir shared
  chmod 1777 shared
  printf 'b\na\nb\n' >shared/dict.txt
  printf 'older result\r\n' >shared/old.txt
  printf 'older left-out lines\r\n' >shared/gone.txt
  chown nobody:nogroup shared/dict.txt shared/gone.txt
  snapshot
  if chattr +i shared/old.txt 2>/dev/null; then
    run --path="$way" -o shared/old.txt --duplicates shared/gone.txt shared/dict.txt
    expect_status 1
    expect_told "保存结果到文件失败：shared/old.txt（Operation not permitted）。原来的文件没有改变。"
    expect_unchanged
    # Left-out lines sent down a pipe cannot come back, and the message says so.
    mkfifo gone.fifo
    timeout 120 cat gone.fifo >/dev/null &
    local reader=$!
    run --path="$way" -o shared/old.txt --duplicates gone.fifo shared/dict.txt
    [ -p gone.fifo ] || { fail "the pipe was replaced"; kill "$reader" 2>/dev/null; }
    wait "$reader"
    expect_status 1
    expect_told "保存结果到文件失败：shared/old.txt（Operation not permitted）。结果文件没有改变；去除的行已写入 gone.fifo，它不是普通文件，无法收回。"
    rm gone.fifo
    expect_unchanged
    chattr -i shared/old.txt
  else
    echo "skipped [$current]: chattr +i is not supported here; the immutable output was not checked"
  fi
  if [ "$(id -u)" -eq 0 ]; then
    # old.txt belongs to root; nobody may write in the folder but not replace it.
    run --as-nobody --path="$way" -o shared/old.txt --duplicates shared/gone.txt shared/dict.txt
    expect_status 1
    expect_told "保存结果到文件失败：shared/old.txt（Operation not permitted）。原来的文件没有改变。"
    expect_unchanged
  else
    echo "skipped [$current]: not root; the output of another user was not checked"
  fi
}
result_not_replaceable memory
result_not_replaceable streaming
result_not_replaceable external

# --- Inputs that cannot be read ------------------------------------------------------
unreadable_input() {
  local way=$1
  begin "unreadable_input_$way"
  mkdir home
  printf 'a\nsecret\n' >home/secret.txt
  printf 'a\nb\na\n' >home/open.txt
  printf 'older result\r\n' >home/old.txt
  chown -R nobody:nogroup home
  chmod 000 home/secret.txt
  snapshot
  # The unreadable file is the output: nothing may be written.
  run --as-nobody --path="$way" home/secret.txt
  expect_status 1
  expect_told "无法读入文件：home/secret.txt（Permission denied）。它也是结果文件，为免丢失数据，没有写入结果。"
  expect_unchanged
  run --as-nobody --path="$way" -o home/secret.txt home/open.txt home/secret.txt
  expect_status 1
  expect_told "无法读入文件：home/secret.txt（Permission denied）"
  expect_unchanged
  # Another output: the command line fails the run all the same, naming the file.
  run --as-nobody --path="$way" -o home/old.txt home/open.txt home/secret.txt
  expect_status 1
  expect_told "无法读入文件：home/secret.txt（Permission denied）。原来的文件没有改变。"
  expect_unchanged
  chmod 644 home/secret.txt
}
SETPRIV=()
[ "$(id -u)" -eq 0 ] && SETPRIV=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
unreadable_input memory
unreadable_input streaming
unreadable_input external

# --- The external run's spill folder ----------------------------------------------------
# A temporary folder that is missing, not writable, or too small (up front, from the
# free space the system reports, or when the spill files fill it during the run):
# exit 1, the folder and the reason named, every file as it was, no spill folder left.
spill_folder_faults() {
  begin spill_folder_faults
  mkdir disk locked
  chown nobody:nogroup locked
  chmod 555 locked
  printf 'b\nb\na\n' >a.txt
  printf 'older result\r\n' >old.txt
  # 2 bytes a line, 3 in the spill files: the free space passes the check up front
  # (reckoned for lines of 8 bytes) and the partition files still fill it.
  awk 'BEGIN { for (i = 0; i < 725000; i++) printf "%c\n", 97 + i % 26 }' >short.txt
  # Short distinct lines under a 1 MiB budget: the first pass fits, but its partitions
  # are too large for their searches, and the parts they would be dealt into would
  # not fit beside them: told after the first pass, before the search writes anything.
  awk 'BEGIN { for (i = 0; i < 150000; i++) printf "%x\n", i * 2654435761 % 1000000 }' >split.txt
  head -c 3000000 "$INPUT" >dict.txt
  if mount -t tmpfs -o size=2m tmpfs disk 2>/dev/null; then
    MOUNTED="$dir/disk"
  else
    echo "skipped [$current]: cannot mount a tmpfs here; the full folder cases are left out"
  fi
  snapshot
  local as folder input reason
  while IFS='|' read -r as folder input reason; do
    [ -z "$MOUNTED" ] && [ "$folder" = disk ] && continue
    run $as --path=external --temp-dir "$folder" -o old.txt "$input"
    expect_status 1
    expect_told "$reason"
    expect_unchanged
    [ -z "$(ls -A disk)" ] || fail "left in $folder: $(ls -A disk)"
  done <<ROWS
|missing|a.txt|无法使用临时文件夹：missing（No such file or directory）。原来的文件没有改变。
--as-nobody|locked|a.txt|无法使用临时文件夹：locked（Permission denied）。原来的文件没有改变。
|disk|dict.txt|临时文件夹空间不足：disk（需要约 4.125003 M，可用 2.097152 M）。原来的文件没有改变。
|disk|short.txt|写入临时文件失败：disk（No space left on device）。原来的文件没有改变。
--memory 1M|disk|split.txt|临时文件夹空间不足：disk（需要约 2.923175 M，可用 0.995328 M）。原来的文件没有改变。
ROWS
  [ -n "$MOUNTED" ] && umount disk && MOUNTED=""
  chmod 755 locked
}
spill_folder_faults

# --- The memory budget -------------------------------------------------------------------
# The external run's peak resident memory (file pages included, as /usr/bin/time
# reports it) stays within 1.25 x the budget, on an input that the run in memory
# would need several times that for; the result is exact.
memory_budget() {
  begin memory_budget
  local budget peak
  for budget in 8 16 32; do
    cp "$INPUT" dict.txt
    /usr/bin/time -f '%M' -o "$SCRATCH/peak" "$Q" -q --path=external --memory "${budget}M" dict.txt \
      >/dev/null 2>"$SCRATCH/err"
    status=$?
    err=$(cat "$SCRATCH/err")
    expect_status 0
    cmp -s dict.txt "$EXPECTED" || fail "wrong result under --memory ${budget}M"
    peak=$(tail -n 1 "$SCRATCH/peak")
    [ "$peak" -le $((budget * 1024 * 5 / 4)) ] ||
      fail "peak resident memory ${peak} KiB under --memory ${budget}M"
    echo "memory budget ${budget} MiB: peak resident ${peak} KiB"
  done
  # Long lines, each twice, among the input's lines, carried within the budget: of
  # 3,000,000 bytes beside lines of 2,000,000, and of 6,000,000 bytes (about half of
  # what 16 MiB leaves besides the process's own 4 MiB) beside one a byte shorter,
  # which may land in another partition, whose search must not run beside its own.
  local long other
  for long in "3000000 2000000" "6000000 5999999"; do
    other=${long#* }
    long=${long% *}
    {
      head -n 1000000 "$INPUT"; head -c "$long" /dev/zero | tr '\0' L; echo
      sed -n '1000001,2000000p' "$INPUT"; head -c "$other" /dev/zero | tr '\0' L; echo
      head -c "$long" /dev/zero | tr '\0' L; echo; sed -n '2000001,$p' "$INPUT"
      head -c "$other" /dev/zero | tr '\0' L; echo
    } >long.txt
    LC_ALL=C gawk 'BEGIN { RS = "\r\n|\r|\n"; ORS = "\r\n" } length($0) && !seen[$0]++' long.txt >long.expected
    /usr/bin/time -f '%M' -o "$SCRATCH/peak" "$Q" -q --path=external --memory 16M -o out.txt long.txt \
      >/dev/null 2>"$SCRATCH/err"
    status=$?
    err=$(cat "$SCRATCH/err")
    expect_status 0
    cmp -s out.txt long.expected || fail "wrong result with lines of $long bytes under --memory 16M"
    peak=$(tail -n 1 "$SCRATCH/peak")
    [ "$peak" -le $((16 * 1024 * 5 / 4)) ] ||
      fail "peak resident memory ${peak} KiB with lines of $long bytes under --memory 16M"
    echo "lines of $long bytes, memory budget 16 MiB: peak resident ${peak} KiB"
  done
  rm -f dict.txt long.txt long.expected out.txt
}
memory_budget

# --- Inputs of unknown size ----------------------------------------------------------
# Standard input through a pipe, and a compressed input, whose content the run learns
# only as it reads it: the run starts in memory and turns to the external way once the
# content passes what its budget holds in memory (or, for a compressed file whose own
# size already passes it, takes that way at once). Peak resident memory stays within
# 1.25 x the budget; under address-space limits far below what a run in memory would
# take, the budget follows the limit and every run completes; the result is exact.
unknown_sizes() {
  begin unknown_sizes
  local budget source peak factor limit
  gzip -6 -c "$INPUT" >dict.gz
  for budget in 8 16 32; do
    for source in pipe gzip; do
      if [ "$source" = pipe ]; then
        cat "$INPUT" | /usr/bin/time -f '%M' -o "$SCRATCH/peak" "$Q" -q --memory "${budget}M" -o out.txt - \
          >/dev/null 2>"$SCRATCH/err"
        status=${PIPESTATUS[1]}
      else
        /usr/bin/time -f '%M' -o "$SCRATCH/peak" "$Q" -q --memory "${budget}M" -o out.txt dict.gz \
          >/dev/null 2>"$SCRATCH/err"
        status=$?
      fi
      err=$(cat "$SCRATCH/err")
      expect_status 0
      cmp -s out.txt "$EXPECTED" || fail "wrong result from a $source under --memory ${budget}M"
      peak=$(tail -n 1 "$SCRATCH/peak")
      [ "$peak" -le $((budget * 1024 * 5 / 4)) ] ||
        fail "peak resident memory ${peak} KiB from a $source under --memory ${budget}M"
      echo "unknown size, $source, memory budget ${budget} MiB: peak resident ${peak} KiB"
      rm -f out.txt
    done
  done
  for factor in 1 2; do
    limit=$((INPUT_KIB * factor + SLACK_KIB))
    for source in pipe gzip; do
      if [ "$source" = pipe ]; then
        status=$( (ulimit -v "$limit"; cat "$INPUT" | "$Q" -q -o out.txt - >/dev/null 2>"$SCRATCH/err"
                   echo "${PIPESTATUS[1]}") )
      else
        status=$( (ulimit -v "$limit"; "$Q" -q -o out.txt dict.gz >/dev/null 2>"$SCRATCH/err"; echo $?) )
      fi
      err=$(cat "$SCRATCH/err")
      expect_status 0
      cmp -s out.txt "$EXPECTED" || fail "wrong result from a $source under ${limit} KiB"
      rm -f out.txt
    done
  done
  rm -f dict.gz
}
unknown_sizes

# --- Memory exhaustion ---------------------------------------------------------------
# Address-space limits from about the input's size to several times it: each run
# either stops with the out-of-memory message and every file as it was, or completes
# with the exact result; the smallest limits must stop.
memory_limits() {
  local way=$1 factor limit stops=0 completions=0
  begin "memory_limit_$way"
  for factor in 1 2 3 4 5 6 8; do
    limit=$((INPUT_KIB * factor + SLACK_KIB))
    cp "$INPUT" dict.txt
    snapshot
    status=$( (ulimit -v "$limit"; "$Q" -q --path="$way" dict.txt >/dev/null 2>"$SCRATCH/err"; echo $?) )
    err=$(cat "$SCRATCH/err")
    if [ "$status" -eq 1 ]; then
      stops=$((stops + 1))
      expect_told $'quorrin: 内存不足\nquorrin: out of memory; no file was changed'
      expect_unchanged
    elif [ "$status" -eq 0 ]; then
      completions=$((completions + 1))
      cmp -s dict.txt "$EXPECTED" || fail "completed under ${limit} KiB with a wrong result"
      expect_no_temporary .
    else
      fail "exit status $status under ${limit} KiB (stderr: $err)"
    fi
  done
  # A thread stack larger than what the limit leaves: no worker can start. That once
  # ended the tool in std::terminate (exit 134, no message), and later with the
  # out-of-memory stop; the run now goes on with its own thread alone.
  cp "$INPUT" dict.txt
  limit=$((INPUT_KIB * 8 + SLACK_KIB))
  status=$( (ulimit -v "$limit"; ulimit -s "$limit"
             "$Q" -q --path="$way" --threads 4 dict.txt >/dev/null 2>"$SCRATCH/err"; echo $?) )
  err=$(cat "$SCRATCH/err")
  expect_status 0
  cmp -s dict.txt "$EXPECTED" || fail "completed without workers with a wrong result"
  expect_no_temporary .
  if [ "$way" = external ]; then
    # Its budget follows the limit (half of it), so every limit lets it complete.
    [ "$stops" -eq 0 ] || fail "the external run stopped under $stops limits"
  else
    [ "$stops" -gt 0 ] || fail "no limit stopped the run"
  fi
  [ "$completions" -gt 0 ] || fail "no limit let the run complete"
  echo "memory limits, $way path: $stops out-of-memory stops, $completions completions"
  rm -f dict.txt
}
memory_limits memory
memory_limits streaming
memory_limits external

# --- Durability ----------------------------------------------------------------------
# The result reaches the disk before it replaces the output: traced system calls show
# the temporary file's last write, its flush, its close, the rename over the output
# and the flush of the output's folder, in that order. --no-sync and standard output
# flush nothing. A flush that fails is a failed run with nothing changed.

# The order of those events in the trace $1 of a run writing to folder $2 (as the
# tool names it): prints "write flush close rename folder-flush" as line numbers of
# the trace, 0 for an event that is missing.
flush_order() {
  gawk -v folder="$2" '
    match($0, /openat\(AT_FDCWD, "([^"]*\/\.quorrin-[^"]*)".* = ([0-9]+)$/, m) { temp = m[1]; fd = m[2]; next }
    fd != "" && $0 ~ ("write\\(" fd ",") && !closed { write = NR }
    fd != "" && $0 ~ ("fsync\\(" fd "\\)") && !closed { flush = NR }
    fd != "" && $0 ~ ("close\\(" fd "\\)") && !closed { closed = NR }
    temp != "" && index($0, "rename(\"" temp "\"") { renamed = NR }
    renamed && match($0, /openat\(AT_FDCWD, "([^"]*)", [^)]*O_DIRECTORY.* = ([0-9]+)$/, m) && m[1] == folder { dirfd = m[2] }
    dirfd != "" && $0 ~ ("fsync\\(" dirfd "\\)") { folderflush = NR }
    END { printf "%d %d %d %d %d\n", write, flush, closed, renamed, folderflush }
  ' "$1"
}

durability() {
  begin durability
  local way order trace="$SCRATCH/trace.txt"
  printf 'b\na\nb\nc\n' >small.txt
  local traced=(memory streaming)
  if ! strace -o /dev/null true 2>/dev/null; then
    echo "durability: strace cannot trace here; the order of the flushes was not checked"
    traced=()
  fi
  for way in "${traced[@]}"; do
    cp small.txt dict.txt
    strace -f -o "$trace" -e trace=openat,write,fsync,fdatasync,close,rename,renameat,renameat2 \
      "$Q" -q --path="$way" dict.txt >/dev/null 2>"$SCRATCH/err"
    status=$?
    err=$(cat "$SCRATCH/err")
    expect_status 0
    [ "$(cat dict.txt)" = $'b\r\na\r\nc\r' ] || fail "$way path: wrong result"
    read -r -a order < <(flush_order "$trace" .)
    # shellcheck disable=SC2015
    [ "${order[0]}" -gt 0 ] && [ "${order[0]}" -lt "${order[1]}" ] && [ "${order[1]}" -lt "${order[2]}" ] &&
      [ "${order[2]}" -lt "${order[3]}" ] && [ "${order[3]}" -lt "${order[4]}" ] ||
      fail "$way path: write, flush, close, rename, folder flush at trace lines ${order[*]}"

    cp small.txt dict.txt
    mkdir -p sub
    strace -f -o "$trace" -e trace=fsync,fdatasync,sync_file_range \
      "$Q" -q --no-sync --path="$way" -o sub/out.txt dict.txt >/dev/null 2>&1
    grep -qE 'fsync|fdatasync|sync_file_range' "$trace" && fail "$way path: --no-sync flushed: $(cat "$trace")"
    strace -f -o "$trace" -e trace=fsync,fdatasync "$Q" -q --path="$way" -o - dict.txt >/dev/null 2>&1
    grep -qE 'fsync|fdatasync' "$trace" && fail "$way path: standard output was flushed: $(cat "$trace")"
  done
  rm -rf sub small.txt

  # A disk whose flush fails: the run fails, naming the file and the reason, and the
  # output, the input and the folder stay as they were.
  if [ -n "${QUORRIN_FAILING_FLUSH:-}" ]; then
    for way in memory streaming; do
      printf 'x\ny\nx\n' >dict.txt
      printf 'old\r\n' >out.txt
      snapshot
      LD_PRELOAD=$QUORRIN_FAILING_FLUSH "$Q" -q --path="$way" dict.txt >/dev/null 2>"$SCRATCH/err"
      status=$?
      err=$(cat "$SCRATCH/err")
      expect_status 1
      expect_told "保存结果到文件失败：dict.txt（Input/output error）。原来的文件没有改变。"
      LD_PRELOAD=$QUORRIN_FAILING_FLUSH "$Q" -q --path="$way" -o out.txt dict.txt >/dev/null 2>"$SCRATCH/err"
      status=$?
      err=$(cat "$SCRATCH/err")
      expect_status 1
      expect_told "保存结果到文件失败：out.txt（Input/output error）"
      expect_unchanged
    done
  else
    echo "durability: QUORRIN_FAILING_FLUSH not set; the failing-flush cases were skipped"
  fi
}
durability

# --- Interruption ----------------------------------------------------------------------
# SIGINT at random moments of a whole run, rewriting the input in place: every time
# the file is either untouched (exit 130, the interrupt reported) or the complete
# result (exit 0, the signal came after the last check), never anything between.
# The moments are measured in the processor time the run has used, not in seconds on
# the wall clock: a random share of the first 70% of what a whole run uses, so that
# most signals reach a run in progress on a quiet machine and on a loaded one alike.
TOTAL_INTERRUPTED=0
TOTAL_COMPLETED=0

# The processor time (clock ticks, user and system) that process $1 has used so far;
# fails once the process has ended.
cpu_ticks() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  set -- ${stat##*) }  # the fields after the command name, from the state on
  [ "$1" != Z ] || return 1
  echo $(( ${12} + ${13} ))
}

# With every option: a gzip-compressed remove-list and a file of duplicates whose old
# content must stay as it was as well, LF line ends and length bounds (the lines of 5
# and of 11 bytes left out). Expected results computed apart from quorrin.
LIST="$SCRATCH/data/list.gz"
EXPECTED_KEPT="$SCRATCH/data/expected_kept.txt"
EXPECTED_GONE="$SCRATCH/data/expected_gone.txt"
awk 'BEGIN { for (i = 0; i < 2000000; i += 5) printf "line%d\r\n", i }' | gzip -1 >"$LIST"
LC_ALL=C gawk -v kept="$EXPECTED_KEPT" -v gone="$EXPECTED_GONE" '
  BEGIN { RS = "\r\n|\r|\n"; ORS = "\n" }
  NR == FNR { if (length($0)) listed[$0] = 1; next }
  length($0) {
    if (!seen[$0]++ && !($0 in listed) && length($0) >= 6 && length($0) <= 10) print >kept
    else print >gone
  }
  END { close(kept); close(gone) }' <(zcat "$LIST") "$INPUT"

interrupts() {
  local way=$1 every=${2:-} k cpu whole target interrupted=0 completed=0
  local options=(--path="$way") expected=$EXPECTED files="dict.txt"
  if [ -n "$every" ]; then
    options+=(--remove "$LIST" --duplicates gone.txt --eol lf --min-length 6 --max-length 10)
    expected=$EXPECTED_KEPT
    files="dict.txt gone.txt"
  fi
  begin "interrupt_$way${every:+_every_option}"
  cp "$INPUT" dict.txt
  [ -z "$every" ] || printf 'old\r\n' >gone.txt
  cpu=$( { TIMEFORMAT='%3U %3S'; time "$Q" -q "${options[@]}" dict.txt >/dev/null 2>"$SCRATCH/err"; } 2>&1 )
  status=$?
  whole=$(echo "$cpu" | awk '{ printf "%d", ($1 + $2) * 100 }')
  err=$(cat "$SCRATCH/err")
  expect_status 0
  cmp -s dict.txt "$expected" || fail "the uninterrupted run gave a wrong result"
  [ -z "$every" ] || cmp -s gone.txt "$EXPECTED_GONE" || fail "the uninterrupted run left out other lines"
  for k in $(seq 1 "$INTERRUPTS"); do
    cp "$INPUT" dict.txt
    [ -z "$every" ] || printf 'old\r\n' >gone.txt
    # From one tick (the signal handlers are in place long before) on.
    target=$(( 1 + (RANDOM * 32768 + RANDOM) % (whole * 7 / 10 + 1) ))
    "$Q" -q "${options[@]}" dict.txt >/dev/null 2>"$SCRATCH/err" &
    local pid=$! used
    while used=$(cpu_ticks "$pid") && [ "$used" -lt "$target" ]; do sleep 0.002; done
    kill -INT "$pid" 2>/dev/null
    wait "$pid"
    status=$?
    err=$(cat "$SCRATCH/err")
    if [ "$status" -eq 130 ]; then
      interrupted=$((interrupted + 1))
      expect_told "quorrin: interrupted; no file was changed"
      cmp -s dict.txt "$INPUT" || fail "interrupted at ${target} ticks: the file changed"
      [ -z "$every" ] || [ "$(cat gone.txt)" = $'old\r' ] ||
        fail "interrupted at ${target} ticks: the file of duplicates changed"
    elif [ "$status" -eq 0 ]; then
      completed=$((completed + 1))
      cmp -s dict.txt "$expected" || fail "completed at ${target} ticks with a wrong result"
      [ -z "$every" ] || cmp -s gone.txt "$EXPECTED_GONE" ||
        fail "completed at ${target} ticks with other lines left out"
    else
      fail "exit status $status at ${target} ticks (stderr: $err)"
    fi
    [ "$(ls -A | tr '\n' ' ' | sed 's/ $//')" = "$files" ] ||
      fail "at ${target} ticks the folder holds: $(ls -A | tr '\n' ' ')"
    expect_no_spill
  done
  [ "$interrupted" -gt "$completed" ] ||
    fail "only $interrupted of $INTERRUPTS runs were interrupted ($completed completed)"
  echo "interrupts, $way path${every:+ with every option} (a whole run uses $whole ticks): $interrupted interrupted, $completed completed"
  TOTAL_INTERRUPTED=$((TOTAL_INTERRUPTED + interrupted))
  TOTAL_COMPLETED=$((TOTAL_COMPLETED + completed))
  rm -f dict.txt gone.txt
}
# --each over the input cut into three files, rewritten in place: every time all three
# are untouched (exit 130) or all three are their complete results (exit 0), never
# some of each. The first file ends without a line end. Expected results computed
# apart from quorrin: awk ends each file's last line with the file.
EACH_PARTS="$SCRATCH/data/part"
split -n l/3 -d -a 1 "$INPUT" "$EACH_PARTS"
truncate -s -1 "${EACH_PARTS}0"
LC_ALL=C gawk 'BEGIN { RS = "\r\n|\r|\n"; ORS = "\r\n" }
  length($0) && !seen[$0]++ { print >(FILENAME ".expected") }' "${EACH_PARTS}0" "${EACH_PARTS}1" "${EACH_PARTS}2"
for k in 0 1 2; do touch "${EACH_PARTS}$k.expected"; done

interrupts_each() {
  local way=$1 k cpu whole target interrupted=0 completed=0 all
  begin "interrupt_${way}_each"
  put_parts() { cp "${EACH_PARTS}0" a.txt && cp "${EACH_PARTS}1" b.txt && cp "${EACH_PARTS}2" c.txt; }
  # 1 when the three files are as $1 says: "" the inputs, ".expected" the results.
  parts_are() {
    cmp -s a.txt "${EACH_PARTS}0$1" && cmp -s b.txt "${EACH_PARTS}1$1" && cmp -s c.txt "${EACH_PARTS}2$1"
  }
  put_parts
  cpu=$( { TIMEFORMAT='%3U %3S'; time "$Q" -q --path="$way" --each a.txt b.txt c.txt >/dev/null 2>"$SCRATCH/err"; } 2>&1 )
  status=$?
  whole=$(echo "$cpu" | awk '{ printf "%d", ($1 + $2) * 100 }')
  err=$(cat "$SCRATCH/err")
  expect_status 0
  parts_are .expected || fail "the uninterrupted run gave wrong results"
  for k in $(seq 1 "$INTERRUPTS"); do
    put_parts
    target=$(( 1 + (RANDOM * 32768 + RANDOM) % (whole * 7 / 10 + 1) ))
    "$Q" -q --path="$way" --each a.txt b.txt c.txt >/dev/null 2>"$SCRATCH/err" &
    local pid=$! used
    while used=$(cpu_ticks "$pid") && [ "$used" -lt "$target" ]; do sleep 0.002; done
    kill -INT "$pid" 2>/dev/null
    wait "$pid"
    status=$?
    err=$(cat "$SCRATCH/err")
    if [ "$status" -eq 130 ]; then
      interrupted=$((interrupted + 1))
      expect_told "quorrin: interrupted; no file was changed"
      parts_are "" || fail "interrupted at ${target} ticks: a file changed"
    elif [ "$status" -eq 0 ]; then
      completed=$((completed + 1))
      parts_are .expected || fail "completed at ${target} ticks with wrong results"
    else
      fail "exit status $status at ${target} ticks (stderr: $err)"
    fi
    all=$(ls -A | tr '\n' ' ' | sed 's/ $//')
    [ "$all" = "a.txt b.txt c.txt" ] || fail "at ${target} ticks the folder holds: $all"
    expect_no_spill
  done
  [ "$interrupted" -gt "$completed" ] ||
    fail "only $interrupted of $INTERRUPTS runs were interrupted ($completed completed)"
  echo "interrupts, $way path with --each (a whole run uses $whole ticks): $interrupted interrupted, $completed completed"
  TOTAL_INTERRUPTED=$((TOTAL_INTERRUPTED + interrupted))
  TOTAL_COMPLETED=$((TOTAL_COMPLETED + completed))
  rm -f a.txt b.txt c.txt
}

RANDOM=${INTERRUPT_SEED:-$$}
echo "interrupt seed: ${INTERRUPT_SEED:-$$}"
interrupts memory
interrupts streaming
interrupts external
for way in memory streaming external; do interrupts "$way" every; done
for way in memory streaming external; do interrupts_each "$way"; done

# --- An input cut short during the run --------------------------------------------------
# A single input file is read where it lies, mapped. Another program that cuts it
# short while the result is being written (the streaming path reads the input then,
# with the temporary file open) takes bytes away from under the reader. The tool must
# say so, remove its temporary file and end with 1, the output not written. A run
# that finishes before the cut lands is let be; at least one of the tries must land.
shortened_input() {
  begin shortened_input
  local half k landed=0 pid temporaries
  half=$(( $(stat -c %s "$INPUT") / 2 ))
  shopt -s nullglob dotglob
  for k in 1 2 3 4 5; do
    rm -f out.txt
    cp "$INPUT" dict.txt
    "$Q" -q --path=streaming -o out.txt dict.txt >/dev/null 2>"$SCRATCH/err" &
    pid=$!
    temporaries=()
    while kill -0 "$pid" 2>/dev/null && [ "${#temporaries[@]}" -eq 0 ]; do temporaries=(.quorrin-*); done
    truncate -s "$half" dict.txt
    wait "$pid"
    status=$?
    err=$(cat "$SCRATCH/err")
    if [ "$status" -eq 1 ]; then
      landed=$((landed + 1))
      expect_told "quorrin: dict.txt: the file became shorter while it was being read; no file was changed"
      [ ! -e out.txt ] || fail "the output was written from a file cut short"
    elif [ "$status" -ne 0 ]; then
      fail "exit status $status after the input was cut (stderr: $err)"
    fi
    expect_no_temporary .
  done
  shopt -u nullglob dotglob
  [ "$landed" -gt 0 ] || fail "no cut landed while the result was written"
  echo "input cut short: $landed of 5 runs ended on it"
  rm -f dict.txt out.txt
}
shortened_input

# --- Large bad inputs ------------------------------------------------------------------
# One line of 200,000,000 bytes between two copies of a short line, on both paths.
begin huge_line
head -c 200000000 /dev/zero | tr '\0' 'x' >"$SCRATCH/data/line"
{ printf 'a\n'; cat "$SCRATCH/data/line"; printf '\r\na\n'; } >dict.txt
{ printf 'a\r\n'; cat "$SCRATCH/data/line"; printf '\r\n'; } >"$SCRATCH/data/huge_expected"
for way in memory streaming external; do
  run --path="$way" -o "out_$way.txt" dict.txt
  expect_status 0
  cmp -s "out_$way.txt" "$SCRATCH/data/huge_expected" || fail "wrong result on the $way path"
done
expect_no_temporary .
rm -f dict.txt out_*.txt "$SCRATCH/data/line" "$SCRATCH/data/huge_expected"

# More than 4 GiB: a few thousand distinct lines repeated (the 64-bit build).
if [ -n "$LONG_CORPUS" ]; then
  begin over_4_gib
  awk 'BEGIN { for (i = 0; i < 4000; i++) printf "distinct line number %d of the block, padded to a longer length: %060d\n", i, i }' >block.txt
  for i in $(seq 1 100); do cat block.txt; done >chunk.txt
  for i in $(seq 1 110); do cat chunk.txt; done >big.txt
  awk '{ printf "%s\r\n", $0 }' block.txt >expected.txt
  echo "over 4 GiB: $(stat -c %s big.txt) bytes"
  start=$(date +%s%N)
  run -o out.txt big.txt
  echo "over 4 GiB: run of $(( ($(date +%s%N) - start) / 1000000 )) ms"
  expect_status 0
  cmp -s out.txt expected.txt || fail "wrong result over 4 GiB"
  expect_no_temporary .
  rm -f big.txt chunk.txt
fi

echo "fault injection: $cases cases, $TOTAL_INTERRUPTED interrupted runs and $TOTAL_COMPLETED completed ones under SIGINT"
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all fault-injection checks passed, nothing lost"
