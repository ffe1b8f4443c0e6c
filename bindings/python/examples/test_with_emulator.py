"""An application's own test, with the emulator as its server: the code
under test (here two small functions) sends through the SDK, the test
checks what the emulator received and what came back.

    python3 -m pytest bindings/python/examples/test_with_emulator.py
"""

import olun_pc_sdk as olun
from olun_pc_sdk.testing import Emulator, olun_emulator  # noqa: F401 (a fixture)


# The application's code under test.
def on_passthrough_button(session):
    return session.enable_passthrough()


def ask_hmd(session):
    return session.get_parameters(olun.DeviceType.HMD, "brightness")


def test_passthrough_button_sends_the_command():
    with Emulator("--no-periodic") as emu, olun.Session(queued=True) as session:
        session.wait_for_status(olun.Status.HMD_READY)  # the status channel is up
        assert on_passthrough_button(session)
        emu.expect_command("EnablePassthrough", True)


def test_answers_reach_the_application(olun_emulator):
    with olun.Session(queued=True) as session:
        session.wait_for_status(olun.Status.HMD_READY)  # the status channel is up
        assert session.wait_connected()  # and the pipe
        olun_emulator.status("HMD Name", "Rig 7")
        session.wait_for_status(olun.Status.HMD_NAME, value="Rig 7")

        assert ask_hmd(session)
        olun_emulator.expect_command("GET_O2T_PARAMETER_HMD", "brightness")
        # The emulator answers from what was set: nothing yet.
        session.wait_for_status(olun.Status.GET_O2T_PARAMETER_HMD_RES, value="brightness=")
        # An answer of the test's own choosing.
        olun_emulator.var("GET_O2T_PARAMETER_HMD_RES", "brightness=80")
        session.wait_for_status(olun.Status.GET_O2T_PARAMETER_HMD_RES, value="brightness=80")
