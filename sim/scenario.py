#!/usr/bin/python3
"""The world around the simulated board, played on a script: the driver, the car and the road.
Runs inside the device box next to sim/boot.sh (the board), which calls it twice:

  scenario.py prepare NAME        before dashctl's first start: the device's voice prompt
                                  files and settings for the scenario, the g-sensor node
  scenario.py play NAME [--drive-seconds S]
                                  plays the scenario, printing "[scenario] <checkpoint>" as each
                                  is reached; exits 0 after the last, 1 at the first checkpoint
                                  that does not hold (with the reason)

Scenario "drive": boot, driving recording (with an emergency recording from the REC key), an
impact, the cloud service reached through the driver's phone (the heartbeat and the impact's
event push), parking (ACC off), the low-power doze with a g-sensor wake-up, and power off by
the power switch. What each checkpoint waits for is written next to it below.
"""
import argparse
import glob
import json
import os
import re
import sqlite3
import struct
import subprocess
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "peers"))
sys.path.insert(0, os.path.join(HERE, "peers", "power"))

import gsensor_peer  # noqa: E402
import key_peer  # noqa: E402
import power_peer  # noqa: E402

SRC = os.path.dirname(HERE)
BOX_DIR = os.environ.get("BOX_DIR", "/run/box")
CONSOLE = "/tmp/console.log"          # everything dashctl and the peers print
CAPTURE_LOG = "/tmp/capture-commands.log"  # one JSON line per command on queue 1003
AXP = os.path.join(BOX_DIR, "records", "sys", "class", "axp", "axp_reg")
PLAYED = os.path.join(BOX_DIR, "audio", "played.log")
BLANK_FLAG = "/tmp/scenario-blank-card"  # the card held no volume at the first boot
GSENSOR_NODE = "/dev/da280_ioctl0"
KEY_DEVICE = "/dev/input/event0"  # made by the board (sim/boot.sh) before dashctl starts
GSENSOR_ANSWER = GSENSOR_NODE + ".800c4700"  # the doze's wake-source read (12 bytes)
POWER_STATE = "/sys/power/state"
WAKEALARM = "/sys/class/rtc/rtc1/wakealarm"
DRIVE_DBS = ["/mnt/extsd/vexaDB/history-drive.db", "/mnt/extsd/vexaDB/temp-history-drive.db"]
THREADS = ["AudioCtrl", "DeviceCtrl", "GUICtrl", "EventManager", "GpsManager", "SafeDrive",
           "GpsInsert", "WifiCheck", "PowerManager"]
PROMPT_GPS_FIX = 1610
DRIVE_WRITE_S = 120
PROMPT_IMPACT = 1655
# Settings of the run: low-power parking (the doze), the rest as the device leaves the factory.
SETTINGS = ["77:u8:3", "150:u8:3", "166:i32:4", "100:i32:1", "145:u8:2", "147:u8:4", "78:u8:2",
            "79:u8:2", "59:u8:1", "210:i32:1"]
# A device registered with the cloud through the driver's phone: the phone's hotspot as its
# station network, the cloud channel it was given, Wi-Fi switched on at start.
STATION_SSID, STATION_PASSWORD, CLOUD_CHANNEL = "DriversPhone", "hotspot-pass", "dashcam-channel-1"
SETTINGS += ["500:s:" + STATION_SSID, "532:s:" + STATION_PASSWORD, "596:s:" + CLOUD_CHANNEL, "664:u8:1"]
CLOUD_LOG = "/tmp/cloud/requests.log"  # the cloud service's record: one JSON line a request
PUSH_DRIVING_EVENT = 202
HEARTBEAT_S = 60


class Failed(Exception):
    pass


def say(text):
    print("\x1b[1;33m[scenario] %s\x1b[0m" % text, flush=True)


def read(path, mode="r"):
    try:
        with open(path, mode, **({} if "b" in mode else {"errors": "replace"})) as f:
            return f.read()
    except OSError:
        return b"" if "b" in mode else ""


def console():
    return read(CONSOLE)


def wait_for(what, timeout, pred, period=0.25):
    end = time.monotonic() + timeout
    while True:
        got = pred()
        if got:
            return got
        if time.monotonic() >= end:
            raise Failed("%s: not within %d s" % (what, timeout))
        time.sleep(period)


# --- the device's prompt files -------------------------------------------------------------------

