"""The server emulator in an application's own tests.

    from olun_pc_sdk.testing import Emulator

    def test_passthrough_button():
        with Emulator() as emu, olun.Session(queued=True) as session:
            session.wait_for_status(olun.Status.HMD_READY)
            my_app.press_passthrough(session)
            emu.expect_command("EnablePassthrough", True)

Emulator() starts olun-emulator with its endpoints in a fresh private
folder, points this process's OLUN_EMU_DIR there (the SDK's stand-in
libraries read it), waits for its ready line, and on exit stops it, removes
the folder and puts OLUN_EMU_DIR back. Open sessions inside it, close them
before it ends, and run one at a time: the environment is the process's.

With pytest, the fixture `olun_emulator` gives each test its own emulator:
import it into the test module or a conftest.py (`from olun_pc_sdk.testing
import olun_emulator`), or load this module as a plugin (`pytest_plugins =
["olun_pc_sdk.testing"]`, which also registers the marker that passes
options: `@pytest.mark.olun_emulator("--no-periodic")`).
"""

import json
import os
import shutil
import subprocess
import tempfile
import threading
from pathlib import Path

from ._library import _loaded, find_library
from ._recording import escape, read_script

EXECUTABLE = "olun-emulator.exe" if os.name == "nt" else "olun-emulator"

ANY = object()
"""expect_command(name, ANY): whatever the value."""


class EmulatorError(AssertionError):
    """An expected line did not come, or the emulator refused a command. An
    AssertionError, so that test runners report it as a failed check; the
    message lists what the emulator printed."""


def find_emulator():
    """olun-emulator beside an SDK library this process loaded, else beside
    the one find_library() finds, else on PATH. Beside a library means in its
    folder (a build tree's bin/, the Windows layout) or in the bin/ folder
    next to it (the installed Linux layout: the library in lib/, the
    emulator in bin/)."""
    libraries = [Path(path).parent for path in list(_loaded)]
    try:
        libraries.append(Path(find_library()).parent)
    except OSError:
        pass
    searched = []
    for library in libraries:
        for folder in (library, library.parent / "bin"):
            if (folder / EXECUTABLE).is_file():
                return str(folder / EXECUTABLE)
            if str(folder) not in searched:
                searched.append(str(folder))
    found = shutil.which(EXECUTABLE)
    if found:
        return found
    raise FileNotFoundError("%s not found in %s nor on PATH; pass executable=" %
                            (EXECUTABLE, ", ".join(searched) or "the SDK library's folder (no SDK library found)"))


