"""Fixtures: the SDK library of a build and the server emulator next to it."""

import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import olun_pc_sdk as olun  # noqa: E402

TIMEOUT = 10.0


def pytest_addoption(parser):
    parser.addoption("--olun-library", default=None,
                     help="path of the SDK library (default: found as the package finds it)")


@pytest.fixture(scope="session")
def library(request):
    return olun.load(request.config.getoption("--olun-library"))


class Emulator:
    """bin/olun-emulator as a child process: its JSON output lines are
    collected by a reader thread, commands go to its standard input. It can
    be stopped and started again in the same endpoint directory, as a
    server that goes away and comes back."""

    def __init__(self, executable, directory, arguments):
        self.directory = directory
        self._executable = executable
        self._arguments = arguments
        self._lines = []
        self._grew = threading.Condition()
        self._process = None
        self._reader = None
        self.start()

    def start(self):
        assert self._process is None, "the emulator runs already"
        since = self.mark()
        self._process = subprocess.Popen([str(self._executable), *self._arguments], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, encoding="utf-8", errors="replace",
                                         env=dict(os.environ, OLUN_EMU_DIR=self.directory))
        self._reader = threading.Thread(target=self._read, args=(self._process.stdout,), daemon=True)
        self._reader.start()
        self.wait_for({"event": "ready"}, since)

    def _read(self, output):
        for text in output:
            try:
                line = json.loads(text)
            except ValueError:
                line = {"unparsed": text}
            with self._grew:
                self._lines.append(line)
                self._grew.notify_all()
        with self._grew:
            self._lines.append({"event": "output-ended"})
            self._grew.notify_all()

    def mark(self):
        with self._grew:
            return len(self._lines)

    def lines(self, since=0):
        with self._grew:
            return self._lines[since:]

    def wait_for(self, subset, since=0, timeout=TIMEOUT):
        """The first line from index `since` on that holds every key/value of
        `subset`; fails the test when none comes within `timeout`."""
        found = []

        def match():
            for line in self._lines[since:]:
                if all(k in line and line[k] == v for k, v in subset.items()):
                    found.append(line)
                    return True
                if line == {"event": "output-ended"}:
                    return True
            return False

        with self._grew:
            self._grew.wait_for(match, timeout)
        assert found, "emulator never printed %r; it printed %r" % (subset, self._lines[since:])
        return found[0]

    def command(self, text):
        since = self.mark()
        self._process.stdin.write(text + "\n")
        self._process.stdin.flush()
        line = self.wait_for({"command": text}, since)
        assert line["event"] == "ack", line

    def stop(self):
        """Ends the emulator; its endpoints go away with it."""
        process, self._process = self._process, None
        if process is None:
            return
        try:
            process.stdin.write("quit\n")
            process.stdin.close()
            process.wait(TIMEOUT)
        except (OSError, subprocess.TimeoutExpired):
            process.kill()
            process.wait()
        # Its last lines, the end of its output among them, come before
        # anything a next emulator prints.
        self._reader.join(TIMEOUT)

    close = stop


@pytest.fixture(scope="session")
def emulator(library):
    """One emulator for the whole run, in a private endpoint directory.

    OLUN_EMU_DIR is set once, before the first session, and never changed:
    the stand-in libraries read it on their own threads."""
    directory = tempfile.mkdtemp(prefix="olun-emu-py-")
    os.environ["OLUN_EMU_DIR"] = directory
    executable = Path(library.path).parent / ("olun-emulator.exe" if os.name == "nt" else "olun-emulator")
    emu = Emulator(executable, directory, ["--no-periodic"])
    yield emu
    emu.close()
    shutil.rmtree(directory, ignore_errors=True)


def take_until(events, predicate, timeout=TIMEOUT):
    """Items from a queue.Queue until one satisfies `predicate`; returns it.
    Fails the test with what was seen when none comes within `timeout`."""
    seen = []
    while True:
        try:
            item = events.get(timeout=timeout)
        except queue.Empty:
            pytest.fail("nothing matching came; saw %r" % seen)
        if predicate(item):
            return item
        seen.append(item)
