"""The library without a session: loading, text conversion, argument checks,
and the commands' results when no session is open."""

import queue
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import olun_pc_sdk as olun
from olun_pc_sdk._wide import from_wide, to_wide

from conftest import take_until


def test_versions(library):
    assert library.version() == 20240829
    assert library.sdk_version() == "1.0.1"


def test_load_gives_one_library_per_file(library):
    assert olun.load(library.path) is library


@pytest.mark.parametrize("text", ["", "abc", "Zed \u2603", "\U0001F600 astral", "lone \ud800 surrogate"])
def test_wide_text_round_trip(text):
    wide = to_wide(text)
    units = len(text.encode("utf-16-le", "surrogatepass")) // 2
    assert len(wide) == units + 1 and wide[units] == 0
    assert from_wide(wide) == text


def test_wide_text_null_pointer_is_empty():
    assert from_wide(None) == ""


def test_missing_library_is_reported(tmp_path):
    with pytest.raises(olun.LibraryNotFoundError):
        olun.load(tmp_path / "libOlun_PC_SDK.so")


def test_library_without_the_exports_is_reported(library, tmp_path):
    # Any other shared library: the emulator's pipe-variable client stand-in.
    stranger = tmp_path / "libStranger.so"
    shutil.copy(library.path.replace("libOlun_PC_SDK.so", "MekraPipeVarClient64U_MT.so"), stranger)
    with pytest.raises(olun.LibraryNotFoundError, match="does not export Olun_"):
        olun.load(stranger)


@pytest.mark.parametrize("call, error", [
    (lambda lib: lib.set_parameters(1 << 31, "a"), ValueError),
    (lambda lib: lib.get_parameters(-(1 << 31) - 1, "a"), ValueError),
    (lambda lib: lib.set_parameters("0", "a"), TypeError),
    (lambda lib: lib.set_parameters(None, "a"), TypeError),
    (lambda lib: lib.set_parameters(0, b"a=1"), TypeError),
    (lambda lib: lib.get_parameters(0, "a\0b"), ValueError),
    (lambda lib: lib.get_status_value(2005.0), TypeError),
    (lambda lib: lib.set_callbacks(on_status="print"), TypeError),
    (lambda lib: olun.Session(on_log=42, library=lib), TypeError),
])
def test_bad_arguments_raise_before_the_library_is_called(library, call, error):
    with pytest.raises(error):
        call(library)


@pytest.mark.parametrize("code", [None, "", "FPS", "2004", 2004, "20055", -1, "\U0001F600"])
def test_status_values_that_do_not_exist(library, code):
    assert library.get_status_value(code) is None


def test_status_from_code_text():
    assert olun.status_from_code_text("2005") is olun.Status.FPS
    assert olun.status_from_code_text("4321") == 4321
    assert [olun.status_from_code_text(t) for t in ("", "20a5", "\u0662\u0660\u0660\u0665", "20055")] == [None] * 4
    assert [s for s in olun.Status if s.numeric] == [olun.Status.FPS, olun.Status.CONNECT_TYPE,
                                                    olun.Status.SERVER_STATE]


@pytest.fixture
def log_lines(library):
    """Log lines of the library, outside any session, on a queue."""
    assert library._session is None
    lines = queue.Queue()
    library.set_callbacks(on_status=None, on_log=lines.put)
    yield lines
    library.set_callbacks(None, None)


@pytest.mark.parametrize("call, line", [
    (lambda lib: lib.enable_anti_recoil_mode(), "Olun_EnableAntiRecoilMode() Fail due to Olun_Init() is not OK."),
    (lambda lib: lib.disable_anti_recoil_mode(), "Olun_DisableAntiRecoilMode() Fail due to Olun_Init() is not OK."),
    (lambda lib: lib.enable_passthrough(), "Olun_EnablePassthrough() Fail due to Olun_Init() is not OK."),
    (lambda lib: lib.disable_passthrough(), "Olun_DisablePassthrough() Fail due to Olun_Init() is not OK."),
    (lambda lib: lib.trigger_eye_calibration(), "[TambPipeClient]SetVariable() pipe is not connected"),
    (lambda lib: lib.get_parameters(olun.DeviceType.HMD, "a"), "[TambPipeClient]SetVariable() pipe is not connected"),
    (lambda lib: lib.set_parameters(3, "a"), "Olun_SetDeviceParameter() not define device type for nDeviceType:3.\n"),
    (lambda lib: lib.set_parameters(-1, "a"),
     "Olun_SetDeviceParameter() not define device type for nDeviceType:-1.\n"),
    (lambda lib: lib.get_parameters(1 << 30, "a"),
     "Olun_GetDeviceParameter() not define device type for nDeviceType:1073741824.\n"),
], ids=["anti-recoil-on", "anti-recoil-off", "passthrough-on", "passthrough-off", "eye-calibration",
        "get-parameters", "set-device-3", "set-device-minus-1", "get-device-2-pow-30"])
def test_commands_without_a_session_fail_with_their_line(library, log_lines, call, line):
    assert call(library) is False
    take_until(log_lines, lambda got: got == line)


def test_null_parameters_are_refused(library):
    assert library.set_parameters(olun.DeviceType.HMD, None) is False
    assert library.get_parameters(olun.DeviceType.LEFT_CONTROLLER, None) is False


def test_installed_package_finds_the_library_next_to_it(library, tmp_path):
    # The installed layout: lib/olun_pc_sdk/ beside lib/libOlun_PC_SDK.so.
    shutil.copytree(Path(olun.__file__).parent, tmp_path / "olun_pc_sdk",
                    ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(library.path, tmp_path / olun.LIBRARY_FILE)
    found = subprocess.run([sys.executable, "-c", "import olun_pc_sdk; print(olun_pc_sdk.find_library())"],
                           cwd=tmp_path, capture_output=True, text=True, check=True).stdout.strip()
    assert found == str(tmp_path / olun.LIBRARY_FILE)
