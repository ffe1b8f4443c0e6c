"""olun-console --record against the emulator, then that recording played
back by olun-emulator --script to olun-console --record again: the same
entries (values, order per name), texts unit for unit. The timing of the
second recording against the first is measured and printed, not checked."""

import shutil
import tempfile
import unittest
from pathlib import Path

import harness
from harness import Console, Emulator, by_name, entries, replay, report, timing

OPTIONS = None

# Texts that a recording must bring back exactly.
TRICKY = [
    "plain",
    "a=b=c",
    " leading and trailing blanks ",
    "tab\there, line feed\nand CR\r",
    "back\\slash \\n not an escape \\u0041",
    "# not a comment",
    "caf\u00e9 \u65e5\u672c \U0001F600",
    "lone high \ud800 and low \udc00",
    "\udbff",
    "",
    "\u0001\u001f\u007f",
]


class RoundTrip(unittest.TestCase):
    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="olun-recordings-"))
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.bin = Path(OPTIONS.bin)

    def record_scenario(self, path):
        """A start-up, tricky texts on both channels, parameter answers and a
        server restart, recorded by the console."""
        # Entries of one name stay 50 ms apart or more when played back four
        # times as fast: the SDK hands over only the newest of two values of a name
        # that wait for its worker together, and a slow worker (a sanitizer
        # build on two busy cores) must not merge them.
        with Emulator("--fps-interval", "400", "--battery-interval", "800",
                      executable=str(self.bin / "olun-emulator"), timeout=harness.TIMEOUT) as emu:
            console = Console(self.bin, path)
            try:
                console.wait_count("log [TambPipeClient] Connect Ready", 1)
                console.wait_count("status 2007 ", 1)
                for i, text in enumerate(TRICKY):
                    # One at a time, and apart in the recording too: the SDK keeps
                    # only the first of two values of a name that wait for its
                    # worker together, also when they are played back.
                    emu.command("sleep 200")
                    emu.status("Streaming graphic info", text)
                    emu.var("GET_O2T_PARAMETER_LCTRL_RES", text)
                    console.wait_count("status 2001 ", i + 1)
                    console.wait_count("status 3013 ", i + 1)
                console.send("set hmd brightness=80;ipd=63")
                console.wait_count("status 3001 ", 1)
                console.send("get hmd brightness;ipd")
                console.wait_count("status 3011 ", 1)
                emu.command("down 300")
                console.wait_count("log [TambPipeClient] Connect Ready", 2)
                console.wait_count("status 2007 ", 2)
                fps = console.count("status 2005 ")
                console.wait_count("status 2005 ", fps + 3)
            finally:
                status = console.finish()
        self.assertEqual(status, 0)

    def test_a_recording_plays_back_to_the_same_entries(self):
        first, second = self.folder / "first.olun", self.folder / "second.olun"
        self.record_scenario(first)
        recorded = entries(first)
        names = by_name(recorded)
        before_restart = by_name([e for e in recorded if e[4] == 0])
        self.assertEqual(before_restart[("status", "Streaming graphic info")], TRICKY)
        self.assertEqual(before_restart[("var", "GET_O2T_PARAMETER_LCTRL_RES")], TRICKY)
        self.assertEqual(names[("var", "SET_O2T_PARAMETER_HMD_RES")], ["OK"])
        self.assertEqual(names[("var", "GET_O2T_PARAMETER_HMD_RES")], ["brightness=80;ipd=63"])
        self.assertEqual(names[("status", "HMD Name")], ["Olun Emulated HMD"] * 2)
        self.assertEqual(sum(1 for e in recorded if e[4] == 1 and e[1] == "HMD Ready"), 1,
                         "the greeting after the restart comes after the down step")
        text = first.read_text(encoding="ascii")
        self.assertIn("\n# ", text)
        self.assertIn("> set hmd brightness=80;ipd=63", text, "commands are comments")

        replay(self.bin, first, second)
        again = entries(second)
        self.assertEqual(by_name(again), names)
        self.assertEqual(max(e[4] for e in again), max(e[4] for e in recorded), "as many restarts")
        report("round trip at speed 1", *timing(recorded, again))

    def test_speed_scales_the_pauses(self):
        first, second = self.folder / "first.olun", self.folder / "fast.olun"
        self.record_scenario(first)
        replay(self.bin, first, second, speed=4)
        self.assertEqual(by_name(entries(second)), by_name(entries(first)))
        report("round trip at speed 4", *timing(entries(first), entries(second), speed=4))


if __name__ == "__main__":
    OPTIONS = harness.options()
    unittest.main(verbosity=2)
