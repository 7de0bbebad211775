#!/usr/bin/python3
"""Runs dashctl in a device box without a card: the boot scenario announces the missing card
three times, then its end step stops the watchdog kicks and ends the process with status 0.
Every thread dashctl started is still running then, so the status shows that nothing that
outlives exit() (a global holding a running thread) turns the end into an abort."""
import os
import subprocess
import sys
import unittest

BUILD = os.environ["DASHCAM_BUILD"]
sys.path.insert(0, os.path.join(os.environ["DASHCAM_SOURCE"], "sim", "box"))
import boxlib  # noqa: E402

DASHCTL = os.path.join(BUILD, "source", "dashctl")


class BootEnd(unittest.TestCase):
    def test_no_card_end_step_exits_with_status_0(self):
        env = dict(os.environ, SDL_VIDEODRIVER="dummy")  # no framebuffer in the box
        # The three no-card rounds take about 24 s.
        run = subprocess.run([DASHCTL], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                             timeout=120)
        console = run.stdout.decode(errors="replace")
        tail = console[-3000:]
        self.assertIn("RUN_BOOT(0)", console, tail)
        self.assertNotIn("terminate called", console, tail)
        self.assertEqual(run.returncode, 0, tail)
        axp = boxlib.record("/sys/class/axp/axp_reg").decode(errors="replace")
        # The end step set the shortest watchdog period after the last kick.
        self.assertIn("1920", axp[axp.rfind("180a"):])


if __name__ == "__main__":
    unittest.main()
