#!/usr/bin/python3
"""The scenario player's checkpoints (sim/scenario.py) judged on records that a stand-in
device writes: the console and the PMIC's watchdog record. A checkpoint must hold whether the
device is slow (its lines come while the player waits) or fast (they are all there before the
player looks, as on a quick machine or when the player is the one held up), and must not take
an earlier phase's lines for the ones it waits for."""
import os
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

SRC = os.environ.get("DASHCAM_SOURCE", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(SRC, "sim"))
import scenario  # noqa: E402

WAIT_S = 2.0  # each wait of the player, shortened: the records here are complete or come soon

# A blank card's first boot: the boot scenario formats the card and ends through the watchdog
# (its final codes "180a 1920 180b"); the board resets and dashctl starts again.
BOOT_CONSOLE = ["mkfs.trfs -f /tmp/trfs-format.cfg /dev/mmcblk0p1",
                "mkfs.trfs2 -f /tmp/trfs2-format.cfg /dev/mmcblk0p2", "RUN_BOOT(0)",
                "[boot] reset: dashctl starts again", "[boot] partition 2 mounted on /mnt/sdcard",
                "[WebApp] idle", "[CloudAgent] idle"]
FIRST_BOOT = "180a 1924 180b 192c 192c 180a 1920 180b"

DOZE_CONSOLE = ["===================== START DOZEMODE =================", "[PM] PERIPHERAL DISABLE",
                "[PM] DOZE_EVENT_WAKEUP_START (g_sensor)", "MSG ID 136",
                "[PM] MSG_ID_PM_DOZE_EVENT_RECORD_START_DONE",
                "[CaptureService] closed /mnt/extsd/event/20240101-10h00m00s_F_E.mp4 1",
                "===================== START DOZEMODE ================="]


class Played:
    """A folder of records the player reads, and a stand-in device that writes them."""

    def __init__(self):
        self.folder = tempfile.TemporaryDirectory()
        self.writers = []
        real_wait = scenario.wait_for
        self.patches = mock.patch.multiple(
            scenario, CONSOLE=self.path("console.log"), AXP=self.path("axp_reg"),
            BLANK_FLAG=self.path("blank"), GSENSOR_ANSWER=self.path("gsensor-answer"),
            POWER_STATE=self.path("state"), WAKEALARM=self.path("wakealarm"),
            dashctl_pid=lambda: 4321, thread_names=lambda pid: ["dashctl"] + scenario.THREADS,
            say=lambda text: None,
            wait_for=lambda what, timeout, pred, period=0.25: real_wait(what, min(timeout, WAIT_S), pred, 0.02))

    def __enter__(self):
        self.patches.start()
        return self

    def __exit__(self, *exc):
        for w in self.writers:
            w.join()
        self.patches.stop()
        self.folder.cleanup()

    def path(self, name):
        return os.path.join(self.folder.name, name)

    def write(self, name, text):
        with open(self.path(name), "a") as f:
            f.write(text)

    def device(self, now, later=(), after=0.3):
        """Writes `now` at once and `later` from a thread after `after` seconds: (file, text)."""
        for name, text in now:
            self.write(name, text)
        if later:
            def late():
                time.sleep(after)
                for name, text in later:
                    self.write(name, text)
            w = threading.Thread(target=late)
            w.start()
            self.writers.append(w)


def outcome(checkpoint, *args):
    """"held", or the first words of the player's failure."""
    try:
        checkpoint(*args)
        return "held"
    except scenario.Failed as e:
        return str(e).split(":")[0]


class Checkpoints(unittest.TestCase):
    def test_boot_watchdog_judged_on_the_record(self):
        lines = "\n".join(BOOT_CONSOLE) + "\n"
        cases = [
            # The restarted dashctl armed and kicked the watchdog before the player saw the
            # board's reset: the codes are in the record already.
            ("fast restart", True, [("console.log", lines), ("axp_reg", FIRST_BOOT + " 180a 1924 180b 192c ")],
             [], "held"),
            ("slow restart", True, [("console.log", lines), ("axp_reg", FIRST_BOOT + " ")],
             [("axp_reg", "180a 1924 180b 192c ")], "held"),
            # The first boot's kicks are not the restarted dashctl's.
            ("restart arms, never kicks", True, [("console.log", lines), ("axp_reg", FIRST_BOOT + " 180a 1924 180b ")],
             [], "the watchdog armed and kicked"),
            ("restart never arms", True, [("console.log", lines), ("axp_reg", FIRST_BOOT + " ")],
             [], "the watchdog armed and kicked"),
            # A formatted card: no reset, the whole record is this boot's.
            ("no reset", False, [("console.log", lines.replace("[boot] reset", "")),
                                 ("axp_reg", "180a 1924 180b 192c ")], [], "held"),
        ]
        for name, blank, now, later, want in cases:
            with self.subTest(name), Played() as p:
                if blank:
                    p.write("blank", "")
                p.device(now, later)
                self.assertEqual(outcome(scenario.checkpoint_boot), want)

    def test_doze_judged_from_before_the_way_into_parking(self):
        parking = "Switch Parking Mode\nchange_led_status() : MessageID = 5, Option = 4 \n"
        doze = "\n".join(DOZE_CONSOLE) + "\n"
        early_event = "[CaptureService] closed /mnt/extsd/event/20240101-09h59m00s_F_E.mp4 1\n"
        without_event = doze.replace(DOZE_CONSOLE[5] + "\n", "")
        cases = [
            # The doze, its wake-up and the next doze all came before the player looked.
            ("fast doze", [("console.log", parking + doze)], [], "held"),
            ("slow doze", [("console.log", parking)], [("console.log", doze)], "held"),
            # An event recording closed before the wake-up is not the wake-up's.
            ("event before the wake-up only", [("console.log", parking + early_event + without_event)], [],
             "the doze event recording"),
            # The doze before the wake-up is not the next one.
            ("no doze after the wake-up", [("console.log", parking + "\n".join(DOZE_CONSOLE[:-1]) + "\n")],
             [], "the next doze"),
        ]
        for name, now, later, want in cases:
            with self.subTest(name), Played() as p:
                p.write("console.log", "[scenario] impact\n")
                p.write("state", "mem\n")
                p.write("wakealarm", "+1800\n")
                p.write("gsensor-answer", "")
                mark = len(scenario.console())  # as the parking checkpoint takes it, before ACC off
                p.device(now, later)
                self.assertEqual(outcome(scenario.checkpoint_doze, mark), want)


if __name__ == "__main__":
    unittest.main(verbosity=2)
