"""A card formatted by the tools as dashctl formats it, both volumes mounted through the FUSE
host the way dashctl mounts them, a simulated recorder filling them until the rings wrap,
unmounted: the check tools find nothing, mtools lists the v1 folders as the host did, and
every recording still on the card reads back as it was written. Under ctest only the v2
volume records until its rings wrap (the v1 volume, nine times larger, records a few events);
with --full both do (minutes)."""
import os
import sys
import unittest

FULL = "--full" in sys.argv
if FULL:
    sys.argv.remove("--full")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card_flow as cf  # noqa: E402


class CardFlow(unittest.TestCase):
    def test_record_until_wrap_then_check(self):
        cf.install_tools()
        cf.format_card()
        cf.mount_all()
        listed = {}
        for dev, mnt, fstype, extra in cf.VOLUMES:
            length = ["--until-wrap"] if FULL or fstype == "trfs2" else ["--events", "12"]
            r = cf.run(cf.recorder(mnt, extra, "/tmp/%s.manifest" % fstype, 7, "--file-kib", "2048",
                                   "--chunk-kib", "256", *length))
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
            if FULL or fstype == "trfs2":
                self.assertLess(present, total, "the rings of %s never wrapped" % fstype)
            cf.unmount(mnt)
        cf.wait_hosts_gone()


if __name__ == "__main__":
    unittest.main()
