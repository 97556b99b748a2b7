"""pyserial over rfc2217:// on a damaged line: the first port writes, the second reads at 115200
8E1 and counts the NOTIFY-LINESTATE messages that report a parity or a framing error.
Prints the counts and what arrived. With "-" as the first port, nothing is written: the bytes
come from something else on the line (a host endpoint the lab sends from), and the reader
waits up to ten seconds for the first of them."""
import os
import sys
import time

import serial
import serial.rfc2217 as rfc2217

ERRORS_MASK = (rfc2217.LINESTATE_MASK_PARTIY_ERROR | rfc2217.LINESTATE_MASK_FRAMING_ERROR |
               rfc2217.LINESTATE_MASK_OVERRUN_ERROR | rfc2217.LINESTATE_MASK_BREAK_DETECT)


def count_line_state(port, notes):
    """Has the port's reader count each line-state notification before pyserial keeps it."""
    keep = port._telnet_process_subnegotiation

    def counting(suboption):
        if (suboption[0:1] == rfc2217.COM_PORT_OPTION and suboption[1:2] == rfc2217.SERVER_NOTIFY_LINESTATE
                and len(suboption) >= 3):
            state = suboption[2]
            if state & rfc2217.LINESTATE_MASK_PARTIY_ERROR:
                notes["parity"] += 1
            if state & rfc2217.LINESTATE_MASK_FRAMING_ERROR:
                notes["framing"] += 1
        keep(suboption)

    port._telnet_process_subnegotiation = counting


def main():
    sender_url, receiver_url, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
    settings = {"baudrate": 115200, "parity": serial.PARITY_EVEN, "timeout": 0.5}
    sender = None if sender_url == "-" else serial.serial_for_url(sender_url, **settings)
    receiver = serial.serial_for_url(receiver_url, **settings)
    notes = {"parity": 0, "framing": 0}
    count_line_state(receiver, notes)
    receiver.rfc2217_send_subnegotiation(rfc2217.SET_LINESTATE_MASK, bytes([ERRORS_MASK]))
    time.sleep(0.2)
    if sender:
        sender.write(os.urandom(size))
    received = 0
    quiet_since = time.monotonic()
    while time.monotonic() - quiet_since < (1.5 if sender or received else 10):
        got = receiver.read(4096)
        if got:
            received += len(got)
            quiet_since = time.monotonic()
    time.sleep(0.3)
    print("received", received, "parity notifications", notes["parity"], "framing notifications",
          notes["framing"])
    if sender:
        sender.close()
    receiver.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
