#!/usr/bin/python3
"""The GPS parser against generated tracks, cross-checked with pynmea2 as an independent parser.

Every line of the corpus goes through the firmware's framer and parser (gps_corpus_dump); for
each line pynmea2 accepts, the values the firmware keeps must be the ones pynmea2 reads, and a
line that is damaged (checksum, over-long) or of another talker must leave the state alone.
"""
import datetime as dt
import json
import os
import subprocess
import sys
import tempfile
import unittest

import pynmea2

SOURCE = os.environ["DASHCAM_SOURCE"]
BUILD = os.environ["DASHCAM_BUILD"]
sys.path.insert(0, os.path.join(SOURCE, "sim", "peers", "gps"))
import nmea_track  # noqa: E402

DUMP = os.path.join(BUILD, "source", "Gps", "gps_corpus_dump")
BODY_MAX = 255


def lines_of(data: bytes):
    text = data.replace(b"\r", b"\n")
    return [ln.decode("latin-1") for ln in text.split(b"\n") if ln]


def run_dump(data: bytes):
    with tempfile.NamedTemporaryFile(suffix=".nmea") as f:
        f.write(data)
        f.flush()
        out = subprocess.run([DUMP, f.name], check=True, capture_output=True, text=True).stdout
    return [json.loads(x) for x in out.splitlines() if x.startswith("{")]


def corpus(**kw):
    start = dt.datetime(2026, 3, 1, 23, 59, 50)
    seconds = kw.pop("seconds", 40)
    track = nmea_track.Track(start, **kw)
    return b"".join(track.burst(t) for t in range(seconds))


class CorpusTest(unittest.TestCase):
    def check(self, data: bytes, expect_parsed_min: int):
        lines = lines_of(data)
        states = run_dump(data)
        self.assertEqual(len(lines), len(states))
        parsed = 0
        cycle = []
        prev = None
        for line, state in zip(lines, states):
            with self.subTest(line=line[:80]):
                msg = None
                if line.count("$") == 1:
                    try:
                        msg = pynmea2.parse(line, check=True)
                    except (pynmea2.ParseError, pynmea2.ChecksumError, ValueError):
                        msg = None
                body = line[1:].split("*")[0].split(",", 1)[-1]
                ours = msg is not None and getattr(msg, "talker", "P")[:1] != "P" and \
                    msg.sentence_type in ("RMC", "GSA", "GSV") and len(body) <= BODY_MAX
                if line.count("$") == 1:
                    self.assertEqual(state["rc"] == 0, ours)
                if not ours:
                    if prev is not None and line.count("$") == 1:
                        self.assertEqual(state, dict(prev, rc=state["rc"]))
                    prev = state
                    continue
                parsed += 1
                if msg.sentence_type == "RMC":
                    self.check_rmc(msg, state)
                elif msg.sentence_type == "GSA":
                    self.check_gsa(msg, state)
                else:
                    cycle = self.check_gsv(msg, state, cycle)
            prev = state
        self.assertGreaterEqual(parsed, expect_parsed_min)

    def check_rmc(self, msg, state):
        self.assertEqual(state["status"], msg.status)
        if msg.status != "A":
            return
        self.assertEqual(state["time"], [msg.timestamp.hour, msg.timestamp.minute,
                                         msg.timestamp.second])
        self.assertEqual(state["date"], [msg.datestamp.day, msg.datestamp.month,
                                         msg.datestamp.year])
        self.assertAlmostEqual(state["lat"], msg.latitude, places=7)
        self.assertAlmostEqual(state["lon"], msg.longitude, places=7)
        self.assertAlmostEqual(state["raw_speed"], float(msg.spd_over_grnd) * 1.852, places=5)
        self.assertAlmostEqual(state["course"], float(msg.true_course), places=5)

    def check_gsa(self, msg, state):
        self.assertEqual(state["fix"], int(msg.mode_fix_type))
        ids = [getattr(msg, "sv_id%02d" % i) for i in range(1, 13)]
        self.assertEqual(state["used"], sum(1 for x in ids if x and int(x) != 0))
        self.assertAlmostEqual(state["hdop"], float(msg.hdop), places=5)

    def check_gsv(self, msg, state, cycle):
        # The accumulators restart only after a cycle's last message: a cycle whose last
        # message was lost runs on into the next.
        self.assertEqual(state["in_view"], int(msg.num_sv_in_view))
        for j in range(1, 5):
            value = getattr(msg, "snr_%d" % j, "")
            cycle.append(int(value) if value else 0)
        if int(msg.msg_num) == int(msg.num_messages):
            strong = [s for s in cycle if s > 10]
            self.assertEqual(state["snr_mean"], sum(strong) // len(strong) if strong else 0)
            self.assertEqual(state["snr_max"], max(cycle))
            cycle = []
        return cycle

    def test_clean_track_across_midnight(self):
        self.check(corpus(cold=5, order=("RMC", "GGA", "GSA", "GSV")), 150)

    def test_other_order_and_southwest(self):
        self.check(corpus(lat=-33.86, lon=-151.2, order=("GSV", "GSA", "RMC"), sats=7,
                          speed_kmh=4.0), 100)

    def test_every_talker_counts(self):
        for talker in ("GN", "GL", "GA", "GB", "BD"):
            with self.subTest(talker=talker):
                self.check(corpus(talker=talker, gsa_split=True), 150)
        self.check(corpus(talkers={"RMC": "GP", "GSA": "GN", "GSV": "GL"}, switch=(20, "GN")),
                   150)

    def test_sentences_the_firmware_does_not_use_are_ignored(self):
        data = corpus(order=("GGA",))
        states = run_dump(data)
        self.assertTrue(all(s["rc"] == -1 for s in states))
        self.assertTrue(all(s["status"] == "V" and s["fix"] == 0 for s in states))

    def test_damaged_sentences_are_dropped(self):
        faults = nmea_track.Faults(bad_sum=0.2, long_field=0.2, gap=0.1)
        self.check(corpus(faults=faults, seed=7, seconds=60), 100)

    def test_lines_without_end_do_not_derail_the_parser(self):
        faults = nmea_track.Faults(no_end=0.3, bad_sum=0.1)
        data = corpus(faults=faults, seed=3, seconds=60)
        states = run_dump(data)
        self.assertEqual(len(states), len(lines_of(data)))
        self.assertEqual(states[-1]["fix"], 3)
        self.assertEqual(states[-1]["status"], "A")


if __name__ == "__main__":
    unittest.main(verbosity=2)
