#!/usr/bin/env bash
# Bad command lines of the console and of the first-session samples: each
# is refused before anything starts, with exit status 2, nothing on standard
# output and one line on standard error that says what is wrong; --help
# prints the usage and exits 0.
#   run_command_lines.sh console|first-session PROGRAM [RUNNER...]
set -euo pipefail
kind=$1
program=$2
shift 2
runner=("$@")

dir=$(mktemp -d "${TMPDIR:-/tmp}/olun-command-lines-XXXXXX")
trap 'rm -rf "$dir"' EXIT
failed=0

# check STATUS TEXT ARG...: TEXT must be in the one line of standard error
# (for STATUS 0, at the start of standard output).
check() {
  local want=$1 text=$2
  shift 2
  local status=0
  "${runner[@]}" "$program" "$@" </dev/null >"$dir/out" 2>"$dir/err" || status=$?
  local out err lines
  out=$(tr -d '\r' <"$dir/out")
  err=$(tr -d '\r' <"$dir/err")
  lines=$(grep -c '' <<<"$err" || true)
  if [ "$want" -eq 0 ]; then
    [ "$status" -eq 0 ] && [[ $out == "$text"* ]] && [ -z "$err" ] && return 0
  else
    [ "$status" -eq "$want" ] && [ -z "$out" ] && [ "$lines" -eq 1 ] && [[ $err == *"$text"* ]] && return 0
  fi
  printf 'FAILED: %s %s: exit status %s (wanted %s and "%s")\nstandard output:\n%s\nstandard error:\n%s\n' \
    "$(basename "$program")" "$*" "$status" "$want" "$text" "$out" "$err" >&2
  failed=1
}

case "$kind" in
  console)
    check 2 "olun-console: --record needs a file name: --record FILE (see --help)" --record
    check 2 "--record needs a file name" --record --tour
    check 2 "--record needs a file name" --record=
    check 2 "olun-console: unknown option --bogus (see --help)" --tour --bogus
    check 2 "unknown option -x" -x
    check 2 "unexpected argument extra: options only" --plain extra
    check 2 "--tour, --plain and --help take no value" --plain=yes
    check 0 "Usage: olun-console [--tour] [--plain] [--record FILE]" --help
    ;;
  first-session)
    # One table for both first programs, in C and C++: the same rules and
    # messages, each with its own name.
    name=$(basename "$program" .exe)
    check 2 "$name: SECONDS must be a number, as 5 or 0.5, not \"abc\" (see --help)" abc
    check 2 'SECONDS must be a number, as 5 or 0.5, not "5s"' 5s
    check 2 'SECONDS must be a number, as 5 or 0.5, not ""' ""
    check 2 "SECONDS must be more than 0 and at most 3600, not -1" -1
    check 2 "SECONDS must be more than 0 and at most 3600, not -1" -- -1
    check 2 "SECONDS must be more than 0 and at most 3600, not 0" 0
    check 2 "SECONDS must be more than 0 and at most 3600, not 5000" 5000
    check 2 "SECONDS must be more than 0 and at most 3600, not 1e9" 1e9
    check 2 "SECONDS must be more than 0 and at most 3600, not nan" nan
    check 2 "$name: unknown option --bogus (see --help)" --bogus
    check 2 "unknown option -x" 5 -x
    check 2 "unexpected argument 6: one SECONDS at most" 5 6
    check 0 "Usage: $name [SECONDS]" --help
    check 0 "Usage: $name [SECONDS]" 5 -h
    ;;
  *) echo "run_command_lines.sh: unknown kind $kind" >&2; exit 2 ;;
esac
exit "$failed"
