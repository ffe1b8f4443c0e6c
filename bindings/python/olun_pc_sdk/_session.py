"""A session: callbacks registered, Olun_Init on entry, Olun_Release on exit."""

import queue
import threading
import time

from ._codes import CONNECT_READY, NOT_CONNECT, RELEASE_END, RELEASE_START
from ._library import Library, load
from ._recording import Recorder
from ._types import InitError, LogLine, StatusEntry, StatusTimeout


def _ignore(code, value):
    pass


class EventQueue(queue.Queue):
    """`Session.events`: a queue.Queue of StatusEntry and LogLine records in
    delivery order, which can also hand out one event from the middle."""

    def take_first(self, accept, timeout=None):
        """Removes and returns the first queued event for which `accept`
        is true, waiting up to `timeout` seconds (None: no limit) for one to
        come; every other event stays queued, in its order. queue.Empty when
        none comes in time."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self.not_empty:
            while True:
                # From the start each time: another thread may have taken
                # events while this one waited.
                for index, event in enumerate(self.queue):
                    if accept(event):
                        del self.queue[index]
                        self.not_full.notify()
                        return event
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    raise queue.Empty
                self.not_empty.wait(left)



# The pipe link's own lines on its connection (CONNECT_READY, NOT_CONNECT)
# are the only sign of a server: Olun_Init's 0 means only that the pipe
# client started. A release line says the link is gone.
_LINK_LINES = {CONNECT_READY: True, NOT_CONNECT: False, RELEASE_START: False, RELEASE_END: False}


class Session:
    """One session with the streaming server::

        with Session(on_status=print) as session:
            session.enable_passthrough()

    Callbacks: on_status(code, value) gets every status entry, `code` a
    Status member; on_log(line) gets the library's log lines.

    Threads. By default the callbacks run on the library's worker thread,
    one at a time; keep them short. A callback may close its session and
    open one (see open() and close()). With queued=True the worker only puts
    StatusEntry and LogLine records into `self.events` (a queue.Queue, in
    delivery order); read it on your own thread, or call dispatch() there to
    have the callbacks run on that thread.

    Opening calls Olun_Init, which takes 1000 ms. When it returns -2 (the
    pipe link did not start) the session is released again and InitError is
    raised; with check=False it stays open, with `init_result` -2: the
    anti-recoil and passthrough commands still work then.

    record: a path, or a Recorder of your own. Every status entry and log
    line of the session, and the commands sent through it, are written there
    as they come, as a script that olun-emulator --script plays back (a
    Recorder made here is closed with the session).

    Is there a server? `connected` is True between the pipe link's
    "Connect Ready" and "Not Connect" lines, and wait_connected(timeout)
    waits for the first. The session always registers a log callback for
    this (also with on_log None). The status viewer reports no connection of
    its own: its first status entry shows that it has a server.

    One session per library at a time: the library keeps one set of
    callbacks for the whole process.
    """

    def __init__(self, on_status=None, on_log=None, *, queued=False, library=None, check=True, record=None):
        if on_status is not None and not callable(on_status):
            raise TypeError("on_status must be callable or None")
        if on_log is not None and not callable(on_log):
            raise TypeError("on_log must be callable or None")
        self.library = library if isinstance(library, Library) else load(library)
        self.on_status = on_status
        self.on_log = on_log
        self.queued = queued
        self.check = check
        self.events = EventQueue() if queued else None
        self.init_result = None
        self._open = False
        # open() and close() one at a time: Olun_Init and Olun_Release must
        # not overlap. Neither waits for the worker, so a callback that
        # opens or closes waits here at most for one of them to finish.
        self._opening = threading.RLock()
        self._record = record
        self.recorder = None
        # Written on the worker thread from the link's lines, read anywhere.
        self._link = threading.Condition()
        self._link_open = False
        self._connected = False

    @property
    def is_open(self) -> bool:
        return self._open

    def open(self):
        """Registers the callbacks and calls Olun_Init (1000 ms). Also from
        inside a callback: on the worker thread, the pause is spent there.
        Waits while another thread opens or closes this session."""
        with self._opening:
            return self._open_now()

    def _open_now(self):
        if self._open:
            raise RuntimeError("the session is already open")
        library = self.library
        if self._record is not None:
            # Times count from here, the moment before Olun_Init.
            self.recorder = self._record if isinstance(self._record, Recorder) else Recorder(self._record)
        try:
            library._claim(self)
        except BaseException:
            self._close_recorder()
            raise
        try:
            if self.queued:
                on_status = lambda code, value: self.events.put(StatusEntry(code, value))  # noqa: E731

                def on_log(line):
                    self._observe(line)
                    self.events.put(LogLine(line))
            else:
                application_log = self.on_log

                def on_log(line):
                    self._observe(line)
                    if application_log is not None:
                        application_log(line)

                # A status callback is always registered: without one the
                # library records no numeric values.
                on_status = self.on_status or _ignore
            if self.recorder is not None:
                on_status, on_log = self._recorded(on_status, on_log)
            with self._link:
                self._link_open = True
                self._connected = False
            self._open = True
            library.set_callbacks(on_status, on_log)
            self.init_result = library.init()
        except BaseException:
            # Whatever failed after the claim gives it back, and the
            # callbacks with it.
            self._release()
            raise
        if self.init_result != 0:
            # The pipe link did not start: it will never connect.
            self._end_link()
        if self.init_result != 0 and self.check:
            self._release()
            raise InitError(self.init_result)
        return self

    def close(self):
        """Olun_Release. Events already queued stay in `events`.

        Also from inside a callback; the entries and lines still queued in
        the library are then dropped. While another thread opens or closes
        this session, waits for it: once close() returns the session is
        released, whichever thread called it first, and released once."""
        with self._opening:
            if self._open:
                self._release()

    def _release(self):
        self._open = False
        # Before the release: a line still on its way from this session
        # must not mark a closed session connected.
        self._end_link()
        try:
            self.library.release()
        finally:
            self.library._unclaim(self)
            self._close_recorder()

    def __enter__(self):
        return self.open()

    def __exit__(self, *exc):
        self.close()
        return False

    # -- recording -------------------------------------------------------

    def _recorded(self, on_status, on_log):
        recorder = self.recorder

        def status(code, value):
            recorder.status(code, value)
            on_status(code, value)

        def log(line):
            # Registered also without on_log: the link's own lines show
            # where the server went away.
            recorder.log(line)
            if on_log is not None:
                on_log(line)

        return status, log

    def _close_recorder(self):
        if self.recorder is not None and not isinstance(self._record, Recorder):
            self.recorder.close()
        self.recorder = None

    def _sent(self, what, result):
        if self.recorder is not None:
            self.recorder.command("%s = %r" % (what, result))
        return result

    # -- the pipe link's connection -----------------------------------------

    def _observe(self, line):
        # Worker thread.
        state = _LINK_LINES.get(line)
        if state is None:
            return
        with self._link:
            if self._link_open:
                self._connected = state
                self._link.notify_all()

    def _end_link(self):
        with self._link:
            self._link_open = False
            self._connected = False
            self._link.notify_all()

    @property
    def connected(self) -> bool:
        """True while the pipe link is connected to a server: after its
        "Connect Ready" line, until its "Not Connect" line, a release line
        or close()."""
        with self._link:
            return self._connected

    def wait_connected(self, timeout=10.0) -> bool:
        """Waits up to `timeout` seconds (None: no limit) for the pipe link
        to be connected; returns `connected`. Returns False at once when the
        session is closed or its pipe link did not start. Any thread, also
        while another thread runs the callbacks; not from inside a callback
        (the "Connect Ready" line comes through one)."""
        with self._link:
            self._link.wait_for(lambda: self._connected or not self._link_open, timeout)
            return self._connected

    # -- queued delivery ---------------------------------------------------

    def _queue(self):
        if self.events is None:
            raise RuntimeError("the session was not opened with queued=True")
        return self.events

    def _deliver(self, event):
        if isinstance(event, StatusEntry):
            if self.on_status is not None:
                self.on_status(event.code, event.value)
        elif self.on_log is not None:
            self.on_log(event.text)

    def dispatch(self, timeout=0.0) -> int:
        """Runs the callbacks for every queued event on the calling thread;
        returns how many there were. Waits up to `timeout` seconds (None: no
        limit) for the first one when none is queued. An exception from a
        callback propagates; the events after it stay queued."""
        events = self._queue()
        try:
            event = events.get(timeout=timeout) if timeout != 0 else events.get_nowait()
        except queue.Empty:
            return 0
        count = 0
        while True:
            count += 1
            self._deliver(event)
            try:
                event = events.get_nowait()
            except queue.Empty:
                return count

    def wait_for_status(self, code, timeout=10.0, value=None) -> StatusEntry:
        """Waits up to `timeout` seconds (None: no limit) for a status entry
        with `code` (and, when given, `value`: a text, or a predicate on the
        text), takes that one entry out of `events` and returns it. Every
        other event stays in `events`, in delivery order, for the caller to
        read or dispatch(); none goes to the callbacks here. StatusTimeout
        (a TimeoutError, also a queue.Empty), which names the code, the value
        and the time, when none comes in time."""
        def wanted(event):
            return isinstance(event, StatusEntry) and event.code == code and (
                value is None or (value(event.value) if callable(value) else event.value == value))

        try:
            return self._queue().take_first(wanted, timeout)
        except queue.Empty:
            raise StatusTimeout(code, value, timeout) from None

    # -- the exports, for this session -------------------------------------

    def enable_anti_recoil_mode(self) -> bool:
        return self._sent("enable_anti_recoil_mode()", self.library.enable_anti_recoil_mode())

    def disable_anti_recoil_mode(self) -> bool:
        return self._sent("disable_anti_recoil_mode()", self.library.disable_anti_recoil_mode())

    def enable_passthrough(self) -> bool:
        return self._sent("enable_passthrough()", self.library.enable_passthrough())

    def disable_passthrough(self) -> bool:
        return self._sent("disable_passthrough()", self.library.disable_passthrough())

    def set_parameters(self, device, parameters) -> bool:
        result = self.library.set_parameters(device, parameters)
        return self._sent("set_parameters(%r, %r)" % (device, parameters), result)

    def get_parameters(self, device, parameters) -> bool:
        result = self.library.get_parameters(device, parameters)
        return self._sent("get_parameters(%r, %r)" % (device, parameters), result)

    def trigger_eye_calibration(self) -> bool:
        return self._sent("trigger_eye_calibration()", self.library.trigger_eye_calibration())

    def get_status_value(self, code):
        return self.library.get_status_value(code)
