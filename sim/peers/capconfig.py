"""Decoder of the 424-byte CAPTURE_MSG body and its 248-byte CapConfig, written from the
record tables independently of dashctl's C++ structures (test equipment)."""
import struct

CAPTURE_BODY = 424
CAPCONFIG_SIZE = 248
REQUEST_BLOCK = 172

# name, offset, struct format (little-endian)
FIELDS = [
    ("model", 0, "16s"),
    ("version_major", 16, "<i"), ("version_minor", 20, "<i"), ("version_patch", 24, "<i"),
    ("cam_bits", 30, "B"), ("cam_count", 31, "B"),
    ("cam_value_a", 32, None), ("cam_value_b", 36, None), ("cam_mode", 40, None),
    ("cam_present", 80, "4B"),
    ("video_height", 84, "<4H"),
    ("normal_fps", 92, "4B"), ("parking_fps", 96, "4B"),
    ("normal_bitrate0", 100, "<i"), ("normal_bitrate", 104, "<3i"),
    ("parking_bitrate0", 116, "<i"), ("parking_bitrate", 120, "<3i"),
    ("motion_sense", 132, "4B"),
    ("normal_timelapse_us", 140, "<i"), ("parking_timelapse_us", 144, "<i"),
    ("hdr", 148, "B"), ("night_bright2", 149, "B"), ("night_bright3", 150, "B"),
    ("gps_speed", 152, ">H"),
    ("supply_volts", 154, "B"), ("supply_centivolts", 155, "B"),
    ("audio_rec", 156, "B"), ("gps_status", 157, "B"), ("over_temp", 158, "B"),
    ("hdr2", 159, "B"), ("aux_level", 160, "B"), ("osd_speed", 161, "B"),
    ("speed_unit", 162, "B"), ("osd_format", 163, "B"),
    ("osd_text", 164, "32s"),
    ("adas", 196, "5B"), ("adas_option37", 201, "B"), ("adas_option38", 202, "B"),
    ("ldws_x", 204, "<i"), ("ldws_y", 208, "<i"),
    ("record_mode", 212, "B"), ("param213", 213, "B"), ("param214", 214, "B"),
    ("cam_option56", 215, "B"), ("param216", 216, "B"),
    ("rec_value455", 220, "<i"), ("rec_value463", 224, "<i"), ("rec_value467", 228, "<i"),
    ("rec_mode459", 232, "<i"), ("param236", 236, "<i"),
    ("rear_direction", 240, "B"), ("cam_option62", 241, "B"),
    ("tz_offset_s", 244, "<i"),
]
ZERO_RANGES = [(28, 30), (136, 140), (151, 152), (203, 204), (217, 220), (242, 244)]


def _text(raw):
    return raw.split(b"\0", 1)[0].decode("latin-1")


def decode_capconfig(raw):
    assert len(raw) == CAPCONFIG_SIZE, len(raw)
    out = {}
    for name, off, fmt in FIELDS:
        if fmt is None:  # per-camera triple of ints, 12 bytes apart
            out[name] = [struct.unpack_from("<i", raw, off + 12 * i)[0] for i in range(4)]
            continue
        vals = struct.unpack_from(fmt, raw, off)
        if fmt.endswith("s"):
            out[name] = _text(vals[0])
            out[name + "_raw"] = vals[0]
        else:
            out[name] = list(vals) if len(vals) > 1 else vals[0]
    out["zero_bytes"] = [b for lo, hi in ZERO_RANGES for b in raw[lo:hi]]
    return out


def decode_capture_msg(body):
    assert len(body) == CAPTURE_BODY, len(body)
    msg_id = struct.unpack_from("<i", body, 0)[0]
    return {"msg_id": msg_id, "cfg": decode_capconfig(body[4:252]),
            "request": body[252:252 + REQUEST_BLOCK]}
