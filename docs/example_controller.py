#!/usr/bin/env python3
"""A small controlling program for plxce.

It makes a socket pair, starts plxce with -pm:N (N being the descriptor of
the child's end), and shows every window message plxce sends: status texts,
progress values and the final done message. Each request is answered with 1.

Usage: docs/example_controller.py <plxce> [plxce arguments...]
Example:
  PLXCE_DSK1=target.img,heads=4,spt=32 docs/example_controller.py build/plxce -y -writeflat unit.img
"""
import os
import socket
import struct
import subprocess
import sys

WM_IMG_PROGRESS = 0x464
WM_IMG_STATUS = 0x465
WM_IMG_MESSAGE = 0x466
WM_IMG_DONE = 0x46E
NAMES = {WM_IMG_PROGRESS: "PROGRESS", WM_IMG_STATUS: "STATUS", WM_IMG_MESSAGE: "MESSAGE", WM_IMG_DONE: "DONE"}


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    ours, theirs = socket.socketpair()
    fd = theirs.fileno()
    child = subprocess.Popen([sys.argv[1], f"-pm:{fd}"] + sys.argv[2:], pass_fds=[fd])
    theirs.close()
    while True:
        head = read_exactly(ours, 12)
        if head is None:
            break
        message, wparam, n = struct.unpack("<III", head)
        text = read_exactly(ours, 2 * n).decode("utf-16-le") if n else ""
        name = NAMES.get(message, f"0x{message:X}")
        if message == WM_IMG_PROGRESS:
            print(f"{name:8} {wparam}%")
        else:
            print(f"{name:8} {text!r}")
        ours.sendall(struct.pack("<i", 1))
    code = child.wait()
    print(f"plxce exited with {code}")
    return code


if __name__ == "__main__":
    sys.exit(main())
