#!/usr/bin/env bash
# Runs the console against the emulator:
#   tour   its tour, as scripts/demo does: the tour checks every answer
#          itself, and its exit status says whether all came;
#   piped  interactive, its commands from a pipe, as a script would drive it.
#   run_console.sh tour|piped CONSOLE EMULATOR [RUNNER...]
# RUNNER is what runs a program of the build, if it cannot run by itself
# (the Windows build: cmake/wine-run --prefix DIR). Windows programs get
# OLUN_EMU_DIR as a Windows path.
set -euo pipefail
mode=$1
console=$2
emulator=$3
shift 3
runner=("$@")

dir=$(mktemp -d "${TMPDIR:-/tmp}/olun-console-XXXXXX")
emu_pid=
cleanup() {
  exec 3>&- 4<&- 2>/dev/null || true
  if [ -n "$emu_pid" ]; then
    kill "$emu_pid" 2>/dev/null || true
    wait "$emu_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
case "$console" in
  *.exe) OLUN_EMU_DIR="Z:${dir//\//\\}" ;;
  *) OLUN_EMU_DIR=$dir ;;
esac
export OLUN_EMU_DIR

# The emulator serves until this script says quit on its standard input,
# whose FIFO the script holds open. Its output comes through a FIFO until its
# ready line (the first: it listens), then goes into a log.
mkfifo "$dir/control" "$dir/output"
"${runner[@]}" "$emulator" <"$dir/control" >"$dir/output" 2>"$dir/emulator.err" &
emu_pid=$!
exec 3>"$dir/control" 4<"$dir/output"
ready=
# Wine's first start of a program can take seconds.
read -r -t 60 -u 4 ready || true
case "$ready" in
  *'"event":"ready"'*) ;;
  *) echo "FAILED: the emulator did not start: $ready" >&2; cat "$dir/emulator.err" >&2; exit 1 ;;
esac
cat <&4 >"$dir/emulator.log" &
exec 4<&-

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

# The end of the input is quit.
out=$(printf 'help\n' | "${runner[@]}" "$console") || status=$?
stop_emulator
[ "$status" -eq 0 ] || { printf 'FAILED: the console ended with %s:\n%s\n' "$status" "$out" >&2; exit 1; }
expect "result Olun_Init() = 0" "$out"
expect "> help" "$out"
expect "quit                      Olun_Release and leave (also Ctrl-D)" "$out"
expect "> quit" "$out"
expect "result Olun_Release() = 0" "$out"
