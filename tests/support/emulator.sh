# Sourced by the test scripts that drive the emulator through FIFOs. Both
# functions run programs through "${runner[@]}" (empty, or what runs a
# program of the Windows build: cmake/wine-run --prefix DIR).

# emulator_dir PROGRAM DIR: exports OLUN_EMU_DIR=DIR as PROGRAM reads it, a
# Windows path for a Windows program.
emulator_dir() {
  case "$1" in
    *.exe) OLUN_EMU_DIR="Z:${2//\//\\}" ;;
    *) OLUN_EMU_DIR=$2 ;;
  esac
  export OLUN_EMU_DIR
}

# start_emulator DIR EMULATOR [ARG...]: starts the emulator with its standard
# input on the FIFO DIR/control, which this shell holds open as descriptor 3
# (it serves until that ends or gets "quit"), and waits for its ready line,
# the first: it listens. The rest of its output goes into DIR/emulator.log.
# Sets emu_pid; exits the script when the emulator does not start.
start_emulator() {
  local dir=$1 ready=
  shift
  mkfifo "$dir/control" "$dir/output"
  "${runner[@]}" "$@" <"$dir/control" >"$dir/output" 2>"$dir/emulator.err" &
  emu_pid=$!
  exec 3>"$dir/control" 4<"$dir/output"
  # Wine's first start of a program can take seconds.
  read -r -t 60 -u 4 ready || true
  case "$ready" in
    *'"event":"ready"'*) ;;
    *) echo "FAILED: the emulator did not start: $ready" >&2; cat "$dir/emulator.err" >&2; exit 1 ;;
  esac
  cat <&4 >"$dir/emulator.log" &
  exec 4<&-
}
