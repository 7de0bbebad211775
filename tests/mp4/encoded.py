"""Real encoder output for the recovery tests, made here with Debian's ffmpeg: H.264 from
libx264 with camera-like settings (no B-frames, one reference, an IDR every second, no scene
cuts) and AAC LC from ffmpeg's own encoder, split into what a recording stores: the
parameter sets (for "avcC"), one slice NAL unit per picture, and raw AAC frames with their
AudioSpecificConfig (for "esds")."""

import re
import subprocess

AAC_RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000]


def _ffmpeg(args):
    return subprocess.run(["ffmpeg", "-v", "error", "-nostdin"] + args + ["-"],
                          check=True, capture_output=True).stdout


def x264(profile, width, height, fps, seconds, source="testsrc2", bitrate=None):
    """(sps, pps, nals) of a libx264 stream: profile "high" (CABAC) or "baseline" (CAVLC);
    bitrate (such as "8M"): at about that rate rather than x264's default quality."""
    rate = ["-b:v", bitrate, "-minrate", bitrate, "-maxrate", bitrate, "-bufsize", bitrate] \
        if bitrate else []
    data = _ffmpeg(["-f", "lavfi", "-i", f"{source}=size={width}x{height}:rate={fps}",
                    "-t", str(seconds), "-pix_fmt", "yuv420p", "-c:v", "libx264",
                    "-profile:v", profile, "-preset", "veryfast", "-bf", "0", "-refs", "1",
                    "-g", str(fps), "-keyint_min", str(fps), "-sc_threshold", "0",
                    "-threads", "2", *rate, "-f", "h264"])
    sps = pps = None
    nals = []
    for nal in re.split(rb"\x00\x00\x00\x01|\x00\x00\x01", data):
        if not nal:
            continue
        kind = nal[0] & 0x1F
        if kind == 7 and sps is None:
            sps = nal
        elif kind == 8 and pps is None:
            pps = nal
        elif kind in (1, 5):
            nals.append(nal)
    assert sps and pps and nals
    return sps, pps, nals


def x265(width, height, fps, seconds, source="testsrc2"):
    """(vps, sps, pps, nals) of a libx265 stream with the same camera-like settings."""
    data = _ffmpeg(["-f", "lavfi", "-i", f"{source}=size={width}x{height}:rate={fps}",
                    "-t", str(seconds), "-pix_fmt", "yuv420p", "-c:v", "libx265",
                    "-preset", "ultrafast", "-x265-params",
                    f"log-level=error:keyint={fps}:min-keyint={fps}:scenecut=0:bframes=0:"
                    "ref=1:open-gop=0:pools=2:frame-threads=1", "-f", "hevc"])
    sets = {}
    nals = []
    for nal in re.split(rb"\x00\x00\x00\x01|\x00\x00\x01", data):
        if not nal:
            continue
        kind = (nal[0] >> 1) & 0x3F
        if kind in (32, 33, 34):
            sets.setdefault(kind, nal)
        elif kind <= 21:
            nals.append(nal)
    assert len(sets) == 3 and nals
    return sets[32], sets[33], sets[34], nals


def aac(seconds, rate=16000, channels=1, frequency=440, source=None, bit_rate=None,
        options=()):
    """(AudioSpecificConfig, raw frames) of AAC LC from ADTS framing: a tone, or the lavfi
    source given, at 24 kbit/s per channel unless bit_rate says otherwise."""
    layout = "mono" if channels == 1 else "stereo"
    source = source or f"sine=frequency={frequency}:sample_rate={rate}"
    data = _ffmpeg(["-f", "lavfi", "-i", source, "-t", str(seconds), "-ar", str(rate),
                    "-ac", str(channels), "-channel_layout", layout, "-c:a", "aac",
                    "-b:a", str(bit_rate or 24000 * channels), *options, "-f", "adts"])
    frames, pos, header = [], 0, None
    while pos + 7 <= len(data):
        assert data[pos] == 0xFF and data[pos + 1] & 0xF0 == 0xF0
        protection_absent = data[pos + 1] & 1
        length = ((data[pos + 3] & 3) << 11) | (data[pos + 4] << 3) | (data[pos + 5] >> 5)
        head = 7 if protection_absent else 9
        header = header or data[pos:pos + 4]
        frames.append(data[pos + head:pos + length])
        pos += length
    profile = (header[2] >> 6) + 1
    index = (header[2] >> 2) & 0xF
    chan = ((header[2] & 1) << 2) | (header[3] >> 6)
    asc = bytes([(profile << 3) | (index >> 1), ((index & 1) << 7) | (chan << 3)])
    assert AAC_RATES[index] == rate
    return asc, frames
