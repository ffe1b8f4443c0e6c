"""Status codes, device types and the records handed to the application."""

from enum import IntEnum
from typing import NamedTuple, Union


class Status(IntEnum):
    """The status codes the SDK reports, with the server's status names.

    The codes are not contiguous; compare with the members, not with ranges.
    """

    STREAMING_GRAPHIC_INFO = 2001
    HMD_READY = 2003
    HMD_NAME = 2004
    FPS = 2005
    CONNECT_TYPE = 2006
    SERVER_VERSION = 2007
    BATTERY = 2102
    SERVER_STATE = 2105
    SET_O2T_PARAMETER_HMD_RES = 3001
    SET_O2T_PARAMETER_RCTRL_RES = 3002
    SET_O2T_PARAMETER_LCTRL_RES = 3003
    GET_O2T_PARAMETER_HMD_RES = 3011
    GET_O2T_PARAMETER_RCTRL_RES = 3012
    GET_O2T_PARAMETER_LCTRL_RES = 3013

    @property
    def numeric(self) -> bool:
        """True for the three codes whose last value get_status_value reads."""
        return self in _NUMERIC

    @property
    def code_text(self) -> str:
        """The four-digit text the library uses for this code."""
        return "%04d" % self.value


_NUMERIC = frozenset({Status.FPS, Status.CONNECT_TYPE, Status.SERVER_STATE})


class DeviceType(IntEnum):
    """Device types of set_parameters and get_parameters."""

    HMD = 0
    RIGHT_CONTROLLER = 1
    LEFT_CONTROLLER = 2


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
