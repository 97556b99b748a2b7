"""A paused reader under crtscts through the lab's bridge: one pyserial end writes 64 KiB while
the other does not read for a few seconds, then reads it all. Prints what arrived."""
import os
import sys
import threading
import time

import serial


def main():
    writer = serial.Serial(sys.argv[1], baudrate=115200, rtscts=True, timeout=1)
    reader = serial.Serial(sys.argv[2], baudrate=115200, rtscts=True, timeout=1)
    # The bridge applies settings made on a pty at its next look, within milliseconds.
    time.sleep(0.3)
    payload = os.urandom(65536)
    sending = threading.Thread(target=lambda: (writer.write(payload), writer.flush()))
    sending.start()
    print("paused", flush=True)
    time.sleep(float(sys.argv[3]))
    got = bytearray()
    deadline = time.monotonic() + 20
    while len(got) < len(payload) and time.monotonic() < deadline:
        got += reader.read(len(payload) - len(got))
    sending.join(5)
    print("received", len(got), "equal" if got == payload else "different")
    return 0 if got == payload else 1


if __name__ == "__main__":
    sys.exit(main())
