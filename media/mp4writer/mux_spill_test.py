"""Spill files of long recordings, in the device box: written only on a mounted card, gone
after close, left-overs of a power loss removed at the first open, and the recording's
tables complete when read back from them."""

import glob
import os
import struct
import subprocess
import tempfile
import unittest

import muxtest
import h264gen  # noqa: E402  (tests/mp4)

CARD = "/mnt/extsd"


def long_recording(count=40000):
    nals = h264gen.frames(32, 32, count, 30)
    packets = [muxtest.packet(0, muxtest.START + n, 33) for n in nals]
    sizes = [4 + len(n) for n in nals]
    return packets, sizes


class SpillFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.packets, cls.sizes = long_recording()

    def mux(self, tmp, check=True):
        extra = os.path.join(tmp, "extra")
        with open(extra, "wb") as f:
            f.write(muxtest.START + h264gen.sps(32, 32) + muxtest.START + h264gen.PPS)
        out = os.path.join(tmp, "f.mp4")
        p = muxtest.run_tool(out, self.packets, ["--video", 0, "h264", 32, 32, "--extradata", 0,
                                                 extra, "--planned", 60000], tmp, check=check)
        return out, p

    def test_on_a_mounted_card(self):
        os.makedirs(CARD, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "card", CARD], check=True)
        try:
            stale = os.path.join(CARD, "mov_stsz_muxer_0[0x0x1234].buf")
            with open(stale, "wb") as f:
                f.write(bytes(8192))
            with tempfile.TemporaryDirectory() as tmp:
                out, p = self.mux(tmp)
                self.assertIn("spill files while writing: 4", p.stdout)
                self.assertEqual(glob.glob(os.path.join(CARD, "mov_*")), [])
                pk = muxtest.ffprobe_packets(out)
                self.assertEqual([int(x["size"]) for x in pk], self.sizes)
                # Tables this long make a moov too large for the header region: it follows
                # the media data, and GPSR and SENS follow it.
                end = int(pk[-1]["pos"]) + self.sizes[-1]
                with open(out, "rb") as f:
                    data = f.read()
                moov_size, kind = struct.unpack(">I4s", data[end:end + 8])
                self.assertEqual(kind, b"moov")
                self.assertGreater(moov_size, 0xFFFDC)
                self.assertEqual(data[end + moov_size:],
                                 struct.pack(">I4sI4s", 8, b"GPSR", 8, b"SENS"))
                self.assertEqual(data[32:36], b"free")
        finally:
            subprocess.run(["umount", CARD], check=True)

    def test_sync_sample_table_stops_at_its_room(self):
        # 32,769 key frames: the key-frame list holds 32,768, and so does the final "stss".
        count = 32769
        idr = muxtest.START + bytes([0x65, 0x88, 0x80, 0x40, 0x5A])
        packets = [muxtest.packet(0, idr, 33) for _ in range(count)]
        os.makedirs(CARD, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "card", CARD], check=True)
        try:
            with tempfile.TemporaryDirectory() as tmp:
                extra = os.path.join(tmp, "extra")
                with open(extra, "wb") as f:
                    f.write(muxtest.START + h264gen.sps(32, 32) + muxtest.START + h264gen.PPS)
                out = os.path.join(tmp, "f.mp4")
                muxtest.run_tool(out, packets, ["--video", 0, "h264", 32, 32, "--extradata", 0,
                                                extra, "--planned", 60000], tmp)
                with open(out, "rb") as f:
                    data = f.read()
        finally:
            subprocess.run(["umount", CARD], check=True)
        end = 0x100008 + count * len(idr)
        moov_size, kind = struct.unpack(">I4s", data[end:end + 8])
        self.assertEqual(kind, b"moov")
        at = data.index(b"stss", end, end + moov_size) - 4
        size, _, _, entries = struct.unpack(">I4sII", data[at:at + 16])
        self.assertEqual(entries, 32768)
        self.assertEqual(size, 16 + 4 * 32768)
        numbers = struct.unpack(">%dI" % entries, data[at + 16:at + size])
        self.assertEqual(numbers[-1], 32768)
        stsz = data.index(b"stsz", end, end + moov_size) - 4
        self.assertEqual(struct.unpack(">I", data[stsz + 16:stsz + 20])[0], count)

    def test_without_a_card_the_file_ends_where_the_tables_end(self):
        os.makedirs(CARD, exist_ok=True)
        with tempfile.TemporaryDirectory() as tmp:
            out, p = self.mux(tmp, check=False)
            self.assertEqual(p.returncode, 2, p.stderr)
            self.assertEqual(os.listdir(CARD), [])
            pk = muxtest.ffprobe_packets(out)
            self.assertGreater(len(pk), 16000)
            self.assertEqual([int(x["size"]) for x in pk], self.sizes[:len(pk)])
            # No media byte past the last indexed sample.
            end = int(pk[-1]["pos"]) + int(pk[-1]["size"])
            with open(out, "rb") as f:
                f.seek(end)
                self.assertEqual(f.read(8), struct.pack(">I4s", 8, b"GPSR"))


if __name__ == "__main__":
    unittest.main()
