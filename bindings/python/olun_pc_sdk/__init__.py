"""Python bindings of the Olun PC SDK, over ctypes.

    import olun_pc_sdk as olun

    with olun.Session(queued=True) as session:
        if not session.wait_connected(5):
            print("no server answers")
        session.enable_passthrough()
        entry = session.wait_for_status(olun.Status.FPS)
        print(entry.value, session.get_status_value(olun.Status.FPS))

The library's callbacks run on its worker thread; Session(queued=True)
brings status entries and log lines to the caller's thread instead. See
docs/bindings.md.
"""

from ._codes import (COMMAND_NOT_SENT, COMMAND_SENT, CONNECT_READY, INIT_OK, INIT_PIPE_LINK_FAILED, NOT_CONNECT,
                     RELEASE_END, RELEASE_OK, RELEASE_START, SDK_VERSION, VALUE_FOUND, VALUE_NONE, VERSION)
from ._library import LIBRARY_FILE, Library, candidate_paths, find_library, load
from ._recording import Recorder, read_script
from ._session import Session
from ._types import (DeviceType, InitError, LibraryNotFoundError, LogLine, SdkError, Status, StatusEntry,
                     StatusTimeout, status_from_code_text)

__all__ = [
    "COMMAND_NOT_SENT", "COMMAND_SENT", "CONNECT_READY", "INIT_OK", "INIT_PIPE_LINK_FAILED", "NOT_CONNECT",
    "RELEASE_END", "RELEASE_OK", "RELEASE_START", "SDK_VERSION", "VALUE_FOUND", "VALUE_NONE", "VERSION",
    "DeviceType", "InitError", "LIBRARY_FILE", "Library", "LibraryNotFoundError", "LogLine", "Recorder", "SdkError",
    "Session", "Status", "StatusEntry", "StatusTimeout", "candidate_paths", "find_library", "load", "read_script",
    "status_from_code_text",
]
