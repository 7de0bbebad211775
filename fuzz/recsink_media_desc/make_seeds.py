#!/usr/bin/python3
"""Writes the seeds of the recsink_media_desc and recsink_packets fuzz targets from ffmpeg's
own encoders (x264, x265, AAC): an independent writer's parameter sets and frames."""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACKETS = os.path.join(HERE, "..", "recsink_packets", "seeds")


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True, stdin=subprocess.DEVNULL)


def nals(data):
    out, i, start = [], 0, None
    while i + 3 <= len(data):
        if data[i:i + 3] == b"\0\0\1":
            if start is not None:
                out.append(data[start:i - 1 if data[i - 1] == 0 else i])
            start = i + 3
            i += 3
        else:
            i += 1
    if start is not None:
        out.append(data[start:])
    return out


def description(cams=1, enc=0, channels=2, rate=48000, audio_enc=0, gps=1, lapse=0, event=0):
    w = [0] * 44
    for c in range(cams):
        w[0 + c], w[4 + c], w[8 + c], w[12 + c], w[20 + c] = 120, 160, 30000, 1700000000, enc
    w[28] = 1
    w[33], w[34], w[35], w[36], w[37] = channels, 16, 1024, rate, audio_enc
    w[38], w[39], w[40], w[41], w[42] = event, gps, 375000, 1270000, lapse
    return struct.pack("<44i", *w)


def main():
    tmp = tempfile.mkdtemp()
    h264, h265, aac = (os.path.join(tmp, n) for n in ("v.h264", "v.h265", "a.aac"))
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=30", "-frames:v", "40", "-c:v", "libx264",
           "-g", "30", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "h264", h264)
    ffmpeg("-f", "lavfi", "-i", "sine=sample_rate=48000", "-ac", "2", "-t", "1", "-c:a", "aac", "-f", "adts", aac)
    units = nals(open(h264, "rb").read())
    params = b"".join(b"\0\0\0\1" + n for n in units if n[0] & 0x1F in (7, 8))
    seeds = {
        "x264_two_cams_aac": description(2) + params,
        "x264_pcm_16k": description(1, channels=1, rate=16000, audio_enc=2) + params,
        "x264_aac_50k_lapse": description(4, rate=50000, lapse=1, event=1) + params,
    }
    try:
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=30", "-frames:v", "2", "-c:v", "libx265", "-pix_fmt", "yuv420p",
               "-x265-params", "log-level=error",
               "-f", "hevc", h265)
        hevc = nals(open(h265, "rb").read())
        seeds["x265_main"] = description(1, enc=3) + b"".join(
            b"\0\0\0\1" + n for n in hevc if (n[0] >> 1) & 0x3F in (32, 33, 34))
    except subprocess.CalledProcessError:
        pass
    for name, data in seeds.items():
        open(os.path.join(HERE, "seeds", name), "wb").write(data)

    # Packets: key frames and slices of x264, ADTS-stripped AAC frames and GPS records.
    frames = [b"\0\0\0\1" + n for n in units if n[0] & 0x1F in (1, 5)]
    a = open(aac, "rb").read()
    audio, i = [], 0
    while i + 7 <= len(a):
        length = (a[i + 3] & 3) << 11 | a[i + 4] << 3 | a[i + 5] >> 5
        audio.append(a[i + 7:i + length])
        i += length

    def record(stream, key, step, data):
        return struct.pack("<BBHH", stream, key, step, len(data)) + data

    for name, (cut, limit, mask, cams) in {"two_cams_cut0": (0, 1, 0x27, 2), "one_cam_cut2": (2, 1, 0x23, 1),
                                            "lapse_cut1": (1, 1, 0x43, 1)}.items():
        out = bytes([cut, limit, mask])
        for n, f in enumerate(frames):
            for c in range(cams):
                out += record(c, int(n % 30 == 0), 33 if c == 0 else 0, f)
            if n % 2 == 0:
                out += record(4, 0, 0, audio[n % len(audio)])
            if n % 30 == 0:
                out += record(5, 0, 0, bytes(84))
        open(os.path.join(PACKETS, name), "wb").write(out)


if __name__ == "__main__":
    sys.exit(main())
