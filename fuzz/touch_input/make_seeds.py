#!/usr/bin/python3
"""Seeds of the touch-input target: 12-byte event records (kind u8, 3 pad bytes, code i32,
data1 i16, data2 i16), little-endian, for the events the live view reacts to."""
import os
import struct
import sys

REC = struct.Struct("<B3xihh")
KEY_DOWN, KEY_UP, TOUCH_DOWN, TOUCH_UP, QUIT, USER = 0, 1, 2, 3, 4, 9


def ev(kind, code=0, d1=0, d2=0):
    return REC.pack(kind, code, d1, d2)


SEEDS = {
    "touch_tap": ev(TOUCH_DOWN) + ev(TOUCH_UP),
    "key_tap": ev(KEY_DOWN) + ev(KEY_UP),
    "quit": ev(QUIT),
    "close": ev(USER, 1000),
    "ok_dialog": ev(USER, 1001, 3, 12),
    "close_dialog_ap": ev(USER, 1002, 4, 0),
    "toast_close_reboot": ev(USER, 1007, 0, 3),
    "record_done": ev(USER, 1010, 0, 8) + ev(USER, 1011),
    "sleep_popup": ev(USER, 1019) + ev(TOUCH_UP) + ev(USER, 1050, 1, 11),
    "rear_connect": ev(USER, 1068) + ev(USER, 1069),
    "assist_data": ev(USER, 1028, 0x0102, 0x3250),
    "wifi": ev(USER, 1034) + ev(USER, 1038) + ev(USER, 1039) + ev(USER, 1048),
    "sdcard": ev(USER, 1040),
    "popups": ev(USER, 1041) + ev(USER, 1065) + ev(USER, 1066),
    "menu": ev(USER, 1049) + ev(USER, 1061) + ev(USER, 1062) + ev(USER, 1071),
}

folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "seeds")
os.makedirs(folder, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
