#!/usr/bin/python3
"""Web-app server peer: forwards the phone app's requests to dashctl on queue 1000 (BBX_MSG,
ids 155..185 with the app's APP_REQUEST_BLOCK) and reads the answers on queue 1007
(WEB_STATUS_MSG), as the outside web-app server does.

  webapp_server.py request ID [name=value ...]      send one request
  webapp_server.py answer [--timeout S]             print the next answer as JSON
  webapp_server.py idle                             no app connected: drain the answers
  webapp_server.py seeds QUEUE_DIR CONFIG_DIR       write fuzz seeds (requests, config files)

The config seeds come from other writers than dashctl: wpa_passphrase (Debian's wpasupplicant)
for the card's supplicant file, plain text for "network_ap.cfg" and the driver's station count.
"""

import json
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import queue_peer  # noqa: E402

REQUEST_KEY = 1000
ANSWER_KEY = 1007


def body(msg_id, **fields):
    fields["msg_id"] = msg_id
    return queue_peer.encode("BBX_MSG", fields)


def request(msg_id, **fields):
    fields["msg_id"] = msg_id
    queue_peer.send(REQUEST_KEY, fields)


def answer(timeout=5.0):
    return queue_peer.receive(ANSWER_KEY, timeout=timeout)


def idle():
    """The server while no phone app is connected: it takes dashctl's answers off queue 1007
    as they come (none are expected then) and sends nothing. Runs until it is ended."""
    record, mtype = queue_peer.QUEUES[ANSWER_KEY]
    queue = queue_peer.open_queue(ANSWER_KEY)
    signal.signal(signal.SIGINT, signal.SIG_DFL)  # ended quietly with the board
    print("[WebApp] idle: no app connected", flush=True)
    while True:
        body, _ = queue.receive(type=mtype)
        print("[WebApp] answer %s" % json.dumps(queue_peer.decode(record, body)), flush=True)


def _request_seeds():
    seeds = {"id_%d" % i: body(i) for i in range(155, 186)}
    seeds["voice_156"] = body(156, **{"app.voice_flag": 1})
    seeds["status_180"] = body(180, **{"app.status_value": -2})
    for action in (1, 2, 3, 4):
        seeds["settings_161_%d" % action] = body(161, **{"app.action": action})
    seeds["live_168"] = body(168, **{"app.request_ref": 7})
    seeds["short_id"] = body(158)[:4]
    return seeds


def _config_seeds():
    seeds = {}
    for i, (ssid, psk) in enumerate((("home", "secret-pass"), ("Cafe Wifi", "p/w&d\\1xyz"))):
        out = subprocess.run(["wpa_passphrase", ssid, psk], capture_output=True, check=True).stdout
        seeds["supplicant_%d" % i] = b"\x00" + b"ctrl_interface=/run/wpa_supplicant\n" + out
    seeds["supplicant_open"] = b"\x00network={\n\tssid=\"open\"\n\tkey_mgmt=NONE\n}\n"
    seeds["ap_name_long"] = b"\x01ABCDEFGHIJ\n"
    seeds["ap_name_short"] = b"\x01ABC\r\n"
    seeds["ap_name_hostile"] = b"\x01x\"; touch /tmp/pwned; \"\n"
    seeds["linked_1"] = b"\x021\n"
    seeds["linked_0"] = b"\x020"
    return seeds


def _write(folder, seeds):
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def _main(argv):
    if len(argv) >= 2 and argv[0] == "request":
        fields = {}
        for item in argv[2:]:
            name, _, value = item.partition("=")
            fields[name] = queue_peer._value(value)
        request(int(argv[1]), **fields)
        return 0
    if argv and argv[0] == "answer":
        timeout = float(argv[2]) if len(argv) > 2 and argv[1] == "--timeout" else 5.0
        print(json.dumps(answer(timeout)))
        return 0
    if argv == ["idle"]:
        idle()
    if len(argv) == 3 and argv[0] == "seeds":
        _write(argv[1], _request_seeds())
        _write(argv[2], _config_seeds())
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
