"""Recording sinks on the card's volumes served by the FUSE host: channels recorded (on v2 until
the recording ring wraps), every file closed through its volume's own close request without a
false write error, both volumes clean for their check tools, every kept recording readable.
Runs in a device box with an 8 GiB card."""
import os
import re
import subprocess
import sys
import unittest

SOURCE = os.environ["DASHCAM_SOURCE"]
BUILD = os.environ["DASHCAM_BUILD"]
sys.path.insert(0, os.path.join(SOURCE, "tests", "fuse"))
import card_flow as cf  # noqa: E402

RECORDER = os.path.join(BUILD, "sim", "recorder", "sink_recorder")
FIX = "/tmp/sink_card_fixture"


def fixture():
    os.makedirs(FIX, exist_ok=True)
    cf.run("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=30 -frames:v 30 -c:v libx264 -g 30 "
           "-bf 0 -pix_fmt yuv420p -f h264 %s/v.h264 </dev/null" % FIX)
    cf.run("ffmpeg -v error -y -f lavfi -i sine=sample_rate=48000 -ac 2 -t 2 -c:a aac -f adts %s/a.aac "
           "</dev/null" % FIX)


class SinkCard(unittest.TestCase):
    def record(self, mnt, fstype, channels, files, seconds=2, wraps=True):
        extra = ["--v1"] if fstype == "trfs" else []
        r = cf.run([RECORDER, "--mnt", mnt, "--h264", FIX + "/v.h264", "--aac", FIX + "/a.aac", "--channels",
                    str(channels), "--files", str(files), "--seconds", str(seconds)] + extra, check=False)
        out = r.stdout
        self.assertEqual(r.returncode, 0, out[-4000:] + r.stderr[-2000:])
        closed = re.findall(r"^closed (\S+)$", out, re.M)
        self.assertEqual(len(closed), channels * files, out[-3000:])
        request = "TRFS2_IOCTL_FIL_CLOSE" if fstype == "trfs2" else "TRFS_IOCTL_FIL_CLOSE"
        oks = re.findall(r"\] (\S+) ok! --> file_status = 1$", out, re.M)
        self.assertEqual(oks, [request] * len(closed), out[-3000:])
        self.assertNotIn("write-error", out)
        self.assertNotIn("ERROR!!!!!", out)
        kept = [p for p in closed if os.path.exists(p)]
        if wraps:
            self.assertLess(len(kept), len(closed), "the ring of %s never wrapped" % fstype)
        else:
            self.assertEqual(kept, closed, "recordings removed from a folder with room")
        for p in kept:
            probe = cf.run(["ffprobe", "-v", "error", "-count_packets", "-show_entries", "stream=nb_read_packets",
                            "-of", "csv=p=0", p], check=False)
            self.assertEqual(probe.stderr, "", p)
            self.assertGreater(int(probe.stdout.split()[0]), 0, p)
        return kept

    def setUp(self):
        fixture()
        cf.install_tools()
        cf.format_card()
        cf.format_v2_three_channels()
        cf.mount_all()

    def finish(self):
        for dev, mnt, fstype, _ in cf.VOLUMES:
            cf.unmount(mnt)
        cf.wait_hosts_gone()
        for dev, mnt, fstype, _ in cf.VOLUMES:
            cf.fsck(dev, fstype)

    # dashctl's v1 configuration sizes two channels. Its ring is sized by clusters: the room each
    # closed recording gives back is used again, so 80 short recordings (a few MiB) fill nothing
    # and none may be removed (the ring's removals are the core tests' part).
    def test_v1_channels_keep_every_recording_while_the_folder_has_room(self):
        self.record("/mnt/extsd", "trfs", 2, int(os.environ.get("SINK_CARD_FILES_V1", "40")), wraps=False)
        self.finish()

    # The v2 ring wraps by its entries at about the 29th file of each channel: one-second files
    # keep the run short.
    def test_v2_three_channels_until_the_ring_wraps(self):
        self.record("/mnt/sdcard", "trfs2", 3, int(os.environ.get("SINK_CARD_FILES_V2", "32")), seconds=1)
        self.finish()


if __name__ == "__main__":
    unittest.main()
