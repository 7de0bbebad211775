"""The card as dashctl prepares and mounts it, served by the FUSE host: shared steps of the
card-flow test and the host-kill runs. Runs inside a device box."""
import os
import re
import shutil
import signal
import subprocess
import time

BUILD = os.environ.get("DASHCAM_BUILD", "")
SOURCE = os.environ.get("DASHCAM_SOURCE", "")
TOOLS = ["volsize", "volsplit", "mkfs.trfs", "mkfs.trfs2", "fsck.trfs", "fsck.trfs2"]
VOLUMES = [  # device, mount point, type, recorder options
    ("/dev/mmcblk0p1", "/mnt/extsd", "trfs", ["--v1"]),
    ("/dev/mmcblk0p2", "/mnt/sdcard", "trfs2", []),
]
MAGIC = {"trfs": "0x2020bab0", "trfs2": "0x2023bab0"}


def run(cmd, check=True, **kw):
    r = subprocess.run(cmd, shell=isinstance(cmd, str), capture_output=True, text=True, errors="replace", **kw)
    if check and r.returncode != 0:
        raise AssertionError("%s: exit %d\n%s%s" % (cmd, r.returncode, r.stdout[-3000:], r.stderr[-3000:]))
    return r


def install_tools():
    for t in TOOLS:
        shutil.copy(os.path.join(BUILD, "tools", t), "/usr/bin/" + t)