class Emulator:
    """olun-emulator as a child process on a private endpoint.

    args: its options (see olun-emulator --help), e.g. "--quiet" or
    "--fps-interval", "100". script: a script or recording for it to play
    (--script). timeout: the default wait of the expect_* methods, seconds.

    lines: every line it printed so far, parsed (dicts). The expect_*
    methods wait for a line from the cursor on, return it and move the
    cursor past it, so successive expectations match in order; a line that
    came before the cursor (mark() moves it to the end) is not seen again.
    """

    def __init__(self, *args, script=None, executable=None, timeout=10.0):
        self.args = [str(a) for a in args]
        if script is not None:
            self.args += ["--script", str(script)]
        self.executable = executable
        self.timeout = timeout
        self.directory = None
        self.lines = []
        self._cursor = 0
        self._grew = threading.Condition()
        self._process = None
        self._reader = None
        self._saved_dir = None

    # -- life cycle --------------------------------------------------------

    def start(self):
        if self._process is not None:
            raise RuntimeError("the emulator is already running")
        executable = self.executable or find_emulator()
        self.directory = tempfile.mkdtemp(prefix="olun-emu-")
        self._saved_dir = os.environ.get("OLUN_EMU_DIR")
        os.environ["OLUN_EMU_DIR"] = self.directory
        try:
            self._process = subprocess.Popen([executable, *self.args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                             env=dict(os.environ, OLUN_EMU_DIR=self.directory))
            self._reader = threading.Thread(target=self._read, name="olun-emulator output", daemon=True)
            self._reader.start()
            self.expect({"event": "ready"})
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        """Quits the emulator (killed if it does not end within `timeout`),
        removes its folder and restores OLUN_EMU_DIR. Safe to call twice."""
        process, self._process = self._process, None
        if process is not None:
            try:
                if "--script" in self.args:
                    # Reading its script, it does not read its input.
                    process.terminate()
                else:
                    process.stdin.write(b"quit\n")
                process.stdin.close()
            except OSError:
                pass
            try:
                process.wait(self.timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            self._reader.join(self.timeout)
            process.stdout.close()
        if self.directory is not None:
            if self._saved_dir is None:
                os.environ.pop("OLUN_EMU_DIR", None)
            else:
                os.environ["OLUN_EMU_DIR"] = self._saved_dir
            shutil.rmtree(self.directory, ignore_errors=True)
            self.directory = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    def _read(self):
        for raw in self._process.stdout:
            text = raw.decode("utf-8", "surrogateescape").rstrip("\n")
            try:
                line = json.loads(text)
            except ValueError:
                line = {"text": text}  # help output, for one
            with self._grew:
                self.lines.append(line)
                self._grew.notify_all()
        with self._grew:
            self.lines.append({"event": "output-ended"})
            self._grew.notify_all()

    # -- waiting for lines -------------------------------------------------

    def mark(self):
        """Moves the cursor past every line so far; returns its position."""
        with self._grew:
            self._cursor = len(self.lines)
            return self._cursor

    def expect(self, match, timeout=None, what=None):
        """The first line from the cursor on for which `match` holds: a dict
        (every key with that value) or a predicate on the parsed line.
        EmulatorError when none comes within `timeout` or the emulator ends."""
        if isinstance(match, dict):
            subset = match
            match = lambda line: all(k in line and line[k] == v for k, v in subset.items())  # noqa: E731
            what = what or repr(subset)
        found = []

        def done():
            for i in range(self._cursor, len(self.lines)):
                if match(self.lines[i]):
                    found.append(i)
                    return True
            return self.lines[-1:] == [{"event": "output-ended"}]

        with self._grew:
            self._grew.wait_for(done, self.timeout if timeout is None else timeout)
            if not found:
                seen = "\n  ".join(json.dumps(line) for line in self.lines[self._cursor:])
                raise EmulatorError("the emulator never printed %s; from the cursor on it printed:\n  %s" %
                                    (what or "the line expected", seen or "(nothing)"))
            self._cursor = found[0] + 1
            return self.lines[found[0]]

    def expect_command(self, name, value=ANY, timeout=None):
        """What the application sent, by name: a command on the status
        channel ("EnablePassthrough", "SET_O2T_PARAMETER") or a variable it
        set on the pipe ("SET_O2T_PARAMETER_HMD", "CMD_EYE_CALIBRATION"),
        with `value` (True/False, a number or a text; ANY for whatever).
        Returns the parsed line: channel, op, name, type, value, flag."""

        def match(line):
            return (line.get("op") in ("command", "set") and line.get("name") == name and
                    (value is ANY or (line.get("value") == value and type(line.get("value")) is type(value))))

        shown = name if value is ANY else "%s = %r" % (name, value)
        return self.expect(match, timeout, "the application's " + shown)

    def expect_connected(self, channel, timeout=None):
        """A client of "status" or "pipe" was greeted."""
        return self.expect({"channel": channel, "event": "connected"}, timeout)

    # -- commands ----------------------------------------------------------

    def send(self, line):
        """One line of the emulator's command language, not waited for."""
        if self._process is None:
            raise RuntimeError("the emulator is not running")
        if "\n" in line or "\r" in line:
            raise ValueError("one command at a time, without line ends (escape texts with status() and var())")
        self._process.stdin.write(line.encode("utf-8", "surrogateescape") + b"\n")
        self._process.stdin.flush()

    def command(self, line, timeout=None):
        """Sends a command and waits for its ack (EmulatorError for its error
        line). The cursor is not moved: lines printed meanwhile stay to be
        expected."""
        with self._grew:
            start = len(self.lines)
        self.send(line)
        shown = line.rstrip(" \r")

        def answered(entry):
            return entry.get("command") == shown and entry.get("event") in ("ack", "error")

        with self._grew:
            ok = self._grew.wait_for(
                lambda: any(answered(entry) for entry in self.lines[start:]) or
                self.lines[-1:] == [{"event": "output-ended"}], self.timeout if timeout is None else timeout)
            answer = next((entry for entry in self.lines[start:] if answered(entry)), None)
        if not ok or answer is None:
            raise EmulatorError("the emulator did not answer %r" % line)
        if answer["event"] == "error":
            raise EmulatorError("the emulator refused %r: %s" % (line, answer.get("reason")))
        return answer

    def status(self, name, value):
        """A status entry under the server's name ("FPS", "HMD Name") to every
        status viewer; any text, escaped here."""
        return self.command("status %s=%s" % (escape(name, True), escape(str(value))))

    def var(self, name, value):
        """A text variable ("Battery", "GET_O2T_PARAMETER_HMD_RES") to every
        pipe client."""
        return self.command("var %s=%s" % (escape(name, True), escape(str(value))))

    def play(self, path):
        """Sends every line of a script or recording; its sleeps keep their
        timing. Returns at once."""
        with open(path, encoding="utf-8") as f:
            for raw in f:
                self.send(raw.rstrip("\r\n"))

    def wait_played(self, path, timeout=None):
        """For an emulator given script=path: waits until it has answered
        every step of the script (an ack or error line each)."""
        steps = len(read_script(path))

        def answered():
            return sum(1 for line in self.lines if "command" in line and line.get("event") in ("ack", "error"))

        def done():
            return answered() >= steps or self.lines[-1:] == [{"event": "output-ended"}]

        with self._grew:
            self._grew.wait_for(done, self.timeout if timeout is None else timeout)
            if answered() < steps:
                raise EmulatorError("the emulator answered %d of the %d steps of %s" % (answered(), steps, path))
            self._cursor = len(self.lines)


def pytest_configure(config):
    config.addinivalue_line("markers", "olun_emulator(*args, script=None): options of the olun_emulator fixture")


try:
    import pytest
except ImportError:  # pragma: no cover - the module works without pytest
    pytest = None

if pytest is not None:
    @pytest.fixture
    def olun_emulator(request):
        """An Emulator for one test; options from @pytest.mark.olun_emulator."""
        marker = request.node.get_closest_marker("olun_emulator")
        args = marker.args if marker else ()
        kwargs = marker.kwargs if marker else {}
        with Emulator(*args, **kwargs) as emu:
            yield emu

