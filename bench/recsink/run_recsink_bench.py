"""Runs recsink_bench in a device box: on a tmpfs, then on the card's v2 volume formatted for
three channels (a 32 GiB card: the rounds fit its recording ring) and mounted through the FUSE host as dashctl mounts it.
From the checkout, on the Release build
(cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel):
  build-rel/sim/box/box --card 32G -- /usr/bin/python3 bench/recsink/run_recsink_bench.py build-rel [minutes [rounds]]
The 1080p30 x264 stream (about 12 Mbit/s) and the AAC stream are made once with ffmpeg and kept
in /var/tmp. Ends with 1 when either run did (a round left out, a goal not judged)."""
import os
import subprocess
import sys

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(sys.argv[1])
MINUTES = sys.argv[2] if len(sys.argv) > 2 else "1"
ROUNDS = sys.argv[3] if len(sys.argv) > 3 else "4"
os.environ["DASHCAM_BUILD"] = BUILD
os.environ["DASHCAM_SOURCE"] = SOURCE
sys.path.insert(0, os.path.join(SOURCE, "tests", "fuse"))
import card_flow as cf  # noqa: E402

CACHE = "/var/tmp/recsink_bench"
H264 = CACHE + "/v1080p30_12M.h264"
AAC = CACHE + "/a48k.aac"


def media():
    os.makedirs(CACHE, exist_ok=True)
    if not os.path.exists(H264):
        # Noise keeps x264 at the bit rate asked for; a GOP of 30 frames, no B-frames.
        cf.run("ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30,noise=alls=12:allf=t -frames:v 300 "
               "-c:v libx264 -preset ultrafast -b:v 12M -maxrate 12M -bufsize 12M -g 30 -keyint_min 30 "
               "-sc_threshold 0 -bf 0 -pix_fmt yuv420p -f h264 %s.part </dev/null && mv %s.part %s" % (H264, H264, H264))
    if not os.path.exists(AAC):
        cf.run("ffmpeg -v error -y -f lavfi -i sine=sample_rate=48000 -ac 2 -t 10 -c:a aac -b:a 128k -f adts %s "
               "</dev/null" % AAC)


def bench(folder):
    return subprocess.run([os.path.join(BUILD, "bench/recsink/recsink_bench"), folder, H264, AAC, MINUTES,
                           ROUNDS]).returncode


media()
os.makedirs("/tmp/recsink_bench", exist_ok=True)
print("== tmpfs", flush=True)
status = bench("/tmp/recsink_bench")
print("== card, v2 volume through the FUSE host", flush=True)
cf.install_tools()
cf.format_card()
cf.format_v2_three_channels()
cf.card_mount("/dev/mmcblk0p2", "/mnt/sdcard", "trfs2")
status = bench("/mnt/sdcard") or status
cf.unmount("/mnt/sdcard")
raise SystemExit(1 if status else 0)
