"""The avcC and hvcC records our writer makes of real encoder output (libx264 Baseline and
High, libx265), compared with the ones ffmpeg's MP4 muxer writes for the same streams."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

from muxtest import split_annexb

BUILD = os.environ.get("DASHCAM_BUILD", "build-test")
TOOL = os.path.join(BUILD, "media", "mp4writer", "mp4_codec_config_tool")


def find_box(data, path):
    """Body of the first box along a path of types, walking containers by their sizes."""
    containers = {b"moov", b"trak", b"mdia", b"minf", b"stbl"}
    skip = {b"stsd": 8, b"avc1": 78, b"hvc1": 78}
    pos, end = 0, len(data)
    for want in path:
        while pos + 8 <= end:
            size, typ = struct.unpack(">I4s", data[pos:pos + 8])
            if typ == want:
                body = pos + 8 + skip.get(typ, 0)
                pos, end = body, pos + size
                break
            pos += size
        else:
            raise AssertionError("no %r" % want)
        assert want in containers or want in skip or want == path[-1]
    return data[pos:end]


def encode(tmp, name, args):
    out = os.path.join(tmp, name)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=640x360:rate=30", "-frames:v", "12"] + args + [out],
                   check=True)
    return out


def ours(kind, config):
    p = subprocess.run([TOOL, kind, "/dev/stdin"], input=config, capture_output=True)
    assert p.returncode == 0, p.stderr.decode()
    return p.stdout


def reference(tmp, stream, entry, box):
    ref = os.path.join(tmp, "ref.mp4")
    tag = ["-tag:v", "hvc1"] if entry == b"hvc1" else []
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", stream, "-c", "copy"] + tag + [ref],
                   check=True)
    with open(ref, "rb") as f:
        data = f.read()
    return find_box(data, [b"moov", b"trak", b"mdia", b"minf", b"stbl", b"stsd", entry, box])


def hvcc_fields(rec):
    head = rec[:22]
    arrays, pos = {}, 23
    for _ in range(rec[22]):
        typ, n = rec[pos] & 0x3F, struct.unpack(">H", rec[pos + 1:pos + 3])[0]
        pos += 3
        units = []
        for _ in range(n):
            ln = struct.unpack(">H", rec[pos:pos + 2])[0]
            units.append(rec[pos + 2:pos + 2 + ln])
            pos += 2 + ln
        arrays[typ] = units
    assert pos == len(rec)
    return head, arrays


class CodecConfigAgainstFfmpeg(unittest.TestCase):
    def test_avc(self):
        for profile in ["baseline", "high"]:
            with self.subTest(profile=profile), tempfile.TemporaryDirectory() as tmp:
                stream = encode(tmp, "v.h264", ["-c:v", "libx264", "-profile:v", profile,
                                                "-bf", "0", "-g", "30"])
                with open(stream, "rb") as f:
                    nals = split_annexb(f.read())
                sets = [n for n in nals if n[0] & 0x1F in (7, 8)]
                for code in [b"\x00\x00\x00\x01", b"\x00\x00\x01"]:
                    rec = ours("avc", b"".join(code + n for n in sets))
                    ref = reference(tmp, stream, b"avc1", b"avcC")
                    self.assertEqual(rec[:6], ref[:6])
                    sps_len = struct.unpack(">H", rec[6:8])[0]
                    ref_sps_len = struct.unpack(">H", ref[6:8])[0]
                    self.assertEqual(rec[8:8 + sps_len], ref[8:8 + ref_sps_len])
                    p = 8 + sps_len
                    self.assertEqual(rec[p], 1)
                    pps_len = struct.unpack(">H", rec[p + 1:p + 3])[0]
                    q = 8 + ref_sps_len
                    self.assertEqual(rec[p + 3:p + 3 + pps_len],
                                     ref[q + 3:q + 3 + struct.unpack(">H", ref[q + 1:q + 3])[0]])
                    self.assertEqual(len(rec), p + 3 + pps_len)

    def test_hevc(self):
        for params in ["log-level=error", "log-level=error:wpp=0",
                       "log-level=error:keyint=15:wpp=1:ref=1"]:
            with self.subTest(params=params), tempfile.TemporaryDirectory() as tmp:
                stream = encode(tmp, "v.hevc", ["-c:v", "libx265", "-bf", "0",
                                                "-x265-params", params])
                with open(stream, "rb") as f:
                    nals = split_annexb(f.read())
                sets = [n for n in nals if (n[0] >> 1) & 0x3F in (32, 33, 34)]
                rec = ours("hevc", b"".join(b"\x00\x00\x00\x01" + n for n in sets))
                ref = reference(tmp, stream, b"hvc1", b"hvcC")
                head, arrays = hvcc_fields(rec)
                ref_head, ref_arrays = hvcc_fields(ref)
                self.assertEqual(head, ref_head)
                for typ in (32, 33, 34):
                    self.assertEqual(arrays[typ], ref_arrays[typ])


if __name__ == "__main__":
    unittest.main()
