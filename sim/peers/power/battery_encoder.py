"""Independent encoder of the battery-pack line code: the line levels, one per 50-ms sample,
that a battery pack puts on the ACC line to send a 32-bit status word. Written from the
pulse description alone:

- parked, the line idles high; a transmission starts with a low pulse of 11 to 14 samples
  and a high pulse of 5 to 7 samples;
- driving, the line idles low; a transmission starts with a high pulse of 5 to 8 samples, a
  low pulse of 9 to 11 samples and a high pulse of 1 to 4 samples;
- then 32 bits, most significant first; a bit is a falling edge, a low of 2 or 3 samples
  (a 0) or of 4 to 11 samples (a 1), counting the sample of the falling edge, and a rising
  edge; the high between two bits lasts at most 11 samples (the rising sample included).

A pulse of n samples is n samples at that level: its first sample is the edge.

    battery_encoder.py WORD [--driving] [--start-low N] [--idle N] ...   prints 0/1 levels
"""

import argparse
import sys

HIGH, LOW = 1, 0


def checksum(word_without_sum):
    """The low byte of the sum of the three upper bytes (the state bit included)."""
    return ((word_without_sum >> 24) + ((word_without_sum >> 16) & 0xFF) +
            ((word_without_sum >> 8) & 0xFF)) & 0xFF


def make_word(state, charge, temp, power, csum=None):
    w = (state & 1) << 31 | (charge & 0x7F) << 24 | (temp & 0xFF) << 16 | (power & 0xFF) << 8
    return w | (checksum(w) if csum is None else csum)


def encode(word, driving=False, idle=30, start=None, zero_low=2, one_low=6, gap_high=4,
           tail=30):
    """Levels of one transmission with idle time before and after."""
    levels = []
    idle_level = LOW if driving else HIGH
    levels += [idle_level] * idle
    if driving:
        high1, low1, high2 = start or (6, 10, 2)
        levels += [HIGH] * high1 + [LOW] * low1 + [HIGH] * high2
    else:
        low1, high1 = start or (12, 6)
        levels += [LOW] * low1 + [HIGH] * high1
    for i in range(32):
        bit = (word >> (31 - i)) & 1
        levels += [LOW] * (one_low if bit else zero_low)
        levels += [HIGH] * gap_high
    # The last high pulse is the word's end; then the line goes back to its idle level.
    levels += [idle_level] * tail
    return levels


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("word", type=lambda s: int(s, 0))
    ap.add_argument("--driving", action="store_true")
    ap.add_argument("--idle", type=int, default=30)
    ap.add_argument("--start", type=lambda s: tuple(int(x) for x in s.split(",")))
    ap.add_argument("--zero-low", type=int, default=2)
    ap.add_argument("--one-low", type=int, default=6)
    ap.add_argument("--gap-high", type=int, default=4)
    a = ap.parse_args()
    levels = encode(a.word, a.driving, a.idle, a.start, a.zero_low, a.one_low, a.gap_high)
    sys.stdout.write("".join(str(x) for x in levels) + "\n")


if __name__ == "__main__":
    main()