def prompt_table():
    """Prompt id -> WAV path, from the device's prompt table."""
    text = read(os.path.join(SRC, "source", "AudioCtrl", "AudioPathTable.cpp"))
    return {int(i): p for p, i in re.findall(r'"(/mnt/exUDISK/[^"]+)",\s*//\s*(\d+)', text)}


def prompt_pcm(path):
    # A tenth of a second, every sample the same value derived from the file name: a played
    # stream names its file.
    value = zlib.crc32(path.encode()) & 0x7FFF or 1
    return struct.pack("<h", value) * 1600


def install_prompts():
    for path in set(prompt_table().values()):
        pcm = prompt_pcm(path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVEfmt " +
                    struct.pack("<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16) +
                    b"data" + struct.pack("<I", len(pcm)) + pcm)


def played_prompts():
    """Ids whose file was played, in the order of the audio record."""
    by_pcm = {}
    for pid, path in prompt_table().items():
        by_pcm.setdefault(prompt_pcm(path)[:2], set()).add(pid)
    out = []
    for line in read(PLAYED).splitlines():
        stream = line.split()[0]
        data = read(os.path.join(BOX_DIR, "audio", stream + ".wav"), "rb")
        at = data.find(b"data")
        sample = data[at + 8:at + 10] if at >= 0 else b""
        out.append(by_pcm.get(sample, set()))
    return out


def prompt_played(pid):
    return any(pid in ids for ids in played_prompts())


def prompt_count(pid):
    return sum(pid in ids for ids in played_prompts())


# --- what the device did -------------------------------------------------------------------------

def commands():
    out = []
    for line in read(CAPTURE_LOG).splitlines():
        try:
            out.append(json.loads(line)["msg_id"])
        except (ValueError, KeyError):
            pass
    return out


def closed(folder, text=None):
    return re.findall(r"closed (/mnt/extsd/%s/\S+) 1\b" % folder, text if text is not None else console())


def axp_codes():
    return read(AXP).split()


# The watchdog armed with its 16-second period ("180a", the period's code, "180b"), then kicked.
WATCHDOG_ARMED_AND_KICKED = ["180a", "1924", "180b", "192c"]


def holds_run(codes, run):
    return any(codes[i:i + len(run)] == run for i in range(len(codes) - len(run) + 1))


def armed_and_kicked(codes, after_reset):
    """The watchdog armed and kicked in the PMIC record `codes`. After a reset it must be the
    restarted dashctl's: after the boot's final codes (the record's last "1920", which nothing
    writes again before the power off). Judged on what the record holds, never on when the
    scenario looked: a fast dashctl may have armed it before the scenario saw the reset."""
    if after_reset:
        if "1920" not in codes:
            return False
        codes = codes[len(codes) - codes[::-1].index("1920"):]
    return holds_run(codes, WATCHDOG_ARMED_AND_KICKED)


def dashctl_pid():
    r = subprocess.run(["pgrep", "-f", "source/dashctl$"], capture_output=True, text=True)
    pids = r.stdout.split()
    return int(pids[0]) if pids else None


def thread_names(pid):
    names = []
    for comm in glob.glob("/proc/%d/task/*/comm" % pid):
        names.append(read(comm).strip())
    return names


def probe(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_streams", "-of", "json", path],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise Failed("ffprobe %s: %s" % (path, r.stderr.strip()))
    video = [s for s in json.loads(r.stdout)["streams"] if s["codec_type"] == "video"]
    if not video or int(video[0].get("nb_read_frames", 0)) < 1:
        raise Failed("ffprobe %s: no video frames" % path)


def drives():
    """(TYPE, OFFTYPE) rows of the drive log, from both databases."""
    rows = []
    for db in DRIVE_DBS:
        if not os.path.exists(db):
            continue
        try:
            con = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=2)
            rows += con.execute("SELECT TYPE, OFFTYPE FROM DRIVE").fetchall()
            con.close()
        except sqlite3.Error:
            pass
    return rows


def led_lines(text):
    return re.findall(r"change_led_status\(\) : MessageID = (\d+), Option = (\d+)", text)


def since(mark):
    return console()[mark:]


# --- the scenario --------------------------------------------------------------------------------

def checkpoint_boot():
    reset = os.path.exists(BLANK_FLAG)
    if reset:
        # A blank card: the boot scenario partitions and formats it with the tools, then ends
        # through the watchdog; the board resets and mounts both volumes.
        wait_for("the boot scenario's format", 240, lambda: "RUN_BOOT(" in console())
        text = console()
        for tool in ("mkfs.trfs", "mkfs.trfs2"):
            if tool not in text:
                raise Failed("no %s command line in the program log" % tool)
        wait_for("the board's reset", 60, lambda: "reset: dashctl starts again" in console())
        wait_for("both volumes mounted", 60, lambda: "partition 2 mounted on /mnt/sdcard" in
                 console()[console().index("reset: dashctl starts again"):])
    pid = wait_for("dashctl started", 60, dashctl_pid)
    # The watchdog is armed (16 s) and kicked.
    wait_for("the watchdog armed and kicked", 60, lambda: armed_and_kicked(axp_codes(), reset))
    pid = wait_for("dashctl running", 10, dashctl_pid)
    # The named threads run once each (after the hub's start the last of them are up).
    wait_for("the managers' threads", 60,
             lambda: all(n in thread_names(pid) for n in THREADS))
    names = thread_names(pid)
    twice = sorted({n for n in THREADS if names.count(n) != 1})
    if twice:
        raise Failed("threads listed more than once: %s" % twice)
    say("threads: " + " ".join(sorted(set(names) - {"dashctl"})))
    # The web-app server and the cloud agent run idle: no app connected, no viewer.
    wait_for("the idle web-app server and cloud agent", 10,
             lambda: "[WebApp] idle" in console() and "[CloudAgent] idle" in console())
    say("boot")


def checkpoint_recording(drive_seconds):
    wait_for("600 and 608 on queue 1003", 90, lambda: {600, 608} <= set(commands()))
    wait_for("the GPS-fix prompt", 90, lambda: prompt_played(PROMPT_GPS_FIX))
    start = time.monotonic()
    wait_for("finished recordings in normal", drive_seconds + 60,
             lambda: len(closed("normal")) >= 2 and time.monotonic() - start >= drive_seconds)
    for path in closed("normal")[:2]:
        probe(path)
    # The drive log writes the open drive's row every DRIVE_WRITE_S; a shorter drive is
    # checked at its end (the parking checkpoint).
    if drive_seconds >= DRIVE_WRITE_S + 10:
        wait_for("the drive in the drive log", 30, drives)
    rec_key_event()
    say("recording")


def rec_key_event():
    """The driver presses the REC key while driving: an emergency recording (603 on queue
    1003, the event prompt, a recording in "event"), after which the device records on."""
    mark = len(console())
    before = len(closed("event"))
    n603 = commands().count(603)
    prompts = prompt_count(PROMPT_IMPACT)
    if not key_peer.tap("rec", 0.3, KEY_DEVICE):
        raise Failed("nobody has the key device open")
    wait_for("the REC key read", 10, lambda: "EVENT_KEY_REC_CODE RELEASED" in since(mark))
    wait_for("603 on queue 1003", 20, lambda: commands().count(603) > n603)
    wait_for("the event prompt of the REC key", 20, lambda: prompt_count(PROMPT_IMPACT) > prompts)
    wait_for("the emergency recording", 60, lambda: closed("event")[before:])
    wait_for("the emergency recording's end", 60, lambda: "[CaptureService] event done" in since(mark))
    done = since(mark).index("[CaptureService] event done")
    wait_for("the recording LED pattern after the emergency recording", 30,
             lambda: ("5", "1") in led_lines(since(mark)[done:]))


def checkpoint_impact():
    # The driver's phone shares its connection by now (the device links up while it drives):
    # the cloud agent tells the device only of the events that come while it is connected.
    wait_for("the cloud agent connected", 60, agent_connected)
    mark = len(console())
    before = len(closed("event"))
    n601 = commands().count(601)
    prompts = prompt_count(PROMPT_IMPACT)
    if not gsensor_peer.shake_until(lambda: commands().count(601) > n601):
        raise Failed("601 on queue 1003: not after three shakes 10 s apart")
    wait_for("prompt 1655 played", 30, lambda: prompt_count(PROMPT_IMPACT) > prompts)
    event = wait_for("an event recording", 90, lambda: closed("event")[before:])
    probe(event[0])
    impact_files = {os.path.basename(p) for p in event}
    # The end of the event (66) puts the recording LED back to its recording pattern.
    wait_for("the event's end", 90, lambda: "[CaptureService] event done" in since(mark))
    done = since(mark).index("[CaptureService] event done")
    wait_for("the recording LED pattern", 30,
             lambda: ("5", "1") in led_lines(since(mark)[done:]))
    say("impact")
    return impact_files


def agent_connected():
    text = console()
    return text.rfind("[CloudAgent] connected") > text.rfind("[CloudAgent] disconnected")


def cloud_requests():
    out = []
    for line in read(CLOUD_LOG).splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            pass
    return out


def heartbeats():
    return [r for r in cloud_requests() if r.get("path", "").endswith("/heartbeat")]


def pushes(code):
    """The data items of the push events of `code` that the service received."""
    out = []
    for r in cloud_requests():
        if not re.fullmatch(r"/api/v1/events/[^/]+", r.get("path", "")):
            continue
        try:
            body = json.loads(r.get("body") or "")["body"]
        except (ValueError, KeyError, TypeError):
            continue
        if body.get("code") == code:
            out += [dict(item, check=r.get("check")) for item in body.get("data", [])]
    return out


def checkpoint_cloud(impact_files):
    """The device reaches the cloud service through the driver's phone: the service has the
    heartbeat and the impact's event push, each in the form its API takes."""
    # A heartbeat before the first accepted push is refused by the device; the next comes a
    # minute later.
    beats = wait_for("a heartbeat at the cloud service", HEARTBEAT_S + 40, heartbeats)
    bad = [b.get("check") for b in beats if b.get("check") != "ok"]
    if bad:
        raise Failed("a heartbeat the service does not take: %s" % bad[0])
    items = wait_for("the impact's event push at the cloud service", 60,
                     lambda: [i for i in pushes(PUSH_DRIVING_EVENT)
                              if {i.get("file_name_front"), i.get("file_name_rear")} & impact_files])
    if items[0]["check"] != "ok":
        raise Failed("the event push the service does not take: %s" % items[0]["check"])
    say("cloud")


def checkpoint_parking():
    """ACC goes off: parking. The console's length before it, where the doze's checks start."""
    mark = len(console())
    # The g-sensor reports motion when the doze asks for its wake source (only the doze reads
    # it), in place before the device can come to its doze.
    with open(GSENSOR_ANSWER, "wb") as f:
        f.write(struct.pack("<iii", 0, 4, 0))
    power_peer.run(["acc=1"])
    # ACC off is taken after about 30 s of off samples; the parking recording starts.
    wait_for("parking mode", 90, lambda: "Switch Parking Mode" in since(mark))
    wait_for("the parking recording start", 60, lambda: {606} & set(commands()) or "command 647" in since(mark))
    wait_for("DRIVE TYPE 1 OFFTYPE 1", 30, lambda: (1, 1) in drives())
    wait_for("the parking LED pattern", 30, lambda: ("5", "4") in led_lines(since(mark)))
    say("parking")
    return mark


def checkpoint_doze(mark):
    """The doze that follows parking, from `mark` (taken before ACC went off: the device may
    have come to its doze before this checkpoint starts)."""
    wait_for("the doze", 180, lambda: "START DOZEMODE" in since(mark))
    wait_for('"mem" in %s' % POWER_STATE, 10, lambda: read(POWER_STATE).strip() == "mem")
    alarm = read(WAKEALARM).strip()
    if alarm != "+1800":
        raise Failed("wake alarm %r, not +1800" % alarm)
    wait_for("the LEDs off", 10, lambda: "PERIPHERAL DISABLE" in since(mark))
    # The wake-up by the g-sensor: 136 and a doze event recording, then the next doze.
    wait_for("the wake-up", 30, lambda: "DOZE_WAKEUP_START" in since(mark) or
             "DOZE_EVENT_WAKEUP_START" in since(mark))
    if "DOZE_EVENT_WAKEUP_START (g_sensor)" not in since(mark):
        raise Failed("the wake-up was not the g-sensor's")
    # What follows the wake-up is looked for after its line.
    woke = mark + since(mark).index("DOZE_EVENT_WAKEUP_START")
    wait_for("136", 10, lambda: "MSG ID 136" in since(woke))
    # The power manager waits for the hub's word that the wake-up recording started, not for
    # its own bound.
    wait_for("the hub's answer to the wake-up", 10,
             lambda: "MSG_ID_PM_DOZE_EVENT_RECORD_START_DONE" in since(woke))
    # Later wake-ups are the alarm's.
    os.unlink(GSENSOR_ANSWER)
    wait_for("the doze event recording", 120, lambda: closed("event", since(woke)))
    wait_for("the next doze", 180, lambda: "START DOZEMODE" in since(woke))
    if "no answer from the hub" in since(woke):
        raise Failed("the power manager's wait after the wake-up ended by its bound")
    say("doze")


def checkpoint_power_off():
    mark = len(axp_codes())
    power_peer.run(["adc3=0"])
    wait_for("the power-off chain's final watchdog codes", 120,
             lambda: " ".join(axp_codes()[mark:]).find("180a 1920 180b") >= 0)
    codes = axp_codes()
    at = " ".join(codes[mark:]).split().index("1920") + mark
    time.sleep(2)
    after = [c for c in axp_codes()[at + 2:] if c.startswith("192")]
    if after:
        raise Failed("kicks after the final codes: %s" % after)
    say("power off")


def decode(path):
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"],
                       capture_output=True, text=True)
    if r.returncode != 0 or r.stderr.strip():
        raise Failed("decoding %s: %s" % (path, r.stderr.strip()[:500]))


