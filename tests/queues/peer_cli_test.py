"""The queue peer's command line in a box: a message sent by name with `send` comes back by
name from `recv`, the queue it creates is 0660, and an empty queue times out with an error."""

import json
import os
import subprocess
import sys
import unittest

PEER = os.path.join(os.environ.get("DASHCAM_SOURCE", "."), "sim", "peers", "queue_peer.py")
sys.path.insert(0, os.path.dirname(PEER))
import queue_peer  # noqa: E402


def peer(*args):
    return subprocess.run([sys.executable, PEER, *args], capture_output=True, text=True)


class PeerCliTest(unittest.TestCase):
    def test_send_then_recv_by_name(self):
        sent = peer("send", "1008", "word1=rtsp", "word2=vod", "word3=start", "word4=demo_mp4")
        self.assertEqual(sent.returncode, 0, sent.stderr)
        got = peer("recv", "1008", "--timeout", "1")
        self.assertEqual(got.returncode, 0, got.stderr)
        fields = json.loads(got.stdout)
        self.assertEqual([fields["word%d" % n] for n in range(1, 6)],
                         ["rtsp", "vod", "start", "demo_mp4", ""])
        self.assertEqual(queue_peer.open_queue(1008).mode & 0o777, 0o660)

    def test_lists_and_numbers_on_the_command_line(self):
        self.assertEqual(peer("send", "1007", "code=167", "gsensor=[-1,2,-3]", "result=200").returncode, 0)
        fields = queue_peer.receive(1007, timeout=1)
        self.assertEqual((fields["code"], fields["gsensor"], fields["result"]), (167, [-1, 2, -3], 200))

    def test_recv_on_an_empty_queue_fails(self):
        got = peer("recv", "1006", "--timeout", "0.05")
        self.assertNotEqual(got.returncode, 0)
        self.assertIn("no message of type 107 on queue 1006", got.stderr)


if __name__ == "__main__":
    unittest.main()
