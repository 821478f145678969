#!/usr/bin/env bash
# The manual page against the program: the options it describes are the options
# that `quorrin --help` lists, head for head ("-o, --output PATH"); it formats
# without a warning; it has the sections of a section-1 page; its footer carries
# the version that --version shows.
# Usage: manual_page_test.sh PATH/TO/quorrin PATH/TO/quorrin.1
set -u
QUORRIN=$1
PAGE=$2
SOURCE="cli/quorrin.1.in"
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The heads of --help's option lines: an option line starts with two spaces and a
# short option, or six spaces and a long one; the head runs up to the first two
# spaces. Wrapped description lines are indented further and are not heads.
help_heads() {
  "$QUORRIN" --help | grep -E '^(  -[^- ]|      --[^ ])' | sed -E 's/^ +//; s/  .*//' |
    LC_ALL=C sort
}

# The heads of the page's OPTIONS entries: the line after each .TP, with the font
# changes taken out and \- read as -. A head written any other way (a macro line,
# another escape, a bare - that man would show as a hyphen) is reported as such,
# so that it is written like the others.
page_heads() {
  awk '
    /^\.SH/ { inOptions = ($0 ~ /^\.SH "?OPTIONS"?$/); next }
    inOptions && taken { print; taken = 0; next }
    inOptions && /^\.TP/ { taken = 1 }
  ' "$PAGE" | while IFS= read -r head; do
    plain=$(printf '%s' "$head" | sed -E 's/\\f[BIRP]//g')
    case "$plain" in
      .* | *\\[!-]* | *\\ | *[!\\]-* | -*)
        echo "UNREADABLE $head"
        continue ;;
    esac
    printf '%s\n' "$plain" | sed 's/\\-/-/g'
  done | LC_ALL=C sort
}

help=$(help_heads)
page=$(page_heads)
[ -n "$help" ] || fail "no option lines found in 'quorrin --help'"
[ -n "$page" ] || fail "no .TP entries found in the OPTIONS section of $SOURCE"

while IFS= read -r head; do
  [ -n "$head" ] || continue
  case "$head" in
    UNREADABLE*)
      fail "$SOURCE: the OPTIONS head '${head#UNREADABLE }' is not written as the others are," \
        "e.g. \\fB\\-o\\fR, \\fB\\-\\-output\\fR \\fIPATH\\fR (every - as \\-)" ;;
  esac
done <<<"$page"
page=$(grep -v '^UNREADABLE' <<<"$page")

only_help=$(LC_ALL=C comm -23 <(printf '%s\n' "$help") <(printf '%s\n' "$page"))
only_page=$(LC_ALL=C comm -13 <(printf '%s\n' "$help") <(printf '%s\n' "$page"))
while IFS= read -r head; do
  [ -n "$head" ] &&
    fail "'quorrin --help' lists '$head'; the manual page does not: add a .TP entry for it" \
      "to the OPTIONS section of $SOURCE (or change the head there to match)"
done <<<"$only_help"
while IFS= read -r head; do
  [ -n "$head" ] &&
    fail "the manual page ($SOURCE) describes '$head'; 'quorrin --help' does not list it:" \
      "remove it from the page, or add it to the help in cli/main.cpp"
done <<<"$only_page"

# groff's warnings are what `man` would hide or show as broken text.
warnings=$(groff -man -Tutf8 -ww -z "$PAGE" 2>&1)
[ -z "$warnings" ] || fail "groff -man -Tutf8 -ww warns:"$'\n'"$warnings"

text=$(MANWIDTH=80 man -l -P cat "$PAGE" 2>&1)
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES EXAMPLES "SEE ALSO"; do
  grep -qx "$section" <<<"$text" || fail "no $section section in the formatted page"
done
for reference in 'sort(1)' 'uniq(1)'; do
  grep -qF "$reference" <<<"$text" || fail "SEE ALSO does not name $reference"
done
version=$("$QUORRIN" --version)
[ "$(tail -n 1 <<<"$text" | grep -cF "$version")" -eq 1 ] ||
  fail "the page's footer does not show '$version': $(tail -n 1 <<<"$text")"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "manual page: $(wc -l <<<"$help") option heads, the same as --help's; no groff warning"
