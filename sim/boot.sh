#!/usr/bin/env bash
# Runs inside the device box: the board as it arrives (a card formatted by dashctl's own format
# through the project's tools in "/usr/bin", both volumes mounted by the board's init), the
# outside processes dashctl talks to (the simulated CaptureService, which records onto the card,
# the alive sender, the GPS receiver on "/dev/ttyS4", the key driver's device, the cloud service
# and the idle web-app server and cloud agent), then dashctl. Ctrl-C or a TERM stops them,
# unmounts the card's volumes and checks both with fsck.trfs and fsck.trfs2.
#   boot.sh BUILD [--seconds S] [--event-seconds S] [--grain] [--blank] [--scenario NAME [-- ARGS]]
# --seconds and --event-seconds are the lengths of the recordings (default 60 and 10); --grain
# records media as dense as a camera's (see sim/peers/capture_service.py); --blank
# leaves the card as the box made it; --scenario plays sim/scenario.py's scenario NAME (ARGS go
# to it) and ends once it is over, with its status. Without it the device runs until Ctrl-C.
# The board resets as the device would: when the watchdog's final codes are written, or dashctl
# ends, dashctl starts again on freshly mounted volumes, unless the power switch is off.
# This shell stays in front (it may be the box's first process, which ignores signals it has
# no handler for).
set -uo pipefail
build=$1
shift
seconds=60 event_seconds=10 blank=0 scenario= grain=()
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --event-seconds) event_seconds=$2; shift 2 ;;
    --blank) blank=1; shift ;;
    --grain) grain=(--grain); shift ;;
    --scenario) scenario=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "boot.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
here=$(cd "$(dirname "$0")" && pwd)
# The board's lines go to the console file once it exists (the scenario reads it there).
console=
say() {
  if [ -n "$console" ]; then printf '\e[0;36m[boot] %s\e[0m\n' "$*" >> "$console"
  else printf '\e[0;36m[boot] %s\e[0m\n' "$*"; fi
}

mkdir -p /mnt/extsd /mnt/sdcard
for tool in volsize volsplit mkfs.trfs mkfs.trfs2 fsck.trfs fsck.trfs2; do
  cp "$build/tools/$tool" /usr/bin/
done
if [ "$blank" = 0 ]; then
  if "$build/sim/recorder/card_format" ZR50NET 0 > /tmp/format.log 2>&1; then
    say "card formatted: partition 1 v1 (/mnt/extsd), partition 2 v2 (/mnt/sdcard)"
  else
    say "card format failed:"; tail -20 /tmp/format.log
  fi
fi
# The board's init: each partition that holds a volume mounted (through the FUSE host here)
# before dashctl starts.
mount_card() {
  if [ -e /dev/mmcblk0p1 ] && ! grep -qs " /mnt/extsd " /proc/mounts; then
    "$build/sim/recorder/card_mount" /dev/mmcblk0p1 /mnt/extsd trfs 2>/dev/null && say "partition 1 mounted on /mnt/extsd"
  fi
  if [ -e /dev/mmcblk0p2 ] && ! grep -qs " /mnt/sdcard " /proc/mounts; then
    "$build/sim/recorder/card_mount" /dev/mmcblk0p2 /mnt/sdcard trfs2 2>/dev/null && say "partition 2 mounted on /mnt/sdcard"
  fi
}
# Unmounted, the FUSE hosts write the volumes out and end.
unmount_card() {
  local mnt
  for mnt in /mnt/extsd /mnt/sdcard; do
    grep -qs " $mnt " /proc/mounts && umount "$mnt"
  done
  for _ in $(seq 300); do pgrep -x trfs_fuse > /dev/null || break; sleep 0.1; done
}
mount_card
[ -n "$scenario" ] && /usr/bin/python3 "$here/scenario.py" prepare "$scenario"
# A healthy device in driving: ACC on (its line low), the battery at about 12.7 V, the power
# switch on.
echo 0 > /sys/class/gpio/gpio360/value
echo 0 > /sys/devices/platform/soc/r_pio/gpiochip0/gpio/gpio360/value
echo 1300 > /sys/class/gpadc/adc1_val
echo 1000 > /sys/class/gpadc/adc3_val
# The camera decoder reports a locked rear camera (its state request answers 0, 1).
printf '\0' > /dev/tp2863_ioctl0
printf '\0\0\0\0\1\0\0\0' > /dev/tp2863_ioctl0.80084800
# The key driver's device, where the key peer presses the keys (the key manager opens it as it
# starts).
/usr/bin/python3 "$here/peers/key_peer.py" node

