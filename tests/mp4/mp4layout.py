"""An independent writer of the recorded MP4 layout (a 1 MiB header with pre-sized tables,
mdat at 0x100000, GPSR and SENS after the media data), written from the layout description
alone, and a maker of cut-off files as a power loss leaves them on a pre-allocated card file.

A recording holds video slot 0 (H.264, length-prefixed samples) and, optionally, 16-bit mono
PCM at 16000 Hz written in runs of 2048 bytes or AAC (one raw frame per sample), interleaved in
time order."""

import os
import struct
import subprocess

HEADER_SIZE = 0x100000
MEDIA_OFFSET = 0x100008
PCM_CHUNK = 2048
AUDIO_RATE = 16000
MATRIX = (0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000)


def box(kind, body):
    return struct.pack(">I4s", 8 + len(body), kind) + body


def full(kind, body, flags=0):
    return box(kind, struct.pack(">I", flags) + body)


def frame_durations(count, fps):
    """Milliseconds from each frame's timestamp to the next one's at a steady rate."""
    times = [i * 1000 // fps for i in range(count + 1)]
    return [times[i + 1] - times[i] for i in range(count)]


class Recording:
    """Samples in write order plus what the header needs to describe them."""

    def __init__(self, sps, pps, width, height, nals, fps, audio=b"", planned_ms=60000,
                 gps_packets=0, aac=None, vps=None):
        """aac: (AudioSpecificConfig, raw frames, sample rate, channels) in place of PCM;
        vps: an H.265 recording ("hvc1") with these VPS, SPS and PPS."""
        self.sps, self.pps, self.width, self.height = sps, pps, width, height
        self.vps = vps
        self.fps, self.planned_ms = fps, planned_ms
        self.gps_packets = gps_packets
        self.video = [struct.pack(">I", len(n)) + n for n in nals]
        if aac:
            self.asc, frames, self.audio_rate, self.channels = aac
            self.audio = [bytes(f) for f in frames]
            self.audio_codec = "aac"
            self.audio_ms = 1024 * 1000 / self.audio_rate
        else:
            self.audio = [audio[i:i + PCM_CHUNK]
                          for i in range(0, len(audio) - PCM_CHUNK + 1, PCM_CHUNK)]
            self.audio_codec, self.audio_rate, self.channels = "pcm", AUDIO_RATE, 1
            self.audio_ms = PCM_CHUNK // 2 * 1000 / AUDIO_RATE
        self.has_audio = bool(self.audio)
        self.order = self._interleave()
        self.media = b"".join(self._sample(kind, i) for kind, i in self.order)

    def _sample(self, kind, i):
        return self.video[i] if kind == "v" else self.audio[i]

    def _interleave(self):
        """Time order: a PCM run or AAC frame is written once it has been captured."""
        order, a = [], 0
        chunk_ms = self.audio_ms
        for i in range(len(self.video)):
            t = i * 1000 / self.fps
            while a < len(self.audio) and (a + 1) * chunk_ms <= t:
                order.append(("a", a))
                a += 1
            order.append(("v", i))
        return order

    # --- tables as the writer fills them ----------------------------------------------------
    def tables(self):
        """Per track: stts, stss, stsc, stsz and stco entries of the finished file."""
        v = {"stsz": [len(s) for s in self.video], "stco": [], "stsc": [], "stss": []}
        a = {"stco": [], "stsc": [], "stsz": []}
        pos, last = MEDIA_OFFSET, None
        for kind, i in self.order:
            size = len(self._sample(kind, i))
            t = v if kind == "v" else a
            # A new chunk starts whenever the track changes (every sample without audio).
            if kind != last or not self.has_audio:
                t["stco"].append(pos)
                t["stsc"].append(0)
            t["stsc"][-1] += 1 if kind == "v" or self.audio_codec == "aac" else size // 2
            if kind == "a":
                a["stsz"].append(size)
            pos += size
            last = kind
        durations = frame_durations(len(self.video), self.fps)
        v["stts"] = [(1, d) for d in durations[1:]] + [(1, 0)] if self.video else []
        if self.vps:
            v["stss"] = [i + 1 for i, n in enumerate(self.video) if 16 <= (n[4] >> 1) & 0x3F <= 23]
        else:
            v["stss"] = [i + 1 for i, n in enumerate(self.video) if n[4] & 0x1F == 5]
        v["duration"] = sum(durations)
        if self.audio_codec == "aac":
            a["frames"] = len(self.audio) * 1024
        else:
            a["frames"] = sum(len(c) for c in self.audio) // 2
        return v, a

    # --- boxes ----------------------------------------------------------------------------
    def _table(self, kind, slots, entries, width, fmt, count=None, lead=b""):
        body = lead + struct.pack(">I", len(entries) if count is None else count)
        for e in entries:
            body += struct.pack(fmt, *(e if isinstance(e, tuple) else (e,)))
        body += bytes(slots * width - len(entries) * width)
        return full(kind, body)

    def _hvcc(self):
        """HEVC decoder configuration: profile, tier and level from the SPS, one VPS, SPS, PPS."""
        ptl = self.sps[3:15]  # after the 2-byte NAL header and the first SPS byte
        record = (bytes([1]) + ptl + bytes([0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0, 0, 0x0F, 3]))
        for kind, nal in ((32, self.vps), (33, self.sps), (34, self.pps)):
            record += bytes([0x80 | kind]) + struct.pack(">HH", 1, len(nal)) + nal
        return box(b"hvcC", record)

    def _video_trak(self, filled, v):
        if self.vps:
            kind, config = b"hvc1", self._hvcc()
        else:
            kind = b"avc1"
            config = box(b"avcC", bytes([1, self.sps[1], self.sps[2], self.sps[3], 0xFF, 0xE1]) +
                         struct.pack(">H", len(self.sps)) + self.sps + b"\x01" +
                         struct.pack(">H", len(self.pps)) + self.pps)
        avc1 = box(kind, bytes(6) + struct.pack(">H", 1) + bytes(16) +
                   struct.pack(">HHIIIH", self.width, self.height, 0x480000, 0x480000, 0, 1) +
                   bytes(32) + struct.pack(">Hh", 24, -1) + config)
        n = lambda key: v[key] if filled else []
        stbl = box(b"stbl",
                   full(b"stsd", struct.pack(">I", 1) + avc1) +
                   self._table(b"stts", 1900, n("stts"), 8, ">II") +
                   self._table(b"stss", 1000, n("stss"), 4, ">I") +
                   self._table(b"stsc", 1900, [(i + 1, c, 1) for i, c in enumerate(n("stsc"))],
                               12, ">III") +
                   self._table(b"stsz", 1900, n("stsz"), 4, ">I", lead=struct.pack(">I", 0)) +
                   self._table(b"stco", 1900, n("stco"), 4, ">I"))
        duration = v["duration"] if filled else self.planned_ms
        return self._trak(1, duration, 1000, duration, b"vide", b"VideoHandler",
                          full(b"vmhd", bytes(8), 1), stbl, self.width, self.height, 0)

    def _esds(self):
        """ES descriptor: decoder config (AAC, audio stream) with the AudioSpecificConfig."""
        dsi = bytes([5, len(self.asc)]) + self.asc
        dcd = bytes([0x40, 0x15]) + bytes(3) + bytes(8) + dsi
        es = struct.pack(">HB", 5, 0) + bytes([4, len(dcd)]) + dcd + bytes([6, 1, 2])
        return full(b"esds", bytes([3, len(es)]) + es)

    def _aac_trak(self, filled, a):
        mp4a = box(b"mp4a", bytes(6) + struct.pack(">HHHIHHHHI", 1, 0, 0, 0, self.channels, 16,
                                                    0, 0, self.audio_rate << 16) + self._esds())
        count = len(a["stsz"]) if filled else 0
        stts = full(b"stts", struct.pack(">III", 1, count, 1024) if filled else bytes(12))
        stsc = [(i + 1, c, 1) for i, c in enumerate(a["stsc"])] if filled else []
        stbl = box(b"stbl",
                   full(b"stsd", struct.pack(">I", 1) + mp4a) + stts +
                   self._table(b"stsc", 1000, stsc, 12, ">III") +
                   self._table(b"stsz", 1900, a["stsz"] if filled else [], 4, ">I",
                               lead=struct.pack(">I", 0)) +
                   self._table(b"stco", 1900, a["stco"] if filled else [], 4, ">I"))
        mdhd = a["frames"] if filled else self.planned_ms * self.audio_rate // 1000
        tk = -(-mdhd * 1000 // self.audio_rate)
        return self._trak(5, tk, self.audio_rate, mdhd, b"soun", b"SoundHandler",
                          full(b"smhd", bytes(4)), stbl, 0, 0, 0x100)

    def _audio_trak(self, filled, a):
        if self.audio_codec == "aac":
            return self._aac_trak(filled, a)
        sowt = box(b"sowt", bytes(6) + struct.pack(">HHHIHHHHI", 1, 0, 0, 0, 1, 16, 0, 0,
                                                    AUDIO_RATE << 16))
        frames = a["frames"] if filled else 0
        stsc = [(i + 1, c, 1) for i, c in enumerate(a["stsc"])] if filled else []
        stts = full(b"stts", struct.pack(">III", 1, frames, 1) if filled else bytes(12))
        stbl = box(b"stbl",
                   full(b"stsd", struct.pack(">I", 1) + sowt) + stts +
                   self._table(b"stsc", 1000, stsc, 12, ">III") +
                   self._table(b"stsz", 0, [], 4, ">I", count=frames,
                               lead=struct.pack(">I", 2)) +
                   self._table(b"stco", 1900, a["stco"] if filled else [], 4, ">I"))
        mdhd = frames if filled else self.planned_ms * AUDIO_RATE // 1000
        tk = -(-mdhd * 1000 // AUDIO_RATE)
        return self._trak(5, tk, AUDIO_RATE, mdhd, b"soun", b"SoundHandler",
                          full(b"smhd", bytes(4)), stbl, 0, 0, 0x100)

    def _trak(self, track_id, tk_duration, timescale, duration, handler, name, media_header,
              stbl, width, height, volume):
        tkhd = full(b"tkhd", struct.pack(">IIIII", 0, 0, track_id, 0, tk_duration) + bytes(8) +
                    struct.pack(">HHHH", 0, 0, volume, 0) + struct.pack(">9I", *MATRIX) +
                    struct.pack(">II", width << 16, height << 16), 0xF)
        mdhd = full(b"mdhd", struct.pack(">IIIIHH", 0, 0, timescale, duration, 0, 0))
        hdlr = full(b"hdlr", bytes(4) + handler + bytes(12) + bytes([len(name)]) + name)
        dinf = box(b"dinf", full(b"dref", struct.pack(">I", 1) + full(b"url ", b"", 1)))
        return box(b"trak", tkhd + box(b"mdia", mdhd + hdlr +
                                       box(b"minf", media_header + dinf + stbl)))

    def header(self, filled):
        """The header region: as written at file open (filled False) or by the trailer."""
        cache = self.__dict__.setdefault("_headers", {})
        if filled not in cache:
            cache[filled] = self._header(filled)
        return cache[filled]

    def _header(self, filled):
        v, a = self.tables()
        ftyp = box(b"ftyp", b"isom" + struct.pack(">I", 512) + b"isomiso2mp41")
        duration = v["duration"] if filled else self.planned_ms
        next_id = 6 if self.has_audio else 5
        mvhd = full(b"mvhd", struct.pack(">IIII", 0, 0, 1000, duration) +
                    struct.pack(">IH", 0x10000, 0x100) + bytes(10) +
                    struct.pack(">9I", *MATRIX) + bytes(24) + struct.pack(">I", next_id))
        traks = self._video_trak(filled, v)
        if self.has_audio:
            traks += self._audio_trak(filled, a)
        moov = box(b"moov", mvhd + traks)
        assert len(moov) <= 0xFFFDC
        region = ftyp + moov + struct.pack(">I4s", 0xFFFE4 - len(moov), b"free")
        return region + bytes(HEADER_SIZE - len(region))

    def finished(self):
        """The whole file after the trailer: tables filled, mdat sized, GPSR and SENS."""
        g = self.gps_packets
        gpsr = box(b"GPSR", b"".join(struct.pack("<II", i, 72) + bytes([i % 256] * 72)
                                     for i in range(g)))
        sens = box(b"SENS", b"".join(bytes([i % 256] * 12) for i in range(g)))
        return (self.header(True) + struct.pack(">I4s", 8 + len(self.media), b"mdat") +
                self.media + gpsr + sens)

    def cut(self, offset, tail="none", size=None, older=None, seed=0):
        """The file as a power loss leaves it: the header as written at open, the media data
        up to offset, then the file's old content up to size (pre-allocated files keep their
        size): "none" (the file ends), "zeros", "random", or "older" (bytes of an older
        recording at the same offsets)."""
        data = self.header(False) + struct.pack(">I4s", 8, b"mdat") + self.media[:offset]
        size = size if size is not None else len(data) + 300000
        if tail == "zeros":
            data += bytes(size - len(data))
        elif tail == "random":
            import random
            rnd = random.Random(seed)
            data += rnd.randbytes(size - len(data))
        elif tail == "older":
            old = older + bytes(max(0, size - len(older)))
            data += old[len(data):size]
        return data


def sine_pcm(seconds, frequency=440):
    """16-bit mono PCM at 16000 Hz from ffmpeg's sine source."""
    return subprocess.run(
        ["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
         f"sine=frequency={frequency}:sample_rate={AUDIO_RATE}:duration={seconds}",
         "-f", "s16le", "-ac", "1", "-"], check=True, capture_output=True).stdout


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
