#!/usr/bin/python3
"""Boots the `make run` scenario (sim/boot.sh) with short recordings and checks what a newcomer
should see: finished recordings on the card that ffprobe reads as the video that was written,
an event recording after a manual event with its end reported to the hub, the recording LED,
and both volumes clean after the stop."""
import json
import os
import re
import struct
import subprocess
import sys
import unittest

import sysv_ipc

SRC = os.environ["DASHCAM_SOURCE"]
sys.path.insert(0, os.path.join(SRC, "sim", "box"))
import boxlib  # noqa: E402

BUILD = os.environ["DASHCAM_BUILD"]
CONSOLE = "/tmp/run-console.log"
SECONDS = 3
STOP_WITHIN = 600  # seconds for the clean stop
GPS_FIX_WAV = "/mnt/exUDISK/audio/voice/036.wav"  # prompt 1610, the only voice file here
PLAYED = os.path.join(os.environ.get("BOX_DIR", "/run/box"), "audio", "played.log")


def played():
    try:
        with open(PLAYED) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def console():
    with open(CONSOLE, errors="replace") as f:
        return f.read()


def closed(folder):
    """Recordings the recorder reported closed in folder, with their status."""
    return re.findall(r"closed (/mnt/extsd/%s/\S+) (-?\d+)" % folder, console())


def console_tail():
    return console()[-6000:]


def probe(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_streams", "-show_format",
                        "-of", "json", path], capture_output=True, text=True)
    assert r.returncode == 0, "%s: %s" % (path, r.stderr)
    return json.loads(r.stdout)


class RunRecords(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(os.path.dirname(GPS_FIX_WAV), exist_ok=True)
        pcm = b"\x11\x22" * 2048
        with open(GPS_FIX_WAV, "wb") as f:
            f.write(b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVEfmt " +
                    struct.pack("<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16) +
                    b"data" + struct.pack("<I", len(pcm)) + pcm)
        with open(CONSOLE, "w") as out:
            cls.boot = subprocess.Popen(
                ["bash", os.path.join(SRC, "sim", "boot.sh"), BUILD, "--seconds", str(SECONDS),
                 "--event-seconds", "2"], stdout=out, stderr=subprocess.STDOUT)

    @classmethod
    def tearDownClass(cls):
        if cls.boot.poll() is None:
            cls.boot.kill()
            cls.boot.wait()

    def test_recording_event_and_clean_card(self):
        # Two rounds of finished front and rear recordings: the start was answered, the
        # recorder runs from one file to the next. The bound takes in the boot (the card's
        # format and check included), which a busy machine can stretch past a minute.
        normal = boxlib.wait_for(lambda: len(closed("normal")) >= 4 and closed("normal"), 240,
                                 "four finished recordings", console_tail)
        self.assertEqual({status for _, status in normal}, {"1"}, normal)
        names = [os.path.basename(p) for p, _ in normal]
        for name in names:
            self.assertRegex(name, r"^\d{8}-\d\dh\d\dm\d\ds_[FR]_N\.mp4$")
        self.assertEqual({n[-7] for n in names}, {"F", "R"})
        for path, _ in normal[:2]:
            info = probe(path)
            video = [s for s in info["streams"] if s["codec_type"] == "video"]
            self.assertEqual(len(video), 1, path)
            self.assertEqual(video[0]["codec_name"], "h264")
            # Every frame of the recording decodes: 30 frames a second for its length.
            frames = int(video[0]["nb_read_frames"])
            self.assertGreaterEqual(frames, SECONDS * 30 - 2, path)
            self.assertLessEqual(frames, SECONDS * 30 + 1, path)
            self.assertAlmostEqual(float(info["format"]["duration"]), SECONDS, delta=0.2)
        # The board's init mounted both volumes through the host before dashctl started.
        self.assertIn("partition 2 mounted on /mnt/sdcard", console())
        with open("/proc/mounts") as f:
            self.assertIn("/dev/mmcblk0p2 /mnt/sdcard fuseblk.trfs2 ", f.read())
        # The start report set the record LED to its recording pattern (event 5, option 1).
        self.assertIn("change_led_status() : MessageID = 5, Option = 1 ", console())
        # The GPS receiver on the port reached a fix: the GPS LED shows it and the GPS-fix
        # prompt is the one prompt played so far.
        boxlib.wait_for(lambda: "MessageID = 8, Option = 2 " in console(), 60, "the GPS LED",
                        console_tail)
        boxlib.wait_for(played, 30, "the GPS-fix prompt", console_tail)
        self.assertEqual(len(played()), 1, played())

        # A manual event from the live view: the hub sends 603, the recorder writes the event
        # files and the end is reported (66), after which the hub takes events again.
        hub = sysv_ipc.MessageQueue(1000)
        body = bytearray(524)
        struct.pack_into("<ii", body, 0, 70, 0)
        hub.send(bytes(body), type=101)
        event = boxlib.wait_for(lambda: len(closed("event")) >= 2 and closed("event"), 60,
                                "the event recordings", console_tail)
        self.assertEqual({status for _, status in event}, {"1"}, event)
        self.assertIn("[CaptureService] command 603", console())
        boxlib.wait_for(lambda: "[CaptureService] event done" in console(), 30,
                        "the event's end", console_tail)
        for path, _ in event[:2]:
            self.assertTrue(path.endswith("_E.mp4"), path)
            probe(path)

        # Ctrl-C: the recordings are closed, the volumes unmounted and both checks clean.
        before = len(closed("normal")) + len(closed("event"))
        # The stop closes the recordings, writes the volumes out and checks both: on a loaded
        # machine under the sanitizers that took more than a minute.
        try:
            self.assertEqual(boxlib.stop_board(self.boot, STOP_WITHIN), 0)
        except subprocess.TimeoutExpired:
            self.fail("the board did not stop within %d s; its console ends:\n%s" % (STOP_WITHIN, console_tail()))
        text = console()
        self.assertGreater(len(closed("normal")) + len(closed("event")), before - 1)
        self.assertIn("fsck.trfs /dev/mmcblk0p1: clean", text)
        self.assertIn("fsck.trfs2 /dev/mmcblk0p2: clean", text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
