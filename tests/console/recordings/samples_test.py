"""Every recording in examples/recordings/ plays back through olun-emulator
--script to olun-console --record as the same entries."""

import shutil
import tempfile
import unittest
from pathlib import Path

import harness
from harness import by_name, entries, replay, report, timing

OPTIONS = None


class Samples(unittest.TestCase):
    def test_every_sample_replays(self):
        samples = sorted(Path(OPTIONS.samples).glob("*.olun"))
        self.assertTrue(samples, "no recordings in " + OPTIONS.samples)
        folder = Path(tempfile.mkdtemp(prefix="olun-samples-"))
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        for sample in samples:
            with self.subTest(sample.name):
                recorded = entries(sample)
                self.assertTrue(recorded, "no status or var steps")
                played = folder / sample.name
                # Faster than recorded, so that the test stays short; the order
                # and values do not depend on it.
                replay(OPTIONS.bin, sample, played, speed=2)
                again = entries(played)
                self.assertEqual(by_name(again), by_name(recorded))
                report(sample.name + " at speed 2", *timing(recorded, again, speed=2))


if __name__ == "__main__":
    OPTIONS = harness.options()
    unittest.main(verbosity=2)
