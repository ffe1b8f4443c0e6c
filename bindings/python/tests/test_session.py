"""A queued session against the emulator: status entries and numeric
values, commands as the emulator receives them, text in both directions."""

import queue
import threading

import pytest

import olun_pc_sdk as olun
from olun_pc_sdk import DeviceType, Status


@pytest.fixture(scope="module")
def session(library, emulator):
    with olun.Session(queued=True, library=library) as opened:
        yield opened


def test_greeting_arrives_with_codes(session):
    # What the emulator reports when the status viewer and the pipe client
    # connect; the order between the two channels is not fixed.
    expected = {Status.HMD_READY: "1", Status.HMD_NAME: "Olun Emulated HMD",
                Status.SERVER_VERSION: "1.0.0-emulator", Status.CONNECT_TYPE: "1",
                Status.SERVER_STATE: "1", Status.BATTERY: "100"}
    seen = {}
    while not expected.keys() <= seen.keys():
        event = session.events.get(timeout=10)
        if isinstance(event, olun.StatusEntry):
            assert type(event.code) is Status
            seen.setdefault(event.code, event.value)
    assert {code: seen[code] for code in expected} == expected
    assert session.get_status_value(Status.CONNECT_TYPE) == 1


@pytest.mark.parametrize("command, code, text, number", [
    ("status FPS=59 fps", Status.FPS, "59 fps", 59),
    ("status ConnectType=wifi", Status.CONNECT_TYPE, "wifi", 0),
    ("status ServerState=  -3", Status.SERVER_STATE, "  -3", -3),
    ("status FPS=99999999999", Status.FPS, "99999999999", 2147483647),
])
def test_numeric_status_values(session, emulator, command, code, text, number):
    emulator.command(command)
    assert session.wait_for_status(code, value=text).value == text
    assert session.get_status_value(code) == number
    assert session.get_status_value(code.code_text) == number
    assert session.get_status_value(int(code)) == number


def test_text_status_records_no_value(session, emulator):
    emulator.command("status HMD Name=Zed \u2603 \U0001F600")
    assert session.wait_for_status(Status.HMD_NAME, value="Zed \u2603 \U0001F600")
    assert session.get_status_value(Status.HMD_NAME) is None


def test_wait_for_status_leaves_the_other_events_queued(session, emulator):
    while session.dispatch():
        pass
    # One channel, so one order; the periodic entries may come in between.
    # Three names: of two entries pending under one name the SDK hands over the newest.
    for command in ("status HMD Ready=before 1", "status Server Version=before 2", "status HMD Name=target"):
        emulator.command(command)
    entry = session.wait_for_status(Status.HMD_NAME, value="target")
    assert entry == olun.StatusEntry(Status.HMD_NAME, "target")
    left = []
    while not session.events.empty():
        left.append(session.events.get_nowait())
    assert [e for e in left if isinstance(e, olun.StatusEntry) and e.value.startswith("before")] == [
        olun.StatusEntry(Status.HMD_READY, "before 1"), olun.StatusEntry(Status.SERVER_VERSION, "before 2")]


@pytest.mark.parametrize("code, value, says", [
    (Status.STREAMING_GRAPHIC_INFO, None, "no status entry STREAMING_GRAPHIC_INFO (2001) came within 0.2 s"),
    (Status.HMD_NAME, "Rig 7", "no status entry HMD_NAME (2004) with the value 'Rig 7' came within 0.2 s"),
    (Status.FPS, str.isspace, "no status entry FPS (2005) with a value that isspace accepts came within 0.2 s"),
    (2999, None, "no status entry code (2999) came within 0.2 s"),
])
def test_wait_for_status_says_what_it_waited_for_and_how_long(session, code, value, says):
    # None of these comes: the emulator sends no 2001 or 2999, nor such values.
    with pytest.raises(olun.StatusTimeout) as raised:
        session.wait_for_status(code, 0.2, value=value)
    assert str(raised.value) == says
    assert (raised.value.code, raised.value.value, raised.value.timeout) == (code, value, 0.2)
    # Caught as a time-out, and as queue.Empty by code written for it.
    assert isinstance(raised.value, TimeoutError) and isinstance(raised.value, queue.Empty)


def test_queued_events_are_dispatched_on_the_callers_thread(session, emulator):
    seen = []
    session.on_status = lambda code, value: seen.append((code, value, threading.get_ident()))
    try:
        # Battery comes through the pipe link.
        emulator.command("var Battery=42")
        while not any(code == Status.BATTERY and value == "42" for code, value, _ in seen):
            assert session.dispatch(timeout=10) > 0
    finally:
        session.on_status = None
    assert {ident for _, _, ident in seen} == {threading.get_ident()}


SV = {"channel": "status", "op": "command", "flag": 0}
PIPE = {"channel": "pipe", "op": "set", "flag": 1}


@pytest.mark.parametrize("call, received", [
    (lambda s: s.enable_anti_recoil_mode(),
     dict(SV, name="SET_O2T_PARAMETER", type="text", value="PLAYER01PUM_GUNMODE=1")),
    (lambda s: s.enable_passthrough(), dict(SV, name="EnablePassthrough", type="bool", value=True)),
    (lambda s: s.set_parameters(DeviceType.HMD, "a=1;b=2"),
     dict(PIPE, name="SET_O2T_PARAMETER_HMD", type="text", value="a=1;b=2")),
    (lambda s: s.set_parameters(DeviceType.LEFT_CONTROLLER, "\u540d\u524d=\U0001F600"),
     dict(PIPE, name="SET_O2T_PARAMETER_LCTRL", type="text", value="\u540d\u524d=\U0001F600")),
    (lambda s: s.get_parameters(DeviceType.LEFT_CONTROLLER, ""),
     dict(PIPE, name="GET_O2T_PARAMETER_LCTRL", type="text", value="")),
    (lambda s: s.get_parameters(0, "a"), dict(PIPE, name="GET_O2T_PARAMETER_HMD", type="text", value="a")),
    (lambda s: s.trigger_eye_calibration(), dict(PIPE, name="CMD_EYE_CALIBRATION", type="bool", value=True)),
], ids=["anti-recoil-on", "passthrough-on", "set-hmd", "set-left-unicode", "get-left-all", "get-hmd-int",
        "eye-calibration"])
def test_commands_reach_the_server(session, emulator, call, received):
    since = emulator.mark()
    assert call(session) is True
    emulator.wait_for(received, since)


def test_parameter_answers_come_back_as_status(session):
    assert session.set_parameters(DeviceType.RIGHT_CONTROLLER, "x=5;y=6")
    assert session.wait_for_status(Status.SET_O2T_PARAMETER_RCTRL_RES).value == "OK"
    assert session.get_parameters(DeviceType.RIGHT_CONTROLLER, "x")
    assert session.wait_for_status(Status.GET_O2T_PARAMETER_RCTRL_RES).value == "x=5"


def test_one_session_at_a_time(session, library):
    with pytest.raises(RuntimeError):
        olun.Session(library=library).open()
    assert session.is_open
