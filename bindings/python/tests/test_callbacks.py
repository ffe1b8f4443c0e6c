"""Callbacks on the library's worker thread: where they run, what a failing
one does, arguments the library refuses, and a session that cannot start."""

import gc
import logging
import queue
import shutil
import threading

import pytest

import olun_pc_sdk as olun
from olun_pc_sdk import DeviceType, Status

from conftest import take_until


class Recorder:
    """Callbacks that put what they get on queues, with the calling thread;
    a status value of "boom" makes the status callback raise."""

    def __init__(self):
        self.statuses = queue.Queue()
        self.lines = queue.Queue()

    def on_status(self, code, value):
        self.statuses.put((code, value, threading.get_ident()))
        if value == "boom":
            raise RuntimeError("the application's callback failed")

    def on_log(self, line):
        self.lines.put(line)


@pytest.fixture(scope="module")
def recorder(library, emulator):
    recorder = Recorder()
    # Bound methods of an object nobody else holds: the session must keep
    # them alive for the library.
    with olun.Session(on_status=recorder.on_status, on_log=recorder.on_log, library=library):
        gc.collect()
        yield recorder


def status(code, value=None):
    return lambda got: got[0] == code and (value is None or got[1] == value)


def test_callbacks_run_on_the_worker_thread(recorder, emulator):
    emulator.command("status ServerState=7")
    code, value, thread = take_until(recorder.statuses, status(Status.SERVER_STATE, "7"))
    assert thread != threading.get_ident()


def test_exception_in_a_callback_is_logged_and_delivery_goes_on(recorder, emulator, caplog):
    caplog.set_level(logging.ERROR, logger="olun_pc_sdk")
    emulator.command("status HMD Name=boom")
    emulator.command("status Server Version=after")
    take_until(recorder.statuses, status(Status.HMD_NAME, "boom"))
    take_until(recorder.statuses, status(Status.SERVER_VERSION, "after"))
    failures = [r for r in caplog.records if r.name == "olun_pc_sdk" and r.exc_info]
    assert len(failures) == 1 and "status callback" in failures[0].getMessage()
    assert failures[0].exc_info[0] is RuntimeError


@pytest.mark.parametrize("call, received", [
    (lambda lib: lib.disable_passthrough(), {"name": "EnablePassthrough", "type": "bool", "value": False}),
    (lambda lib: lib.disable_anti_recoil_mode(), {"name": "SET_O2T_PARAMETER", "value": "PLAYER01PUM_GUNMODE=0"}),
], ids=["passthrough-off", "anti-recoil-off"])
def test_disable_commands_reach_the_server(recorder, library, emulator, call, received):
    since = emulator.mark()
    assert call(library) is True
    emulator.wait_for(dict(received, channel="status", op="command"), since)


def test_refused_arguments_send_nothing(recorder, library, emulator):
    since = emulator.mark()
    assert library.set_parameters(DeviceType.HMD, None) is False
    assert library.set_parameters(5, "a=1") is False
    take_until(recorder.lines, lambda line: line == "Olun_SetDeviceParameter() not define device type for nDeviceType:5.\n")
    assert library.set_parameters(DeviceType.HMD, "after=1") is True
    # The pipe keeps order: nothing was set before the valid request.
    emulator.wait_for({"op": "set", "name": "SET_O2T_PARAMETER_HMD"}, since)
    sets = [line for line in emulator.lines(since) if line.get("op") == "set"]
    assert sets[0]["value"] == "after=1"


def test_session_without_the_pipe_client_library(library, emulator, tmp_path):
    # A copy of the SDK in a folder without the pipe-variable client library:
    # the pipe link cannot start.
    folder = library.path.rsplit("/", 1)[0]
    for name in ("libOlun_PC_SDK.so", "libTambServerManageAPI.so"):
        shutil.copy(folder + "/" + name, tmp_path / name)
    lines = queue.Queue()
    with pytest.raises(olun.InitError) as raised:
        olun.Session(on_log=lines.put, library=str(tmp_path / "libOlun_PC_SDK.so")).open()
    assert raised.value.result == -2
    take_until(lines, lambda line: line.startswith("[TambPipeClient]Fail to load lib : ") and
               "MekraPipeVarClient64U_MT" in line)

