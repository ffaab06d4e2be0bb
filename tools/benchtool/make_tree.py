#!/usr/bin/env python3
"""Host trees for the benchmark's unit disks, the same bytes on every run.

Usage: make_tree.py KIND DIR N
  unit   DIR MB  IMAGE.INI, Windows/ with N MB of files (blobs of about 20 MB
                 and 200 small DLLs), "Documents and Settings" (left out by
                 the captures)
  files  DIR N   IMAGE.INI and N small files (1 to 2,000 bytes, long names)
                 in folders of 500
  wide   DIR N   IMAGE.INI and N small files in the one folder Wide/

Every file's bytes come from a generator seeded by the kind and the file's
index, so a fixture rebuilt from scratch holds the same data.
"""
import os
import random
import sys

IMAGE_INI = b"[Image]\r\nModDate=01/02/2003 04:05\r\nPLXBIOS=K21Q7\r\n"
BLOB_BYTES = 20 * 1000 * 1000
FOLDER_FILES = 500


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def unit(root, mb):
    rng = random.Random("unit")
    write(os.path.join(root, "IMAGE.INI"), IMAGE_INI)
    left = mb * 1000 * 1000
    i = 0
    while left > 0:
        size = min(left, BLOB_BYTES + i * 4097)
        write(os.path.join(root, "Windows", f"blob{i}.bin"), rng.randbytes(size))
        left -= size
        i += 1
    for k in range(1, 201):
        write(os.path.join(root, "Windows", f"file{k}.dll"), rng.randbytes(k * 500))
    write(os.path.join(root, "Documents and Settings", "Default User", "ntuser.dat"), rng.randbytes(3000000))


def files(root, n):
    rng = random.Random("files")
    write(os.path.join(root, "IMAGE.INI"), IMAGE_INI)
    for i in range(n):
        folder = os.path.join(root, f"Folder {i // FOLDER_FILES:03d}")
        write(os.path.join(folder, f"A small file {i:06d}.txt"), rng.randbytes(rng.randint(1, 2000)))


def wide(root, n):
    rng = random.Random("wide")
    write(os.path.join(root, "IMAGE.INI"), IMAGE_INI)
    for i in range(n):
        write(os.path.join(root, "Wide", f"F{i:07d}.TXT"), rng.randbytes(rng.randint(1, 1000)))


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("unit", "files", "wide"):
        sys.exit(__doc__)
    kind, root, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    {"unit": unit, "files": files, "wide": wide}[kind](root, n)


if __name__ == "__main__":
    main()
