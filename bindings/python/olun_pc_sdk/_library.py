"""Loading the SDK's shared library and calling its thirteen exports."""

import atexit
import ctypes
import logging
import os
import sys
import threading
from pathlib import Path

from ._types import DeviceType, LibraryNotFoundError, status_from_code_text
from ._wide import WCharP, from_wide, to_wide

_log = logging.getLogger("olun_pc_sdk")

if sys.platform == "win32":
    LIBRARY_FILE = "Olun_PC_SDK.dll"
    # __stdcall; on 64-bit Windows the same as the default convention.
    _FUNCTYPE = ctypes.WINFUNCTYPE
    _Dll = ctypes.WinDLL
else:
    LIBRARY_FILE = "libOlun_PC_SDK.so"
    _FUNCTYPE = ctypes.CFUNCTYPE
    _Dll = ctypes.CDLL

StatusCallback = _FUNCTYPE(None, WCharP, WCharP)
LogCallback = _FUNCTYPE(None, WCharP)
# NULL function pointers: ctypes takes no None for a callback argument.
_NO_STATUS_CALLBACK = StatusCallback()
_NO_LOG_CALLBACK = LogCallback()

_I32 = ctypes.c_int32
_PROTOTYPES = {
    "Olun_Version": (_I32, []),
    "Olun_SDKVersion": (WCharP, []),
    "Olun_Init": (_I32, []),
    "Olun_Release": (_I32, []),
    "Olun_SetCallbackFunction": (None, [StatusCallback, ctypes.c_void_p, LogCallback]),
    "Olun_EnableAntiRecoilMode": (_I32, []),
    "Olun_DisableAntiRecoilMode": (_I32, []),
    "Olun_EnablePassthrough": (_I32, []),
    "Olun_DisablePassthrough": (_I32, []),
    "Olun_QuorSetParameters": (_I32, [_I32, WCharP]),
    "Olun_QuorGetParameters": (_I32, [_I32, WCharP]),
    "Olun_TriggerEyeCalibration": (_I32, []),
    "Olun_GetStatusValueInt": (_I32, [WCharP, ctypes.POINTER(_I32)]),
}

# Build folders tried, in this order, when the package runs from a source
# tree. Sanitizer builds (fuzz is one) cannot be loaded into a plain
# interpreter.
_BUILD_FOLDERS = ("bind-dev", "dev")
_SKIPPED_BUILD_FOLDERS = ("asan", "tsan", "fuzz", "windows")


def candidate_paths():
    """The files tried first when no path is given: next to this package and
    in the folder above it (the SDK's installed layout), then in the build
    folders of the source tree that holds this package. After these,
    find_library asks the system's loader. No environment variable of ours
    is read."""
    here = Path(__file__).resolve().parent
    yield here / LIBRARY_FILE
    yield here.parent / LIBRARY_FILE
    if len(here.parents) < 3:
        return
    repo = here.parents[2]
    build = repo / "build"
    if not (repo / "include" / "Olun_PC_SDK.h").is_file() or not build.is_dir():
        return
    for name in _BUILD_FOLDERS:
        yield build / name / "bin" / LIBRARY_FILE
    for folder in sorted(build.iterdir()):
        if folder.name not in _BUILD_FOLDERS and not any(s in folder.name for s in _SKIPPED_BUILD_FOLDERS):
            yield folder / "bin" / LIBRARY_FILE


def find_library():
    """The path of the first library found by candidate_paths(), else of the
    one the system's loader finds by its file name (Linux: LD_LIBRARY_PATH
    and the folders of ldconfig; Windows: the folders of
    os.add_dll_directory, the application's folder and the system folder).
    Raises LibraryNotFoundError, naming the folders searched, when neither
    has it."""
    searched = []
    for path in candidate_paths():
        if path.is_file():
            return str(path)
        if str(path.parent) not in searched:
            searched.append(str(path.parent))
    try:
        dll = _Dll(LIBRARY_FILE)
    except OSError:
        raise LibraryNotFoundError(
            "%s not found in %s, nor by the system's loader; pass its path: olun_pc_sdk.load(path) or "
            "Session(library=path)" % (LIBRARY_FILE, ", ".join(searched))) from None
    return _file_of(dll)


