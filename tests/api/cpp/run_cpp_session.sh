#!/usr/bin/env bash
# Runs the C++ session sample (examples/cpp_session) as a new user would:
# with no server (it must say that nothing answers, exit 3), then against the
# emulator (it must see the link connect, the greeting and an answer, exit 0).
#   run_cpp_session.sh SAMPLE EMULATOR [RUNNER...]
# RUNNER runs a program of the build that cannot run by itself (the Windows
# build: cmake/wine-run --prefix DIR); Windows programs get OLUN_EMU_DIR as a
# Windows path.
set -euo pipefail
. "$(dirname "$0")/../../support/emulator.sh"
sample=$1
emulator=$2
shift 2
runner=("$@")

dir=$(mktemp -d "${TMPDIR:-/tmp}/olun-cpp-session-XXXXXX")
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
emulator_dir "$sample" "$dir"

expect() {  # expect WHAT TEXT OUTPUT
  if ! grep -qF -- "$2" <<<"$3"; then
    printf 'FAILED: %s: no line with "%s" in:\n%s\n' "$1" "$2" "$3" >&2
    exit 1
  fi
}

status=0
out=$("${runner[@]}" "$sample" 1 </dev/null | tr -d '\r') || status=$?
[ "$status" -eq 3 ] || { printf 'FAILED: without a server the exit status is %s, not 3:\n%s\n' "$status" "$out" >&2; exit 1; }
expect "no server" "Olun_Init() = 0: the pipe client started" "$out"
expect "no server" 'no answer: pipe link without "Connect Ready", status viewer without a status entry' "$out"

# The emulator serves until its control FIFO, held by this script, ends; its
# first line says that it listens.
start_emulator "$dir" "$emulator" --no-periodic

status=0
out=$("${runner[@]}" "$sample" 30 </dev/null | tr -d '\r') || status=$?
[ "$status" -eq 0 ] || { printf 'FAILED: with the emulator the exit status is %s, not 0:\n%s\n' "$status" "$out" >&2; exit 1; }
expect "emulator" "log: [TambPipeClient] Connect Ready " "$out"
expect "emulator" "the pipe link is connected" "$out"
expect "emulator" "status 2004 HMD_NAME = Olun Emulated HMD" "$out"
expect "emulator" "the pipe link is connected and the status viewer answers" "$out"
expect "emulator" "HMD parameters: (nothing stored yet)" "$out"
echo quit >&3
echo "ok: $(basename "$sample")"
