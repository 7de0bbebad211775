#!/usr/bin/python3
"""Seeds of the queue-1001 target: window and event codes as the hub and the windows send
them, encoded by the queue peer (sim/peers/queue_peer.py) from the message layout. An input
is a run of bodies: the runs start a window and then send the events its handlers act on."""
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

# A window code, then the event codes its window thread takes.
RUNS = {
    "run_parking": [
        {"msg_id": 47, "param1": 1},
        {"msg_id": 51, "param1": 1021},
        {"msg_id": 62, "param1": 1034},
        {"msg_id": 62, "param1": 1035},
        {"msg_id": 62, "param1": 1038},
        {"msg_id": 48, "param2": 1, "param3": 3, "param5": 1007},
        {"msg_id": 62, "param1": 1048},
    ],
    "run_live_view": [
        {"msg_id": 25, "param1": 1},
        {"msg_id": 42, "param1": 1},
        {"msg_id": 53, "param1": 0, "param2": 18},
        {"msg_id": 50, "param1": 1022, "param2": 2},
        {"msg_id": 62, "param1": 1032},
        {"msg_id": 69},
        {"msg_id": 66, "param1": 1, "param2": 1},
        {"msg_id": 62, "param1": 1062},
    ],
    "run_init_setting": [
        {"msg_id": 70},
        {"msg_id": 71, "param1": 2},
        {"msg_id": 48, "param2": 0, "param3": 7, "param5": 1007},
        {"msg_id": 71, "param1": 6},
        {"msg_id": 48, "param2": 0, "param3": 15, "param5": 1007},
    ],
    "run_impact_then_doze": [
        {"msg_id": 24, "param1": 12, "param2": 3},
        {"msg_id": 59, "param1": 4},
    ],
    "run_close_then_parking": [
        {"msg_id": 25, "param1": 0},
        {"msg_id": 28},
        {"msg_id": 47, "param1": 0},
        {"msg_id": 62, "param1": 1064},
    ],
}

folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "seeds")
os.makedirs(folder, exist_ok=True)
for name, fields in SEEDS.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(queue_peer.encode("BBX_MSG", fields))
with open(os.path.join(folder, "short_body"), "wb") as f:
    f.write(queue_peer.encode("BBX_MSG", {"msg_id": 51, "param1": 1021})[:6])
for name, run in RUNS.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(b"".join(queue_peer.encode("BBX_MSG", fields) for fields in run))
