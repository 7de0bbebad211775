"""The queue peer's record tables: fields stay inside their body, never overlap, and every
field encodes and decodes back to the value it was given."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("DASHCAM_SOURCE", "."), "sim", "peers"))
import queue_peer  # noqa: E402

SIZES = {"BBX_MSG": 524, "AUDIO_MSG": 12, "CAPTURE_MSG": 424, "CLOUD_MSG": 756,
         "PM_MSG": 8, "WEB_STATUS_MSG": 52, "TMSG": 56}


def sample_value(name, fmt, seed):
    if fmt.endswith("s"):
        return ("v%d%s" % (seed, name))[: queue_peer.field_size(fmt) - 1]
    if fmt == "c":
        return chr(ord("A") + seed % 26)
    code = fmt[-1]
    count = int(fmt[:-1]) if len(fmt) > 1 else 1
    if code in "fd":
        values = [seed + 0.5 + i for i in range(count)]
    elif code in "B":
        values = [(seed + i) % 256 for i in range(count)]
    elif code in "hH":
        values = [(seed * 7 + i) % 30000 for i in range(count)]
    else:
        values = [-(seed * 1000 + i) for i in range(count)]
    return values if count > 1 else values[0]


class TablesTest(unittest.TestCase):
    def test_sizes(self):
        self.assertEqual({r: s for r, (s, _) in queue_peer.RECORDS.items()}, SIZES)

    def test_fields_inside_body_and_disjoint(self):
        for record, (size, fields) in queue_peer.RECORDS.items():
            taken = {}
            for name, off, fmt in fields:
                end = off + queue_peer.field_size(fmt)
                self.assertLessEqual(end, size, "%s.%s" % (record, name))
                for byte in range(off, end):
                    self.assertNotIn(byte, taken, "%s.%s overlaps %s" % (record, name, taken.get(byte)))
                    taken[byte] = name

    def test_every_field_round_trips(self):
        for record, (_, fields) in queue_peer.RECORDS.items():
            values = {name: sample_value(name, fmt, i + 1) for i, (name, _, fmt) in enumerate(fields)}
            decoded = queue_peer.decode(record, queue_peer.encode(record, values))
            self.assertEqual(queue_peer.mismatches(values, decoded), [], record)

    def test_unknown_field_and_long_text_are_refused(self):
        with self.assertRaises(KeyError):
            queue_peer.encode("PM_MSG", {"nope": 1})
        with self.assertRaises(ValueError):
            queue_peer.encode("TMSG", {"word1": "x" * 11})


if __name__ == "__main__":
    unittest.main()
