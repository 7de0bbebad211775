#!/usr/bin/python3
"""Boots dashctl inside a device box next to the simulated CaptureService and checks, over
the real queues and device files, what the hub does at start and on its messages.

The expected CapConfig is computed here from the settings file and the recording rules,
independently of dashctl's code.
"""
import os
import signal
import struct
import time
import unittest

import sysv_ipc

from hub_box import (boxlib, card_as_delivered, commands, console, console_tail, played_lines,
                     settings_file, wav_write, Hub)

wait_for = boxlib.wait_for
AXP = "/sys/class/axp/axp_reg"
DECODER = "/dev/tp2863_ioctl0"
NOTICE_WAV = "/mnt/exUDISK/audio/beep/005.wav"  # prompt 1659, the general notice beep

# --- The settings file the device boots with ------------------------------------------------
FIELDS = [
    (32, "B", 2), (33, "B", 0), (34, "B", 1), (35, "B", 3), (36, "B", 1),  # driver assist
    (37, "B", 2), (38, "B", 1),
    (40, "<i", 1000), (44, "<i", 500),
    (52, "B", 1), (56, "B", 3), (62, "B", 2), (64, "B", 1),
    (76, "B", 1), (77, "B", 1),                      # time-lapse driving and parking
    (80, "4B", (1, 2, 3, 0)),
    (91, "B", 0), (92, "4B", (1, 1, 0, 1)),
    (100, "<i", 0), (104, "<i", 1),                  # normal bitrate, 27-fps mode
    (108, "B", 1), (141, "B", 2),
    (151, "B", 1),
    (170, "<i", 1), (182, "<i", -3), (186, "<i", -1),  # time zone -3, summer time, -30 min
    (386, "B", 2),
    (391, "<4i", (1, 2, 3, 1)), (407, "<4i", (11, 12, 13, 14)), (423, "<4i", (21, 22, 23, 24)),
    (455, "<i", 455), (459, "<i", 2), (463, "<i", 463), (467, "<i", 467),
    (495, "<i", 1),                                  # camera option off: option 37 goes as 0
]


def record_of(path):
    with open(path, "rb") as f:
        data = f.read(1020)
    return data[28:]


def u8(rec, off):
    return rec[off]


def i32(rec, off):
    return struct.unpack_from("<i", rec, off)[0]


# --- The recording rules, written from the tables -----------------------------------------------
def expected_capconfig(rec, cam_bits):
    drive, park, fps27, hdr = u8(rec, 76), u8(rec, 77), i32(rec, 104), u8(rec, 91)
    full = 27 if fps27 == 1 and hdr != 1 else 30
    nfps = 15 if drive >= 2 else full
    pfps = 15 if park == 2 else full
    high = i32(rec, 100) == 1
    rates = {(True, False): (16000000, 12000000), (True, True): (12000000, 8000000),
             (False, False): (12000000, 8000000), (False, True): (8000000, 4000000)}
    nb, pb = rates[(high, drive == 2)], rates[(high, park == 2)]
    minutes = {1: 30, -1: -30, 2: 45, -2: -45}.get(i32(rec, 186), 0)
    present = [(cam_bits >> i) & 1 for i in range(4)]
    cfg = {
        "model_name": "ZR50NET", "version_major": 1, "version_minor": 0, "version_patch": 9,
        "camera_bits": cam_bits, "camera_count": sum(present), "camera_present": present,
        "video_height": [1440, 1080, 1080, 1080],
        "driving_fps": [nfps] * 4, "parking_fps": [pfps] * 4,
        "driving_bitrate_cam0": nb[0], "driving_bitrate_cam123": [nb[1]] * 3,
        "parking_bitrate_cam0": pb[0], "parking_bitrate_cam123": [pb[1]] * 3,
        "parking_motion_sense": list(rec[80:84]),
        "driving_timelapse_us": (185185 if fps27 == 1 else 166666) if drive == 1 else 0,
        "parking_timelapse_us": (555555 if fps27 == 1 else 500000) if park == 1 else 0,
        "hdr": hdr, "hdr_again": hdr, "night_bright_cam2": rec[94], "night_bright_cam3": rec[95],
        "gps_speed_hi": 0, "gps_speed_lo": 0, "gps_status": 0, "audio_recording": u8(rec, 151), "over_temperature": 0,
        "aux_battery_level": 0xFF,
        "osd_speed": u8(rec, 108), "speed_unit": u8(rec, 52), "osd_format": u8(rec, 141),
        "osd_text": rec[109:109 + 31].split(b"\0")[0].decode(),
        "adas_options": list(rec[32:37]),
        "option37": 0 if i32(rec, 495) == 1 else u8(rec, 37),
        "option38": u8(rec, 38),
        "ldws_line_x": i32(rec, 40), "ldws_line_y": i32(rec, 44),
        "record_mode": u8(rec, 386), "param213": 0, "param214": 0, "param216": 0,
        "cam_option56": u8(rec, 56), "param236": 0,
        "rec_value455": i32(rec, 455), "rec_value463": i32(rec, 463),
        "rec_value467": i32(rec, 467), "rec_mode459": i32(rec, 459),
        "rear_direction": u8(rec, 64), "cam_option62": u8(rec, 62),
        "timezone_offset_s": (i32(rec, 182) + i32(rec, 170)) * 3600 + minutes * 60,
        "zero_bytes": [0] * 13,
    }
    for cam in range(4):
        cfg["cam%d_value_a" % cam] = i32(rec, 407 + 4 * cam)
        cfg["cam%d_value_b" % cam] = i32(rec, 423 + 4 * cam)
        cfg["cam%d_mode" % cam] = i32(rec, 391 + 4 * cam)
    return cfg


