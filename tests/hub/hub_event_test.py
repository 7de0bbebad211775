#!/usr/bin/python3
"""The main road in a device box: dashctl boots next to the simulated CaptureService and
g-sensor; the recording starts, impacts become event recordings, the LEDs follow, and the
cloud agent's queue carries the sensor samples.

Timing is generous: the checks wait for what must come and give what must not come a fixed
grace; no assertion measures how fast dashctl is. The event manager forgets a lone hit
after five seconds and needs a second after a report before it reports again; the script
keeps the pulses far enough apart for both.
"""
import os
import re
import signal
import struct
import time
import unittest

import sysv_ipc

from hub_box import (boxlib, card_as_delivered, commands, console, console_tail, settings_file,
                     wav_write, Hub)
import gsensor_peer  # noqa: E402  (sim/peers, on the path through hub_box)

wait_for = boxlib.wait_for
LED0 = "/sys/class/leds_et6326_control/led0_onoff"
EVENT_WAV = "/mnt/exUDISK/audio/beep/002.wav"  # prompt 1655, the event beep
EVENT_PCM = b"\x55\x66" * 2048
AUDIO_DIR = os.path.join(os.environ.get("BOX_DIR", "/run/box"), "audio")
COUNTER = "/mnt/extsd/system/pimpactgevent.txt"

FIELDS = [
    (78, "B", 2),        # driving impact sensitivity 2: threshold 900
    (150, "B", 3),       # volume
    (166, "<i", 2),      # status LEDs at brightness 1
    (182, "<i", -3), (186, "<i", -1),  # time zone
]
REST = (0, 0, 1024)


def impacts():
    return console().count("====== impact occur! =======")


def ids(since=0):
    return [c["msg_id"] for c in commands()[since:]]


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def pulse(base):
    """A 50-ms pulse of 2 g on z over `base`."""
    x, y, z = base
    gsensor_peer.play([((x, y, z + 2000), 5), (base, 1)])