console=/tmp/console.log
: > "$console"
# Everything the device and its peers print goes to the console file, shown as it grows.
tail -n +1 -f "$console" & shower=$!
pids=()
# The GPS module behind "/dev/ttyS4": a track at 60 km/h, fixed after a few seconds. It runs
# while its standard input stays open.
exec 3< <(exec sleep infinity)
hold=$!
/usr/bin/python3 "$here/peers/gps/gps_receiver_sim.py" --link /dev/ttyS4 --cold 5 <&3 > /tmp/gps-sim.log &
gps=$!
for _ in $(seq 500); do [ -L /dev/ttyS4 ] && break; sleep 0.01; done
/usr/bin/python3 "$here/peers/alive_sender.py" 5 >> "$console" 2>&1 & pids+=($!)
# The cloud service on loopback (up, as the board's init leaves it), answering every request
# (idle while the device is not registered).
"${BOX_DIR:-/run/box}/host/usr/bin/ip" link set lo up 2>/dev/null
mkdir -p /tmp/cloud
echo '{"default": "200"}' > /tmp/cloud/script.json
if /usr/bin/python3 "$here/peers/cloud/cloud_server.py" certs /tmp/cloud > /dev/null 2>&1; then
  /usr/bin/python3 "$here/peers/cloud/cloud_server.py" serve --dir /tmp/cloud --script /tmp/cloud/script.json \
    --log /tmp/cloud/requests.log --port-file /tmp/cloud/port > /dev/null 2>&1 & pids+=($!)
  for _ in $(seq 500); do [ -s /tmp/cloud/port ] && break; sleep 0.01; done
  # dashctl is pointed at it as the device's init names its service: host, port, the CA that
  # signed its certificate, its address (no name service in the box) and the ping target.
  if [ -s /tmp/cloud/port ]; then
    export DASHCTL_CLOUD_HOST=cloud.test DASHCTL_CLOUD_PORT="$(cat /tmp/cloud/port)" \
      DASHCTL_CLOUD_CA=/tmp/cloud/ca.pem DASHCTL_CLOUD_ADDRESS=127.0.0.1 DASHCTL_CLOUD_PING=127.0.0.1
  fi
fi
# The Wi-Fi module: its driver's entries a folder that the board script fills and empties,
# wlan0 (the access point) and wlan1 (the station) a veth pair, the board's busybox ifconfig
# working on them, and the driver's phone sharing its connection: its hotspot answers DHCP on
# wlan1. The service itself stays on loopback.
export DASHCAM_PROC_DIR=/tmp/wifi_proc
host_ip=${BOX_DIR:-/run/box}/host/usr/bin/ip
answers=${BOX_DIR:-/run/box}/answers
if "$host_ip" link add wlan0 type veth peer name wlan1 2>/dev/null; then
  mkdir -p "$answers"
  printf '%s\n' '#!/bin/sh' 'case "$1" in' \
    "start) mkdir -p $DASHCAM_PROC_DIR/net/rtl8821cu/wlan0 $DASHCAM_PROC_DIR/net/rtl8821cu/wlan1 ;;" \
    "stop) rm -rf $DASHCAM_PROC_DIR/net/rtl8821cu ;;" 'esac' > "$answers/wifi_module.sh"
  printf '%s\n' '#!/bin/sh' 'if [ $# -eq 0 ]; then' \
    "  printf 'wlan0     Link encap:Ethernet  HWaddr 00:E0:4C:B8:21:7F  \\n\\n'" \
    'elif [ "$2" = up ]; then' \
    "  $host_ip link set \"\$1\" up" \
    "  [ -n \"\$3\" ] && $host_ip addr replace \"\$3\"/24 dev \"\$1\"" \
    'elif [ "$2" = down ]; then' \
    "  $host_ip link set \"\$1\" down" 'fi' 'exit 0' > "$answers/ifconfig"
  printf '%s\n' '#!/bin/sh' 'while [ $# -gt 0 ]; do [ "$1" = -i ] && dev=$2; shift; done' \
    '[ "$dev" = wlan1 ] || exit 1' \
    "$host_ip link set wlan1 up && $host_ip addr replace 172.20.10.2/28 dev wlan1" > "$answers/udhcpc"
  chmod 755 "$answers/wifi_module.sh" "$answers/ifconfig" "$answers/udhcpc"
fi
# The phone app's web-app server, idle: no app connected. The cloud agent: idle until the
# device's station link is up, then connected to the service. Both take whatever dashctl sends
# them.
/usr/bin/python3 "$here/peers/webapp_server.py" idle >> "$console" 2>&1 & pids+=($!)
/usr/bin/python3 "$here/peers/cloud_agent.py" car --commands /tmp/capture-commands.log >> "$console" 2>&1 & pids+=($!)

