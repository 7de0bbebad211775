#!/bin/sh
# Stand-in of the board's Bluetooth start script: the controller is "up" once /tmp/bt_mac
# holds its address, which is all the BLE unit waits for.
echo "00:E0:4C:A1:B2:C4" > /tmp/bt_mac
