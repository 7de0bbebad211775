#!/usr/bin/python3
"""Simulated g-sensor: writes the accelerometer's three IIO axis files on a script, as the
driver would present the samples. Test equipment.

  gsensor_peer.py [--dir DIR] [--period MS] STEP ...

Each STEP is "X,Y,Z" or "X,Y,Z*N": the raw values held for N periods (default 1, one period
is 10 ms, the event manager's sampling). The last step stays in the files. Used as a module,
`play(steps)` does the same from a list of ((x, y, z), periods) and `hold(x, y, z)` sets the
values at once.
"""
import argparse
import os
import time

IIO_DIR = "/sys/devices/platform/soc/twi0/i2c-0/0-0027/iio:device0"
AXES = ("in_accel_x_raw", "in_accel_y_raw", "in_accel_z_raw")
PERIOD_S = 0.010


def _write(path, value):
    # Rewritten in place, as sysfs shows a new value: the reader opens and reads at most
    # five bytes.
    with open(path, "r+b" if os.path.exists(path) else "wb") as f:
        f.truncate(0)
        f.write(b"%d\n" % value)


def hold(x, y, z, folder=IIO_DIR):
    for name, value in zip(AXES, (x, y, z)):
        _write(os.path.join(folder, name), value)


def play(steps, folder=IIO_DIR, period=PERIOD_S):
    """steps: [((x, y, z), periods), ...]; each held for at least its periods from its write.
    A late player does not catch up by cutting the next steps short: written back to back, a
    shake would be over before the device's next sample."""
    for values, periods in steps:
        hold(*values, folder=folder)
        time.sleep(periods * period)


def shake_until(seen, tries=3, wait=10.0, folder=IIO_DIR):
    """An impact (a quiet second, four shakes of 50 ms each way, a quiet second), played again
    until seen() holds, at most tries times, waiting wait seconds after each. The device reads
    the axes every 10 ms, but a thread of a loaded machine can sleep through a whole shake.
    The value of seen(), or None."""
    quiet = [((0, 0, 0), 100)]
    shake = [((6000, 6000, 6000), 5), ((-6000, -6000, -6000), 5)] * 4
    for _ in range(tries):
        play(quiet + shake + quiet, folder)
        end = time.monotonic() + wait
        while True:
            got = seen()
            if got or time.monotonic() >= end:
                break
            time.sleep(0.25)
        if got:
            return got
    return None


def parse_step(text):
    values, _, count = text.partition("*")
    x, y, z = (int(v) for v in values.split(","))
    return (x, y, z), int(count) if count else 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default=IIO_DIR)
    ap.add_argument("--period", type=float, default=PERIOD_S * 1000, help="milliseconds")
    ap.add_argument("steps", nargs="+")
    args = ap.parse_args()
    play([parse_step(s) for s in args.steps], args.dir, args.period / 1000.0)


if __name__ == "__main__":
    main()
