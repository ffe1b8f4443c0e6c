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
    collected by a reader thread, commands go to its standard input."""

    def __init__(self, executable, directory, arguments):
        self.directory = directory
        self._lines = []
        self._grew = threading.Condition()
        self._process = subprocess.Popen([str(executable), *arguments], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, encoding="utf-8", errors="replace",
                                         env=dict(os.environ, OLUN_EMU_DIR=directory))
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.wait_for({"event": "ready"})

    def _read(self):
        for text in self._process.stdout:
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
            return self._lines[-1:] == [{"event": "output-ended"}]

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

    def close(self):
        try:
            self._process.stdin.write("quit\n")
            self._process.stdin.close()
            self._process.wait(TIMEOUT)
        except (OSError, subprocess.TimeoutExpired):
            self._process.kill()
            self._process.wait()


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
