#!/usr/bin/env bash
# Runs a first-session sample as a new user would: with no server (Olun_Init
# still gives 0, and the sample must say that nothing answers), then against
# the emulator (the sample must see "Connect Ready" and an answer).
#   run_first_session.sh SAMPLE EMULATOR
set -euo pipefail
sample=$1
emulator=$2

dir=$(mktemp -d "${TMPDIR:-/tmp}/olun-first-session-XXXXXX")
emu_pid=
cleanup() {
  if [ -n "$emu_pid" ]; then kill "$emu_pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
export OLUN_EMU_DIR=$dir

expect() {  # expect WHAT TEXT OUTPUT
  if ! grep -qF -- "$2" <<<"$3"; then
    printf 'FAILED: %s: no line with "%s" in:\n%s\n' "$1" "$2" "$3" >&2
    exit 1
  fi
}

status=0
out=$("$sample" 1) || status=$?
[ "$status" -eq 3 ] || { printf 'FAILED: without a server the exit status is %s, not 3:\n%s\n' "$status" "$out" >&2; exit 1; }
expect "no server" "Olun_Init() = 0: the pipe client started" "$out"
expect "no server" 'no answer: pipe link without "Connect Ready", status viewer without a status entry' "$out"

# The emulator's first line says that it listens.
exec 3< <(exec "$emulator" --no-periodic </dev/null)
emu_pid=$!
read -r -t 10 ready <&3 || true
case "$ready" in *'"event":"ready"'*) ;; *) echo "FAILED: the emulator did not start: $ready" >&2; exit 1 ;; esac
cat <&3 >/dev/null &

status=0
out=$("$sample" 10) || status=$?
[ "$status" -eq 0 ] || { printf 'FAILED: with the emulator the exit status is %s, not 0:\n%s\n' "$status" "$out" >&2; exit 1; }
expect "emulator" "log: [TambPipeClient] Connect Ready " "$out"
expect "emulator" "the pipe link is connected and the status viewer answers" "$out"
expect "emulator" "HMD parameters: (nothing stored yet)" "$out"
echo "ok: $(basename "$sample")"
