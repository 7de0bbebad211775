#!/usr/bin/python3
"""Simulated power inputs: writes the battery and power-switch ADC files and the ACC GPIO
on a script, as the drivers present them. Test equipment.

  power_peer.py STEP ...

Each STEP is one of
  adc1=N        battery ADC reading (adc1_val)
  adc3=N        power-switch ADC reading (adc3_val)
  acc=0|1       ACC GPIO level (1: ACC off)
  wait=MS       hold the files as they are
  pack=WORD     a battery-pack transmission on the ACC GPIO, one level per 50 ms, from the
                independent encoder (parked: line idle high); pack=WORD,driving for driving
Used as a module, `run(steps)` does the same.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import battery_encoder  # noqa: E402

FILES = {
    "adc1": "/sys/class/gpadc/adc1_val",
    "adc3": "/sys/class/gpadc/adc3_val",
    "acc": "/sys/class/gpio/gpio360/value",
}
SAMPLE_S = 0.050
PACK_IDLE = 20  # idle samples before and after a transmission


def write(path, value):
    # Rewritten in place, as sysfs shows a new value.
    with open(path, "r+b" if os.path.exists(path) else "wb") as f:
        f.truncate(0)
        f.write(b"%d\n" % value)


def pack(word, driving=False):
    due = time.monotonic()
    for level in battery_encoder.encode(word, driving=driving, idle=PACK_IDLE, tail=PACK_IDLE):
        write(FILES["acc"], level)
        due += SAMPLE_S
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)


def run(steps):
    for step in steps:
        name, _, value = step.partition("=")
        if name in FILES:
            write(FILES[name], int(value))
        elif name == "wait":
            time.sleep(int(value) / 1000.0)
        elif name == "pack":
            word, _, mode = value.partition(",")
            pack(int(word, 0), driving=mode == "driving")
        else:
            raise SystemExit("power_peer: unknown step %r" % step)


if __name__ == "__main__":
    run(sys.argv[1:])
