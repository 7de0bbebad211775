#!/usr/bin/python3
"""GPS receiver simulator: a module behind a pseudo-terminal that stands in for the serial port.

The module sends the bursts of an NMEA track once a second, paced at the line speed the port
was set to (baud / 10 bytes per second). While the port's speed differs from the module's own
speed the port sees only garbage (framing-error zeros and noise, never a line end), as a real
UART does. A "$PGKC147,38400*3E" command that arrives while both speeds agree switches the
module to 38400 baud. Writes the port cannot take are dropped, as by a UART overrun.

Control lines on standard input: "unplug" (silence), "plug" (cold start again), "quit";
the simulator ends when its standard input closes.
Events on standard output, one per line: "ready <slave path>", "speed <baud>" (the port's
speed as the driver set it), "module <baud>" (after a switch command), "plugged", "unplugged".

    gps_receiver_sim.py --link /dev/ttyS4 --module-baud 9600 --cold 3

A recorded drive replaces the generated track with --stream FILE (bursts separated by lines
"#", one burst a track second, silence after the last); --period S sends a burst every S
seconds of real time instead of every second.
"""
import argparse
import datetime as dt
import errno
import fcntl
import os
import pty
import random
import select
import sys
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nmea_track  # noqa: E402

SPEEDS = {getattr(termios, "B%d" % b): b for b in (1200, 2400, 4800, 9600, 19200, 38400,
                                                      57600, 115200)}
BAUD_COMMAND = b"$PGKC147,38400*3E"
TICK = 0.01


def say(text: str):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


class Module:
    def __init__(self, master: int, args):
        self.master = master
        self.args = args
        self.baud = args.module_baud
        self.plugged = not args.unplugged
        self.port_baud = None
        self.pending = b""        # bytes of the current burst not yet on the line
        self.budget = 0.0         # bytes the line can carry now
        self.rx = b""             # what the driver wrote
        self.rng = random.Random(args.seed)
        self.new_track()

    def new_track(self):
        if self.args.stream:
            with open(self.args.stream, "rb") as f:
                self.track = StreamTrack(f.read())
            self.t0 = time.monotonic()
            self.next_second = 0
            return
        start = dt.datetime.now(dt.timezone.utc).replace(tzinfo=None, microsecond=0)
        start += dt.timedelta(seconds=self.args.time_offset)
        self.track = nmea_track.Track(
            start, speed_kmh=self.args.speed, cold=self.args.cold,
            order=self.args.order.split(","), talker=self.args.talker,
            faults=nmea_track.Faults.parse(self.args.faults), seed=self.args.seed,
            fix_type=self.args.fix_type)
        self.t0 = time.monotonic()
        self.next_second = 0

    def poll_port_speed(self):
        try:
            baud = SPEEDS.get(termios.tcgetattr(self.master)[5])
        except termios.error:
            return
        if baud != self.port_baud:
            self.port_baud = baud
            self.pending = b""
            say("speed %s" % baud)

    def read_commands(self):
        while True:
            try:
                data = os.read(self.master, 256)
            except OSError:
                break
            if not data:
                break
            # The module hears the driver only while both ends run at one speed.
            if self.port_baud == self.baud:
                self.rx += data
        while b"\n" in self.rx:
            line, _, self.rx = self.rx.partition(b"\n")
            # The module's parser starts a sentence at its '$': what came before on the line
            # (noise heard at another speed, the port's echo before the driver set it raw) is
            # not part of it.
            line = line[line.rfind(b"$"):] if b"$" in line else line
            if line.strip() == BAUD_COMMAND and self.plugged:
                self.baud = 38400
                self.pending = b""
                say("module %d" % self.baud)

    def garbage(self, count: int) -> bytes:
        # Mis-sampled frames: mostly zeros and 0xff with noise; CR and LF never come out
        # (a CR would become a line end through the port's CR-to-LF mapping).
        out = bytearray()
        for _ in range(count):
            r = self.rng.random()
            b = 0 if r < 0.3 else 0xFF if r < 0.5 else self.rng.randrange(256)
            out.append(0x20 if b in (0x0A, 0x0D) else b)
        return bytes(out)

    def step(self, dt_s: float):
        self.poll_port_speed()
        self.read_commands()
        if not self.plugged or not self.port_baud:
            self.budget = 0.0
            return
        rate = self.port_baud / 10.0
        self.budget = min(self.budget + rate * dt_s, rate * 0.1)
        n = int(self.budget)
        if n <= 0:
            return
        if self.port_baud != self.baud:
            data = self.garbage(n)
        else:
            elapsed = (time.monotonic() - self.t0) / self.args.period
            while self.next_second <= elapsed:
                self.pending += self.track.burst(self.next_second)
                self.next_second += 1
            data = self.pending[:n]
        if not data:
            return
        self.budget -= len(data)
        try:
            written = os.write(self.master, data)
        except OSError as e:
            if e.errno not in (errno.EAGAIN, errno.EIO):
                raise
            written = len(data)  # overrun: the port lost them
        if self.port_baud == self.baud:
            self.pending = self.pending[written:]

    def control(self, line: str):
        cmd = line.strip()
        if cmd == "unplug":
            self.plugged = False
            self.pending = b""
            say("unplugged")
        elif cmd == "plug":
            self.plugged = True
            self.new_track()
            say("plugged")
        elif cmd == "quit":
            raise SystemExit(0)


