#!/usr/bin/python3
"""Independent writer of the dashcam's update files, from the format tables alone:

- firmware images (magic "IMAGEWTY": a 1024-byte header, a table of 1024-byte items, the item
  data at 1024-byte boundaries, a download map item "1234567890DLINFO" of 72-byte entries);
- firmware packages ("ZR50NET_FW.bin": a tar with "FIRMWARE.bin", "version.info" and the MD5
  list "md5sum.txt");
- audio archives ("Voice_KR_003.tar") and MCU packages.

Usage:
  fwimg_build.py image OUT_DIR [--version 1.0.10] [--hostile KIND]
  fwimg_build.py package OUT_DIR [--version 1.0.10] [--hostile KIND] [--damage]
  fwimg_build.py archives OUT_DIR   (audio archives, good and hostile)
  fwimg_build.py seeds OUT_DIR      (fuzz seeds of the image and update-file readers)
KIND: high_word, item_count, map_count, no_map, empty_map, short_data.
"""
import hashlib
import io
import os
import struct
import sys
import tarfile

MAGIC = b"IMAGEWTY"
BLOCK = 1024
MAP_SUB = b"1234567890DLINFO"

# The five partitions this device writes: map name, item (download file) name, flash file.
PARTS = [
    ("boot-res", "BOOTRES_FEX0000", "/dev/nanda"),
    ("extend", "EXTEND_FEX00000", "/dev/nande"),
    ("boot", "BOOT_FEX0000000", "/dev/nandc"),
    ("env", "ENV_FEX00000000", "/dev/nandb"),
    ("rootfs", "ROOTFS_FEX00000", "/dev/nandd"),
]


def part_bytes(index, size):
    """Distinct byte pattern of partition `index`: never the same byte at the same place."""
    return bytes(((index * 37 + 11) + (i * (index + 3))) & 0xFF for i in range(size))


def pad16(s):
    b = s.encode() if isinstance(s, str) else s
    assert len(b) <= 16
    return b + b"\0" * (16 - len(b))


def item(main, sub, length, offset, high=0):
    it = bytearray(BLOCK)
    it[0:8] = b"ITEMHEAD"  # not used by the reader
    it[8:16] = (main.encode() + b" " * 8)[:8]
    it[16:32] = pad16(sub)
    struct.pack_into("<IIQ", it, 300, length & 0xFFFFFFFF, high, offset)
    return bytes(it)


def download_map(entries, count=None):
    """entries: (name, download file); count overrides the stored number."""
    m = bytearray(32)
    struct.pack_into("<I", m, 16, len(entries) if count is None else count)
    for i, (name, dl) in enumerate(entries):
        e = bytearray(72)
        e[0:16] = pad16(name)
        struct.pack_into("<IIII", e, 16, 0, 0x8000 * (i + 1), 0, 0x1000 * (i + 1))
        e[32:48] = pad16(dl)
        e[48:64] = pad16("VERIFY_" + str(i))
        struct.pack_into("<II", e, 64, 0, 1)
        m += e
    return bytes(m)


def image(parts=None, sizes=None, hostile=None, boot=True):
    """Returns (image bytes, {flash file: expected bytes})."""
    parts = PARTS if parts is None else parts
    sizes = sizes or [3000 + 1024 * i + 17 * i for i in range(len(parts))]
    payloads = []  # (main, sub, data, high word)
    expect = {}
    for i, (name, dl, dev) in enumerate(parts):
        data = part_bytes(i, sizes[i])
        payloads.append(("RFSFAT16", dl, data, 1 if hostile == "high_word" and name == "extend" else 0))
        expect[dev] = data
    if boot:
        # The boot area as the box keeps it: "/dev/nanda.<request>".
        boot0, uboot = b"boot0:" + part_bytes(9, 2000), b"uboot:" + part_bytes(8, 3000)
        payloads.append(("BOOT", "BOOT0_0000000000", boot0, 0))
        payloads.append(("12345678", "BOOTPKG-00000000", uboot, 0))
        expect["/dev/nanda.0000767f"] = boot0
        expect["/dev/nanda.00007680"] = uboot
    entries = [(name, dl) for name, dl, _ in parts]
    if hostile != "no_map":
        count = {"map_count": 5000, "empty_map": 0}.get(hostile)
        if hostile == "empty_map":
            entries = []
        payloads.insert(0, ("12345678", MAP_SUB, download_map(entries, count), 0))
    n = len(payloads)
    head = bytearray(BLOCK)
    head[0:8] = MAGIC
    head[8:60] = bytes((0x5A + i) & 0xFF for i in range(52))  # unused header bytes
    struct.pack_into("<I", head, 60, 100000 if hostile == "item_count" else n)
    table = b""
    data = b""
    at = BLOCK + n * BLOCK
    for main, sub, body, high in payloads:
        length = len(body) + ((1 << 20) if hostile == "short_data" and sub == parts[-1][1] else 0)
        table += item(main, sub, length, at + len(data), high)
        data += body + b"\0" * (-len(body) % BLOCK)
    return bytes(head) + table + data, expect


