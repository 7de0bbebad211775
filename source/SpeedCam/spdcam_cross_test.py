#!/usr/bin/python3
"""The speed-camera readers against the independent generators (tests/speedcam).

For every scenario of the fixture library, the tables the zone reader holds (header, every
node and link, each link's point, every node list and cell chain) must equal the generator's
decoder output; the hostile corpus must give the result its name carries. The grid reader's
arrays and grid must match the records as written, and the CRC of zlib must be the one it
accepts.
"""
import json
import os
import struct
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zlib

SOURCE = os.environ["DASHCAM_SOURCE"]
BUILD = os.environ["DASHCAM_BUILD"]
sys.path.insert(0, os.path.join(SOURCE, "tests", "speedcam"))
import sfdriv_gen  # noqa: E402
import spdcam_gen  # noqa: E402

DUMP = os.path.join(BUILD, "source", "SpeedCam", "spdcam_dump")


def run_dump(*args):
    p = subprocess.run([DUMP, *args], capture_output=True, text=True, timeout=60)
    text = p.stdout
    body = text.split("JSON\n", 1)[1] if "JSON\n" in text else None
    return p, (json.loads(body) if body else None)


def zone(data):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "speedcam.bin")
        with open(path, "wb") as f:
            f.write(data)
        p, out = run_dump("zone", path, d)
        result = int(p.stderr.strip().splitlines()[-1].split()[-1])
        return result, out, sorted(os.listdir(d))


class ZoneTables(unittest.TestCase):
    def test_every_fixture_reads_as_the_decoder_reads_it(self):
        for name in spdcam_gen.fixture_names():
            with self.subTest(fixture=name):
                scn = spdcam_gen.load_scenario(name)
                data = spdcam_gen.scenario_container(scn)
                want = spdcam_gen.decode(data)
                spdcam_gen.check_reachable(want)
                result, got, left = zone(data)
                self.assertEqual(result, 0)
                self.assertEqual(left, ["speedcam.bin"], "the zone's file is removed at close")
                self.assertEqual(got["container"]["country"], scn["country"])
                self.assertEqual(got["container"]["unit"], scn["speed_unit"])
                self.assertEqual(got["container"]["version"], scn["version"])
                self.assertEqual(got["header"], want["header"])
                self.assertEqual(len(got["nodes"]), len(want["nodes"]))
                for k, (g, w) in enumerate(zip(got["nodes"], want["nodes"])):
                    owner = g.pop("owner")
                    self.assertEqual(g, w, "node %d" % k)
                    self.assertEqual(owner, k if w["links"] else -1)
                for i, (g, w) in enumerate(zip(got["links"], want["links"])):
                    self.assertEqual(g.pop("cell_of"), w["cell"], "link %d lies in its own cell" % i)
                    self.assertEqual(g, w, "link %d" % i)
                self.assertEqual(got["cells"], want["cells"])

    def test_points_come_back_to_the_scenario_coordinates(self):
        scn = spdcam_gen.load_scenario("grid_border")
        dec = spdcam_gen.decode(spdcam_gen.scenario_container(scn))
        want = [spdcam_gen.point_spec(p, poly)[0] for s in scn["sites"] for poly in s["polylines"]
                for p in poly["points"]]
        got = {(ln["a"], ln["b"]) for ln in dec["links"]}
        self.assertEqual(got, {(spdcam_gen.coord(a, 1000), spdcam_gen.coord(b, 1000)) for a, b in want})
        offs = {(ln["off_a"], ln["off_b"]) for ln in dec["links"]}
        self.assertIn((0, 0), offs, "a point on the box corner")
        self.assertTrue(any(a == 255 or b == 255 for a, b in offs), "a point on a cell's last unit")

    def test_dense_town_has_coalesced_chains(self):
        dec = spdcam_gen.decode(spdcam_gen.scenario_container(spdcam_gen.load_scenario("dense_town")))
        n = len(dec["links"])
        foreign = 0
        for cell, chain in dec["cells"].items():
            i, steps = int(cell) % n, 0
            while i != spdcam_gen.NO_LINK and steps < n:
                foreign += dec["links"][i]["cell"] != int(cell)
                i, steps = dec["links"][i]["chain"], steps + 1
        self.assertGreater(foreign, 0, "some chain passes through links of other cells")

    def test_three_links_over_two_polylines(self):
        dec = spdcam_gen.decode(spdcam_gen.scenario_container(spdcam_gen.load_scenario("signal_camera")))
        links = dec["nodes"][0]["links"]
        self.assertEqual([dec["links"][i]["end"] for i in links], [0, 1, 0])
        self.assertEqual([dec["links"][i]["last"] for i in links], [0, 0, 1])


