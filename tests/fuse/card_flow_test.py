"""A card formatted by the tools as dashctl formats it, both volumes mounted through the FUSE
host the way dashctl mounts them, a simulated recorder recording its two channels on them,
unmounted: the check tools find nothing, mtools lists the v1 folders as the host did, and every
recording still on the card reads back as it was written. dashctl's configuration sizes two
channels, so a third is refused there; partition 2 is then formatted by the same tool with
sizes for a third channel and recorded with three channels until its rings wrap, checked and
read back. With --full the dashctl-formatted volumes also record until their rings wrap
(minutes)."""
import os
import sys
import unittest

FULL = "--full" in sys.argv
if FULL:
    sys.argv.remove("--full")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402

V2 = ("/dev/mmcblk0p2", "/mnt/sdcard", "trfs2")
SIZES = ["--file-kib", "2048", "--chunk-kib", "256"]


class CardFlow(unittest.TestCase):
    def test_dashctl_format_two_channels_then_three_until_wrap(self):
        cf.install_tools()
        cf.format_card()
        cf.mount_all()
        r = cf.run(cf.recorder(V2[1], [], "/tmp/refused.manifest", 1, "--channels", "3", "--events", "1"),
                   check=False)
        self.assertNotEqual(r.returncode, 0, "a third channel recorded on dashctl's v2 volume")
        self.assertIn("channel status", r.stderr)
        listed = {}
        for dev, mnt, fstype, extra in cf.VOLUMES:
            length = ["--until-wrap"] if FULL else ["--events", "6"]
            r = cf.run(cf.recorder(mnt, extra, "/tmp/%s.manifest" % fstype, 7, *SIZES, *length))
            print(fstype, r.stdout.strip(), flush=True)
            listed[fstype] = {f: set(os.listdir(os.path.join(mnt, f))) for f in ("normal", "event")}
        for dev, mnt, fstype, _ in cf.VOLUMES:
            cf.unmount(mnt)
        cf.wait_hosts_gone()
        for dev, mnt, fstype, _ in cf.VOLUMES:
            cf.fsck(dev, fstype)
        for folder in ("normal", "event"):
            self.assertEqual(cf.mtools_names("/dev/mmcblk0p1", folder), listed["trfs"][folder], folder)
        cf.mount_all()
        for dev, mnt, fstype, _ in cf.VOLUMES:
            present, total = cf.sha_check("/tmp/%s.manifest" % fstype)
            if FULL:
                self.assertLess(present, total, "the rings of %s never wrapped" % fstype)
            cf.unmount(mnt)
        cf.wait_hosts_gone()

        cf.format_v2_three_channels()
        cf.card_mount(*V2)
        r = cf.run(cf.recorder(V2[1], [], "/tmp/trfs2-3ch.manifest", 8, "--channels", "3", *SIZES, "--until-wrap"))
        print("trfs2, 3 channels", r.stdout.strip(), flush=True)
        names = set(os.listdir(V2[1] + "/normal")) | set(os.listdir(V2[1] + "/event"))
        self.assertEqual({n[-7] for n in names}, {"F", "R", "S"})
        cf.unmount(V2[1])
        cf.wait_hosts_gone()
        cf.fsck(V2[0], V2[2])
        cf.card_mount(*V2)
        present, total = cf.sha_check("/tmp/trfs2-3ch.manifest")
        self.assertLess(present, total, "the rings of the three-channel volume never wrapped")
        cf.unmount(V2[1])
        cf.wait_hosts_gone()


if __name__ == "__main__":
    unittest.main()