def version_info(version, model="ZR50NET"):
    major, minor, patch = (int(x) for x in version.split("."))
    return ("%s\nMAJOR=%3d\nMINOR=%03d\nPATCH=%3d\n" % (model, major, minor, patch)).encode()


def tar_bytes(members):
    """members: (name, bytes) in order."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as t:
        for name, body in members:
            info = tarfile.TarInfo(name)
            info.size = len(body)
            info.mode = 0o644
            info.mtime = 1700000000
            t.addfile(info, io.BytesIO(body))
    return out.getvalue()


def md5_list(files):
    return "".join("%s  %s\n" % (hashlib.md5(b).hexdigest(), n) for n, b in files).encode()


def package(version="1.0.10", hostile=None, damage=False):
    img, expect = image(hostile=hostile)
    files = [("FIRMWARE.bin", img), ("version.info", version_info(version))]
    listed = md5_list(files)
    if damage:  # the image no longer matches its listed digest
        files[0] = ("FIRMWARE.bin", img[:-1] + bytes([img[-1] ^ 0xFF]))
    return tar_bytes(files + [("md5sum.txt", listed)]), expect


def hostile_tar(members):
    """members: (name, kind, body or link target); kind "file", "symlink", "hardlink", "dir"."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as t:
        for name, kind, body in members:
            info = tarfile.TarInfo(name)
            info.mtime = 1700000000
            if kind == "file":
                info.size = len(body)
                t.addfile(info, io.BytesIO(body))
                continue
            info.type = {"symlink": tarfile.SYMTYPE, "hardlink": tarfile.LNKTYPE,
                         "dir": tarfile.DIRTYPE}[kind]
            if kind != "dir":
                info.linkname = body
            t.addfile(info)
    return out.getvalue()