class GeneratorCommandLine(unittest.TestCase):
    GEN = os.path.join(SOURCE, "tests", "speedcam", "spdcam_gen.py")

    def test_scenario_to_file_opens_and_decodes(self):
        scn = os.path.join(spdcam_gen.FIXTURES, "bend_60.json")
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "speedcam.bin")
            subprocess.run(["/usr/bin/python3", self.GEN, scn, "-o", out], check=True)
            p, got = run_dump("zone", out, d)
            self.assertEqual(p.returncode, 0, p.stderr)
            dec = subprocess.run(["/usr/bin/python3", self.GEN, "--decode", out], check=True,
                                 capture_output=True, text=True).stdout
            self.assertEqual(json.loads(dec)["header"], got["header"])
            bare = os.path.join(d, "spdcamDB.dat")
            subprocess.run(["/usr/bin/python3", self.GEN, scn, "--db", "-o", bare], check=True)
            with open(out, "rb") as f, open(bare, "rb") as g:
                self.assertEqual(f.read()[36:], g.read())

    def test_archive_holds_one_member_per_zone(self):
        names = [os.path.join(spdcam_gen.FIXTURES, n + ".json") for n in ("straight_approach", "signal_camera")]
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "speedcam.tar.gz")
            subprocess.run(["/usr/bin/python3", self.GEN, "--archive", *names, "-o", out], check=True)
            with tarfile.open(out) as t:
                self.assertEqual(sorted(t.getnames()), ["speedcam_GB.bin", "speedcam_US.bin"])
                for m in t.getmembers():
                    self.assertEqual(spdcam_gen.decode(t.extractfile(m).read())["container"]["country"],
                                     m.name[9:11])


class Hostile(unittest.TestCase):
    def test_each_file_gives_its_result(self):
        for name, (data, code) in spdcam_gen.hostile(spdcam_gen.load_scenario("straight_approach")).items():
            with self.subTest(file=name):
                result, _, left = zone(data)
                self.assertEqual(result, code)
                self.assertEqual(left, ["speedcam.bin"], "nothing is left behind")

    def test_decoder_agrees_on_what_is_refused(self):
        for name, (data, code) in spdcam_gen.hostile(spdcam_gen.load_scenario("dense_town")).items():
            with self.subTest(file=name):
                try:
                    spdcam_gen.decode(data)
                    ok = True
                except spdcam_gen.Bad:
                    ok = False
                self.assertEqual(ok, code == 0)


class GridReader(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        sfdriv_gen.library(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def test_arrays_and_grid_match_the_records(self):
        scn = sfdriv_gen.approach_scenario()
        data = sfdriv_gen.build(scn)
        self.assertEqual(struct.unpack_from("<I", data, len(data) - 28)[0], zlib.crc32(data[:-28]))
        _, got = run_dump("grid", self.path("approach.bin"))
        self.assertEqual(got["result"], 0)
        self.assertEqual(got["version"], scn["version"])

        def pt(p):
            return [sfdriv_gen.e7(p[0]) / 1e7, sfdriv_gen.e7(p[1]) / 1e7, p[2]]

        def cell(lat, lon):
            la, lo = sfdriv_gen.e7(lat) - 330000000, sfdriv_gen.e7(lon) - 1252000000
            return la // 1000000 * 58 + lo // 1000000

        cams = sorted(scn["cameras"], key=lambda c: (cell(*c["cam"][:2]), sfdriv_gen.e7(c["cam"][1])))
        want = [[ord(c["type"]), c["limit"], pt(c["approach1"]), pt(c["approach2"]), pt(c["cam"])] for c in cams]
        for g, w in zip(got["cams"], want):
            self.assertEqual(g[:2], w[:2])
            for gp, wp in zip(g[2:], w[2:]):
                self.assertAlmostEqual(gp[0], wp[0], places=7)
                self.assertAlmostEqual(gp[1], wp[1], places=7)
                self.assertEqual(gp[2], wp[2])
        ends = [sum(1 for c in cams if cell(*c["cam"][:2]) <= k) for k in range(58 * 58)]
        self.assertEqual(got["cam_grid"], ends)
        self.assertEqual(len(got["parks"]), 2)

    def test_damaged_files_are_refused(self):
        for name in ["flipped.bin", "inflated.bin", "huge_count.bin", "tail_length.bin"]:
            with self.subTest(file=name):
                p, got = run_dump("grid", self.path(name))
                self.assertEqual(got["result"], -2)
                self.assertNotIn("AddressSanitizer", p.stderr)

    def test_camera_lookup_reports_the_phases_in_order(self):
        with open(self.path("approach_track.json")) as f:
            tr = json.load(f)
        lines = "".join("%d %.7f %.7f %d %d\n" % tuple(q) for q in tr["queries"])
        p = subprocess.run([DUMP, "track", self.path("approach.bin")], input=lines, capture_output=True,
                           text=True, timeout=60)
        rows = [list(map(int, ln.split()[1:])) for ln in p.stdout.splitlines() if ln.startswith("RESULT")]
        self.assertEqual(len(rows), len(tr["queries"]))
        phases = [r[1] for r in rows]
        order = [ph for k, ph in enumerate(phases) if k == 0 or phases[k - 1] != ph]
        self.assertEqual(order, [0, 3, 7, 0])
        warned = [r for r in rows if r[1] == 3]
        self.assertTrue(all(r[2] == 60 for r in warned), "type 'A' reports its limit")
        dists = [r[3] for r in warned]
        self.assertEqual(dists, sorted(dists, reverse=True), "the distance to the camera shrinks")
        self.assertLessEqual(max(dists), 300 + 150)


if __name__ == "__main__":
    unittest.main(verbosity=2)
