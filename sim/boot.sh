#!/usr/bin/env bash
# Runs inside the device box: the board as it arrives (a card formatted by the project's tools
# with dashctl's format lines, the tools in "/usr/bin"), the outside processes dashctl talks to
# (the simulated CaptureService, which records onto the card, the alive sender and the GPS
# receiver on "/dev/ttyS4"), then dashctl. Ctrl-C or a TERM stops them, unmounts the card's
# volumes and checks both with fsck.trfs and fsck.trfs2.
#   boot.sh BUILD [--seconds S] [--event-seconds S] [--blank]
# --seconds and --event-seconds are the lengths of the recordings (default 60 and 10); --blank
# leaves the card as the box made it.
# This shell stays in front (it may be the box's first process, which ignores signals it has
# no handler for).
set -uo pipefail
build=$1
shift
seconds=60 event_seconds=10 blank=0
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --event-seconds) event_seconds=$2; shift 2 ;;
    --blank) blank=1; shift ;;
    *) echo "boot.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
here=$(cd "$(dirname "$0")" && pwd)
say() { printf '\e[0;36m[boot] %s\e[0m\n' "$*"; }

mkdir -p /mnt/extsd /mnt/sdcard
for tool in volsize volsplit mkfs.trfs mkfs.trfs2 fsck.trfs fsck.trfs2; do
  cp "$build/tools/$tool" /usr/bin/
done
if [ "$blank" = 0 ]; then
  if bash "$here/format_card.sh" > /tmp/format.log 2>&1; then
    say "card formatted: partition 1 v1 (/mnt/extsd), partition 2 v2 (/mnt/sdcard)"
  else
    say "card format failed:"; tail -20 /tmp/format.log
  fi
fi
# A healthy device in driving: ACC on (its line low), the battery at about 12.7 V, the power
# switch on.
echo 0 > /sys/class/gpio/gpio360/value
echo 0 > /sys/devices/platform/soc/r_pio/gpiochip0/gpio/gpio360/value
echo 1300 > /sys/class/gpadc/adc1_val
echo 1000 > /sys/class/gpadc/adc3_val
# The camera decoder reports a locked rear camera (its state request answers 0, 1).
printf '\0' > /dev/tp2863_ioctl0
printf '\0\0\0\0\1\0\0\0' > /dev/tp2863_ioctl0.80084800

pids=()
# The GPS module behind "/dev/ttyS4": a track at 60 km/h, fixed after a few seconds. It runs
# while its standard input stays open.
exec 3< <(exec sleep infinity)
hold=$!
/usr/bin/python3 "$here/peers/gps/gps_receiver_sim.py" --link /dev/ttyS4 --cold 5 <&3 > /tmp/gps-sim.log &
gps=$!
for _ in $(seq 500); do [ -L /dev/ttyS4 ] && break; sleep 0.01; done
/usr/bin/python3 "$here/peers/capture_service.py" --record "$build/sim/recorder/capture_recorder" \
  --seconds "$seconds" --event-seconds "$event_seconds" & pids+=($!)
/usr/bin/python3 "$here/peers/alive_sender.py" 5 & pids+=($!)
# No framebuffer in the box: SDL runs on its dummy video driver.
SDL_VIDEODRIVER=dummy "$build/source/dashctl" & dashctl=$!

# The card's volumes once everything that writes them has stopped: unmounted (the FUSE host
# writes the volume out), then checked.
check_card() {
  local dev mnt fstype r
  for mnt in /mnt/extsd /mnt/sdcard; do
    grep -qs " $mnt " /proc/mounts && umount "$mnt"
  done
  for _ in $(seq 300); do pgrep -x trfs_fuse > /dev/null || break; sleep 0.1; done
  [ -e /dev/mmcblk0p1 ] || return 0
  for r in "/dev/mmcblk0p1 trfs" "/dev/mmcblk0p2 trfs2"; do
    set -- $r
    dev=$1 fstype=$2
    if "fsck.$fstype" "$dev" > "/tmp/fsck.$fstype.log" 2>&1 && grep -q "result = OK" "/tmp/fsck.$fstype.log"; then
      say "fsck.$fstype $dev: clean"
    else
      say "fsck.$fstype $dev: NOT clean"; tail -20 "/tmp/fsck.$fstype.log"
    fi
  done
}

finish() {
  trap '' INT TERM
  # SDL turns TERM into a quit event that nothing in dashctl reads, so dashctl is killed; the
  # CaptureService closes its recordings first.
  kill "${pids[0]}" 2>/dev/null
  wait "${pids[0]}"
  kill -KILL "$dashctl" 2>/dev/null
  kill "${pids[1]}" "$gps" "$hold" 2>/dev/null
  wait "$dashctl" "${pids[1]}" "$gps" 2>/dev/null
  say "recordings on the card: $(ls /mnt/extsd/normal /mnt/extsd/event /mnt/extsd/parking 2>/dev/null | grep -c '\.mp4$')"
  check_card
  exit 0
}
trap finish INT TERM
wait "$dashctl"
finish
