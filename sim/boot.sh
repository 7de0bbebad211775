#!/usr/bin/env bash
# Runs inside the device box: the card folder of the rootfs, the outside processes dashctl
# talks to (the simulated CaptureService and the alive sender), then dashctl in the
# foreground. Arguments: dashctl's path. The peers end with the box.
set -euo pipefail
dashctl=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p /mnt/extsd /mnt/sdcard
/usr/bin/python3 "$here/peers/capture_service.py" &
/usr/bin/python3 "$here/peers/alive_sender.py" 5 &
# No framebuffer in the box: SDL runs on its dummy video driver.
SDL_VIDEODRIVER=dummy exec "$dashctl"
