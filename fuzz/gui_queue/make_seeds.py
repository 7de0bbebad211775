#!/usr/bin/python3
"""Seeds of the queue-1001 target: window and event codes as the hub and the windows send
them, encoded by the queue peer (sim/peers/queue_peer.py) from the message layout."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "sim", "peers"))
import queue_peer  # noqa: E402

SEEDS = {
    "close": {"msg_id": 28},
    "impact_info": {"msg_id": 24, "param1": 12, "param2": 3},
    "live_view_high_byte": {"msg_id": 25 + 256, "param1": 11},
    "parking": {"msg_id": 47, "param1": 1},
    "doze_info": {"msg_id": 59, "param1": 2},
    "init_setting": {"msg_id": 70},
    "dialog_close": {"msg_id": 48, "param2": 0, "param3": 8, "param4": 2, "param5": 1010},
    "rear_disconnect": {"msg_id": 50, "param1": 1022, "param2": 2},
    "rear_connect": {"msg_id": 51, "param1": 1021, "param2": 1},
    "event_in_param": {"msg_id": 62, "param1": 1032},
    "dialog_reset": {"msg_id": 63},
    "ldws": {"msg_id": 67, "param1": 1, "param2": 2},
    "setup_step": {"msg_id": 71, "param1": 6},
    "ignored": {"msg_id": 40, "param1": -1},
}

folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "seeds")
os.makedirs(folder, exist_ok=True)
for name, fields in SEEDS.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(queue_peer.encode("BBX_MSG", fields))
with open(os.path.join(folder, "short_body"), "wb") as f:
    f.write(queue_peer.encode("BBX_MSG", {"msg_id": 51, "param1": 1021})[:6])
