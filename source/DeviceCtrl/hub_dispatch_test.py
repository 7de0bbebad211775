#!/usr/bin/python3
"""The hub's routing table against the identifier groups of the message list, typed here as
the list gives them (handler group: identifiers), not taken from the hub's code. Then the
handlers' own switches against the table: every identifier routed to a group has a case there
(else the hub drops it with an error), and no case is left that the table never routes to
(dead code that looks alive). Arguments: the table dump program, the source folder."""
import os
import re
import subprocess
import sys

GROUPS = {
    "core": "1, 87, 134, 186, 228",
    "record": "32, 33, 38, 39, 60..65, 76, 77, 97..100, 103, 104, 106, 107, 111..113, "
              "127..129, 139, 142, 196, 198..201, 214, 608, 610, 625, 626, 634, 635, 644, "
              "646, 648, 653, 659..661, 663..666, 668, 672, 681, 687",
    "power": "57, 59, 83..86, 88..90, 120..122, 125, 126, 132, 136, 138, 141, 145, 210, 212",
    "event": "66..68, 70..75, 124, 148, 150, 151, 153, 154, 209",
    "display": "3..22, 24..29, 34..37, 40..44, 46..50, 52..56, 58, 78..82, 91, 92, 94..96, "
               "105, 108, 116..119, 123, 135, 146, 147, 191, 192, 194, 195, 203..208, 211, "
               "213, 216, 217",
    "web": "155..183",
    "cloud": "218..227",
}
HANDLED_COUNT = 216


def expand(text):
    ids = []
    for part in text.split(","):
        part = part.strip()
        if ".." in part:
            lo, hi = (int(x) for x in part.split(".."))
            ids.extend(range(lo, hi + 1))
        else:
            ids.append(int(part))
    return ids


def main():
    expected = {}
    for group, text in GROUPS.items():
        for i in expand(text):
            if i in expected:
                print("typed list names %d twice (%s, %s)" % (i, expected[i], group))
                return 1
            expected[i] = group
    if len(expected) != HANDLED_COUNT:
        print("typed list holds %d identifiers, not %d" % (len(expected), HANDLED_COUNT))
        return 1

    out = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout
    table = {}
    for line in out.splitlines():
        i, name = line.split()
        table[int(i)] = name

    bad = 0
    for i in sorted(set(expected) | set(table)):
        want, got = expected.get(i, "none"), table.get(i, "none")
        if want != got:
            print("identifier %d: expected %s, table has %s" % (i, want, got))
            bad += 1
    # Identifiers the list does not name stay unhandled, among them the gaps of 1..228, the
    # app identifiers past 183 and the window thread's old queue report 229 (it now reaches
    # the hub inside the process only).
    for i in (2, 23, 30, 31, 45, 51, 69, 93, 184, 185, 229, 600, 688):
        if i in table:
            print("identifier %d has a handler" % i)
            bad += 1
    bad += check_switches(table, sys.argv[2])
    if bad:
        return 1
    print("%d identifiers routed as listed, each to a case of its handler" % len(table))
    return 0


# Where each group's cases are: file, the function holding its switch, and for the display
# group the window tables whose rows start with the identifier.
SWITCHES = {
    "core": ("DeviceCtrl.cpp", "void hub_dispatch("),
    "record": ("HubRecord.cpp", "bool hub_record_dispatch("),
    "power": ("HubPower.cpp", "bool hub_power_dispatch("),
    "event": ("HubEvent.cpp", "bool hub_event_dispatch("),
    "display": ("HubDisplay.cpp", "bool hub_display_dispatch("),
}
ROW_TABLES = ("kWindows[]", "kCodes[]")


def check_switches(table, src):
    dev = os.path.join(src, "source", "DeviceCtrl")
    names = {m.group(1): int(m.group(2)) for m in re.finditer(
        r"constexpr int (MSG_ID_\w+) = (\d+);",
        open(os.path.join(src, "source", "Msg", "msg_ids.h")).read())}
    bad = 0
    for group, (fname, func) in SWITCHES.items():
        text = open(os.path.join(dev, fname)).read()
        start = text.index(func)
        body = text[start:text.index("\n}\n", start)]
        cases = set()
        for label in re.findall(r"case ([A-Za-z_0-9]+)\s*:(?!:)", body):
            cases.add(names[label] if label in names else int(label))
        if group == "display":
            for tname in ROW_TABLES:
                t = text.index(tname)
                rows = text[t:text.index("};", t)]
                cases.update(int(i) for i in re.findall(r"\{(\d+),", rows))
        routed = {i for i, g in table.items() if g == group}
        for i in sorted(routed - cases):
            print("identifier %d is routed to %s, whose switch has no case for it" % (i, group))
            bad += 1
        for i in sorted(cases - routed):
            print("the %s switch has a case for %d, which the table never routes there"
                  % (group, i))
            bad += 1
    return bad


if __name__ == "__main__":
    sys.exit(main())
