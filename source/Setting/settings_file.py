#!/usr/bin/python3
"""Independent writer and checker of the settings file, for the settings tests.

  settings_file.py write PATH OFFSET:TYPE:VALUE ...
      Writes a settings file whose 992-byte record is zero except the model name "ZR50NET",
      the version 1.0.9 and the given fields (TYPE u8, i32 or s for text).
  settings_file.py verify PATH
      Exits 0 when PATH starts with a settings file whose header and MD5 are right (a flash
      partition holds more bytes after it).

Built only from the file format: magic "VEXA", u32 16, MD5 of the record, u32 992, record.
"""
import hashlib
import struct
import sys

RECORD_SIZE = 992
HEADER = struct.Struct("<4sI16sI")


def build_record(fields):
    record = bytearray(RECORD_SIZE)
    record[0:7] = b"ZR50NET"
    struct.pack_into("<iii", record, 12, 1, 0, 9)
    for field in fields:
        offset, kind, value = field.split(":", 2)
        offset = int(offset)
        if kind == "u8":
            struct.pack_into("<B", record, offset, int(value) & 0xFF)
        elif kind == "i32":
            struct.pack_into("<i", record, offset, int(value))
        elif kind == "s":
            data = value.encode()
            record[offset:offset + len(data)] = data
        else:
            raise SystemExit("unknown field type " + kind)
    return bytes(record)


def write(path, fields):
    record = build_record(fields)
    header = HEADER.pack(b"VEXA", 16, hashlib.md5(record).digest(), RECORD_SIZE)
    with open(path, "wb") as f:
        f.write(header + record)


def verify(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < HEADER.size + RECORD_SIZE:
        return "size %d" % len(data)
    data = data[:HEADER.size + RECORD_SIZE]
    magic, digest_size, digest, record_size = HEADER.unpack_from(data)
    record = data[HEADER.size:]
    if magic != b"VEXA":
        return "magic %r" % magic
    if digest_size != 16 or record_size != RECORD_SIZE:
        return "sizes %d %d" % (digest_size, record_size)
    if hashlib.md5(record).digest() != digest:
        return "digest %s, file says %s" % (hashlib.md5(record).hexdigest(), digest.hex())
    return None


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3:])
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "verify":
        problem = verify(sys.argv[2])
        if problem:
            print("settings_file.py: %s: %s" % (sys.argv[2], problem))
            return 1
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
