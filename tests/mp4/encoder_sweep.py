"""Cut sweep over recordings made by real encoders (libx264 High/CABAC and Baseline/CAVLC, and
libx265, with camera-like settings; PCM, AAC or no audio), in the recorded layout: each recording is cut at
a table of offsets plus seeded ones, over stale tails of zeros, random bytes or an older
recording with the same parameter sets, recovered by trmx and checked with ffprobe and ffmpeg.

Used by the short sweep of `make test` (trmx_encoder_sweep_test.py) and by the long one
(bench/trmx/encoder_sweep.py), which prints the share of frames recovered per kind."""

import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import encoded  # noqa: E402
import mp4layout  # noqa: E402
from trmx_cut_sweep_test import Media, Recoverer, md5  # noqa: E402

TAILS = ["none", "zeros", "random", "older"]
# Media bytes cleared at file open, as the writer does; the writer clears 256 KiB, the sweep
# less, so that cuts just after the start also leave older footage to the scan's own checks.
FIRST_BLOCK = 4096


class Kind:
    """One encoder setting: profile, picture size, frame rate and audio ("pcm", "aac", None)."""

    def __init__(self, profile, width, height, fps, audio):
        self.profile, self.width, self.height, self.fps, self.audio = \
            profile, width, height, fps, audio

    @property
    def name(self):
        return "%s-%dp%d-%s" % (self.profile, self.height, self.fps, self.audio or "silent")

    def recording(self, seconds, older=False):
        """The recording; older: another picture and tone with the same parameter sets."""
        source = "testsrc" if older else "testsrc2"
        kw = {}
        if self.profile == "hevc":
            kw["vps"], sps, pps, nals = encoded.x265(self.width, self.height, self.fps, seconds,
                                                     source)
        else:
            sps, pps, nals = encoded.x264(self.profile, self.width, self.height, self.fps,
                                          seconds, source)
        tone = 660 if older else 440
        if self.audio == "pcm":
            kw["audio"] = mp4layout.sine_pcm(seconds, tone)
        elif self.audio == "aac":
            asc, frames = encoded.aac(seconds, 16000, 1, tone)
            kw["aac"] = (asc, frames, 16000, 1)
        return mp4layout.Recording(sps, pps, self.width, self.height, nals, self.fps, **kw)


def items(rec):
    """Media offset, kind and size of every sample in write order."""
    pos, out = 0, []
    for kind, i in rec.order:
        size = len(rec.video[i] if kind == "v" else rec.audio[i])
        out.append((pos, kind, size))
        pos += size
    return out


