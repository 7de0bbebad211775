#!/bin/sh
# Stand-in of `iwlist wlan1 scan` with hostile cells: a 200-character name, a name without its
# closing quote, a 300-character name without quotes, then more cells than the scan keeps.
long=$(printf 'L%.0s' $(seq 200))
bare=$(printf 'Q%.0s' $(seq 300))
echo "wlan1     Scan completed :"
echo "                    Quality=60/70  Signal level=-50 dBm  "
echo "                    ESSID:\"$long\""
echo "                    Quality=59/70  Signal level=-51 dBm  "
echo "                    ESSID:\"unterminated"
echo "                    ESSID:$bare"
i=0
while [ $i -lt 40 ]; do
  echo "                    ESSID:\"n$i\""
  i=$((i + 1))
done