def after_run_checks():
    """Once the device is off, on the still mounted card: every closed recording opens and
    decodes, the drive-log databases are sound and hold the run's drives, and the flash holds
    a settings file whose digest verifies."""
    wait_for("the device's processes ended", 30,
             lambda: dashctl_pid() is None and subprocess.run(
                 ["pgrep", "-f", "capture_recorder"], capture_output=True).returncode != 0)
    paths = sorted(set(re.findall(r"closed (/mnt/extsd/\S+\.mp4) 1\b", console())))
    # The card's folders are rings: the oldest recordings make room for new ones.
    kept = [p for p in paths if os.path.exists(p)]
    if not kept:
        raise Failed("no closed recording left on the card")
    for path in kept:
        probe(path)
        decode(path)
    say("%d closed recordings open and decode (%d removed by the folders' rings)" %
        (len(kept), len(paths) - len(kept)))
    for db in glob.glob("/mnt/extsd/vexaDB/*.db"):
        con = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
        result = con.execute("PRAGMA integrity_check").fetchone()[0]
        con.close()
        if result != "ok":
            raise Failed("%s: integrity_check %s" % (db, result))
    rows = drives()
    if (1, 1) not in rows or not any(t == 2 for t, _ in rows):
        raise Failed("the drive log lacks the run's drives: %s" % rows)
    say("drive log sound: %s" % sorted(rows))
    for path in ("/dev/nandg", "/mnt/extsd/sys_config.cfg"):
        r = subprocess.run([sys.executable, os.path.join(SRC, "source", "Setting", "settings_file.py"),
                            "verify", path], capture_output=True, text=True)
        if r.returncode != 0:
            raise Failed("%s: %s" % (path, (r.stdout + r.stderr).strip()))
    # Start-up and the way into parking write the card's copy: every write must land.
    failed = [line for line in console().splitlines() if "SaveSetting" in line and "/mnt/extsd/" in line]
    if failed:
        raise Failed("a save of the card's settings failed: %s" % failed[0].strip())
    say("settings on /dev/nandg and the card verify, every save landed")


def play(args):
    try:
        checkpoint_boot()
        checkpoint_recording(args.drive_seconds)
        impact_files = checkpoint_impact()
        checkpoint_cloud(impact_files)
        parked = checkpoint_parking()
        checkpoint_doze(parked)
        checkpoint_power_off()
        after_run_checks()
    except Failed as e:
        say("FAILED %s" % e)
        return 1
    return 0


def prepare(_args):
    with open("/proc/mounts") as f:
        if " /mnt/extsd " not in f.read():
            open(BLANK_FLAG, "w").close()
    install_prompts()
    subprocess.run([sys.executable, os.path.join(SRC, "source", "Setting", "settings_file.py"), "write",
                    "/dev/nandg"] + SETTINGS, check=True)
    open(GSENSOR_NODE, "ab").close()
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("action", choices=["prepare", "play"])
    ap.add_argument("name", choices=["drive"])
    ap.add_argument("--drive-seconds", type=int, default=180)
    args = ap.parse_args()
    return prepare(args) if args.action == "prepare" else play(args)


if __name__ == "__main__":
    sys.exit(main())
