#!/usr/bin/env bash
# Runs the console against the emulator:
#   tour   its tour, as scripts/demo does: the tour checks every answer
#          itself, and its exit status says whether all came;
#   piped  interactive, its commands from a pipe, as a script would drive it;
#   interrupt  the tour stopped by SIGINT (Ctrl-C) at two points, each sent
#          once the tour has printed the title of that step.
#   run_console.sh tour|piped|interrupt CONSOLE EMULATOR [RUNNER...]
# RUNNER is what runs a program of the build, if it cannot run by itself
# (the Windows build: cmake/wine-run --prefix DIR). Windows programs get
# OLUN_EMU_DIR as a Windows path.
set -euo pipefail
. "$(dirname "$0")/../../support/emulator.sh"
mode=$1
console=$2
emulator=$3
shift 3
runner=("$@")

dir=$(mktemp -d "${TMPDIR:-/tmp}/olun-console-XXXXXX")
emu_pid=
console_pid=
cleanup() {
  exec 3>&- 4<&- 5<&- 2>/dev/null || true
  if [ -n "$console_pid" ]; then
    kill "$console_pid" 2>/dev/null || true
    wait "$console_pid" 2>/dev/null || true
  fi
  if [ -n "$emu_pid" ]; then
    kill "$emu_pid" 2>/dev/null || true
    wait "$emu_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
emulator_dir "$console" "$dir"

# The emulator serves until this script says quit on its standard input,
# whose FIFO the script holds open. Its output comes through a FIFO until its
# ready line (the first: it listens), then goes into a log.
start_emulator "$dir" "$emulator"

stop_emulator() {
  echo quit >&3
  exec 3>&-
  wait "$emu_pid" || true
  emu_pid=
}

expect() {  # expect TEXT OUTPUT
  if ! grep -qF -- "$1" <<<"$2"; then
    printf 'FAILED: no line with "%s" in:\n%s\n' "$1" "$2" >&2
    exit 1
  fi
}

status=0
if [ "$mode" = tour ]; then
  "${runner[@]}" "$console" --tour </dev/null || status=$?
  stop_emulator
  if [ "$status" -ne 0 ]; then
    echo "FAILED: the tour ended with $status; what the emulator received:" >&2
    tail -n 40 "$dir/emulator.log" >&2 || true
    exit 1
  fi
  exit 0
fi

if [ "$mode" = interrupt ]; then
  # Step 2 calls Olun_Init, which pauses for 1000 ms; step 6 waits for the
  # server's answers. Wherever the signal lands, the tour must end at once
  # with exit status 130, and fail no check for what it stopped waiting for.
  for step in 2 6; do
    rm -f "$dir/tour"
    mkfifo "$dir/tour"
    "${runner[@]}" "$console" --tour </dev/null >"$dir/tour" 2>&1 &
    console_pid=$!
    exec 5<"$dir/tour"
    out= sent=
    while IFS= read -r -t 60 -u 5 line; do
      out+=$line$'\n'
      if [[ $line == "== $step. "* ]]; then
        kill -INT "$console_pid"
        sent=yes
        break
      fi
    done
    # The rest, until the console closes its output.
    out+=$(cat <&5)
    exec 5<&-
    status=0
    wait "$console_pid" || status=$?
    console_pid=
    [ -n "$sent" ] || { printf 'FAILED: the tour never reached step %s:\n%s\n' "$step" "$out" >&2; exit 1; }
    if [ "$status" -ne 130 ]; then
      printf 'FAILED: SIGINT at step %s: exit status %s, not 130:\n%s\n' "$step" "$status" "$out" >&2
      exit 1
    fi
    if grep -q 'FAILED' <<<"$out"; then
      printf 'FAILED: SIGINT at step %s: the tour reported failures it did not see:\n%s\n' "$step" "$out" >&2
      exit 1
    fi
    last=$(tail -n 1 <<<"$out")
    case "$last" in
      "Tour interrupted after "*"; the remaining steps were not run.") ;;
      *) printf 'FAILED: SIGINT at step %s: the last line is not the interruption:\n%s\n' "$step" "$out" >&2; exit 1 ;;
    esac
  done
  stop_emulator
  exit 0
fi

# The end of the input is quit; the console's own init and quit are not
# counted among the commands.
out=$(printf 'help\n\nvalue 2005\n' | "${runner[@]}" "$console") || status=$?
stop_emulator
[ "$status" -eq 0 ] || { printf 'FAILED: the console ended with %s:\n%s\n' "$status" "$out" >&2; exit 1; }
expect "result Olun_Init() = 0" "$out"
expect "> help" "$out"
expect "quit                      Olun_Release and leave (also Ctrl-D)" "$out"
expect "> quit" "$out"
expect "result Olun_Release() = 0" "$out"
summary=$(tail -n 1 <<<"$out")
summary_pattern='^Session summary: [0-9]+\.[0-9] s, pipe link (connected [0-9]+\.[0-9] s|never connected); [0-9]+ status entr(y|ies), [0-9]+ log lines?, 2 commands\.$'
if ! [[ $summary =~ $summary_pattern ]]; then
  printf 'FAILED: the last line is not the summary of 2 commands:\n%s\n' "$out" >&2
  exit 1
fi
