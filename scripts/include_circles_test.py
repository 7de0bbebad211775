#!/usr/bin/python3
"""include_circles.py on small trees written here: a circle is found (exit 1, one include per
arrow), a clean tree passes (exit 0), and the edges come from the same include paths the build
resolves."""
import os
import subprocess
import sys
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "include_circles.py")


def write_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def run(files, *args):
    with tempfile.TemporaryDirectory() as root:
        write_tree(root, files)
        r = subprocess.run([sys.executable, SCRIPT, root, *args], capture_output=True, text=True)
    return r.returncode, r.stdout


# The hub on top, a unit under it, the shared folders at the bottom; the cloud side reaches
# the settings from the source/ root, includes beside the file, and test files looking up.
CLEAN = {
    "source/main.cpp": '#include "DeviceCtrl/hub.h"\n#include "cloud/DriveLog/log.h"\n',
    "source/DeviceCtrl/hub.h": '#include "Msg/msg.h"\n',
    "source/DeviceCtrl/hub.cpp": '#include "hub.h"\n#include "Gps/gps.h"\n',
    "source/Gps/gps.h": '#include "Setting/set.h"\n#include <vector>\n#include "dashcam/log.h"\n',
    "source/Gps/gps.cpp": '#include "gps.h"\n#include "Msg/msg.h"\n',
    "source/Gps/gps_test.cpp": '#include "DeviceCtrl/hub.h"\n',
    "source/Gps/gps_test_util.h": '#include "DeviceCtrl/hub.h"\n',
    "source/Msg/msg.h": "",
    "source/Setting/set.h": "",
    "cloud/DriveLog/log.h": '#include "Setting/set.h"\n',
    "cloud/DriveLog/log.cpp": '#include "cloud/DriveLog/log.h"\n#include "Gps/gps.h"\n',
    "include/dashcam/log.h": "",
}

# Gps -> Status -> DriveLog -> Gps: three units in one circle, Msg only hanging off it.
CIRCLE = dict(CLEAN)
CIRCLE.update({
    "source/Gps/gps.cpp": '#include "gps.h"\n#include "Status/status.h"\n',
    "source/Status/status.h": '#include "Msg/msg.h"\n',
    "source/Status/status.cpp": '#include "status.h"\n#include "cloud/DriveLog/log.h"\n',
})

# Inside one unit: the control thread starts the window, the window takes the codes back from
# the control thread's header. A codes header of its own beside both cuts the circle.
WINDOWS = dict(CLEAN, **{
    "source/Gui/ctrl.h": "",
    "source/Gui/ctrl.cpp": '#include "Gui/ctrl.h"\n#include "Gui/window.h"\n',
    "source/Gui/window.h": "",
    "source/Gui/window.cpp": '#include "Gui/window.h"\n#include "Gui/ctrl.h"\n'})
WINDOWS_CUT = dict(WINDOWS, **{
    "source/Gui/codes.h": "",
    "source/Gui/ctrl.h": '#include "Gui/codes.h"\n',
    "source/Gui/window.cpp": '#include "Gui/window.h"\n#include "Gui/codes.h"\n'})

CASES = [
    # name, tree, args, exit status, lines that must be printed, texts that must not be
    ("clean tree passes", CLEAN, [], 0, ["no include circle between 6 units"], ["circle 1"]),
    ("a test looking up is no arrow", CLEAN, ["--tests"], 1,
     ["circle 1: source/DeviceCtrl source/Gps",
      "  source/Gps -> source/DeviceCtrl: source/Gps/gps_test.cpp -> source/DeviceCtrl/hub.h"],
     []),
    ("three units in one circle", CIRCLE, [], 1,
     ["circle 1: cloud/DriveLog source/Gps source/Status",
      "  cloud/DriveLog -> source/Gps: cloud/DriveLog/log.cpp -> source/Gps/gps.h",
      "  source/Gps -> source/Status: source/Gps/gps.cpp -> source/Status/status.h",
      "  source/Status -> cloud/DriveLog: source/Status/status.cpp -> cloud/DriveLog/log.h"],
     ["source/Msg", "source/main", "source/DeviceCtrl", "circle 2"]),
    ("two separate circles", dict(CIRCLE, **{
        "source/Msg/msg.cpp": '#include "Setting/set.h"\n',
        "source/Setting/set.cpp": '#include "Msg/msg.h"\n'}), [], 1,
     ["circle 1: cloud/DriveLog source/Gps source/Status",
      "circle 2: source/Msg source/Setting",
      "  source/Msg -> source/Setting: source/Msg/msg.cpp -> source/Setting/set.h",
      "  source/Setting -> source/Msg: source/Setting/set.cpp -> source/Msg/msg.h"], []),
    # "Msg/msg.h" beside the file wins over the source/ root: Gps keeps its own copy.
    ("a header beside the file", dict(CLEAN, **{
        "source/Gps/Msg/msg.h": "",
        "source/Msg/msg.cpp": '#include "Gps/gps.h"\n',
        "source/Gps/gps.cpp": '#include "Msg/msg.h"\n'}), [], 0,
     ["no include circle between 6 units"], []),
    ("files inside a unit: not looked at by default", WINDOWS, [], 0,
     ["no include circle between 7 units"], ["file circle"]),
    ("files inside a unit: a file with its header is one piece", WINDOWS, ["--files"], 1,
     ["file circle 1: source/Gui/ctrl source/Gui/window",
      "  source/Gui/ctrl -> source/Gui/window: source/Gui/ctrl.cpp -> source/Gui/window.h",
      "  source/Gui/window -> source/Gui/ctrl: source/Gui/window.cpp -> source/Gui/ctrl.h"],
     ["\ncircle 1:", "source/Gui/codes"]),
    ("files inside a unit: the circle cut", WINDOWS_CUT, ["--files"], 0,
     ["no include circle between 7 units"], ["\ncircle", "file circle"]),
    ("a name taken without its header", dict(CLEAN, **{
        "source/Gps/gps.cpp": '#include "gps.h"\nextern int hub_count;\nextern "C" int f();\n',
        "source/DeviceCtrl/hub.cpp": 'int hub_count = 0;\n',
        "source/Msg/msg.cpp": 'void g() {\n    hub_count = 1;\n}\n'}), [], 0,
     ["extern without include: source/Gps/gps.cpp:2: hub_count (defined in source/DeviceCtrl)"],
     ["source/Msg)"]),
]


def main():
    failed = 0
    for name, tree, args, status, want, unwanted in CASES:
        got_status, out = run(tree, *args)
        lines = out.splitlines()
        problems = []
        if got_status != status:
            problems.append(f"exit status {got_status}, expected {status}")
        problems += [f"missing line {w!r}" for w in want if w not in lines]
        # An unwanted text starting with a newline must not begin a line.
        problems += [f"unexpected {u!r}" for u in unwanted if u in "\n" + out]
        if problems:
            failed += 1
            print(f"FAIL {name}: " + "; ".join(problems) + "\n" + out)
        else:
            print(f"ok   {name}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