class _DlInfo(ctypes.Structure):
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]


def _file_of(dll):
    """The full path of a library that the system's loader found by name."""
    if sys.platform == "win32":
        kernel32 = ctypes.WinDLL("kernel32")
        kernel32.GetModuleFileNameW.argtypes = [ctypes.c_void_p, ctypes.c_wchar_p, ctypes.c_uint32]
        buffer = ctypes.create_unicode_buffer(32768)
        length = kernel32.GetModuleFileNameW(ctypes.c_void_p(dll._handle), buffer, len(buffer))
        return buffer.value[:length] if length else LIBRARY_FILE
    libc = ctypes.CDLL(None)
    libc.dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
    info = _DlInfo()
    try:
        address = ctypes.cast(dll.Olun_Version, ctypes.c_void_p)
    except AttributeError:
        return LIBRARY_FILE  # Library() then says which export is missing
    if not libc.dladdr(address, ctypes.byref(info)) or not info.dli_fname:
        return LIBRARY_FILE
    return os.fsdecode(info.dli_fname)


_loaded = {}
_loaded_lock = threading.Lock()


def load(path=None):
    """The Library for the shared library at `path` (else found by
    find_library). A library is loaded once per process: the same path always
    gives the same Library object, which lives until the process ends."""
    path = os.path.realpath(os.fspath(path) if path is not None else find_library())
    with _loaded_lock:
        library = _loaded.get(path)
        if library is None:
            library = Library(path)
            _loaded[path] = library
        return library


def _int32(value, what):
    if not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__))
    if not -(1 << 31) <= value < (1 << 31):
        raise ValueError("%s %d does not fit in 32 bits" % (what, value))
    return int(value)


def _code_text(code):
    if code is None or isinstance(code, str):
        return code
    return "%04d" % _int32(code, "status code")


