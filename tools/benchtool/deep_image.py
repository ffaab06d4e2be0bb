#!/usr/bin/env python3
"""A compact image of nested folders that each claim a large size.

Usage: deep_image.py IMAGE LEVELS FOLDER_BYTES [--fault]

Folder k holds ".", "..", folder k + 1 (the last one a 16-byte file) and
free slots up to FOLDER_BYTES (a multiple of 32): the most a restore's
post-processing must hold per level of the path. With --fault the deepest
folder carries a live entry after its end mark, which the restore's plan
refuses only once it has walked the whole path. 4 KiB clusters, FATs with
the chains, the layout plxce's compact capture writes (MBR at image sector
0, boot record at 32, FATs from 33).
"""
import struct
import sys

SECTOR = 512
SPC = 8
CLUSTER = SECTOR * SPC
ROOT_ENTRIES = 512
ROOT_SECTORS = ROOT_ENTRIES * 32 // SECTOR
HIDDEN = 32


def entry(name, attr, cluster, size):
    return name.encode().ljust(11) + bytes([attr]) + bytes(14) + struct.pack("<HI", cluster, size)


def header(body_bytes):
    h = bytearray(SECTOR)
    struct.pack_into("<H12sHHHI", h, 0, SECTOR, b"!QV_DRN_STAR", SECTOR, 63, 255, 1000)
    struct.pack_into("<I", h, 32, body_bytes // SECTOR)
    h[40] = 2
    h[170] = 4
    h[171:171 + 17] = b"K21V2,K21Q1,K21Q0"
    h[510] = 3
    h[511] = (-sum(h)) & 0xFF
    return bytes(h)


def main():
    args = [a for a in sys.argv[1:] if a != "--fault"]
    if len(args) != 3:
        sys.exit(__doc__)
    path, levels, folder_bytes = args[0], int(args[1]), int(args[2])
    fault = "--fault" in sys.argv
    per_folder = -(-folder_bytes // CLUSTER)
    clusters = levels * per_folder + 1
    fat_sectors = -(-(clusters + 2) * 2 // SECTOR)
    data_sector = HIDDEN + 1 + 2 * fat_sectors + ROOT_SECTORS
    total = data_sector + clusters * SPC

    fat = bytearray(fat_sectors * SECTOR)
    struct.pack_into("<HH", fat, 0, 0xFFF8, 0xFFFF)
    for first, count in [(2 + k * per_folder, per_folder) for k in range(levels)] + [(clusters + 1, 1)]:
        for c in range(first, first + count):
            struct.pack_into("<H", fat, 2 * c, c + 1 if c + 1 < first + count else 0xFFFF)

    mbr = bytearray(SECTOR)
    mbr[446:450] = bytes([0x80, 1, 1, 0])
    mbr[450] = 0x0E
    struct.pack_into("<II", mbr, 454, HIDDEN, total - HIDDEN)
    mbr[510:512] = b"\x55\xaa"
    pbr = bytearray(SECTOR)
    pbr[0:11] = b"\xeb\x3c\x90MSWIN4.1"
    struct.pack_into("<HBHBHHBHHHII", pbr, 11, SECTOR, SPC, 1, 2, ROOT_ENTRIES, 0, 0xF8, fat_sectors, 63, 255,
                     HIDDEN, total - HIDDEN)
    pbr[36], pbr[38] = 0x80, 0x29
    pbr[39:43] = b"\x78\x56\x34\x12"
    pbr[43:62] = b"NO NAME    FAT16   "
    pbr[510:512] = b"\x55\xaa"
    root = bytearray(ROOT_SECTORS * SECTOR)
    root[0:32] = entry("D", 0x10, 2, folder_bytes)

    data = bytearray(clusters * CLUSTER)
    for k in range(levels):
        first = 2 + k * per_folder
        off = (first - 2) * CLUSTER
        parent = 0 if k == 0 else first - per_folder
        child = entry("D", 0x10, first + per_folder, folder_bytes) if k + 1 < levels else \
            entry("BOTTOM  TXT", 0x20, clusters + 1, 16)
        data[off:off + 96] = entry(".", 0x10, first, 0) + entry("..", 0x10, parent, 0) + child
        if fault and k + 1 == levels:
            data[off + folder_bytes - 32:off + folder_bytes] = entry("LATE    TXT", 0x20, 0, 0)
    data[(clusters - 1) * CLUSTER:(clusters - 1) * CLUSTER + 16] = b"folders down ok\n"

    body = bytearray(data_sector * SECTOR)
    body[0:SECTOR] = mbr
    body[HIDDEN * SECTOR:(HIDDEN + 1) * SECTOR] = pbr
    fat_at = (HIDDEN + 1) * SECTOR
    body[fat_at:fat_at + len(fat)] = fat
    body[fat_at + len(fat):fat_at + 2 * len(fat)] = fat
    body[fat_at + 2 * len(fat):fat_at + 2 * len(fat) + len(root)] = root
    with open(path, "wb") as f:
        f.write(header(len(body) + len(data)))
        f.write(body)
        f.write(data)


if __name__ == "__main__":
    main()
