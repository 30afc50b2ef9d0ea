#!/usr/bin/env bash
# Checks the manual pages lgctl(1) and lgsim(1) against the programs, so that a page written by
# hand cannot drift from what its program does:
#   - man renders each page without a warning (as lintian asks it to);
#   - each page has its sections: NAME, SYNOPSIS, DESCRIPTION, OPTIONS, then lgctl's COMMANDS
#     and lgsim's FAULTS, EXAMPLES, lgctl's ENVIRONMENT, EXIT STATUS, FILES, SEE ALSO;
#   - every option that `PROGRAM --help` names, and for lgctl every command and every option of
#     `lgctl COMMAND --help`, is on the page; every command in COMMANDS, every fault of lgsim's
#     --help in FAULTS;
#   - lgctl's EXAMPLES show the technician's first minutes (ports, probe, info, atr) and its
#     ENVIRONMENT names LGDRIVER_TRACE_FILE, LGDRIVER_TRACE_MAX_KB and LGDRIVER_METRICS_FILE.
# lgctl and lgsim are the ones on PATH. The pages are the installed ones (`man lgctl`), or with
# --source DIR the files DIR/lgctl.1 and DIR/lgsim.1 (a build's man/ folder).
# Usage: scripts/check-man-pages.sh [--source DIR]
set -euo pipefail
source_dir=""
if [ "${1:-}" = --source ]; then
  source_dir="$2"
fi
fail() {
  echo "check-man-pages: $*" >&2
  exit 1
}
export LC_ALL=C.UTF-8 MANWIDTH=200 MAN_KEEP_FORMATTING= MANROFFSEQ=
page_args() { if [ -n "$source_dir" ]; then echo "-l $source_dir/$1.1"; else echo "$1"; fi; }

# The text of one section of a rendered page: from its heading to the next one.
section() { awk -v want="$1" '/^[A-Z][A-Z ]*$/ { on = ($0 == want); next } on' <<<"$2"; }
# Whether TEXT names OPTION as a word of its own (-p, not -port; --json, not --json-x).
names() { grep -qE -- "(^|[^[:alnum:]_-])$2([^[:alnum:]_-]|\$)" <<<"$1"; }
# The options of a CLI11 help text: the first words of its lines under "Options:".
options_of() {
  awk '/^Options:/ { on = 1; next } /^[^ ]/ { on = 0 } on && /^  -/' <<<"$1" |
    sed -E 's/^  ([^ ]*).*/\1/' | tr ',' '\n' | grep -E '^-' | sort -u
}

for tool in lgctl lgsim; do
  command -v "$tool" >/dev/null || fail "no $tool on PATH"
  # shellcheck disable=SC2046
  warnings="$(man --warnings -E UTF-8 -Tutf8 -Z $(page_args "$tool") 2>&1 >/dev/null)" ||
    fail "man cannot render $tool(1): $warnings"
  [ -z "$warnings" ] || fail "$tool(1) renders with warnings:"$'\n'"$warnings"
  # shellcheck disable=SC2046
  page="$(man $(page_args "$tool") 2>&1)" || fail "man $tool: $page"
  headings="$(grep -E '^[A-Z][A-Z ]*$' <<<"$page" | xargs)"
  if [ "$tool" = lgctl ]; then
    want="NAME SYNOPSIS DESCRIPTION OPTIONS COMMANDS EXAMPLES ENVIRONMENT EXIT STATUS FILES SEE ALSO"
  else
    want="NAME SYNOPSIS DESCRIPTION OPTIONS FAULTS EXAMPLES EXIT STATUS FILES SEE ALSO"
  fi
  [ "$headings" = "$want" ] || fail "$tool(1) has the sections \"$headings\", not \"$want\""

  help="$("$tool" --help)"
  for option in $(options_of "$help"); do
    names "$page" "$option" || fail "$tool(1) does not name $option, which $tool --help names"
  done
  checked="$(options_of "$help" | wc -l) options"

  if [ "$tool" = lgctl ]; then
    commands_text="$(section COMMANDS "$page")"
    commands="$(awk '/^Subcommands:/ { on = 1; next } /^[^ ]/ { on = 0 } on && /^  [a-z]/ { print $1 }' \
      <<<"$help")"
    [ -n "$commands" ] || fail "lgctl --help lists no commands"
    for command in $commands; do
      names "$commands_text" "$command" || fail "lgctl(1)'s COMMANDS do not name $command"
      for option in $(options_of "$(lgctl "$command" --help)"); do
        names "$page" "$option" ||
          fail "lgctl(1) does not name $option, which lgctl $command --help names"
      done
    done
    checked="$checked, $(wc -w <<<"$commands") commands and their options"
    examples="$(section EXAMPLES "$page")"
    for command in ports probe info atr; do
      grep -qE "^ +lgctl( -p [^ ]+)? $command\$" <<<"$examples" ||
        fail "lgctl(1)'s EXAMPLES do not show lgctl $command"
    done
    environment="$(section ENVIRONMENT "$page")"
    for variable in LGDRIVER_TRACE_FILE LGDRIVER_TRACE_MAX_KB LGDRIVER_METRICS_FILE; do
      grep -qE "^ +$variable\$" <<<"$environment" || fail "lgctl(1)'s ENVIRONMENT lacks $variable"
    done
  else
    faults_text="$(section FAULTS "$page")"
    # The faults of lgsim --help, as "  name   what it does" lines after "Faults (...":
    # result=0xXXXX and delay_ms=N are named up to their '='.
    faults="$(awk '/^Faults/ { on = 1; next } on && /^[^ ]/ { on = 0 } on && /^  [a-z]/ { print $1 }' \
      <<<"$help" | sed -E 's/=.*/=/')"
    [ -n "$faults" ] || fail "lgsim --help lists no faults"
    for fault in $faults; do
      grep -qE "^ +${fault}" <<<"$faults_text" || fail "lgsim(1)'s FAULTS do not name $fault"
    done
    checked="$checked, $(wc -w <<<"$faults") faults"
  fi
  echo "check-man-pages: $tool(1): its sections, and the $checked of its --help"
done
