"""Shared by the muxer's Python tests: packet files for mp4_mux_tool, elementary streams made
with Debian's ffmpeg, and an independent walker of the recorded layout's boxes."""

import os
import struct
import subprocess
import sys

SOURCE = os.environ.get("DASHCAM_SOURCE",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "../.."))
BUILD = os.environ.get("DASHCAM_BUILD", os.path.join(SOURCE, "build-test"))
TOOL = os.path.join(BUILD, "media", "mp4writer", "mp4_mux_tool")
sys.path.insert(0, os.path.join(SOURCE, "tests", "mp4"))

START = b"\x00\x00\x00\x01"


def packet(stream, data, duration=0, flags=0):
    return struct.pack("<iIII", stream, flags, duration, len(data)) + data


def run_tool(out, packets, args, workdir, check=True):
    path = os.path.join(workdir, "packets.bin")
    with open(path, "wb") as f:
        f.write(b"".join(packets))
    p = subprocess.run([TOOL, out, path] + [str(a) for a in args], capture_output=True,
                       text=True)
    if check and p.returncode != 0:
        raise AssertionError("mp4_mux_tool %s: %s %s" % (p.returncode, p.stdout, p.stderr))
    return p


def split_annexb(data):
    """NAL units of an Annex B stream (a zero before 00 00 01 belongs to the start code)."""
    nals, i, start = [], 0, None
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0:
            if start is not None:
                nals.append(data[start:])
            return nals
        if start is not None:
            end = j - 1 if data[j - 1] == 0 else j
            nals.append(data[start:end])
        start = i = j + 3


def encode_video(path, codec, profile=None, size="320x240", rate=30, frames=60, gop=None):
    args = ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
            "testsrc2=size=%s:rate=%s" % (size, rate), "-frames:v", str(frames)]
    gop = gop or rate
    if codec == "h264":
        args += ["-c:v", "libx264", "-profile:v", profile or "high", "-bf", "0", "-refs", "1",
                 "-g", str(gop), "-keyint_min", str(gop), "-sc_threshold", "0",
                 "-x264-params", "aud=0"]
    else:
        args += ["-c:v", "libx265", "-x265-params",
                 "log-level=error:bframes=0:ref=1:keyint=%d:min-keyint=%d:scenecut=0" % (gop, gop)]
    subprocess.run(args + [path], check=True)
    with open(path, "rb") as f:
        return f.read()


def video_packets(stream, codec):
    """(extradata, [(sample, key)]): parameter sets as extra data, one slice NAL per packet."""
    sets, frames = [], []
    for nal in split_annexb(stream):
        if codec == "h264":
            t = nal[0] & 0x1F
            if t in (7, 8):
                if nal not in sets:
                    sets.append(nal)
            elif t in (1, 5):
                frames.append((START + nal, t == 5))
        else:
            t = (nal[0] >> 1) & 0x3F
            if t in (32, 33, 34):
                if nal not in sets:
                    sets.append(nal)
            elif t < 32:
                frames.append((START + nal, 16 <= t <= 21))
    return b"".join(START + s for s in sets), frames


def pcm(seconds, rate=16000, channels=1):
    return subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                           "sine=frequency=440:sample_rate=%d:duration=%s" % (rate, seconds),
                           "-f", "s16le", "-ac", str(channels), "-"],
                          check=True, capture_output=True).stdout


def aac_frames(seconds, rate=48000, channels=2):
    """Raw AAC frames (ADTS headers stripped) and the 2-byte AudioSpecificConfig."""
    adts = subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                           "sine=frequency=440:sample_rate=%d:duration=%s" % (rate, seconds),
                           "-ac", str(channels), "-c:a", "aac", "-f", "adts", "-"],
                          check=True, capture_output=True).stdout
    frames, pos = [], 0
    while pos + 7 <= len(adts):
        assert adts[pos] == 0xFF and adts[pos + 1] & 0xF0 == 0xF0
        protection_absent = adts[pos + 1] & 1
        length = ((adts[pos + 3] & 3) << 11) | (adts[pos + 4] << 3) | (adts[pos + 5] >> 5)
        head = 7 if protection_absent else 9
        frames.append(adts[pos + head:pos + length])
        pos += length
    freq_index = (adts[2] >> 2) & 0xF
    cfg = bytes([(2 << 3) | (freq_index >> 1), ((freq_index & 1) << 7) | (channels << 3)])
    return frames, cfg


# --- an independent walker of the layout ------------------------------------------------------

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"dinf", b"stbl", b"udta", b"gmhd"}


def boxes(data, start, end):
    pos = start
    while pos < end:
        size, typ = struct.unpack(">I4s", data[pos:pos + 8])
        assert size >= 8 and pos + size <= end, "box %r at %d runs past its parent" % (typ, pos)
        yield typ, pos, size
        pos += size


def tables(data):
    """Per trak (by track_ID): its table boxes parsed, each checked against its own size."""
    out = {}
    moov = next((p, s) for t, p, s in boxes(data, 0, 0x100000) if t == b"moov")
    for t, p, s in boxes(data, moov[0] + 8, moov[0] + moov[1]):
        if t != b"trak":
            continue
        found = {}

        def walk(start, end):
            for bt, bp, bs in boxes(data, start, end):
                if bt in CONTAINERS:
                    walk(bp + 8, bp + bs)
                elif bt in (b"stts", b"stss", b"stsc", b"stsz", b"stco", b"tkhd"):
                    found[bt] = (bp, bs)
        walk(p + 8, p + s)
        tid = struct.unpack(">I", data[found[b"tkhd"][0] + 20:found[b"tkhd"][0] + 24])[0]
        parsed = {}
        for name, width in ((b"stts", 8), (b"stss", 4), (b"stsc", 12), (b"stco", 4)):
            if name not in found:
                continue
            bp, bs = found[name]
            n = struct.unpack(">I", data[bp + 12:bp + 16])[0]
            assert 16 + n * width <= bs, "%r of track %d: %d entries in %d bytes" % (
                name, tid, n, bs)
            parsed[name] = [data[bp + 16 + i * width:bp + 16 + (i + 1) * width] for i in range(n)]
        bp, bs = found[b"stsz"]
        fixed, n = struct.unpack(">II", data[bp + 12:bp + 20])
        assert fixed or 20 + 4 * n <= bs
        parsed[b"stsz"] = (fixed, n, [struct.unpack(">I", data[bp + 20 + 4 * i:bp + 24 + 4 * i])[0]
                                      for i in range(0 if fixed else n)])
        out[tid] = parsed
    return out, moov


def ffprobe_packets(path):
    import json
    p = subprocess.run(["ffprobe", "-v", "error", "-show_packets", "-show_entries",
                        "packet=stream_index,size,pos", "-of", "json", path],
                       check=True, capture_output=True, text=True)
    return json.loads(p.stdout)["packets"]


def framemd5(path, stream=None, fmt=None):
    args = ["ffmpeg", "-v", "error"] + (["-f", fmt] if fmt else []) + ["-i", path]
    if stream is not None:
        args += ["-map", "0:v:%d" % stream]
    args += ["-an", "-f", "framemd5", "-"]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    return [line.split(",")[-1].strip() for line in out.splitlines() if not line.startswith("#")]
