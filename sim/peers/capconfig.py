"""Decoder of the 424-byte CAPTURE_MSG body and its 248-byte CapConfig for the simulated
recorder and its tests. The field table is queue_peer's CAP_CONFIG, the one table of the
record that every peer uses (written from the record tables, independently of dashctl's C++
structures)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import queue_peer  # noqa: E402

CAPTURE_BODY = 424
CAPCONFIG_SIZE = 248
CAPCONFIG_AT = 4
REQUEST_AT = 252
REQUEST_BLOCK = 172
PREFIX = "capconfig."


def _unnamed_offsets():
    named = set()
    for _, off, fmt in queue_peer.CAP_CONFIG:
        named.update(range(off, off + queue_peer.field_size(fmt)))
    return [i for i in range(CAPCONFIG_SIZE) if i not in named]


# Bytes of the CapConfig that no field names: dashctl leaves them zero.
UNNAMED = _unnamed_offsets()


def decode_capture_msg(body):
    """{"msg_id", "cfg": {CAP_CONFIG name: value, "zero_bytes": [unnamed bytes]},
    "request": the raw request block}."""
    fields = queue_peer.decode("CAPTURE_MSG", body)
    cfg = {k[len(PREFIX):]: v for k, v in fields.items() if k.startswith(PREFIX)}
    raw = body[CAPCONFIG_AT:CAPCONFIG_AT + CAPCONFIG_SIZE]
    cfg["zero_bytes"] = [raw[i] for i in UNNAMED]
    return {"msg_id": fields["msg_id"], "cfg": cfg,
            "request": body[REQUEST_AT:REQUEST_AT + REQUEST_BLOCK]}
