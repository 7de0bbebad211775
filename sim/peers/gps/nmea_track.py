#!/usr/bin/python3
"""NMEA track generator: what a GPS module sends while it starts cold, acquires and drives.

One burst of sentences per second of track time, in a configurable order and talker, with
optional faults (bad checksums, over-long fields, lines without an end, silent gaps). Each
burst comes with the values a correct parser must find in it, so tests can check a parser
without re-deriving them.

    sim/peers/gps/nmea_track.py --seconds 30 --cold 5 --order RMC,GGA,GSA,GSV --seed 1 > track.nmea

Receiver kinds: --talker GN (or GL, GA, GB, BD) for one talker on every sentence;
--talkers RMC:GP,GSA:GN for a talker per sentence kind (a GN receiver then also sends one
GSA per constellation with --gsa-split); --switch 20:GN moves every sentence to another talker
from second 20 on; --order RMC,GSV leaves GSA out; --rollover-weeks 1024 reports dates as a
receiver with the week-number rollover fault does.
"""
import argparse
import datetime as dt
import json
import math
import random
import sys


def checksum(body: str) -> int:
    value = 0
    for ch in body.encode("ascii"):
        value ^= ch
    return value


def sentence(body: str, bad_sum: bool = False, no_end: bool = False) -> bytes:
    """'$' + body + '*hh' + CR LF; a bad checksum is off by one bit, a line without an end
    lacks its CR LF."""
    value = checksum(body) ^ (0x01 if bad_sum else 0)
    text = "$%s*%02X" % (body, value)
    return (text if no_end else text + "\r\n").encode("ascii")


def nmea_lat(deg: float):
    hemi = "N" if deg >= 0 else "S"
    deg = abs(deg)
    d = int(deg)
    return "%02d%08.5f" % (d, (deg - d) * 60), hemi


def nmea_lon(deg: float):
    hemi = "E" if deg >= 0 else "W"
    deg = abs(deg)
    d = int(deg)
    return "%03d%08.5f" % (d, (deg - d) * 60), hemi


class Faults:
    """Probabilities per sentence (bad checksum, over-long field, no end) and per burst (gap)."""

    def __init__(self, bad_sum=0.0, long_field=0.0, no_end=0.0, gap=0.0):
        self.bad_sum, self.long_field, self.no_end, self.gap = bad_sum, long_field, no_end, gap

    @staticmethod
    def parse(text: str) -> "Faults":
        f = Faults()
        for item in filter(None, text.split(",")):
            name, _, value = item.partition(":")
            setattr(f, name.replace("-", "_"), float(value))
        return f