def archives(out):
    """The audio archives of the tests."""
    os.makedirs(out, exist_ok=True)
    write(os.path.join(out, "Voice_KR_003.tar"),
          tar_bytes([("voice/001.wav", b"RIFF-voice-001"), ("beep/006.wav", b"RIFF-beep-006")]))
    write(os.path.join(out, "dotdot.tar"), hostile_tar([
        ("../x", "file", b"outside"), ("voice/../../y", "file", b"outside"),
        ("voice/001.wav", "file", b"RIFF-ok")]))
    write(os.path.join(out, "absolute.tar"), hostile_tar([
        ("/tmp/abs_x", "file", b"outside"), ("voice/001.wav", "file", b"RIFF-ok")]))
    write(os.path.join(out, "links.tar"), hostile_tar([
        ("voice", "dir", None), ("voice/evil", "symlink", "/tmp/outside"),
        ("voice/evil/x", "file", b"through the link"), ("beep/hard.wav", "hardlink", "/etc/passwd"),
        ("voice/001.wav", "file", b"RIFF-ok")]))
    pax = io.BytesIO()
    with tarfile.open(fileobj=pax, mode="w", format=tarfile.PAX_FORMAT) as t:
        long_name = "voice/" + "n" * 120 + ".wav"
        info = tarfile.TarInfo(long_name)
        info.size = 4
        t.addfile(info, io.BytesIO(b"long"))
    write(os.path.join(out, "pax_long.tar"), pax.getvalue())
    gnu = hostile_tar([("beep/" + "g" * 130 + ".wav", "file", b"gnu")])
    write(os.path.join(out, "gnu_long.tar"), gnu)
    # A package of audio folders, settings, speed cameras and an audio archive of its own.
    inner = tar_bytes([("beep/007.wav", b"RIFF-beep-007"), ("voice/003.wav", b"RIFF-voice-003")])
    write(os.path.join(out, "package.tar"), tar_bytes([
        ("voice/002.wav", b"RIFF-voice-002"), ("safety/s01.wav", b"RIFF-safety-01"),
        ("sys_config.cfg", b"settings copy"), ("speedcam.bin", b"speed cameras"),
        ("Voice_EN_002.tar", inner)]))
    # MCU packages of version 1.2.3 and 1.2.2.
    for v in ("1.2.3", "1.2.2"):
        body = b"MCU image " + v.encode()
        ver = "".join("%03d\n" % int(x) for x in v.split(".")).encode()
        files = [("update/version.info", ver), ("update/MCU_UPDATE.bin", body)]
        listed = "".join("%s  %s\n" % (hashlib.md5(b).hexdigest(), n[len("update/"):]) for n, b in files)
        write(os.path.join(out, "MCU_FW_%s.bin" % v), tar_bytes(files + [("update/md5sum.txt", listed.encode())]))
    good = tar_bytes([("voice/001.wav", b"RIFF-voice-001")])
    write(os.path.join(out, "truncated.tar"), good[:520])  # inside the data
    bad = bytearray(good)
    bad[148] = ord("9")  # checksum field no longer octal
    write(os.path.join(out, "bad_checksum.tar"), bytes(bad))


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def seeds(out):
    os.makedirs(out + "/fwimg", exist_ok=True)
    os.makedirs(out + "/updfiles", exist_ok=True)
    write(out + "/fwimg/good.img", image(sizes=[700, 1024, 1500, 100, 2100])[0])
    for kind in ("high_word", "map_count", "empty_map", "no_map", "short_data"):
        write(out + "/fwimg/%s.img" % kind, image(sizes=[700, 1024, 1500, 100, 2100], hostile=kind)[0])
    # Update-file seeds: one byte naming the reader, then its input.
    write(out + "/updfiles/version.bin", b"V" + version_info("1.0.10"))
    write(out + "/updfiles/version_else.bin", b"V" + b"OTHER\nelse\n001\n000\n 10\n")
    write(out + "/updfiles/mcu.bin", b"M" + b"  1\n002\n003\n")
    write(out + "/updfiles/md5.bin", b"R" + b"FIRMWARE.bin: FAILED\nversion.info: OK\n")
    write(out + "/updfiles/voice_name.bin", b"N" + b"/mnt/extsd/Voice_KR_003.tar")
    write(out + "/updfiles/voice.tar.bin", b"T" + tar_bytes([("voice/001.wav", b"RIFF1"), ("beep/006.wav", b"RIFF2")]))
    write(out + "/updfiles/package.tar.bin", b"T" + tar_bytes(
        [("version.info", version_info("1.0.10")), ("md5sum.txt", b"x  version.info\n")]))
    # A folder name that starts with ".." stays inside; a ".." component climbs out.
    write(out + "/updfiles/dotdot_names.tar.bin", b"T" + tar_bytes(
        [("..voice/001.wav", b"RIFF1"), ("voice/../../escape.wav", b"RIFF2")]))
    pax = io.BytesIO()
    with tarfile.open(fileobj=pax, mode="w", format=tarfile.PAX_FORMAT) as t:
        info = tarfile.TarInfo("voice/" + "long_name_" * 12 + ".wav")
        info.size = 3
        t.addfile(info, io.BytesIO(b"abc"))
        link = tarfile.TarInfo("beep/link.wav")
        link.type = tarfile.SYMTYPE
        link.linkname = "/etc/passwd"
        t.addfile(link)
    write(out + "/updfiles/pax_link.tar.bin", b"T" + pax.getvalue())


def main(argv):
    import argparse
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("cmd", choices=["image", "package", "seeds", "archives"])
    ap.add_argument("out")
    ap.add_argument("--version", default="1.0.10")
    ap.add_argument("--hostile")
    ap.add_argument("--damage", action="store_true")
    a = ap.parse_args(argv[1:])
    os.makedirs(a.out, exist_ok=True)
    if a.cmd == "image":  # the unpacked package: FIRMWARE.bin, version.info, expect.*
        img, expect = image(hostile=a.hostile)
        write(os.path.join(a.out, "FIRMWARE.bin"), img)
        write(os.path.join(a.out, "version.info"), version_info(a.version))
        for dev, body in expect.items():
            write(os.path.join(a.out, "expect." + os.path.basename(dev)), body)
    elif a.cmd == "package":
        data, expect = package(a.version, a.hostile, a.damage)
        write(os.path.join(a.out, "ZR50NET_FW.bin"), data)
        for dev, body in expect.items():
            write(os.path.join(a.out, "expect." + os.path.basename(dev)), body)
    elif a.cmd == "archives":
        archives(a.out)
    else:
        seeds(a.out)


if __name__ == "__main__":
    main(sys.argv)