class HubBoot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs("/mnt/extsd", exist_ok=True)  # a folder of the device's rootfs
        card_as_delivered()
        wav_write(NOTICE_WAV, b"\x11\x22" * 2048)
        with open("/dev/nandg", "wb") as f:
            f.write(settings_file(FIELDS))
        # The decoder reports a locked rear camera.
        with open(DECODER, "wb") as f:
            f.write(b"\0")
        with open(DECODER + ".80084800", "wb") as f:
            f.write(struct.pack("<ii", 0, 1))
        cls.hub = sysv_ipc.MessageQueue(1000, sysv_ipc.IPC_CREAT, mode=0o660)
        cls.tmsg = sysv_ipc.MessageQueue(1008, sysv_ipc.IPC_CREAT, mode=0o660)
        cls.started = time.monotonic()
        cls.board = Hub()

    @classmethod
    def tearDownClass(cls):
        cls.board.stop()

    def test_1_command_600_carries_the_configuration(self):
        first = wait_for(lambda: commands(), 60, "the first recorder command", console_tail)[0]
        self.assertEqual(first["msg_id"], 600)
        self.assertEqual(first["request"], "00" * 172)
        want = expected_capconfig(record_of("/dev/nandg"), cam_bits=3)
        got = first["cfg"]
        for key, value in want.items():
            self.assertEqual(got[key], value, key)
        # The supply is the power manager's reading of the box's battery input, when its
        # first pass came before the hub's start; else no reading yet.
        supply = got["supply_volts"] * 100 + got["supply_hundredths"]
        self.assertTrue(supply == 0 or 900 <= supply <= 1600, supply)

    def test_2_boot_done_opens_the_live_view(self):
        # GUICtrl_Thread takes window code 25 (param1 0) and starts the live view with it.
        wait_for(lambda: "g_record_start_flag = 0" in console(), 60, "window code 25")
        wait_for(lambda: "Preview_MsgQueue_Thread Start" in console(), 60, "the live view")

    def test_2b_card_mounted_through_the_platform_mount(self):
        # The boot scenario mounts the card through the platform's mount function (the FUSE
        # host here), not the mount program.
        def mounted():
            with open("/proc/mounts") as f:
                return " /mnt/extsd fuseblk.trfs " in f.read()
        wait_for(mounted, 60, "the card's v1 volume mounted")
        self.assertFalse([c for c in boxlib.call_lines("mount") if "mmcblk0p1" in c])

    def test_3_watchdog_programmed_then_kicked(self):
        # A busy machine may delay the kicks: wait for three, then check what came before them.
        lines = wait_for(lambda: (lambda l: l if len(l) >= 6 else None)(
            boxlib.record(AXP).decode().split()), 60, "three kicks")
        self.assertEqual(lines[:3], ["180a", "1924", "180b"])
        self.assertEqual(set(lines[3:]), {"192c"})

    def test_4_test_port_relays_to_the_recorder(self):
        self._hub_send(186)
        time.sleep(0.3)
        self._tmsg("rtsp", "vod", "start", "demo_avi")
        self._tmsg("rtsp", "start")
        self._tmsg(("x" * 10), "start")        # malformed: no terminator within 10 bytes
        self._tmsg("wifi", "restart")          # not a command
        self._tmsg("rtsp", "end")
        got = wait_for(lambda: [c for c in commands() if c["msg_id"] in (659, 660, 673)]
                       if len([c for c in commands() if c["msg_id"] in (659, 660, 673)]) >= 3
                       else None, 60, "three relayed commands", console_tail)
        self.assertEqual([c["msg_id"] for c in got], [673, 659, 660])
        for c in got:
            req = bytes.fromhex(c["request"])
            self.assertEqual(struct.unpack_from("<i", req, 168)[0], 3)  # carried over
            self.assertEqual(set(c["cfg"]["zero_bytes"]), {0})
            self.assertEqual(c["cfg"]["model_name"], "")
        self.assertIn("Tmsg [rtsp] [vod] [start] [demo_avi] []", console())

    def test_5_alive_supervision(self):
        # The alive sender has kept the hub quiet so far; without it the 21st tick stops the
        # recording and requests the reboot.
        time.sleep(max(0.0, self.started + 6 - time.monotonic()))
        self.assertNotIn(610, [c["msg_id"] for c in commands()])
        # The live view's start (the recording it starts) plays the notice beep once the card's
        # databases are open; on a busy machine that may come late.
        before = wait_for(played_lines, 60, "the live view's beep")
        self.board.alive.send_signal(signal.SIGTERM)
        self.board.alive.wait(5)
        silent = time.monotonic()
        # Ticks come no faster than one a second, so the stop is never early; a busy machine
        # may make it late, and the time-out only ends a stuck hub.
        wait_for(lambda: 610 in [c["msg_id"] for c in commands()], 120, "command 610", console_tail)
        waited = time.monotonic() - silent
        self.assertGreater(waited, 18.5)
        wait_for(lambda: "reboot - Alive Reboot Normal" in console(), 60, "the reboot line",
                 console_tail)
        time.sleep(3)
        self.assertEqual([c["msg_id"] for c in commands()].count(610), 1, "only once")
        # The notice beep went through the voice player to the audio output, at the volume
        # every level gives it (the settings' level is 0).
        # One beep per supervision round: the box does not reset, so on a slow machine the
        # next round (another 21 silent ticks) may beep again before these lines run.
        played = played_lines()[len(before):]
        self.assertGreaterEqual(len(played), 1)
        starts = [int(p[1]) for p in played]
        self.assertTrue(all(b - a > 18000 for a, b in zip(starts, starts[1:])), played)
        for p in played:
            self.assertEqual(p[3], "77")
            self.assertEqual(p[7], "8192")  # 4,096 bytes padded to the smallest buffer

    def _hub_send(self, msg_id):
        body = bytearray(524)
        struct.pack_into("<i", body, 0, msg_id)
        self.hub.send(bytes(body), block=False, type=101)

    def _tmsg(self, *words):
        body = bytearray(56)
        for i, w in enumerate(words):
            raw = w.encode()
            body[4 + 10 * i:4 + 10 * i + len(raw)] = raw
        self.tmsg.send(bytes(body), block=False, type=109)


if __name__ == "__main__":
    unittest.main(verbosity=2)
