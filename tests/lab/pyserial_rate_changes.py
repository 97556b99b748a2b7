"""Both ends of a simulated null-modem pair through the lab's bridge, driven as a program
drives two real ports: it opens them, or changes their rate, and writes at once, with no pause
for the bridge to notice. Each change is made on both ends in either order before the sender
writes. Prints one line per exchange; exits 1 at the first whose bytes differ."""
import sys

import serial

PAYLOAD = b"rate change: The quick brown fox\n"


def main():
    sender = serial.Serial(sys.argv[1], baudrate=9600, timeout=5)
    receiver = serial.Serial(sys.argv[2], baudrate=9600, timeout=5)
    steps = [("opened at 9600", None)]
    for rate in (1200, 57600, 2400, 115200):
        steps.append(("sender then receiver to {}".format(rate), (sender, receiver, rate)))
        steps.append(("receiver then sender to {}".format(rate // 2 if rate > 1200 else 4800),
                      (receiver, sender, rate // 2 if rate > 1200 else 4800)))
    for name, change in steps:
        if change:
            first, second, rate = change
            first.baudrate = rate
            second.baudrate = rate
        sender.write(PAYLOAD)
        got = receiver.read(len(PAYLOAD))
        if got != PAYLOAD:
            print(name, "read", repr(got))
            return 1
        print(name, "exchanged")
    return 0


if __name__ == "__main__":
    sys.exit(main())