class Library:
    """The thirteen exports of one loaded SDK library, with Python types.

    Obtain it with load(); prefer a Session for normal use. The library has
    one set of callbacks for the whole process, so this object is shared by
    everything in the process that uses the same file.
    """

    def __init__(self, path):
        try:
            self._dll = _Dll(path)
        except OSError as error:
            raise LibraryNotFoundError("cannot load %s: %s" % (path, error)) from error
        for name, (restype, argtypes) in _PROTOTYPES.items():
            try:
                function = getattr(self._dll, name)
            except AttributeError:
                raise LibraryNotFoundError("%s does not export %s" % (path, name)) from None
            function.restype = restype
            function.argtypes = argtypes
        self.path = path
        self._on_status = None
        self._on_log = None
        self._session = None
        self._session_lock = threading.Lock()
        # The library calls these two on its worker thread. They are made
        # once and live as long as this object, which lives as long as the
        # process (see load), so the library never calls freed code, even
        # into a callback that was in progress while it was replaced.
        self._status_trampoline = StatusCallback(self._call_status)
        self._log_trampoline = LogCallback(self._call_log)

    # -- callbacks ---------------------------------------------------------

    def _call_status(self, code, value):
        # Worker thread. Nothing may escape into the library.
        try:
            handler = self._on_status
            if handler is None:
                return
            code_text = from_wide(code)
            parsed = status_from_code_text(code_text)
            if parsed is None:
                _log.warning("status entry with the code text %r dropped", code_text)
                return
            handler(parsed, from_wide(value))
        except BaseException:
            _report("status")

    def _call_log(self, line):
        # Worker thread. Nothing may escape into the library.
        try:
            handler = self._on_log
            if handler is not None:
                handler(from_wide(line))
        except BaseException:
            _report("log")

    def set_callbacks(self, on_status=None, on_log=None):
        """Olun_SetCallbackFunction: on_status(code, value) and on_log(line),
        either may be None. Both are called on the library's worker thread,
        never two at a time; an exception they raise is logged to the
        "olun_pc_sdk" logger and otherwise ignored. With on_status None the
        library stops recording numeric values too; with on_log None it stops
        making log lines. Olun_Release forgets both."""
        if on_status is not None and not callable(on_status):
            raise TypeError("on_status must be callable or None")
        if on_log is not None and not callable(on_log):
            raise TypeError("on_log must be callable or None")
        self._on_status = on_status
        self._on_log = on_log
        self._dll.Olun_SetCallbackFunction(self._status_trampoline if on_status else _NO_STATUS_CALLBACK, None,
                                           self._log_trampoline if on_log else _NO_LOG_CALLBACK)

    # -- exports -----------------------------------------------------------

    def version(self) -> int:
        """Olun_Version: 20240829."""
        return self._dll.Olun_Version()

    def sdk_version(self) -> str:
        """Olun_SDKVersion: "1.0.1"."""
        return from_wide(self._dll.Olun_SDKVersion())

    def init(self) -> int:
        """Olun_Init: 0 when the pipe link started, -2 when it did not.
        Takes a fixed 1000 ms; from inside a callback, on the worker thread,
        which delivers nothing meanwhile."""
        return self._dll.Olun_Init()

    def release(self) -> int:
        """Olun_Release: ends the session and forgets both callbacks."""
        result = self._dll.Olun_Release()
        self._on_status = None
        self._on_log = None
        return result

    def enable_anti_recoil_mode(self) -> bool:
        return self._dll.Olun_EnableAntiRecoilMode() == 1

    def disable_anti_recoil_mode(self) -> bool:
        return self._dll.Olun_DisableAntiRecoilMode() == 1

    def enable_passthrough(self) -> bool:
        return self._dll.Olun_EnablePassthrough() == 1

    def disable_passthrough(self) -> bool:
        return self._dll.Olun_DisablePassthrough() == 1

    def set_parameters(self, device, parameters) -> bool:
        """Olun_QuorSetParameters. `device` a DeviceType (any other int is
        rejected by the library: False and a log line); `parameters` a str,
        passed on unchanged (None: False, nothing sent). The answer comes
        later as the status SET_O2T_PARAMETER_*_RES."""
        return self._dll.Olun_QuorSetParameters(_int32(device, "device type"), to_wide(parameters)) == 1

    def get_parameters(self, device, parameters) -> bool:
        """Olun_QuorGetParameters: asks for parameters; the answer comes
        later as the status GET_O2T_PARAMETER_*_RES. Arguments as for
        set_parameters."""
        return self._dll.Olun_QuorGetParameters(_int32(device, "device type"), to_wide(parameters)) == 1

    def trigger_eye_calibration(self) -> bool:
        return self._dll.Olun_TriggerEyeCalibration() == 1

    def get_status_value(self, code):
        """Olun_GetStatusValueInt: the last value recorded for a numeric
        status (Status.FPS, CONNECT_TYPE, SERVER_STATE; also as int or code
        text "2005"), or None when there is none. Any thread, any time."""
        out = ctypes.c_int32()
        found = self._dll.Olun_GetStatusValueInt(to_wide(_code_text(code)), ctypes.byref(out))
        return out.value if found == 1 else None

    # -- sessions ----------------------------------------------------------

    def _claim(self, session):
        with self._session_lock:
            if self._session is not None:
                raise RuntimeError("a session of this library is already open")
            self._session = session

    def _unclaim(self, session):
        with self._session_lock:
            if self._session is session:
                self._session = None

    def _close_at_exit(self):
        # A worker that calls into Python while the interpreter shuts down
        # blocks there for good, and the library's unload then waits its
        # grace time for it: end the session, or at least the callbacks.
        session = self._session
        try:
            if session is not None:
                session.close()
            else:
                self.set_callbacks(None, None)
        except BaseException:
            pass


def _report(kind):
    try:
        _log.exception("exception in the %s callback, ignored", kind)
    except BaseException:
        pass


@atexit.register
def _close_all():
    with _loaded_lock:
        libraries = list(_loaded.values())
    for library in libraries:
        library._close_at_exit()
