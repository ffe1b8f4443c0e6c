"""Status codes, device types and the records handed to the application."""

import queue
from typing import NamedTuple, Union

from ._codes import DeviceType, Status  # noqa: F401 (names of the one table, re-exported)


class StatusEntry(NamedTuple):
    """One status entry: its code and the server's value text, unchanged.

    `code` is a Status member, or a plain int for a code this package does
    not know yet.
    """

    code: Union[Status, int]
    value: str


class LogLine(NamedTuple):
    """One log line of the library. Some end in a line feed, some do not."""

    text: str


class SdkError(Exception):
    """Base class of this package's errors."""


class LibraryNotFoundError(SdkError, OSError):
    """The SDK's shared library was not found or could not be loaded."""


class InitError(SdkError):
    """Olun_Init did not start the pipe link (it returned `result`, -2)."""

    def __init__(self, result: int):
        super().__init__("Olun_Init returned %d: the pipe link did not start "
                         "(is the pipe-variable client library next to the SDK?)" % result)
        self.result = result


class StatusTimeout(SdkError, TimeoutError, queue.Empty):
    """Session.wait_for_status: no entry came in time. The message names what
    was awaited and for how long; `code`, `value` and `timeout` hold them.
    A TimeoutError, and a queue.Empty as before."""

    def __init__(self, code, value, timeout):
        name = code.name if isinstance(code, Status) else "code"
        what = "%s (%04d)" % (name, int(code)) if isinstance(code, int) else repr(code)
        if value is None:
            condition = ""
        elif callable(value):
            condition = " with a value that %s accepts" % getattr(value, "__name__", repr(value))
        else:
            condition = " with the value %r" % (value,)
        super().__init__("no status entry %s%s came within %g s" % (what, condition, timeout))
        self.code = code
        self.value = value
        self.timeout = timeout


def status_from_code_text(text: str) -> Union[Status, int, None]:
    """The Status for a code text such as "2005"; an int for an unknown
    four-digit code; None for a text that is no code at all."""
    if len(text) != 4 or not text.isascii() or not text.isdigit():
        return None
    number = int(text)
    try:
        return Status(number)
    except ValueError:
        return number
