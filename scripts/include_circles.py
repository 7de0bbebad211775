#!/usr/bin/python3
"""Include circles between the units of dashctl:

    scripts/include_circles.py [ROOT] [--tests] [--files]

A unit is one first-level folder of source/ or of cloud/ ("source/Gps", "cloud/DriveLog");
source/main.cpp is the unit "source/main", the top, which wires the others. Every C/C++ file
under those folders is read for its #include "..." lines; a name is resolved the way the build
resolves it: beside the including file first, then from the source/ root ("Setting/BbxConfig.h"),
then from the project root ("cloud/DriveLog/vexa_drive.h"). Headers that resolve elsewhere
(include/, platform/, the system) belong to no unit and are left out. Test files (a "test" word
in the file name: foo_test.cpp, hub_test_util.h) sit above every unit and are left out unless
--tests is given. With --files, the files inside each unit are checked as well: a file with its
header (foo.cpp, foo.h) is one piece, and a circle between pieces counts like one between units.

Prints each circle (a strongly connected group of more than one unit) with one include per arrow
as evidence, "file -> header", and the extern declarations in .cpp files of names that another
unit defines (a name taken without its header). Exit status: 1 when there is a circle, else 0.
"""
import os
import re
import sys

EXTS = (".c", ".cc", ".cpp", ".h", ".hpp")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
EXTERN_RE = re.compile(r'^\s*extern\s+(?!"C")[^;(]*?\b([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?\s*;')
# A definition at file scope: a line starting in column 0 with a type and then the name.
DEFINITION_RE = re.compile(r"^(?!extern\b|return\b|using\b|typedef\b)[A-Za-z_][\w:<>,\s\*&]*?"
                           r"[\s\*&]([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?\s*(?:=|\{|;)")
TEST_NAME_RE = re.compile(r"(^|_)test(_|$)")


def is_test_file(path):
    return TEST_NAME_RE.search(os.path.splitext(os.path.basename(path))[0]) is not None


def unit_of(rel):
    """The unit of a path relative to the project root, or None outside source/ and cloud/."""
    parts = rel.split("/")
    if parts[0] not in ("source", "cloud") or len(parts) < 2:
        return None
    if len(parts) == 2:
        # A file directly under source/: main.cpp is the top; nothing else lives there.
        return parts[0] + "/" + os.path.splitext(parts[1])[0]
    return parts[0] + "/" + parts[1]


def list_files(root, with_tests):
    files = []
    for top in ("source", "cloud"):
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(EXTS):
                    continue
                if not with_tests and is_test_file(name):
                    continue
                files.append(os.path.relpath(os.path.join(dirpath, name), root))
    return files


def resolve(root, rel_file, name):
    for base in (os.path.dirname(rel_file), "source", ""):
        cand = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(os.path.join(root, cand)):
            return cand
    return None


def read_lines(root, rel):
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        return f.read().splitlines()


def unit_edges(root, files):
    """{(from_unit, to_unit): (file, header)}: the first include seen per arrow."""
    edges = {}
    for rel in files:
        src = unit_of(rel)
        for line in read_lines(root, rel):
            m = INCLUDE_RE.match(line)
            if not m:
                continue
            target = resolve(root, rel, m.group(1))
            dst = unit_of(target) if target else None
            if dst is None or dst == src:
                continue
            edges.setdefault((src, dst), (rel, target))
    return edges


def file_edges(root, files):
    """Inside each unit: {(from_piece, to_piece): (file, header)}, a piece being a file with
    its header (foo.cpp and foo.h are one piece, named by the path without extension)."""
    edges = {}
    for rel in files:
        src = os.path.splitext(rel)[0]
        for line in read_lines(root, rel):
            m = INCLUDE_RE.match(line)
            if not m:
                continue
            target = resolve(root, rel, m.group(1))
            if target is None or unit_of(target) != unit_of(rel):
                continue
            dst = os.path.splitext(target)[0]
            if dst != src:
                edges.setdefault((src, dst), (rel, target))
    return edges


def print_circles(circles, edges, title):
    for n, comp in enumerate(sorted(circles), 1):
        print(f"{title} {n}: {' '.join(comp)}")
        members = set(comp)
        for (a, b), (rel, target) in sorted(edges.items()):
            if a in members and b in members:
                print(f"  {a} -> {b}: {rel} -> {target}")


def strong_components(nodes, edges):
    """Tarjan's algorithm, iterative; components in a stable order."""
    nodes = sorted(set(nodes) | {n for edge in edges for n in edge})
    succ = {n: sorted(b for (a, b) in edges if a == n) for n in nodes}
    index, low, on_stack, stack, comps = {}, {}, set(), [], []
    counter = 0
    for start in nodes:
        if start in index:
            continue
        work = [(start, 0)]
        while work:
            node, i = work.pop()
            if i == 0:
                index[node] = low[node] = counter
                counter += 1
                stack.append(node)
                on_stack.add(node)
            if i < len(succ[node]):
                work.append((node, i + 1))
                nxt = succ[node][i]
                if nxt not in index:
                    work.append((nxt, 0))
                elif nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
                continue
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                comp = []
                while True:
                    n = stack.pop()
                    on_stack.discard(n)
                    comp.append(n)
                    if n == node:
                        break
                comps.append(sorted(comp))
    return comps


def hand_externs(root, files):
    """(file, line number, name, defining unit) for extern declarations in .cpp files of names
    that a file of another unit defines."""
    defined = {}
    for rel in files:
        for line in read_lines(root, rel):
            m = DEFINITION_RE.match(line)
            if m:
                defined.setdefault(m.group(1), set()).add(unit_of(rel))
    found = []
    for rel in files:
        if not rel.endswith((".c", ".cc", ".cpp")):
            continue
        for no, line in enumerate(read_lines(root, rel), 1):
            m = EXTERN_RE.match(line)
            if not m:
                continue
            owners = defined.get(m.group(1), set()) - {unit_of(rel)}
            for owner in sorted(owners):
                found.append((rel, no, m.group(1), owner))
    return found


def main(argv):
    args = [a for a in argv if not a.startswith("--")]
    with_tests = "--tests" in argv
    root = os.path.abspath(args[0]) if args else os.path.dirname(
        os.path.dirname(os.path.abspath(__file__)))
    files = list_files(root, with_tests)
    nodes = sorted({unit_of(f) for f in files})
    edges = unit_edges(root, files)
    circles = [c for c in strong_components(nodes, edges) if len(c) > 1]
    print_circles(circles, edges, "circle")
    if "--files" in argv:
        pieces = file_edges(root, files)
        file_circles = [c for c in strong_components(
            sorted({os.path.splitext(f)[0] for f in files}), pieces) if len(c) > 1]
        print_circles(file_circles, pieces, "file circle")
        circles += file_circles
    for rel, no, name, owner in hand_externs(root, files):
        print(f"extern without include: {rel}:{no}: {name} (defined in {owner})")
    if not circles:
        print(f"no include circle between {len(nodes)} units")
        return 0
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
