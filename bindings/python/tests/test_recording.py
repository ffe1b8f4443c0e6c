"""Recordings made by Session(record=...) and played back by the emulator,
the escapes of the script language, and the test fixture itself."""

import pytest

import olun_pc_sdk as olun
from olun_pc_sdk import Status
from olun_pc_sdk._recording import escape, unescape
from olun_pc_sdk.testing import Emulator, EmulatorError, olun_emulator  # noqa: F401 (a fixture)

TRICKY = [
    "plain", "a=b=c", " blanks at both ends ", "tab\t line feed\n CR\r", "back\\slash \\n \\u0041",
    "# not a comment", "caf\u00e9 \u65e5\u672c \U0001F600", "lone \ud800 and \udc00", "\udbff", "",
    "\u0001\u001f\u007f",
]


@pytest.mark.parametrize("text", TRICKY)
def test_escapes_bring_every_unit_back(text):
    for name in (False, True):
        escaped = escape(text, name)
        assert escaped.isascii() and escaped.isprintable() and "\n" not in escaped
        assert unescape(escaped) == text
    assert "=" not in escape(text, True).replace("\\=", "")


@pytest.mark.parametrize("bad", ["a\\", "\\x", "\\u12", "\\u12g4"])
def test_unknown_escapes_are_refused(bad):
    with pytest.raises(ValueError):
        unescape(bad)


def entries(path):
    names = {}
    for step in olun.read_script(path):
        if step.verb in ("status", "var"):
            names.setdefault((step.verb, step.name), []).append(step.value)
    return names


def wait_each(session, *entries):
    """Takes events until every (code, value) came, in whatever order: the
    two channels do not keep one between them."""
    missing = set(entries)
    while missing:
        event = session.events.get(timeout=10)
        if isinstance(event, olun.StatusEntry):
            missing.discard((event.code, event.value))


def take_entries(session, count):
    """Waits until `count` status entries came; the log lines on the way are
    left out."""
    taken = 0
    while taken < count:
        taken += isinstance(session.events.get(timeout=10), olun.StatusEntry)


def test_a_session_recording_plays_back_to_the_same_entries(library, tmp_path):
    first, second = tmp_path / "first.olun", tmp_path / "second.olun"
    with Emulator("--no-periodic") as emu:
        with olun.Session(queued=True, library=library, record=first) as session:
            session.wait_for_status(Status.HMD_READY)
            assert session.wait_connected()
            for text in TRICKY:
                emu.status("Streaming graphic info", text)
                emu.var("GET_O2T_PARAMETER_RCTRL_RES", text)
                # One at a time: the SDK hands over only the newest of two values of a
                # name that wait for its worker together.
                wait_each(session, (Status.STREAMING_GRAPHIC_INFO, text), (Status.GET_O2T_PARAMETER_RCTRL_RES, text))
                emu.command("sleep 20")
            assert session.set_parameters(olun.DeviceType.LEFT_CONTROLLER, "x=1")
            session.wait_for_status(Status.SET_O2T_PARAMETER_LCTRL_RES, value="OK")
    recorded = entries(first)
    assert recorded[("status", "Streaming graphic info")] == TRICKY
    assert recorded[("var", "GET_O2T_PARAMETER_RCTRL_RES")] == TRICKY
    assert recorded[("var", "Battery")] == ["100"]
    assert "> set_parameters(<DeviceType.LEFT_CONTROLLER: 2>, 'x=1') = True" in first.read_text("ascii")

    with Emulator(script=first) as emu:
        emu.expect({"event": "ack", "command": "greeting off"})
        with olun.Session(queued=True, library=library, record=second) as session:
            emu.wait_played(first)
            # The last entries may still be on their way through the SDK.
            take_entries(session, sum(len(values) for values in recorded.values()))
    assert entries(second) == recorded


def test_expectations_wait_and_say_what_came(olun_emulator, library):
    with olun.Session(queued=True, library=library) as session:
        olun_emulator.expect_connected("status")
        session.wait_for_status(Status.HMD_READY)
        assert session.wait_connected()
        assert session.enable_passthrough()
        line = olun_emulator.expect_command("EnablePassthrough", True)
        assert line["channel"] == "status" and line["op"] == "command"
        assert session.trigger_eye_calibration()
        olun_emulator.expect_command("CMD_EYE_CALIBRATION", True)
        olun_emulator.status("FPS", "61")
        # Each expectation moves on: the passthrough command is not seen twice,
        # and the failure lists what came after the cursor.
        with pytest.raises(EmulatorError, match='EnablePassthrough.*\n.*"command": "status FPS=61"'):
            olun_emulator.expect_command("EnablePassthrough", timeout=0.2)
    with pytest.raises(EmulatorError, match="refused 'sleep soon'"):
        olun_emulator.command("sleep soon")
    with pytest.raises(ValueError):
        olun_emulator.send("status FPS=1\nquit")
