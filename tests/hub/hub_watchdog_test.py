#!/usr/bin/python3
"""The board (sim/boot.sh) with dashctl running; then only the hub's thread stops, as a hub
stuck in a handler would, while every other thread of dashctl runs on. The watchdog is what
resets such a device: no kick may reach the PMIC after the stop, and the board resets once
the watchdog's period (16 s) has passed without one."""
import ctypes
import os
import subprocess
import sys
import threading
import time
import unittest

SRC = os.environ["DASHCAM_SOURCE"]
sys.path.insert(0, os.path.join(SRC, "sim", "box"))
import boxlib  # noqa: E402

BUILD = os.environ["DASHCAM_BUILD"]
BOX_DIR = os.environ.get("BOX_DIR", "/run/box")
AXP = os.path.join(BOX_DIR, "records", "sys", "class", "axp", "axp_reg")
CONSOLE = "/tmp/console.log"  # the board's console file
BOARD_LOG = "/tmp/board.log"
KICK = "192c"  # the kick of a 16-second period
STOP_WITHIN = 600  # the stop writes the volumes out and checks both: minutes on a loaded machine

PTRACE_SEIZE = 0x4206
PTRACE_INTERRUPT = 0x4207
WALL = 0x40000000  # __WALL: wait for a thread of another process

libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
libc.ptrace.restype = ctypes.c_long


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def codes():
    return read(AXP).split()


def console_tail():
    return read(CONSOLE)[-4000:]


def dashctl_pids():
    r = subprocess.run(["pgrep", "-f", "source/dashctl$"], capture_output=True, text=True)
    return [int(p) for p in r.stdout.split()]


def thread_of(pid, name):
    for tid in os.listdir("/proc/%d/task" % pid):
        if read("/proc/%d/task/%s/comm" % (pid, tid)).strip() == name:
            return int(tid)
    return None


def freeze_thread(tid):
    """Stops one thread and no other: a seized thread stops on PTRACE_INTERRUPT alone, without
    the group stop that SIGSTOP would bring to the whole process. It stays stopped until the
    board kills the process; a thread of ours then reaps it, as its tracer must, or the board
    would wait for dashctl for ever."""
    for req in (PTRACE_SEIZE, PTRACE_INTERRUPT):
        if libc.ptrace(req, tid, None, None) != 0:
            raise OSError(ctypes.get_errno(), "ptrace %#x on %d" % (req, tid))
    os.waitpid(tid, WALL)

    def reap():
        try:
            while True:
                os.waitpid(tid, WALL)
        except ChildProcessError:
            pass

    threading.Thread(target=reap, daemon=True).start()


class HubWatchdog(unittest.TestCase):
    def test_a_stopped_hub_gets_the_device_reset(self):
        with open(BOARD_LOG, "w") as out:
            board = subprocess.Popen(["bash", os.path.join(SRC, "sim", "boot.sh"), BUILD],
                                     stdout=out, stderr=subprocess.STDOUT)
        try:
            pid = boxlib.wait_for(lambda: (dashctl_pids() or [None])[0], 120, "dashctl started",
                                  console_tail)
            # Armed for 16 s at the hub's start, then kicked by its ticks.
            boxlib.wait_for(lambda: " ".join(codes()).count(KICK) >= 3
                            and "180a 1924 180b" in " ".join(codes()), 120,
                            "the watchdog armed and kicked", console_tail)
            hub = boxlib.wait_for(lambda: thread_of(pid, "DeviceCtrl"), 60, "the hub's thread",
                                  console_tail)
            freeze_thread(hub)
            stopped = time.monotonic()
            # A kick the hub's shell had under way when it stopped may still land.
            time.sleep(1.0)
            mark = len(codes())
            boxlib.wait_for(lambda: "watchdog: no kick for 16 s" in read(CONSOLE), 60,
                            "the watchdog's expiry", console_tail)
            expired = time.monotonic()
            self.assertEqual([c for c in codes()[mark:] if c.startswith("192")], [],
                             "the PMIC was kicked after the hub stopped")
            # Not sooner than the period: the threads that still ran did not kick either.
            self.assertGreaterEqual(expired - stopped, 15)
            boxlib.wait_for(lambda: "reset: dashctl starts again" in read(CONSOLE), 60,
                            "the board's reset", console_tail)
            # The device comes up again and its new hub kicks.
            boxlib.wait_for(lambda: [p for p in dashctl_pids() if p != pid], 60, "a new dashctl",
                            console_tail)
        finally:
            try:
                boxlib.stop_board(board, STOP_WITHIN)
            except subprocess.TimeoutExpired:
                # What each process of the box waits in says where a stop hangs.
                procs = subprocess.run(["ps", "-eo", "pid,ppid,stat,etimes,wchan:24,args"],
                                       capture_output=True, text=True).stdout
                board.kill()
                raise AssertionError("the board did not stop within %d s; its processes:\n%s\nits console "
                                     "ends:\n%s" % (STOP_WITHIN, procs, console_tail()))


if __name__ == "__main__":
    unittest.main(verbosity=2)
