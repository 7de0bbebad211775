"""Test side of the device box for Python tests (the same few functions as boxlib.h).

Everything here runs inside a box: the box keeps its state under BOX_DIR ("/run/box"),
the call log of the stand-in programs, their answers and the records of FIFO outputs.
"""
import fcntl
import os
import signal
import struct
import subprocess
import termios
import time

CARD = "/dev/mmcblk0"
CARD_P1 = "/dev/mmcblk0p1"
CARD_P2 = "/dev/mmcblk0p2"


def box_dir():
    return os.environ.get("BOX_DIR") or "/run/box"


def _unescape(field):
    out, i = [], 0
    while i < len(field):
        c = field[i]
        if c == "\\" and i + 1 < len(field):
            i += 1
            c = {"t": "\t", "n": "\n"}.get(field[i], field[i])
        out.append(c)
        i += 1
    return "".join(out)


def calls(name=None):
    """Stand-in calls in order, as (name, [args]) pairs; only `name`'s when given."""
    try:
        with open(os.path.join(box_dir(), "calls.log"), encoding="utf-8",
                  errors="surrogateescape") as f:
            text = f.read()
    except FileNotFoundError:
        return []
    result = []
    for line in text.split("\n")[:-1]:  # the last piece is empty or being written
        fields = [_unescape(x) for x in line.split("\t")]
        if name is None or fields[0] == name:
            result.append((fields[0], fields[1:]))
    return result


def call_lines(name):
    """The calls of one program as command lines without the name: "wlan0 up ..."."""
    return [" ".join(args) for _, args in calls(name)]


def clear_calls():
    os.truncate(os.path.join(box_dir(), "calls.log"), 0)


def _write(path, data, mode):
    tmp = path + ".new"
    with open(tmp, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)
    os.chmod(tmp, mode)
    os.rename(tmp, path)


def set_answer(name, output="", status=0):
    """The stand-in `name` prints `output` and exits with `status` from now on."""
    path = os.path.join(box_dir(), "answers", name)
    _write(path + ".out", output, 0o644)
    _write(path, "#!/bin/sh\ncat '%s.out'\nexit %d\n" % (path, status), 0o755)


def set_answer_script(name, script):
    """The stand-in `name` runs `script` (text with its #! line) with the call's arguments."""
    _write(os.path.join(box_dir(), "answers", name), script, 0o755)


def clear_answer(name):
    path = os.path.join(box_dir(), "answers", name)
    for p in (path + ".out", path):
        try:
            os.unlink(p)
        except FileNotFoundError:
            pass


def record(device_path, timeout=10.0):
    """Every byte written so far to a recorded FIFO output, as bytes."""
    rec_path = box_dir() + "/records" + device_path
    fifo = os.open(device_path, os.O_RDWR | os.O_NONBLOCK)
    try:
        with open(rec_path, "rb") as rec:
            deadline = time.monotonic() + timeout
            while True:
                # Lock held with the FIFO empty: the recorder has written everything out.
                fcntl.flock(rec, fcntl.LOCK_SH)
                pending = struct.unpack("i", fcntl.ioctl(fifo, termios.FIONREAD, b"\0" * 4))[0]
                if pending == 0 or time.monotonic() > deadline:
                    data = rec.read()
                    fcntl.flock(rec, fcntl.LOCK_UN)
                    return data
                fcntl.flock(rec, fcntl.LOCK_UN)
                time.sleep(0.001)
    finally:
        os.close(fifo)


def clear_record(device_path):
    record(device_path)
    os.truncate(box_dir() + "/records" + device_path, 0)


def write_input(path, text):
    """Sets the content of a fake device input."""
    with open(path, "r+b") as f:
        f.truncate(0)
        f.write(text.encode() if isinstance(text, str) else text)


def card_image_path():
    return os.path.join(box_dir(), "card.img")


def flash_path(letter):
    return "/dev/nand" + letter


def wait_for(pred, timeout, what, context=None):
    """pred()'s first true result, polled until `timeout` seconds have passed. The bound only
    ends a device that never does the thing: a busy machine is slow, so give it room. On the
    time-out the error names `what` and adds context() (a console's tail, say) when given."""
    deadline = time.monotonic() + timeout
    while True:
        got = pred()
        if got:
            return got
        if time.monotonic() > deadline:
            extra = "\n" + context() if context is not None else ""
            raise AssertionError("%s: not within %g s%s" % (what, timeout, extra))
        time.sleep(0.05)


def stop_board(proc, within, every=5.0):
    """Ctrl-C to the board script (sim/boot.sh) `proc`, repeated every `every` seconds until it
    has ended; its exit status. bash drops a SIGINT now and then on a loaded machine (in a
    loop of the script's shape, about one in a hundred at load 25 and more: its trap never
    ran); a second one stops it at once. The stop ignores those that come while it runs.
    Raises subprocess.TimeoutExpired after `within` seconds."""
    end = time.monotonic() + within
    while True:
        proc.send_signal(signal.SIGINT)
        try:
            return proc.wait(max(0.1, min(every, end - time.monotonic())))
        except subprocess.TimeoutExpired:
            if time.monotonic() >= end:
                raise


def card_reread():
    """Re-reads the card's MBR: partition devices and /proc/partitions follow it."""
    subprocess.run([os.path.join(box_dir(), "bin", "box"), "--reread-card"], check=True)