class HubEvents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        card_as_delivered()
        os.makedirs("/mnt/extsd/system", exist_ok=True)
        wav_write(EVENT_WAV, EVENT_PCM)
        with open("/dev/nandg", "wb") as f:
            f.write(settings_file(FIELDS))
        gsensor_peer.hold(*REST)
        cls.hub = sysv_ipc.MessageQueue(1000, sysv_ipc.IPC_CREAT, mode=0o660)
        cls.web = sysv_ipc.MessageQueue(1007, sysv_ipc.IPC_CREAT, mode=0o660)
        cls.cloud = sysv_ipc.MessageQueue(1004, sysv_ipc.IPC_CREAT, mode=0o660)
        # The recording start is reported when the first test lets it (after its pulse).
        cls.board = Hub(["--answer", "600:60", "--source", "600:1", "--hold", "600",
                         "--hold", "608", "--delay", "601:3"])

    @classmethod
    def tearDownClass(cls):
        cls.board.stop()

    def _send(self, msg_id):
        body = bytearray(524)
        struct.pack_into("<i", body, 0, msg_id)
        self.hub.send(bytes(body), block=False, type=101)

    def _web_replies(self):
        out = []
        while True:
            try:
                body, _ = self.web.receive(block=False, type=108)
            except sysv_ipc.BusyError:
                return out
            out.append(struct.unpack_from("<i", body, 0)[0:1] + struct.unpack_from("<i", body, 24))

    def test_1_a_pulse_before_the_recording_starts_records_nothing(self):
        wait_for(lambda: "=================== StartEventManager" in console(), 60,
                 "the event manager", console_tail)
        # The live view asks for the recording at its start (record mode 613, start 608); the
        # recorder holds its report of the start until the next test.
        wait_for(lambda: 608 in ids(), 60, "command 608 of the live view", console_tail)
        time.sleep(1)
        pulse(REST)
        wait_for(lambda: impacts() == 1, 60, "the impact report", console_tail)
        time.sleep(1.5)  # an event recording would have been asked for by now
        self.assertEqual(ids(), [600, 613, 608])
        self.assertEqual(impacts(), 1)

    def test_2_recording_start_is_answered_and_lit(self):
        self.board.capture.send_signal(signal.SIGUSR1)  # the recording has started
        got = wait_for(self._web_replies, 60, "reply 155", console_tail)
        self.assertEqual(got, [(155, 200)])
        led = boxlib.record(LED0).decode()
        self.assertTrue(led.endswith("1\n"), led)

    def test_3_cloud_samples(self):
        while True:  # the queue filled up while nobody read it
            try:
                self.cloud.receive(block=False, type=105)
            except sysv_ipc.BusyError:
                break
        samples, start = [], time.monotonic()
        while time.monotonic() - start < 3.0:
            try:
                body, _ = self.cloud.receive(block=False, type=105)
                samples.append(body)
            except sysv_ipc.BusyError:
                time.sleep(0.002)
        # About 33 a second on an idle machine, never faster; a busy one may send fewer.
        if not samples:
            samples.append(self.cloud.receive(type=105)[0])
        rate = len(samples) / 3.0
        self.assertLess(rate, 40)
        body = samples[-1]
        self.assertEqual(struct.unpack_from("<i", body, 0)[0], 1)
        self.assertEqual(struct.unpack_from("<3f", body, 112), (0.0, 0.0, 0.25))
        self.assertEqual(body[148:148 + 69].decode(),
                         "$GPRMC,000000.000,V,0000.0000,N,00000.0000,E,00.00,000.00,000000,,*3C")
        self.assertEqual(struct.unpack_from("<3i", body, 276 + 136), (-3, -1, 3))

    def test_4_a_step_is_no_impact(self):
        before = impacts()
        gsensor_peer.hold(0, 0, 3024)
        time.sleep(1.5)
        self.assertEqual(impacts(), before)
        time.sleep(4.5)  # the lone hit of the step is forgotten after five seconds

    def test_5_a_pulse_records_an_event(self):
        n, before = len(commands()), impacts()
        boxlib.clear_record(LED0)
        HubEvents.pulse_time = time.monotonic()
        pulse((0, 0, 3024))
        wait_for(lambda: 601 in ids(n), 60, "command 601")
        wait_for(lambda: impacts() > before, 60, "the impact report")
        time.sleep(1.5)
        self.assertEqual(impacts(), before + 1)
        self.assertEqual(ids(n), [601])
        # The event goes out with the configuration as it stands (the 600's).
        first = bytes.fromhex(commands()[0]["raw"])
        event = bytes.fromhex(commands()[n]["raw"])
        self.assertEqual(event[4:252], first[4:252])
        # The event beep played, and the REC LED blinks.
        wavs = [os.path.join(AUDIO_DIR, f) for f in os.listdir(AUDIO_DIR) if f.endswith(".wav")]
        self.assertTrue(any(EVENT_PCM[:512] in read(w) for w in wavs))
        led = boxlib.record(LED0).decode().split()
        self.assertEqual(led[0], "1")
        self.assertIn("0", led[1:])
        self.assertIn("1", led[led.index("0"):])

    def test_6_a_second_pulse_during_the_event_records_nothing(self):
        n, before = len(commands()), impacts()
        pulse((0, 0, 3024))
        time.sleep(1)
        self.assertEqual(ids(n), [])
        self.assertEqual(impacts(), before)

    def test_7_after_the_event_a_pulse_records_again(self):
        wait_for(lambda: re.search(r"MessageID = 5, Option = 1 ", console().split("MessageID = 5, Option = 2")[-1]),
                 60, "the event's end")
        # Past the forgotten first hit and the cool-down of the last report.
        time.sleep(max(0.0, HubEvents.pulse_time + 6.5 - time.monotonic()))
        n = len(commands())
        pulse((0, 0, 3024))
        wait_for(lambda: 601 in ids(n), 60, "command 601 again")

    def test_8_record_hold_stops_once(self):
        n = len(commands())
        self._send(38)
        self._send(38)
        wait_for(lambda: 610 in ids(n), 60, "command 610")
        time.sleep(1)
        self.assertEqual(ids(n), [670, 610])

    def test_9a_record_start_goes_on_with_record_mode_one(self):
        n = len(commands())
        self._send(608)
        wait_for(lambda: 608 in ids(n), 60, "command 608")
        raw = bytes.fromhex(commands()[n]["raw"])
        self.assertEqual(raw[4 + 212], 1)

    def test_9b_parking_impact_counter(self):
        self._send(150)
        self._send(150)
        wait_for(lambda: read(COUNTER) == b"2", 60, "the counter file")  # no newline


if __name__ == "__main__":
    unittest.main(verbosity=2)
