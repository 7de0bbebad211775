#!/usr/bin/python3
"""The `make run` scenario end to end, on the simulated board: boot, driving recording, an
impact, the cloud service reached through the driver's phone, parking, the doze with a
g-sensor wake-up and the power off, each checkpoint asserted by the scenario player as it is
reached, then the after-run checks (recordings decode, drive log sound, settings digest) and
both volumes clean.

Shorter than `make run` to keep its cost small: 5-second recordings (3 s for events) and 15 s
of driving instead of 3 minutes. The drive log's periodic row write (every 2 minutes) is then
not reached while driving; the drive is checked at its end, when ACC goes off."""
import json
import os
import re
import subprocess
import unittest

SRC = os.environ["DASHCAM_SOURCE"]
BUILD = os.environ["DASHCAM_BUILD"]
CHECKPOINTS = ["boot", "recording", "impact", "cloud", "parking", "doze", "power off"]
CLOUD_LOG = "/tmp/cloud/requests.log"  # the board's cloud service, in this box


class Scenario(unittest.TestCase):
    def test_drive_scenario(self):
        r = subprocess.run(["bash", os.path.join(SRC, "sim", "boot.sh"), BUILD, "--seconds", "5",
                            "--event-seconds", "3", "--scenario", "drive", "--", "--drive-seconds", "15"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=1800)
        out = r.stdout.decode(errors="replace")
        lines = re.findall(r"\[scenario\] ([^\x1b\n]+)", out)
        tail = out[-8000:]
        self.assertEqual([l for l in lines if l in CHECKPOINTS], CHECKPOINTS, tail)
        self.assertFalse([l for l in lines if l.startswith("FAILED")], tail)
        # Each named thread once (the player fails the boot checkpoint otherwise).
        threads = next(l for l in lines if l.startswith("threads: ")).split()[1:]
        for name in ["AudioCtrl", "DeviceCtrl", "GUICtrl", "EventManager", "GpsManager", "SafeDrive",
                     "GpsInsert", "WifiCheck"]:
            self.assertIn(name, threads)
        self.assertTrue(any(re.match(r"\d+ closed recordings open and decode", l) for l in lines), tail)
        self.assertIn("settings on /dev/nandg and the card verify, every save landed", lines)
        self.assertIn("fsck.trfs /dev/mmcblk0p1: clean", out)
        self.assertIn("fsck.trfs2 /dev/mmcblk0p2: clean", out)
        # The power switch, not a reset, ended the run: dashctl did not start again.
        self.assertNotIn("reset: dashctl starts again", out)
        self.assertEqual(r.returncode, 0, tail)

        # The service's own record: the device's heartbeat and its driving-event push, each
        # in the form the service takes.
        with open(CLOUD_LOG) as f:
            got = [json.loads(line) for line in f if line.strip()]
        beats = [g for g in got if g.get("path", "").endswith("/heartbeat")]
        self.assertTrue(beats, got)
        self.assertEqual({b["check"] for b in beats}, {"ok"})
        events = [g for g in got if re.fullmatch(r"/api/v1/events/[^/]+", g.get("path", ""))
                  and json.loads(g["body"])["body"]["code"] == 202]
        self.assertTrue(events, got)
        self.assertEqual({e["check"] for e in events}, {"ok"})


if __name__ == "__main__":
    unittest.main(verbosity=2)