def format_card():
    """The command lines dashctl's card format runs, with its two configuration files."""
    shutil.copy(os.path.join(SOURCE, "tools/tests/data/dashctl-v1.cfg"), "/tmp/trfs-format.cfg")
    shutil.copy(os.path.join(SOURCE, "tools/tests/data/dashctl-v2.cfg"), "/tmp/trfs2-format.cfg")
    run("volsize /dev/mmcblk0 > /tmp/volsize.txt")
    with open("/tmp/volsize.txt") as f:
        count = int(f.readline()[4:].split()[0])
    run("volsplit -w 8192 %d /dev/mmcblk0" % (90 * (count // 100)))
    run("volsplit -a 1 1 /dev/mmcblk0")
    partition_settled(1)
    run("mkfs.trfs -f /tmp/trfs-format.cfg /dev/mmcblk0p1")
    run("sync")
    run("volsplit -a 2 0 /dev/mmcblk0")
    partition_settled(2)
    run("mkfs.trfs2 -f /tmp/trfs2-format.cfg /dev/mmcblk0p2")


def partition_settled(n, timeout=10.0):
    """The partition's node and its line, which the box puts in place before volsplit's
    BLKRRPART returns (as the kernel does); waited for in real time all the same."""
    name = "mmcblk0p%d" % n
    deadline = time.time() + timeout
    while time.time() < deadline:
        with open("/proc/partitions") as f:
            listed = any(line.split()[-1:] == [name] for line in f)
        if listed and os.path.exists("/dev/" + name):
            return
        time.sleep(0.01)
    raise AssertionError("/dev/%s did not appear" % name)


# dashctl's configuration sizes the front and rear recordings only ("F_" and "R_"; the plain
# size is dropped with its file-name set): a third channel is refused on such a volume. These
# lines size the USB channel ("S_") as well, for a volume that records three channels.
THIRD_CHANNEL = ("MaxSize.S_N = 32\nMaxSize.S_E = 16\nMaxSize.S_P = 16\nMaxSize.S_M = 16\n"
                 "MaxSize.S_C = 16\n")


def format_v2_three_channels():
    """Partition 2 formatted again by mkfs.trfs2 with dashctl's configuration plus sizes for a
    third channel."""
    with open(os.path.join(SOURCE, "tools/tests/data/dashctl-v2.cfg")) as src, \
            open("/tmp/trfs2-format-3ch.cfg", "w") as dst:
        dst.write(src.read() + THIRD_CHANNEL)
    run("mkfs.trfs2 -f /tmp/trfs2-format-3ch.cfg /dev/mmcblk0p2")


HOST_LOG = "/tmp/%s-host.log"  # of a volume type: its hosts' console, the glue's messages in it


def card_mount(dev, mnt, fstype, options=None, env=None):
    """env: variables added to the host's environment (its test knobs)."""
    # The host lives on with the mount program's output as its console: a file, not a pipe.
    with open(HOST_LOG % fstype, "a") as log:
        r = subprocess.run([os.path.join(BUILD, "sim/recorder/card_mount"), dev, mnt, fstype] +
                           ([options] if options else []), stdout=log, stderr=subprocess.STDOUT,
                           env=dict(os.environ, **env) if env else None)
    with open(HOST_LOG % fstype, errors="replace") as log:
        assert r.returncode == 0, log.read()[-3000:]
    magic = run([os.path.join(BUILD, "sim/recorder/card_mount"), "--statfs", mnt]).stdout.strip()
    assert magic == MAGIC[fstype], (mnt, magic)


def mount_all():
    for dev, mnt, fstype, _ in VOLUMES:
        card_mount(dev, mnt, fstype)


def unmount(mnt):
    """umount(2): for a block device it returns once the host has written the volume out."""
    run(["umount", mnt])


def host_pids():
    pids = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open("/proc/%s/cmdline" % p, "rb") as f:
                    cmd = f.read().split(b"\0")
            except OSError:
                continue
            if cmd and cmd[0].endswith(b"trfs_fuse"):
                pids.append(int(p))
    return pids


FUSECTL = "/sys/fs/fuse/connections"


def abort_connections(*mnts):
    """Aborts the FUSE connections of these mount points, as the kernel does when a dead host's
    last descriptor closes. A host killed while its notifier thread waits in an invalidation for
    a folder lock that a pending request holds never finishes dying, and that request then waits
    for ever: aborting the connection ends the request, and with it the host."""
    devs = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if fields[4] in mnts:
                major, minor = (int(x) for x in fields[2].split(":"))
                devs.append((major << 20) | minor)  # the kernel's dev_t, which names the connection
    if not os.listdir(FUSECTL):
        run(["mount", "-t", "fusectl", "none", FUSECTL], check=False)
    for dev in devs:
        try:
            with open(os.path.join(FUSECTL, str(dev), "abort"), "w") as f:
                f.write("1")
        except OSError:
            pass  # gone meanwhile


def kill_hosts(mnt, fstype, pids):
    """SIGKILL to the hosts (a power cut), their connections aborted, the dead mount gone."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass  # gone already
    abort_connections(mnt, "/proc/fs/" + fstype)
    wait_hosts_gone()
    run(["umount", "-l", mnt], check=False)


def wait_hosts_gone(timeout=30):
    end = time.time() + timeout
    while host_pids() and time.time() < end:
        time.sleep(0.05)
    assert not host_pids(), "a host did not end"


def glue_waiting(fstype, paths, bound=60):
    """Waits until the volume's "waits" entry names a call of each file as waiting in the file
    system (at its folder's write gate or for a write buffer): the calls have arrived there.
    The entry's text, or an AssertionError with it past the bound (seconds)."""
    wanted = [re.compile(r" %s( |$)" % re.escape("/".join(p.split("/")[-2:])), re.M) for p in paths]
    end = time.time() + bound
    while True:
        with open("/proc/fs/%s/waits" % fstype) as f:
            text = f.read()
        if all(w.search(text) for w in wanted):
            return text
        if time.time() > end:
            raise AssertionError("not all of %s wait after %d s; waits:\n%s" % (paths, bound, text))
        time.sleep(0.05)


def fsck(dev, fstype):
    """Check only; the tool's verdict line and its exit status."""
    r = run(["fsck." + fstype, dev], check=False)
    ok = r.returncode == 0 and "result = OK" in r.stdout
    assert ok, "fsck.%s %s: exit %d\n%s" % (fstype, dev, r.returncode, r.stdout[-4000:])


def recorder(mnt, extra, manifest, seed, *args):
    return [os.path.join(BUILD, "sim/recorder/trfs_recorder"), "--mnt", mnt, "--seed", str(seed),
            "--manifest", manifest] + extra + list(args)


def mtools_names(dev, folder):
    r = run("mdir -b -i %s ::/%s" % (dev, folder), env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    return {os.path.basename(line.strip()) for line in r.stdout.splitlines() if line.strip()}


def manifest_present(manifest):
    """Manifest lines of recordings still on the volume (the rings removed the oldest)."""
    with open(manifest) as f:
        lines = [l for l in f.read().splitlines() if l]
    return [l for l in lines if os.path.exists(l.split("  ", 1)[1])], len(lines)


def sha_check(manifest):
    present, total = manifest_present(manifest)
    assert present, "no recording of %s left" % manifest
    path = manifest + ".present"
    with open(path, "w") as f:
        f.write("\n".join(present) + "\n")
    r = run(["sha256sum", "--quiet", "-c", path], check=False)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    return len(present), total
