#!/usr/bin/python3
"""Sends the alive message 134 to dashctl's hub (queue 1000, mtype 101) every PERIOD
seconds, as the outside process that supervises dashctl does.

  alive_sender.py [PERIOD]   (default 5 seconds; the hub wants one at least every 20)
"""
import signal
import struct
import sys
import time

import sysv_ipc

running = True


def stop(*_):
    global running
    running = False


def main():
    period = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    hub = sysv_ipc.MessageQueue(1000, sysv_ipc.IPC_CREAT, mode=0o660)
    body = bytearray(524)
    struct.pack_into("<i", body, 0, 134)
    while running:
        try:
            hub.send(bytes(body), block=False, type=101)
        except sysv_ipc.BusyError:
            print("[alive] Send msg - failed", flush=True)
        end = time.monotonic() + period
        while running and time.monotonic() < end:
            time.sleep(0.1)


if __name__ == "__main__":
    main()
