#!/usr/bin/env bash
# Runs inside the device box: formats the card as dashctl's card format does (the same
# configuration lines and tool command lines, model "ZR50NET", the default memory assignment),
# with the tools installed in "/usr/bin". The card then holds both volumes, as a board arrives.
set -euo pipefail

# The configuration file of one volume: file, label, MaxSize values (15), shares (N E P M),
# segment size.
format_config() {
  local file=$1 label=$2 sizes=$3 shares=$4 segment=$5
  local keys=(F_N R_N N F_E R_E E F_P R_P P F_M R_M M F_C R_C C) i=0 v
  {
    echo "VolumeLabel = $label"
    echo "ClusterSize = 65536"
    for v in $sizes; do echo "MaxSize.${keys[i]} = $v"; i=$((i + 1)); done
    set -- $shares
    echo "Proportion.N = $1"; echo "Proportion.E = $2"; echo "Proportion.P = $3"; echo "Proportion.M = $4"
    echo "SegmentSize.User = $segment"; echo "SegmentSize.Camcorder = $segment"
    echo "SegmentSize.Myfolder = $segment"
    echo "MaxFilesPerDir = 2000"
    echo "Add.FW_File = /*_FW.bin"
    for v in /system/parkingevent.txt "/speedcam*.bin" /GSENSOR_DEBUG /GPS_DEBUG /test.txt /gmt.txt \
      /network_ap.cfg /gps-test.txt /ACP_test.txt /system/dozeevent.txt /system/pimpactgevent.txt \
      /system/pmotionevent.txt /package.tar "/Voice*.tar" /speedcam.tar.gz; do
      echo "Add.SysFile = $v"
    done
    echo "Add.UserDir = /vexaDB"
    echo "Select.FileNameSet = 0"
    echo "Select.FileNameExt = 1"
    echo "ErrorLogFile = filesystem.log"
  } > "$file"
}

# The box re-reads the card's table from a thread of its own once a tool has closed the card.
partition_settled() {
  local n=$1 i
  for i in $(seq 1000); do
    if [ -e "/dev/mmcblk0p$n" ] && grep -qw "mmcblk0p$n" /proc/partitions; then return 0; fi
    sleep 0.01
  done
  echo "format_card: /dev/mmcblk0p$n did not appear" >&2
  return 1
}

run() {
  echo "$1"
  eval "$1"
}

run "volsize /dev/mmcblk0 > /tmp/volsize.txt"
count=$(head -c 63 /tmp/volsize.txt | head -n 1 | cut -c 5- | awk '{print $1}')
run "volsplit -w 8192 $((90 * (count / 100))) /dev/mmcblk0"
echo "FOCUS_DRIVE"
format_config /tmp/trfs-format.cfg ZR50NET "300 250 500 100 100 150 100 100 150 100 100 150 100 100 150" \
  "70 10 5 15" 1024
run "volsplit -a 1 1 /dev/mmcblk0"
partition_settled 1
run "mkfs.trfs -f /tmp/trfs-format.cfg /dev/mmcblk0p1"
# dashctl runs a plain "sync"; in the box that would wait for every file system of the PC,
# so only the partition just formatted is flushed.
run "sync /dev/mmcblk0p1"
echo "FOCUS_DRIVE"
format_config /tmp/trfs2-format.cfg ZR50NET "32 32 64 16 16 32 16 16 32 16 16 32 16 16 32" "0 70 30 0" 128
run "volsplit -a 2 0 /dev/mmcblk0"
partition_settled 2
run "mkfs.trfs2 -f /tmp/trfs2-format.cfg /dev/mmcblk0p2"
