#!/bin/sh
# Stand-in of the board's checksum script "/usr/bin/md5checkfile.sh": checks the unpacked
# update against the MD5 list it brought and writes the result file the boot unit reads:
# "OK" (at most 4 bytes: intact) when every listed file matches, else the md5sum lines of the
# files that failed. A firmware or package update is checked in /tmp ("/tmp/result.txt"), an
# MCU package in /tmp/update ("/tmp/update/result2.txt").
check() {  # folder, result file
  if [ ! -f "$1/md5sum.txt" ]; then
    echo "md5sum.txt: FAILED open or read" > "$2"
    return
  fi
  out=$(cd "$1" && md5sum -c md5sum.txt 2>/dev/null | grep -v ': OK$')
  if [ -z "$out" ]; then echo OK > "$2"; else printf '%s\n' "$out" > "$2"; fi
}
if [ -f /tmp/md5sum.txt ] || [ ! -d /tmp/update ]; then
  check /tmp /tmp/result.txt
else
  check /tmp/update /tmp/update/result2.txt
fi