class Track:
    """A car that starts at a position, waits `cold` seconds for its fix, then drives."""

    def __init__(self, start_utc, lat=37.5665, lon=126.9780, speed_kmh=60.0, course=90.0,
                 cold=5, sats=10, order=("RMC", "GSA", "GSV"), talker="GP", faults=None,
                 seed=0, fix_type=3, talkers=None, switch=None, rollover_weeks=0,
                 gsa_split=False):
        self.start_utc = start_utc
        self.lat, self.lon = lat, lon
        self.speed_kmh, self.course = speed_kmh, course
        self.cold, self.sats = cold, sats
        self.order, self.talker = tuple(order), talker
        self.faults = faults or Faults()
        self.rng = random.Random(seed)
        self.fix_type = fix_type
        self.talkers = dict(talkers or {})
        self.switch = switch  # (second, talker): every sentence from that second on
        self.rollover_weeks = rollover_weeks
        self.gsa_split = gsa_split  # one GSA per constellation (GPS ids, GLONASS ids 65..)
        self.prns = self.rng.sample(range(1, 33), sats)
        self.snrs = [self.rng.randint(5, 45) for _ in range(sats)]

    def position(self, t: int):
        moved = max(0, t - self.cold) * self.speed_kmh / 3.6  # metres
        rad = math.radians(self.course)
        lat = self.lat + moved * math.cos(rad) / 111320.0
        lon = self.lon + moved * math.sin(rad) / (111320.0 * math.cos(math.radians(self.lat)))
        return lat, lon

    def fixed(self, t: int) -> bool:
        return t >= self.cold

    def talker_of(self, kind: str, t: int) -> str:
        if self.switch and t >= self.switch[0]:
            return self.switch[1]
        return self.talkers.get(kind, self.talker)

    def reported(self, t: int):
        """UTC the receiver reports at second t (early by the rollover, when it has it)."""
        return self.start_utc + dt.timedelta(seconds=t, weeks=-self.rollover_weeks)

    # --- sentences ----------------------------------------------------------------------
    def rmc(self, t: int) -> str:
        talker = self.talker_of("RMC", t)
        when = self.reported(t)
        hms = when.strftime("%H%M%S") + ".000"
        date = when.strftime("%d%m%y")
        if not self.fixed(t):
            return "%sRMC,%s,V,,,,,,,%s,,,N" % (talker, hms, date)
        lat, lon = self.position(t)
        la, lah = nmea_lat(lat)
        lo, loh = nmea_lon(lon)
        knots = self.speed_kmh / 1.852
        return "%sRMC,%s,A,%s,%s,%s,%s,%.3f,%.2f,%s,,,A" % (
            talker, hms, la, lah, lo, loh, knots, self.course, date)

    def gga(self, t: int) -> str:
        talker = self.talker_of("GGA", t)
        when = self.reported(t)
        hms = when.strftime("%H%M%S") + ".000"
        if not self.fixed(t):
            return "%sGGA,%s,,,,,0,00,99.99,,,,,," % (talker, hms)
        la, lah = nmea_lat(self.position(t)[0])
        lo, loh = nmea_lon(self.position(t)[1])
        return "%sGGA,%s,%s,%s,%s,%s,1,%02d,0.95,35.2,M,18.1,M,," % (
            talker, hms, la, lah, lo, loh, min(self.sats, 12))

    def gsa(self, t: int):
        talker = self.talker_of("GSA", t)
        fix = self.fix_type if self.fixed(t) else 1
        used = self.prns[:12] if self.fixed(t) else []
        hdop = "0.95" if self.fixed(t) else "99.99"
        sets = [used]
        if self.gsa_split:  # GPS ids, then the GLONASS satellites of the same fix
            sets.append([65 + i for i in range(len(used) // 2)])
        out = []
        for ids in sets:
            fields = ["%02d" % p for p in ids] + [""] * (12 - len(ids))
            out.append("%sGSA,A,%d,%s,1.80,%s,1.53" % (talker, fix, ",".join(fields), hdop))
        return out

    def gsv(self, t: int):
        total = max(1, (self.sats + 3) // 4)
        out = []
        for m in range(total):
            parts = ["%sGSV" % self.talker_of("GSV", t), str(total), str(m + 1), "%02d" % self.sats]
            for j in range(4):
                k = m * 4 + j
                if k >= self.sats:
                    break
                snr = self.snrs[k] if self.fixed(t) or j % 2 == 0 else ""
                parts += ["%02d" % self.prns[k], "45", "120", str(snr)]
            out.append(",".join(parts))
        return out

    def bodies(self, t: int):
        out = []
        for kind in self.order:
            if kind == "RMC":
                out.append(self.rmc(t))
            elif kind == "GGA":
                out.append(self.gga(t))
            elif kind == "GSA":
                out.extend(self.gsa(t))
            elif kind == "GSV":
                out.extend(self.gsv(t))
        return out

    def burst(self, t: int) -> bytes:
        """The bytes of second t, faults applied (a gap gives no bytes)."""
        f, rng = self.faults, self.rng
        if f.gap and rng.random() < f.gap:
            return b""
        data = b""
        for body in self.bodies(t):
            if f.long_field and rng.random() < f.long_field:
                body = body + "," + "9" * 300
            data += sentence(body, bad_sum=bool(f.bad_sum and rng.random() < f.bad_sum),
                             no_end=bool(f.no_end and rng.random() < f.no_end))
        return data

    def expect(self, t: int) -> dict:
        """What a parser of this firmware keeps from the burst when nothing is damaged."""
        lat, lon = self.position(t)
        when = self.start_utc + dt.timedelta(seconds=t)
        return {"t": t, "fixed": self.fixed(t), "lat": lat, "lon": lon,
                "speed_kmh": self.speed_kmh if self.fixed(t) else None,
                "course": self.course, "fix_type": self.fix_type if self.fixed(t) else 1,
                "utc": when.strftime("%Y-%m-%dT%H:%M:%S"), "sats": self.sats}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--cold", type=int, default=5)
    ap.add_argument("--order", default="RMC,GSA,GSV")
    ap.add_argument("--talker", default="GP")
    ap.add_argument("--speed", type=float, default=60.0)
    ap.add_argument("--course", type=float, default=90.0)
    ap.add_argument("--lat", type=float, default=37.5665)
    ap.add_argument("--lon", type=float, default=126.9780)
    ap.add_argument("--sats", type=int, default=10)
    ap.add_argument("--start", default="2026-03-01T12:00:00", help="UTC of second 0")
    ap.add_argument("--faults", default="", help="bad_sum:P,long_field:P,no_end:P,gap:P")
    ap.add_argument("--talkers", default="", help="talker per kind: RMC:GP,GSA:GN")
    ap.add_argument("--switch", default="", help="SECOND:TALKER for every sentence from then")
    ap.add_argument("--rollover-weeks", type=int, default=0)
    ap.add_argument("--gsa-split", action="store_true", help="one GSA per constellation")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--expect", help="write the expected values, one JSON line per second")
    args = ap.parse_args()
    start = dt.datetime.fromisoformat(args.start)
    track = Track(start, lat=args.lat, lon=args.lon, speed_kmh=args.speed, course=args.course,
                  cold=args.cold, sats=args.sats, order=args.order.split(","),
                  talker=args.talker, faults=Faults.parse(args.faults), seed=args.seed,
                  talkers=dict(x.split(":") for x in filter(None, args.talkers.split(","))),
                  switch=(lambda a, b: (int(a), b))(*args.switch.split(":")) if args.switch
                  else None,
                  rollover_weeks=args.rollover_weeks, gsa_split=args.gsa_split)
    out = sys.stdout.buffer
    exp = open(args.expect, "w") if args.expect else None
    for t in range(args.seconds):
        out.write(track.burst(t))
        if exp:
            exp.write(json.dumps(track.expect(t)) + "\n")
    if exp:
        exp.close()


if __name__ == "__main__":
    main()
