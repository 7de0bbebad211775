"""The battery-pack decoder fed by the independent encoder: words sent parked and while
driving, checksums, and the limits of the start pattern."""

import os
import subprocess
import sys
import unittest

SOURCE = os.environ["DASHCAM_SOURCE"]
BUILD = os.environ["DASHCAM_BUILD"]
sys.path.insert(0, os.path.join(SOURCE, "sim", "peers", "power"))
import battery_encoder as enc  # noqa: E402

TOOL = os.path.join(BUILD, "source", "Power", "battery_line_tool")


def decode(levels):
    out = subprocess.run([TOOL], input="".join(map(str, levels)), capture_output=True,
                         text=True, check=True).stdout
    lines = out.splitlines()
    accepted = [tuple(map(int, l.split()[1:])) for l in lines if l.startswith("accepted")]
    refused = sum(l == "refused" for l in lines)
    aux = tuple(map(int, next(l for l in lines if l.startswith("aux")).split()[1:]))
    tx = int(next(l for l in lines if l.startswith("transmission")).split()[1])
    return accepted, refused, aux, tx


class BatteryLine(unittest.TestCase):
    def test_word_parked_and_driving(self):
        word = 0x851E40E3
        self.assertEqual(word, enc.make_word(1, 5, 30, 64))
        for driving in (False, True):
            with self.subTest(driving=driving):
                accepted, refused, aux, _ = decode(enc.encode(word, driving))
                self.assertEqual(accepted, [(1, 5, 30, 64)])
                self.assertEqual(refused, 0)
                self.assertEqual(aux, (1, 5, 30, 64, 1))

    def test_bit_lengths_at_their_limits(self):
        word = enc.make_word(0, 77, 200, 13)
        for zero_low, one_low, gap in [(2, 4, 1), (3, 11, 11), (2, 11, 2), (3, 4, 11)]:
            for driving in (False, True):
                with self.subTest(zero=zero_low, one=one_low, gap=gap, driving=driving):
                    levels = enc.encode(word, driving, zero_low=zero_low, one_low=one_low,
                                        gap_high=gap)
                    self.assertEqual(decode(levels)[0], [(0, 77, 200, 13)])

    def test_wrong_checksum_keeps_the_last_valid_word(self):
        good = enc.encode(0x851E40E3)
        bad = enc.encode(enc.make_word(1, 9, 9, 9, csum=0xE4))
        accepted, refused, aux, _ = decode(good + bad)
        self.assertEqual(accepted, [(1, 5, 30, 64)])
        self.assertEqual(refused, 1)
        self.assertEqual(aux, (1, 5, 30, 64, 1))

    def test_start_pattern_limits(self):
        word = 0x851E40E3
        cases = [  # (driving, start pulses, decoded)
            (False, (10, 6), False), (False, (11, 6), True), (False, (14, 6), True),
            (False, (15, 6), False), (False, (12, 5), True), (False, (12, 7), True),
            (False, (12, 8), False),
            (True, (5, 10, 2), True), (True, (8, 10, 2), True), (True, (4, 10, 2), False),
            (True, (9, 10, 2), False), (True, (6, 9, 2), True), (True, (6, 11, 4), True),
            (True, (6, 8, 2), False), (True, (6, 12, 2), False), (True, (6, 10, 1), True),
            (True, (6, 10, 5), False),
        ]
        for driving, start, ok in cases:
            with self.subTest(driving=driving, start=start):
                accepted = decode(enc.encode(word, driving, start=start))[0]
                self.assertEqual(bool(accepted), ok)

    def test_idle_line_raises_no_transmission(self):
        for level in (0, 1):
            _, _, aux, tx = decode([level] * 400)
            self.assertEqual(tx, 0)
            self.assertEqual(aux[4], 0)


if __name__ == "__main__":
    unittest.main()
