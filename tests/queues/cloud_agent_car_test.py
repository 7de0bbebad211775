"""The cloud agent of the simulated car, in a box: it tells dashctl (message 224 on queue 1000)
of each event recording made while it is connected, with that event's own files, also when the
recorder has opened them before the agent reads the command that asked for the event (as it
does on a busy machine); an event from before the link came up is told of to nobody."""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

PEERS = os.path.join(os.environ.get("DASHCAM_SOURCE", "."), "sim", "peers")
sys.path.insert(0, PEERS)
import queue_peer  # noqa: E402

LINK_UP, IMPACT, REC_KEY = 683, 601, 603


class CarAgentTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.dir.name, "commands.log")
        self.events = os.path.join(self.dir.name, "event")
        os.makedirs(self.events)
        open(self.log, "w").close()
        self.agent = subprocess.Popen([sys.executable, os.path.join(PEERS, "cloud_agent.py"), "car",
                                       "--commands", self.log, "--events", self.events],
                                      stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.dir.cleanup)
        self.addCleanup(self.agent.stdout.close)
        self.addCleanup(self.agent.wait)
        self.addCleanup(self.agent.kill)
        # Its first line once it has taken what is past: what comes from now on is news to it.
        self.assertIn("idle: not connected", self.agent.stdout.readline())

    def command(self, msg_id, stamp=None):
        """The recorder asked (logged), then at once the event's files of both cameras."""
        with open(self.log, "a") as f:
            f.write(json.dumps({"msg_id": msg_id}) + "\n")
        if stamp:
            for cam in "FR":
                open(os.path.join(self.events, "%s_%s_E.mp4" % (stamp, cam)), "w").close()

    def told(self, count):
        out = []
        while len(out) < count:
            msg = queue_peer.receive(1000, timeout=5)
            out.append((msg["msg_id"], os.path.basename(msg["kvs.path"]), msg["kvs.option"]))
        return out

    def test_each_event_with_its_own_files(self):
        self.command(IMPACT, "20261214-01h00m00s")  # not connected yet
        self.command(LINK_UP)
        self.assertEqual(self.told(1), [(219, "", 0)])
        time.sleep(0.5)
        self.command(REC_KEY, "20261214-01h00m10s")
        time.sleep(0.5)
        self.command(IMPACT, "20261214-01h00m20s")
        self.assertEqual(self.told(4), [
            (224, "20261214-01h00m10s_F_E.mp4", 2), (224, "20261214-01h00m10s_R_E.mp4", 5),
            (224, "20261214-01h00m20s_F_E.mp4", 0), (224, "20261214-01h00m20s_R_E.mp4", 3)])
        with self.assertRaises(TimeoutError):
            queue_peer.receive(1000, timeout=1)


if __name__ == "__main__":
    unittest.main()
