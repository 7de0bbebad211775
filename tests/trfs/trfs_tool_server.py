"""Runs commands of the image tools (trfs_image.py, trfs_corrupt.py) for one test process, so
that a test that calls them thousands of times (a power-loss sweep's recounts) does not start
Python, import the modules and compile the tools each time: nearly all of a call's cost.

A command that only reads images (READERS) runs here; every other one (those that write a card)
runs in a child forked from this process, as a fresh `python3 tool.py args` would. Either way
it gets its own stdout (and stderr when asked) and exit status as that process would: the
tools keep no state between commands (their tables are constants). Requests on stdin, one a
line, tab-separated: the tool's file name, the working folder, "merge" (stderr into the output,
as 2>&1) or "pass" (stderr to ours), then the arguments. Answer on stdout: "<wait status>
<output bytes>\\n" and the output. Ends at the end of stdin."""

import gc
import importlib
import io
import os
import sys
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


TOOLS = {name: importlib.import_module(name[:-3]) for name in ("trfs_image.py", "trfs_corrupt.py")}
READERS = {"trfs_image.py": {"write-total", "cat", "journal", "recount", "ring", "room", "entries", "files"},
           "trfs_corrupt.py": {"manifest", "cases"}}


def run_main(tool, cwd, args):
    """The tool's main with args, as the interpreter runs a script: its exit status."""
    try:
        os.chdir(cwd)
        sys.argv = [os.path.join(HERE, tool)] + args
        TOOLS[tool].main()
        return 0
    except SystemExit as e:
        if e.code is None:
            return 0
        if isinstance(e.code, int):
            return e.code & 0xFF
        print(e.code, file=sys.stderr)
        return 1
    except BaseException:  # noqa: B902 (as the interpreter: the trace and status 1)
        traceback.print_exc()
        return 1


def read_here(tool, cwd, merge, args):
    """A reading command in this process: (wait status, output)."""
    out = io.BytesIO()
    text = io.TextIOWrapper(out, encoding=sys.stdout.encoding, errors=sys.stdout.errors,
                            write_through=True)
    saved = sys.stdout, sys.stderr
    sys.stdout = text
    if merge:
        sys.stderr = text
    try:
        code = run_main(tool, cwd, args)
    finally:
        text.flush()
        sys.stdout, sys.stderr = saved
    data = out.getvalue()
    text.detach()
    # What a command left open is closed now, as at a process's end.
    gc.collect()
    return code << 8, data


def child(tool, cwd, merge, args, out_fd):
    os.dup2(out_fd, 1)
    if merge:
        os.dup2(out_fd, 2)
    os.close(out_fd)
    code = run_main(tool, cwd, args)
    try:
        # What the interpreter's end would write: every file's buffer (the card images).
        gc.collect()
        for obj in gc.get_objects():
            if isinstance(obj, io.IOBase) and not obj.closed:
                try:
                    obj.flush()
                except Exception:  # noqa: B902 (a reader, or a closed pipe: as at exit)
                    pass
        sys.stdout.flush()
        sys.stderr.flush()
    finally:
        os._exit(code)


def fork_child(tool, cwd, merge, args):
    """A writing command in a forked child: (wait status, output)."""
    r, w = os.pipe()
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        child(tool, cwd, merge, args, w)
    os.close(w)
    chunks = []
    while True:
        chunk = os.read(r, 1 << 16)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(r)
    _, status = os.waitpid(pid, 0)
    return status, b"".join(chunks)


def main():
    requests = sys.stdin.buffer
    answers = sys.stdout.buffer
    for line in requests:
        fields = line.rstrip(b"\n").decode().split("\t")
        tool, cwd, merge, args = fields[0], fields[1], fields[2] == "merge", fields[3:]
        here = bool(args) and args[0] in READERS[tool] and "-h" not in args and "--help" not in args
        status, out = (read_here if here else fork_child)(tool, cwd, merge, args)
        answers.write(b"%d %d\n" % (status, len(out)))
        answers.write(out)
        answers.flush()


if __name__ == "__main__":
    main()
