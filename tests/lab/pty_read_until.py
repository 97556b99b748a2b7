"""Reads a pty as a raw 115200 port until a marker arrives or a time passes, and prints what came
before the marker and whether the marker came. Tells on its first line when it holds the pty."""
import os
import sys
import termios
import time
import tty


def main():
    path, marker, limit = sys.argv[1], sys.argv[2].encode(), float(sys.argv[3])
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    attributes = termios.tcgetattr(fd)
    attributes[4] = attributes[5] = termios.B115200
    termios.tcsetattr(fd, termios.TCSANOW, attributes)
    print("holding", flush=True)
    got = b""
    deadline = time.monotonic() + limit
    while marker not in got and time.monotonic() < deadline:
        try:
            got += os.read(fd, 4096)
        except BlockingIOError:
            time.sleep(0.01)
    before = got.split(marker)[0]
    print("before", len(before), "bytes,", sum(1 for b in before if b != ord("U")), "not U")
    print("marker", "came" if marker in got else "missing")
    os.close(fd)
    return 0


if __name__ == "__main__":
    sys.exit(main())
