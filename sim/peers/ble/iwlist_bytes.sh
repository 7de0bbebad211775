#!/bin/sh
# Stand-in of `iwlist wlan1 scan` with cells a JSON reply must not take as they are: a name of
# bytes that are no UTF-8, a name in UTF-8, a level that is no number and levels past the
# range of int.
echo "wlan1     Scan completed :"
echo "                    Quality=60/70  Signal level=abc dBm  "
printf '                    ESSID:"\377\300"\n'
echo "                    Quality=59/70  Signal level=-2147483649 dBm  "
printf '                    ESSID:"caf\303\251"\n'
echo "                    Quality=58/70  Signal level=99999999999999999999999 dBm  "
echo "                    ESSID:\"far\""
