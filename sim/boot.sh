#!/usr/bin/env bash
# Runs inside the device box: the card folder of the rootfs, the outside processes dashctl
# talks to (the simulated CaptureService and the alive sender), then dashctl. Argument:
# dashctl's path. This shell stays in front (it may be the box's first process, which
# ignores signals it has no handler for), so Ctrl-C or a TERM ends all three.
set -uo pipefail
dashctl=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p /mnt/extsd /mnt/sdcard
# The camera decoder reports a locked rear camera (its state request answers 0, 1).
printf '\0' > /dev/tp2863_ioctl0
printf '\0\0\0\0\1\0\0\0' > /dev/tp2863_ioctl0.80084800
pids=()
/usr/bin/python3 "$here/peers/capture_service.py" & pids+=($!)
/usr/bin/python3 "$here/peers/alive_sender.py" 5 & pids+=($!)
# No framebuffer in the box: SDL runs on its dummy video driver.
SDL_VIDEODRIVER=dummy "$dashctl" & pids+=($!)
# SDL turns TERM into a quit event that nothing in dashctl reads, so dashctl is killed.
trap 'kill "${pids[0]}" "${pids[1]}" 2>/dev/null; kill -KILL "${pids[2]}" 2>/dev/null; wait; exit 0' \
  INT TERM
wait "${pids[2]}"