class StreamTrack:
    """Bursts of a recorded drive, one per track second."""

    def __init__(self, data: bytes):
        self.bursts = [b for b in data.split(b"#\n") if b]

    def burst(self, t: int) -> bytes:
        return self.bursts[t] if t < len(self.bursts) else b""


def open_port(args):
    master, slave = pty.openpty()
    path = os.ttyname(slave)
    if args.link:
        if os.path.lexists(args.link):
            os.unlink(args.link)
        os.symlink(path, args.link)
    # The slave stays open here so the pair survives the driver closing and reopening it.
    fcntl.fcntl(master, fcntl.F_SETFL, fcntl.fcntl(master, fcntl.F_GETFL) | os.O_NONBLOCK)
    return master, path


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--link", help="symlink to create for the slave (e.g. /dev/ttyS4)")
    ap.add_argument("--master-fd", type=int, help="use this inherited pty master instead")
    ap.add_argument("--module-baud", type=int, default=9600, choices=(9600, 38400))
    ap.add_argument("--cold", type=int, default=3, help="seconds to the first fix")
    ap.add_argument("--speed", type=float, default=60.0, help="km/h once fixed")
    ap.add_argument("--fix-type", type=int, default=3)
    ap.add_argument("--time-offset", type=float, default=0.0,
                    help="seconds the module's UTC is ahead of this machine's clock")
    ap.add_argument("--order", default="RMC,GGA,GSA,GSV")
    ap.add_argument("--talker", default="GP")
    ap.add_argument("--faults", default="")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--unplugged", action="store_true", help="start silent")
    ap.add_argument("--stream", help="bursts of a recorded drive instead of the generated track")
    ap.add_argument("--period", type=float, default=1.0, help="real seconds per track second")
    args = ap.parse_args()

    if args.master_fd is not None:
        master, path = args.master_fd, "fd:%d" % args.master_fd
        fcntl.fcntl(master, fcntl.F_SETFL, fcntl.fcntl(master, fcntl.F_GETFL) | os.O_NONBLOCK)
    else:
        master, path = open_port(args)
    module = Module(master, args)
    say("ready %s" % path)
    last = time.monotonic()
    while True:
        ready, _, _ = select.select([sys.stdin], [], [], TICK)
        if ready:
            line = sys.stdin.readline()
            if not line:
                return  # the test went away
            module.control(line)
        now = time.monotonic()
        module.step(now - last)
        last = now


if __name__ == "__main__":
    main()
