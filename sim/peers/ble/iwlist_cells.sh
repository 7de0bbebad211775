#!/bin/sh
# Stand-in of `iwlist wlan1 scan`: three cells as the module's iwlist prints them (each cell's
# signal level comes before its name); the last one hides its name.
cat <<'CELLS'
wlan1     Scan completed :
          Cell 01 - Address: 00:11:22:33:44:55
                    Channel:1
                    Frequency:2.412 GHz (Channel 1)
                    Quality=70/70  Signal level=-41 dBm  
                    Encryption key:on
                    ESSID:"home"
                    IE: IEEE 802.11i/WPA2 Version 1
          Cell 02 - Address: 00:11:22:33:44:56
                    Channel:6
                    Frequency:2.437 GHz (Channel 6)
                    Quality=40/70  Signal level=-67 dBm  
                    Encryption key:on
                    ESSID:"cafe net"
          Cell 03 - Address: 00:11:22:33:44:57
                    Channel:11
                    Frequency:2.462 GHz (Channel 11)
                    Quality=20/70  Signal level=-80 dBm  
                    Encryption key:off
                    ESSID:""
CELLS
