#!/usr/bin/env python3
"""Points a PE image's load-configuration directory at its ".lcfg" section (the linker here
cannot), or with --check tells whether it does and what DependentLoadFlags say."""
import struct
import sys


def parse(image):
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        raise SystemExit("not a PE image")
    sections, opt_size = struct.unpack_from("<H", image, pe + 6)[0], struct.unpack_from("<H", image, pe + 20)[0]
    opt = pe + 24
    magic = struct.unpack_from("<H", image, opt)[0]
    directories = opt + (96 if magic == 0x10B else 112)
    table = opt + opt_size
    found = None
    for i in range(sections):
        at = table + 40 * i
        name = image[at:at + 8].rstrip(b"\0")
        vsize, va, raw_size, raw = struct.unpack_from("<IIII", image, at + 8)
        if name == b".lcfg":
            found = (va, vsize, raw)
    return opt, magic, directories, found


def checksum(image, field):
    total = 0
    data = image[:field] + b"\0\0\0\0" + image[field + 4:]
    if len(data) % 2:
        data += b"\0"
    for (word,) in struct.iter_unpack("<H", data):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return ((total & 0xFFFF) + (total >> 16) + len(image)) & 0xFFFFFFFF


def main():
    check = sys.argv[1] == "--check"
    path = sys.argv[2] if check else sys.argv[1]
    image = bytearray(open(path, "rb").read())
    opt, magic, directories, found = parse(image)
    entry = directories + 8 * 10
    if check:
        va, size = struct.unpack_from("<II", image, entry)
        if va == 0 or found is None or va != found[0]:
            raise SystemExit("no load configuration in " + path)
        flags_at = found[2] + (78 if magic == 0x20B else 54)
        flags = struct.unpack_from("<H", image, flags_at)[0]
        print("load configuration: %d bytes, DependentLoadFlags 0x%X" % (size, flags))
        sys.exit(0 if flags == 0x800 else 1)
    if found is None:
        raise SystemExit("no .lcfg section in " + path)
    va, vsize, raw = found
    size = struct.unpack_from("<I", image, raw)[0]
    struct.pack_into("<II", image, entry, va, size)
    field = opt + 64
    if struct.unpack_from("<I", image, field)[0] != 0:
        struct.pack_into("<I", image, field, checksum(bytes(image), field))
    open(path, "wb").write(image)


main()
