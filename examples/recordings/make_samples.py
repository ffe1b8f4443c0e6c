#!/usr/bin/env python3
"""Makes the sample recordings of this folder again: olun-console --record
against olun-emulator in a few scripted scenarios.

    examples/recordings/make_samples.py [--bin build/dev/bin]

The console's commands are timed by what the emulator answers (the
emulator's own sleeps pace the scenarios), so the samples come out alike on
every run, differing only in the milliseconds.
"""

import argparse
import subprocess
import sys
import threading
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "bindings" / "python"))

from olun_pc_sdk.testing import Emulator  # noqa: E402


class Console:
    def __init__(self, folder, record):
        self.process = subprocess.Popen([str(folder / "olun-console"), "--plain", "--record", str(record)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.lines = []
        self.grew = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.process.stdout:
            with self.grew:
                self.lines.append(raw.decode("utf-8", "replace"))
                self.grew.notify_all()

    def wait(self, prefix, count=1):
        with self.grew:
            if not self.grew.wait_for(lambda: sum(line.startswith(prefix) for line in self.lines) >= count, 30):
                raise SystemExit("the console never printed %r" % prefix)

    def send(self, line):
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def finish(self):
        self.process.stdin.close()
        self.process.wait(30)


def startup(emu, console):
    console.wait("status 2005 ", 3)


def server_restart(emu, console):
    console.wait("status 2005 ", 2)
    emu.command("down 1500")
    console.wait("log [TambPipeClient] Connect Ready", 2)
    console.wait("status 2005 ", 4)


def battery(emu, console):
    console.wait("status 2102 ")
    for level in range(12, -1, -1):
        emu.command("sleep 250")
        emu.var("Battery", level)
    console.wait("status 2102 ", 14)


def parameters(emu, console):
    console.wait("log [TambPipeClient] Connect Ready")
    for device in ("hmd", "right", "left"):
        console.send("set %s brightness=80;ipd=63" % device)
        emu.command("sleep 300")
    console.send("set hmd volume")
    emu.command("sleep 300")
    for device in ("hmd", "right", "left"):
        console.send("get %s brightness;ipd;volume" % device)
        emu.command("sleep 300")
    console.wait("status 3013 ")


SCENARIOS = {
    "startup": (startup, ["--fps-interval", "1000"]),
    "server-restart": (server_restart, ["--fps-interval", "1000"]),
    "battery": (battery, ["--no-periodic"]),
    "parameters": (parameters, ["--no-periodic"]),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=str(HERE.parents[1] / "build" / "dev" / "bin"),
                        help="folder of olun-console and olun-emulator (default: build/dev/bin)")
    folder = Path(parser.parse_args().bin)
    for name, (scenario, args) in SCENARIOS.items():
        with Emulator(*args, executable=str(folder / "olun-emulator")) as emu:
            console = Console(folder, HERE / (name + ".olun"))
            try:
                scenario(emu, console)
            finally:
                console.finish()
        print("wrote", name + ".olun")


if __name__ == "__main__":
    main()