def older_file(older, size):
    """The card file as an older recording left it, size bytes: its media data repeated to the
    end, so that a cut anywhere in a larger recording still lands in older footage (and not in
    the zeros past a shorter one)."""
    data = older.finished()
    head = data[:mp4layout.MEDIA_OFFSET]
    media = older.media * (size // max(1, len(older.media)) + 1)
    return head + media[:max(0, size - len(head))]


def cut_file(rec, offset, tail, older, seed, size):
    """The cut-off file, with the first media block cleared at file open as the writer does."""
    data = bytearray(rec.cut(offset, tail, older=older, seed=seed, size=size))
    start = mp4layout.MEDIA_OFFSET + offset
    end = min(mp4layout.MEDIA_OFFSET + FIRST_BLOCK, len(data))
    if tail != "none" and start < end:
        data[start:end] = bytes(end - start)
    return bytes(data)


class Sweep:
    """Runs cuts of one recording and keeps the figures."""

    def __init__(self, tool, work, kind, rec, older):
        self.tool, self.work, self.kind, self.rec = tool, work, kind, rec
        self.recoverer = Recoverer(tool)
        path = os.path.join(work, kind.name + "-orig.mp4")
        mp4layout.write(path, rec.finished())
        self.orig = Media(path, work)
        assert self.orig.errors == "", self.orig.errors
        self.size = len(rec.finished()) + 300000  # the pre-allocated file
        self.older = older_file(older, self.size)
        self.complete = 0   # frames wholly before the cuts
        self.recovered = 0  # frames recovered
        self.cuts = 0

    def recover(self, path):
        return self.recoverer(path, self.kind.fps)

    def close(self):
        """Ends the recovery tool: its exit status."""
        return self.recoverer.close()

    def offsets(self, seeded, seed):
        """A table of offsets (inside a head, at sample ends, inside audio, the end) plus
        seeded ones."""
        its = items(self.rec)
        heads = [pos for pos, kind, _ in its if kind == "v"]
        ends = [pos + size for pos, kind, size in its if kind == "v"]
        audio = [pos for pos, kind, _ in its if kind == "a"]
        end = len(self.rec.media)
        table = [heads[1] + 7, heads[1] + 9, ends[len(ends) // 2], heads[len(heads) // 3] + 100,
                 end - 1, end]
        if audio:
            table.append(audio[len(audio) // 2] + 5)
        rnd = random.Random(seed)
        return table + sorted(rnd.randrange(end) for _ in range(seeded))

    def check(self, offset, tail, seed):
        """One cut; raises AssertionError with the reason when the recovery is wrong."""
        rec = self.rec
        path = os.path.join(self.work, "cut.mp4")
        data = cut_file(rec, offset, tail, self.older, seed, self.size)
        mp4layout.write(path, data)
        before = md5(path)
        result = self.recover(path)
        its = items(rec)
        complete = sum(1 for pos, kind, size in its if kind == "v" and pos + size <= offset)
        # A sample the cut went through, with older bytes that are not zeros behind it, cannot
        # be told from a whole one: it may be indexed too.
        torn = int(tail in ("random", "older") and
                   any(kind == "v" and pos < offset < pos + size for pos, kind, size in its))
        self.complete += complete
        self.cuts += 1
        where = "%s cut at %d over %s" % (self.kind.name, offset, tail)
        if result == -2:
            assert complete == 0, "%s: nothing recovered of %d frames" % (where, complete)
            assert md5(path) == before, where + ": a failed recovery changed the file"
            return
        assert result in (1, 2), "%s: result %d" % (where, result)
        with open(path, "rb") as f:
            after = f.read()
        assert len(after) <= len(data), where + ": the file grew"
        assert after[0x100004:] == data[0x100004:len(after)], where + ": media data changed"
        got = Media(path, self.work)
        for _, pos, length in got.packets:
            assert pos + length <= len(after), where + ": a packet ends past the file"
        # A cut recording is cut back to what it holds: it ends with its last indexed sample.
        if result == 2 and got.packets:
            assert len(after) == max(pos + length for _, pos, length in got.packets), \
                where + ": the file keeps bytes after its last indexed sample"
        n = len(got.packet_hashes)
        assert n >= complete, "%s: %d of %d complete frames recovered" % (where, n, complete)
        assert n <= complete + torn, where + ": more frames than were written"
        checked = complete  # a torn last sample is not compared
        if n == complete:
            assert got.errors == "", "%s: %s" % (where, got.errors)
            assert len(got.frame_hashes) == n, where + ": not every packet decodes"
        assert got.packet_hashes[:checked] == self.orig.packet_hashes[:checked], \
            where + ": video packets are not a prefix of the original's"
        frames = min(checked, len(got.frame_hashes))
        assert got.frame_hashes[:frames] == self.orig.frame_hashes[:frames], \
            where + ": decoded frames differ from the original's"
        assert got.audio == self.orig.audio[:len(got.audio)], \
            where + ": audio is not a prefix of the original's"
        self.recovered += min(n, complete)
        again = md5(path)
        assert self.recover(path) == 0, where + ": a second recovery did not see a normal file"
        assert md5(path) == again, where + ": a second recovery changed the file"

    def run(self, seeded, seed, failures=None):
        """The cuts; the first failing one raises, or with a failures list each is added to it
        and the sweep goes on. A failure names the cut: kind, offset, tail and seed."""
        for k, offset in enumerate(self.offsets(seeded, seed)):
            tail = TAILS[k % len(TAILS)]
            try:
                self.check(offset, tail, seed * 1000 + k)
            except AssertionError as e:
                e = AssertionError("%s (cut: %s %d %s %d)" % (e, self.kind.name, offset, tail,
                                                              seed * 1000 + k))
                if failures is None:
                    raise e from None
                failures.append(e)
