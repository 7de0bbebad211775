"""dashctl booted in a device box beside the simulated CaptureService and alive sender: the
set-up the hub's box tests share, and what they read back (the recorder's commands, the
console, the played prompts)."""
import hashlib
import json
import os
import shutil
import signal
import struct
import subprocess
import sys

SRC = os.environ["DASHCAM_SOURCE"]
BUILD = os.environ["DASHCAM_BUILD"]
sys.path.insert(0, os.path.join(SRC, "sim", "peers"))
sys.path.insert(0, os.path.join(SRC, "sim", "box"))
import boxlib  # noqa: E402,F401  (the tests reach the box through this one import)

DASHCTL = os.path.join(BUILD, "source", "dashctl")
CAPTURE = os.path.join(SRC, "sim", "peers", "capture_service.py")
ALIVE = os.path.join(SRC, "sim", "peers", "alive_sender.py")
CAP_LOG = "/tmp/capture.jsonl"
CON_LOG = "/tmp/dashctl.log"
PLAYED = os.path.join(os.environ.get("BOX_DIR", "/run/box"), "audio", "played.log")
OSD = "A" * 32  # a full field without terminator: the recorder gets its first 31 characters


def card_as_delivered():
    """The card as dashctl's own format leaves it, and the v1 volume's check status as the file
    system publishes it before its first mount: the boot scenario mounts the card and goes on."""
    for tool in ("volsize", "volsplit", "mkfs.trfs", "mkfs.trfs2", "fsck.trfs", "fsck.trfs2"):
        shutil.copy(os.path.join(BUILD, "tools", tool), "/usr/bin/" + tool)
    subprocess.run([os.path.join(BUILD, "sim", "recorder", "card_format"), "ZR50NET", "0"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.makedirs("/proc/fs/trfs", exist_ok=True)
    with open("/proc/fs/trfs/fsck_status", "w") as f:
        f.write("100 0\n")


def settings_file(fields):
    """The settings file in flash: model ZR50NET 1.0.9, the OSD text, then (offset, struct
    format, value) for each field the test sets; the header's MD5 matches the record."""
    rec = bytearray(992)
    rec[0:7] = b"ZR50NET"
    struct.pack_into("<iii", rec, 12, 1, 0, 9)
    rec[109:109 + len(OSD)] = OSD.encode()
    for off, fmt, val in fields:
        vals = val if isinstance(val, tuple) else (val,)
        struct.pack_into(fmt, rec, off, *vals)
    return struct.pack("<4sI16sI", b"VEXA", 16, hashlib.md5(rec).digest(), 992) + bytes(rec)


def wav_write(path, pcm):
    """A 16-kHz mono 16-bit WAV file holding pcm."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVEfmt " +
                struct.pack("<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16) +
                b"data" + struct.pack("<I", len(pcm)) + pcm)


def commands():
    """The recorder's commands so far, decoded, in order."""
    try:
        with open(CAP_LOG) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def console():
    with open(CON_LOG, errors="replace") as f:
        return f.read()


def console_tail():
    return console()[-4000:]


def played_lines():
    try:
        with open(PLAYED) as f:
            return [line.split() for line in f]
    except FileNotFoundError:
        return []


class Hub:
    """The recorder peer (with capture_args), the alive sender and dashctl, started in that
    order; stop() ends them and prints the console's tail."""

    def __init__(self, capture_args=()):
        self.capture = subprocess.Popen([CAPTURE, "--log", CAP_LOG, "--quiet", *capture_args])
        self.alive = subprocess.Popen([ALIVE, "1"])
        with open(CON_LOG, "w") as out:
            env = dict(os.environ, SDL_VIDEODRIVER="dummy")  # no framebuffer in the box
            self.dashctl = subprocess.Popen([DASHCTL], stdout=out, stderr=subprocess.STDOUT,
                                            env=env)

    def stop(self):
        for p in (self.dashctl, self.capture, self.alive):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM if p is not self.dashctl else signal.SIGKILL)
                p.wait(5)
        sys.stdout.write(console()[-4000:])
