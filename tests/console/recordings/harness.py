"""What the recording tests share: olun-console as a child process that
records, the emulator (olun_pc_sdk.testing.Emulator), and the comparison of
two recordings."""

import argparse
import os
import statistics
import subprocess
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "bindings" / "python"))

from olun_pc_sdk import read_script  # noqa: E402
from olun_pc_sdk.testing import Emulator, EmulatorError  # noqa: E402

TIMEOUT = 30.0


def options():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="folder of olun-console and olun-emulator")
    parser.add_argument("--samples", required=True, help="folder of the sample recordings")
    parsed, rest = parser.parse_known_args()
    sys.argv[1:] = rest
    return parsed


class Console:
    """olun-console --plain --record PATH: commands go to its standard input,
    its output lines are collected; closing the input ends it."""

    def __init__(self, folder, record):
        self._lines = []
        self._grew = threading.Condition()
        self._process = subprocess.Popen([str(Path(folder) / "olun-console"), "--plain", "--record", str(record)],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=dict(os.environ))
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self._process.stdout:
            with self._grew:
                self._lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._grew.notify_all()
        with self._grew:
            self._lines.append(None)
            self._grew.notify_all()

    def count(self, prefix):
        with self._grew:
            return sum(1 for line in self._lines if line is not None and line.startswith(prefix))

    def wait_count(self, prefix, count, timeout=TIMEOUT):
        """Waits until `count` output lines begin with `prefix`."""
        def done():
            return self.count(prefix) >= count or (self._lines and self._lines[-1] is None)

        with self._grew:
            self._grew.wait_for(done, timeout)
            if self.count(prefix) < count:
                raise EmulatorError("the console printed %d lines beginning %r, not %d; it printed:\n  %s" %
                                    (self.count(prefix), prefix, count, "\n  ".join(map(str, self._lines))))

    def send(self, line):
        self._process.stdin.write(line.encode() + b"\n")
        self._process.stdin.flush()

    def finish(self):
        """Ends the console as Ctrl-D does; its exit status."""
        self._process.stdin.close()
        try:
            return self._process.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
            raise
        finally:
            self._reader.join(TIMEOUT)
            self._process.stdout.close()


def entries(path):
    """The status and var steps of a recording: (verb, name, value, at, segment),
    `segment` counting the down steps before it."""
    out = []
    segment = 0
    for step in read_script(path):
        if step.verb == "down":
            segment += 1
        elif step.verb in ("status", "var"):
            out.append((step.verb, step.name, step.value, step.at, segment))
    return out


def by_name(recorded):
    names = {}
    for verb, name, value, _, _ in recorded:
        names.setdefault((verb, name), []).append(value)
    return names


def replay(folder, script, record, speed=None):
    """Plays `script` with olun-emulator --script to olun-console --record
    `record`, until the emulator is through with it."""
    args = ["--speed", str(speed)] if speed else []
    with Emulator(*args, script=script, executable=str(Path(folder) / "olun-emulator"), timeout=TIMEOUT) as emu:
        # The greeting is off before any client connects.
        emu.expect({"event": "ack", "command": "greeting off"})
        console = Console(folder, record)
        try:
            emu.wait_played(script, timeout=TIMEOUT + 2 * max((s.at for s in read_script(script)), default=0) / 1000)
            # The last entries may still be on their way through the SDK.
            console.wait_count("status ", len(entries(script)))
        finally:
            status = console.finish()
    if status != 0:
        raise AssertionError("olun-console ended with %d" % status)


def timing(first, second, speed=1.0):
    """How far the entries of `second` are from those of `first` (same names,
    same order per name), in ms, each time counted from the first entry of its
    segment (the start, or the server's return after a down): a list of
    differences, and the shifts of the segments' starts."""
    def relative(recorded):
        starts = {}
        for _, _, _, at, segment in recorded:
            starts.setdefault(segment, at)
        per_name = {}
        for verb, name, value, at, segment in recorded:
            per_name.setdefault((verb, name), []).append((at - starts[segment], segment))
        return per_name, starts

    a, a_starts = relative(first)
    b, b_starts = relative(second)
    differences = []
    for key, times in a.items():
        for (ta, _), (tb, _) in zip(times, b.get(key, [])):
            differences.append(abs(tb - ta / speed))
    shifts = [b_starts[s] - a_starts[s] / speed for s in a_starts if s in b_starts and s > 0]
    return differences, shifts


def report(label, differences, shifts):
    if not differences:
        return
    ordered = sorted(differences)
    print("%s: %d entries; from their segment's start: mean %.1f ms, 95th percentile %.0f ms, most %.0f ms; "
          "segment starts after a down later by %s ms" %
          (label, len(ordered), statistics.mean(ordered), ordered[int(0.95 * (len(ordered) - 1))], ordered[-1],
           ", ".join("%.0f" % s for s in shifts) or "-"))
