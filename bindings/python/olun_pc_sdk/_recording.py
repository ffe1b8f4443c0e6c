"""Recordings: what reached the application, as a script that olun-emulator
plays back (olun-emulator --script FILE), and the reading of such scripts.

The format is the emulator's command language (docs/emulator.md): a
`sleep MS` before each step, `status NAME=VALUE` for entries of the status
channel and `var NAME=VALUE` for those of the pipe, under the server's names;
the pipe link's "Not Connect" ... "Connect Ready" as a `down MS`; log lines
and commands as `# N ms` comments. Names and values are escaped so that every
unit comes back exactly.
"""

import contextlib
import threading
import time
from typing import List, NamedTuple, Optional

from ._codes import CONNECT_READY, NOT_CONNECT  # noqa: F401
from ._types import Status

# Code -> (True when it comes through the pipe, the server's name).
_SOURCES = {code: (code.from_pipe, code.server_name) for code in Status}


_HEAD = ("# Olun session: what reached the application, recorded by olun_pc_sdk.Recorder.\n"
         "# Play it back with olun-emulator --script FILE [--speed X] [--loop].\n"
         "# \"# N ms\" comments are log lines and commands, N the time since the start.\n"
         "greeting off\n"
         "periodic off\n")

_SIMPLE = {"\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def escape(text: str, name: bool = False) -> str:
    """`text` in the script language's escaped form: printable ASCII only,
    every UTF-16 unit outside it as \\uXXXX (a lone surrogate too), '=' escaped
    in a name, a blank at the ends that the emulator would trim escaped."""
    units = text.encode("utf-16-le", "surrogatepass")
    out = []
    count = len(units) // 2
    for i in range(count):
        unit = units[2 * i] | units[2 * i + 1] << 8
        c = chr(unit)
        edge = (name and i == 0) or i == count - 1
        if c in _SIMPLE:
            out.append(_SIMPLE[c])
        elif c == "=" and name:
            out.append("\\=")
        elif unit < 0x20 or unit > 0x7E or (c == " " and edge):
            out.append("\\u%04x" % unit)
        else:
            out.append(c)
    return "".join(out)


def unescape(text: str) -> str:
    """The text an escaped name or value stands for; ValueError for an
    escape the emulator would refuse."""
    units = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            units += c.encode("utf-16-le", "surrogatepass")
            i += 1
            continue
        if i + 1 >= len(text):
            raise ValueError("a backslash at the end")
        e = text[i + 1]
        if e == "u":
            digits = text[i + 2:i + 6]
            if len(digits) != 4 or any(d not in "0123456789abcdefABCDEF" for d in digits):
                raise ValueError("\\u needs four hex digits")
            unit = int(digits, 16)
            units += bytes((unit & 0xFF, unit >> 8))
            i += 6
            continue
        plain = {"\\": "\\", "=": "=", "n": "\n", "r": "\r", "t": "\t"}.get(e)
        if plain is None:
            raise ValueError("unknown escape \\" + e)
        units += plain.encode("utf-16-le")
        i += 2
    return units.decode("utf-16-le", "surrogatepass")


class Step(NamedTuple):
    """One line of a script that does something: `verb` ("status", "var",
    "sleep", "down", ...); for status and var the `name` and `value` with
    their escapes decoded; `at` the time in ms at which it runs when played,
    counted from the start by the sleeps and downs before it."""

    verb: str
    name: str
    value: str
    at: int
    line: str


def read_script(path) -> List[Step]:
    """The steps of a script file (a recording or one written by hand), in
    order; comments and blank lines are left out. ValueError names the first
    line that the emulator would refuse as NAME=VALUE."""
    steps = []
    at = 0
    with open(path, encoding="utf-8", newline="\n") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip(" \t\r\n").lstrip(" \t")
            if not line or line.startswith("#"):
                continue
            verb, _, rest = line.partition(" ")
            rest = rest.strip(" \t")
            name = value = ""
            if verb in ("status", "var", "bool", "int"):
                i = 0
                while i < len(rest) and rest[i] != "=":
                    i += 2 if rest[i] == "\\" else 1
                if i >= len(rest):
                    raise ValueError("%s:%d: expected NAME=VALUE" % (path, number))
                try:
                    name = unescape(rest[:i].strip(" \t"))
                    value = unescape(rest[i + 1:])
                except ValueError as e:
                    raise ValueError("%s:%d: %s" % (path, number, e)) from None
            steps.append(Step(verb, name, value, at, line))
            if verb in ("sleep", "down"):
                at += int(rest)
    return steps


class Recorder:
    """Writes what reached the application to `path` as an olun-emulator
    script, while the session runs::

        with olun.Session(queued=True, record="run.olun") as session:
            ...

    or, with callbacks of your own, call status(code, value) and log(line)
    from them and command(text) for what you send. Times count from when the
    Recorder is made. Any thread; each call writes and flushes its lines, so
    a process that dies leaves everything up to its last event. A write that
    fails ends the recording (the session goes on) and keeps the OSError in
    `error`; close() ends a pending outage, writes the last pause, and raises
    that error.
    """

    def __init__(self, path):
        self._lock = threading.Lock()
        self._file = open(path, "w", encoding="ascii", newline="\n")
        self._start = time.monotonic()
        self._written = 0
        self._waited = {False: False, True: False}  # pipe? -> wait-client written
        self._pipe_up = False
        self._outage_since: Optional[int] = None
        self._last_name = None
        self.error: Optional[OSError] = None
        self._file.write(_HEAD)
        self._file.flush()

    def _ms(self):
        return max(0, int((time.monotonic() - self._start) * 1000))

    def _step(self, ms, line):
        if ms > self._written:
            self._file.write("sleep %d\n" % (ms - self._written))
            self._written = ms
        self._file.write(line + "\n")

    def _comment(self, ms, text):
        self._file.write("# %d ms %s\n" % (ms, text))

    def _end_outage(self, ms):
        # From the pipe's Not Connect to the first sign of the server; a pipe
        # that broke alone looks the same from the application.
        if self._outage_since is None:
            return
        since, self._outage_since = self._outage_since, None
        self._step(since, "down %d" % max(0, ms - since))
        self._written = max(self._written, ms)
        self._waited = {False: False, True: False}
        self._last_name = None

    @contextlib.contextmanager
    def _writing(self):
        # A write that fails (a full disk) ends the recording, not the session:
        # these run inside the library's callbacks.
        with self._lock:
            if self._file is None:
                yield None
                return
            try:
                yield self._file
                self._file.flush()
            except OSError as e:
                self.error = e
                try:
                    self._file.close()
                except OSError:
                    pass
                self._file = None

    def status(self, code, value):
        """A status entry, `code` a Status member or its number."""
        with self._writing() as f:
            if f is None:
                return
            ms = self._ms()
            try:
                pipe, name = _SOURCES[Status(int(code))]
            except ValueError:
                self._comment(ms, "status %s=%s (a code this recorder does not know)" % (int(code), escape(value)))
                return
            self._end_outage(ms)
            if not self._waited[pipe]:
                self._step(ms, "wait-client %s 60000" % ("pipe" if pipe else "status"))
                self._waited[pipe] = True
            if pipe:
                self._pipe_up = True
            # The SDK hands over only the newest of two values of one name that
            # wait for its worker together: on playback the second follows
            # the first by at least a millisecond.
            if name == self._last_name and ms <= self._written:
                ms = self._written + 1
            self._last_name = name
            self._step(ms, "%s %s=%s" % ("var" if pipe else "status", escape(name, True), escape(value)))

    def log(self, line):
        """A log line of the library."""
        with self._writing() as f:
            if f is None:
                return
            ms = self._ms()
            self._comment(ms, "log " + escape(line))
            if line == CONNECT_READY:
                self._end_outage(ms)
                self._pipe_up = True
            elif line == NOT_CONNECT and self._pipe_up and self._outage_since is None:
                self._pipe_up = False
                self._outage_since = ms

    def command(self, text):
        """Something the application sent or did, as a comment."""
        with self._writing() as f:
            if f is not None:
                self._comment(self._ms(), "> " + escape(text))

    def close(self):
        """Ends a pending outage, writes the last pause and closes the file.
        OSError when something could not be written (also earlier)."""
        with self._writing() as f:
            if f is not None:
                end = self._ms()
                self._end_outage(end)
                if end > self._written:
                    f.write("sleep %d\n" % (end - self._written))
                self._comment(end, "end of the recording")
        with self._lock:
            if self._file is not None:
                self._file.close()
                self._file = None
        if self.error is not None:
            raise self.error

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
