"""A program that holds a bridged pty open: pyserial opens it at 19200 bit/s, keeps it while a
flag file exists, then writes a last word and closes at once."""
import os
import sys
import time

import serial


def main():
    port = serial.Serial(sys.argv[1], baudrate=19200, timeout=1)
    print("open", flush=True)
    deadline = time.monotonic() + 20
    while os.path.exists(sys.argv[2]) and time.monotonic() < deadline:
        time.sleep(0.05)
    port.write(b"bye")
    port.close()
    print("closed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
