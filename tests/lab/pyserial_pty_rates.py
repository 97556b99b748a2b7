"""One bridged port's rate as programs set it: pyserial's standard way, then the termios2 way
(BOTHER with the rate in bits per second, as several serial libraries set every rate). Each
step holds the port open until the lab's prompt has seen the rate: the test asks the prompt and
then touches the file named as the second argument. Prints one line per step."""
import array
import fcntl
import os
import struct
import sys
import time

import serial

# The host's termios2 record: four flag words, the line discipline, nineteen control
# characters, then the input and output rates. Its requests and rate field, as the host has them.
TERMIOS2 = "4IB19B2I"
TCGETS2 = 0x802C542A
TCSETS2 = 0x402C542B
CBAUD = 0o010017
BOTHER = 0o010000


def set_rate_by_number(fd, rate):
    buffer = array.array("B", bytes(struct.calcsize(TERMIOS2)))
    fcntl.ioctl(fd, TCGETS2, buffer, True)
    fields = list(struct.unpack(TERMIOS2, buffer))
    fields[2] = (fields[2] & ~CBAUD) | BOTHER
    fields[-2] = fields[-1] = rate
    fcntl.ioctl(fd, TCSETS2, struct.pack(TERMIOS2, *fields))


def hold_until(go_on):
    """Keeps the port open until the test says it has looked."""
    for _ in range(300):
        if os.path.exists(go_on):
            os.remove(go_on)
            return
        time.sleep(0.05)
    print("the test never looked")
    sys.exit(1)


def main():
    pty, go_on = sys.argv[1], sys.argv[2]
    port = serial.Serial(pty, baudrate=38400, timeout=1)
    print("38400 set", flush=True)
    hold_until(go_on)
    set_rate_by_number(port.fileno(), 115200)
    print("115200 set by number", flush=True)
    hold_until(go_on)
    port.baudrate = 4800
    print("4800 set after it", flush=True)
    hold_until(go_on)
    port.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
