#!/usr/bin/env bash
# Runs the console's tour against the emulator, as scripts/demo does: the
# tour checks every answer itself, and its exit status says whether all came.
#   run_console_tour.sh CONSOLE EMULATOR [RUNNER...]
# RUNNER is what runs a program of the build, if it cannot run by itself
# (the Windows build: cmake/wine-run --prefix DIR). Windows programs get
# OLUN_EMU_DIR as a Windows path.
set -euo pipefail
console=$1
emulator=$2
shift 2
runner=("$@")

dir=$(mktemp -d "${TMPDIR:-/tmp}/olun-console-tour-XXXXXX")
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

status=0
"${runner[@]}" "$console" --tour </dev/null || status=$?
echo quit >&3
exec 3>&-
wait "$emu_pid" || true
emu_pid=
if [ "$status" -ne 0 ]; then
  echo "FAILED: the tour ended with $status; what the emulator received:" >&2
  tail -n 40 "$dir/emulator.log" >&2 || true
  exit 1
fi