capture=
axp=${BOX_DIR:-/run/box}/records/sys/class/axp/axp_reg
# One start of the device's processes: the CaptureService, which records onto the card, and
# dashctl. No framebuffer in the box: SDL runs on its dummy video driver.
device_start() {
  mount_card
  # The camera decoder's reset (640, before a doze) is reported done (132), as the recorder
  # does once its cameras are back.
  /usr/bin/python3 "$here/peers/capture_service.py" --record "$build/sim/recorder/capture_recorder" \
    --seconds "$seconds" --event-seconds "$event_seconds" "${grain[@]}" --log /tmp/capture-commands.log \
    --answer 640:132 >> "$console" 2>&1 &
  capture=$!
  wdt_seen=$(stat -c %s "$axp" 2>/dev/null || echo 0) wdt_period= wdt_fed=
  SDL_VIDEODRIVER=dummy "$build/source/dashctl" >> "$console" 2>&1 &
  dashctl=$!
}
# The PMIC's watchdog, as the board's last power-on left it: off until a period is programmed
# ("180a", the period's code, "180b"); from then on, a period without a kick resets the board.
# The final codes of a reboot or power off (the shortest period, one second, and no more
# kicks) reset it that way too. Time is counted from when the board sees a write.
wdt_now() { local t=${EPOCHREALTIME//[.,]/}; echo $((10#$t / 1000)); }  # milliseconds
watchdog_fired() {
  local size new code now
  size=$(stat -c %s "$axp" 2>/dev/null || echo 0)
  now=$(wdt_now)
  if [ "$size" -gt "$wdt_seen" ]; then
    new=$(tail -c +$((wdt_seen + 1)) "$axp" 2>/dev/null | head -c $((size - wdt_seen)); echo .)
    new=${new%.}
    # Whole lines only: a code being written is taken on the next look.
    case $new in
      *$'\n'*) new=${new%$'\n'*}$'\n' ;;
      *) new= ;;
    esac
    wdt_seen=$((wdt_seen + ${#new}))
    for code in $new; do
      case $code in
        192[0-7]) wdt_period=$((code == 1920 ? 1 : 1 << (code - 1920))) wdt_fed=$now ;;
        192[89a-f]) [ -n "$wdt_period" ] && wdt_fed=$now ;;
      esac
    done
  fi
  [ -n "$wdt_period" ] && [ $((now - wdt_fed)) -ge $((wdt_period * 1000)) ]
}
device_stop() {
  # The CaptureService closes its recordings first; dashctl is killed (SDL turns TERM into a
  # quit event that nothing in dashctl reads).
  kill "$capture" 2>/dev/null
  wait "$capture" 2>/dev/null
  kill -KILL "$dashctl" 2>/dev/null
  wait "$dashctl" 2>/dev/null
}
power_on() { [ "$(head -c 5 /sys/class/gpadc/adc3_val 2>/dev/null | tr -dc 0-9)" -ge 100 ] 2>/dev/null; }

# The card's volumes once everything that writes them has stopped: unmounted (the FUSE host
# writes the volume out), then checked.
check_card() {
  local dev fstype r
  unmount_card
  [ -e /dev/mmcblk0p1 ] || return 0
  for r in "/dev/mmcblk0p1 trfs" "/dev/mmcblk0p2 trfs2"; do
    set -- $r
    dev=$1 fstype=$2
    if "fsck.$fstype" "$dev" > "/tmp/fsck.$fstype.log" 2>&1 && grep -q "result = OK" "/tmp/fsck.$fstype.log"; then
      say "fsck.$fstype $dev: clean"
    else
      say "fsck.$fstype $dev: NOT clean"; tail -20 "/tmp/fsck.$fstype.log"
      [ -n "$scenario" ] && status=1
    fi
  done
}

status=0
player=
finish() {
  trap '' INT TERM
  device_stop
  [ -n "$player" ] && kill "$player" 2>/dev/null
  kill "${pids[@]}" "$gps" "$hold" 2>/dev/null
  wait "${pids[@]}" "$gps" 2>/dev/null
  say "recordings on the card: $(ls /mnt/extsd/normal /mnt/extsd/event /mnt/extsd/parking 2>/dev/null | grep -c '\.mp4$')"
  check_card
  sleep 1.5  # the console's last lines shown
  kill "$shower" 2>/dev/null
  exit "$status"
}
trap finish INT TERM

device_start
if [ -n "$scenario" ]; then
  /usr/bin/python3 "$here/scenario.py" play "$scenario" "$@" & player=$!
fi
while :; do
  while kill -0 "$dashctl" 2>/dev/null; do
    if watchdog_fired; then
      [ "$wdt_period" -gt 1 ] && say "watchdog: no kick for $wdt_period s"
      break
    fi
    if [ -n "$player" ] && ! kill -0 "$player" 2>/dev/null; then
      wait "$player"; status=$?; player=
      [ "$status" = 0 ] || finish
    fi
    sleep 0.5
  done
  device_stop
  if ! power_on; then
    say "power off"
    break
  fi
  say "reset: dashctl starts again"
  unmount_card
  device_start
done
if [ -n "$player" ]; then
  wait "$player"; status=$?; player=
fi
finish
