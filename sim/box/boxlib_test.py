"""boxlib.py inside a device box: stand-in calls and answers, FIFO records, fake inputs
and the card table, as a Python test sees them."""
import os
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["DASHCAM_SOURCE"], "sim", "box"))
import boxlib  # noqa: E402


def write_mbr(entries):
    mbr = bytearray(512)
    for i, (start, sectors, kind) in enumerate(entries):
        struct.pack_into("<4xB3xII", mbr, 446 + 16 * i, kind, start, sectors)
    mbr[510:512] = b"\x55\xaa"
    with open(boxlib.CARD, "r+b") as card:
        card.write(mbr)


class BoxlibTest(unittest.TestCase):
    def setUp(self):
        boxlib.clear_calls()

    def test_stand_in_calls_and_answers(self):
        boxlib.set_answer("udhcpc", "lease\n", 2)
        run = subprocess.run("udhcpc -t 3 -T 1 -A 10 -i wlan1", shell=True,
                             capture_output=True, text=True)
        self.assertEqual((run.stdout, run.returncode), ("lease\n", 2))
        boxlib.clear_answer("udhcpc")
        subprocess.run(["udhcpc", "tab\there"], check=True)
        self.assertEqual(boxlib.calls("udhcpc"),
                         [("udhcpc", ["-t", "3", "-T", "1", "-A", "10", "-i", "wlan1"]),
                          ("udhcpc", ["tab\there"])])
        self.assertEqual(boxlib.call_lines("udhcpc")[0], "-t 3 -T 1 -A 10 -i wlan1")

    def test_fifo_record_in_order(self):
        path = "/sys/class/tp2863_sensor/power"
        boxlib.clear_record(path)
        subprocess.run("echo 0 > %s; echo 1 > %s" % (path, path), shell=True, check=True)
        self.assertEqual(boxlib.record(path), b"0\n1\n")

    def test_fake_input(self):
        boxlib.write_input("/sys/class/gpio/gpio360/value", "0\n")
        with open("/sys/class/gpio/gpio360/value") as f:
            self.assertEqual(f.read(), "0\n")

    def test_card_follows_table(self):
        write_mbr([(2048, 2048, 0x0C), (4096, 8192, 0)])
        boxlib.card_reread()
        with open("/proc/partitions") as f:
            lines = [l.split() for l in f.read().splitlines()[2:]]
        self.assertEqual([(l[2], l[3]) for l in lines],
                         [("16384", "mmcblk0"), ("1024", "mmcblk0p1"), ("4096", "mmcblk0p2")])
        with open(boxlib.CARD, "r+b") as card:
            card.seek(4096 * 512)
            card.write(b"p2 start")
        with open(boxlib.CARD_P2, "rb") as p2:
            self.assertEqual(p2.read(8), b"p2 start")
        self.assertEqual(os.path.getsize(boxlib.flash_path("g")), 1 << 20)


if __name__ == "__main__":
    unittest.main()
