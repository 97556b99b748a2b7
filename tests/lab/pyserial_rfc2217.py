"""Real clients of serial-lab serve: pyserial's rfc2217:// ports, at both ends of a simulated
null-modem pair (`pair URL URL`), alone on a port with a loopback plug (`loopback URL`), and
raw sockets that break the protocol (`bad HOST:PORT`).
Prints one line per check that passed; exits 1 at the first that did not."""
import os
import socket
import sys
import threading
import time

import serial

FLOWCONTROL_SUSPEND = bytes([8])
FLOWCONTROL_RESUME = bytes([9])


class Failed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failed(what)


def wait_for(predicate, limit=3.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def read_exactly(port, count, limit=10.0):
    got = bytearray()
    deadline = time.monotonic() + limit
    while len(got) < count and time.monotonic() < deadline:
        got += port.read(count - len(got))
    return bytes(got)


def framing_end_to_end(a, b):
    for settings in ({"baudrate": 9600, "bytesize": 7, "parity": "E"},
                     {"baudrate": 115200, "bytesize": 8, "parity": "N"}):
        a.apply_settings(settings)
        b.apply_settings(settings)
        name = "{}{}1 at {}".format(settings["bytesize"], settings["parity"], settings["baudrate"])
        mask = 0x7f if settings["bytesize"] == 7 else 0xff
        payload = bytes(byte & mask for byte in os.urandom(2048 if mask == 0xff else 256))
        a.write(payload)
        got = read_exactly(b, len(payload))
        check(got == payload, "{}: {} of {} bytes, equal {}".format(name, len(got), len(payload), got == payload))
        b.write(b"back " + name.encode())
        got = read_exactly(a, len(name) + 5)
        check(got == b"back " + name.encode(), "{}: the other way read {!r}".format(name, got))
        print("framing", name, "both ways")


def modem_lines_cross(a, b):
    for line, far in (("dtr", ("dsr", "cd")), ("rts", ("cts",))):
        for level in (False, True):
            setattr(a, line, level)
            for seen in far:
                check(wait_for(lambda: getattr(b, seen) == level),
                      "{} {} at one end, {} still {} at the other".format(line, level, seen, not level))
    print("modem lines DTR->DSR/CD RTS->CTS seen by NOTIFY-MODEMSTATE")


def break_arrives(a, b):
    b.reset_input_buffer()
    a.send_break(0.05)
    got = read_exactly(b, 1, 3.0)
    check(got == b"\x00", "break read as {!r}".format(got))
    print("break arrived")


def purge_receive(a, b):
    # While the client holds its data off, what arrives waits in the port, where a purge ends it.
    b.rfc2217_send_subnegotiation(FLOWCONTROL_SUSPEND)
    time.sleep(0.1)
    a.write(b"stale")
    time.sleep(0.3)
    b.reset_input_buffer()
    b.rfc2217_send_subnegotiation(FLOWCONTROL_RESUME)
    a.write(b"fresh\n")
    got = b.readline()
    check(got == b"fresh\n", "after the purge read {!r}".format(got))
    print("purge dropped what waited")


def flow_control_holds_the_sender(a, b):
    # A reader that stops under RTS/CTS: its port's tty fills and drops RTS, which the sender sees
    # as CTS going away; nothing is lost once it reads again.
    a.rtscts = True
    b.rtscts = True
    b.rfc2217_send_subnegotiation(FLOWCONTROL_SUSPEND)
    time.sleep(0.1)
    payload = os.urandom(12000)
    writer = threading.Thread(target=lambda: a.write(payload))
    writer.start()
    check(wait_for(lambda: not a.cts, 3.0), "CTS never dropped while the reader stopped")
    time.sleep(0.5)
    b.rfc2217_send_subnegotiation(FLOWCONTROL_RESUME)
    got = read_exactly(b, len(payload))
    writer.join(10)
    check(got == payload, "under RTS/CTS {} of {} bytes, equal {}".format(len(got), len(payload), got == payload))
    check(wait_for(lambda: a.cts), "CTS stayed down after the reader went on")
    a.rtscts = False
    b.rtscts = False
    print("RTS/CTS held the sender without loss")


def lines_follow_the_connection(first, a, b):
    # The server opens the device for each client and closes it when the client goes: DTR drops
    # with the close and comes back with the next open.
    a.close()
    check(wait_for(lambda: not b.dsr), "DSR stayed up after the other client left")
    a = serial.serial_for_url(first, timeout=2)
    check(wait_for(lambda: b.dsr), "DSR stayed down after the other client came back")
    print("DTR follows each connection")
    return a


def pair(first, second):
    a = serial.serial_for_url(first, timeout=2)
    b = serial.serial_for_url(second, timeout=2)
    try:
        framing_end_to_end(a, b)
        modem_lines_cross(a, b)
        break_arrives(a, b)
        purge_receive(a, b)
        flow_control_holds_the_sender(a, b)
        a = lines_follow_the_connection(first, a, b)
    finally:
        a.close()
        b.close()


def loopback(url):
    port = serial.serial_for_url(url, baudrate=115200, timeout=2)
    try:
        payload = bytes(range(256))
        port.write(payload)
        got = read_exactly(port, len(payload))
        check(got == payload, "read back {} of 256 bytes, equal {}".format(len(got), got == payload))
        print("read back all 256 byte values")
        for line, far in (("dtr", ("dsr", "cd")), ("rts", ("cts",))):
            for level in (False, True):
                setattr(port, line, level)
                for seen in far:
                    check(wait_for(lambda: getattr(port, seen) == level),
                          "own {} {}, {} still {}".format(line, level, seen, not level))
        print("own DTR/RTS seen as DSR/CD/CTS")
    finally:
        port.close()


def beside_the_prompt(url):
    """A client while the lab's prompt works on the other end of its cable."""
    port = serial.serial_for_url(url, baudrate=9600, timeout=5)
    try:
        # A change the server reports, so that the test knows the client is ready.
        port.baudrate = 19200
        check(wait_for(lambda: not port.dsr, 10.0), "DSR stayed up when the prompt dropped DTR at the far end")
        got = read_exactly(port, 5, 10.0)
        check(got == b"hello", "read {!r} from the prompt's write".format(got))
        port.write(b"back")
        port.flush()
        time.sleep(0.5)
        print("saw the prompt's DTR and data")
    finally:
        port.close()


def expect_closed(connection, what):
    connection.settimeout(3)
    got = b""
    while True:
        chunk = connection.recv(4096)
        if not chunk:
            return got
        got += chunk
        check(len(got) < 65536, what + ": the server kept the connection")


def bad_clients(host, port):
    """Clients that break the protocol, or come second: each is turned away alone."""
    first = socket.create_connection((host, port), timeout=3)
    time.sleep(0.1)
    second = socket.create_connection((host, port), timeout=3)
    check(b"in use" in expect_closed(second, "a second client"), "a second client was not told why")
    print("second client refused")
    # SET-BAUDRATE with two bytes of rate instead of four.
    first.sendall(bytes([255, 250, 44, 1, 0, 37, 255, 240]))
    expect_closed(first, "a malformed SET-BAUDRATE")
    print("malformed subnegotiation closed its connection")
    for name, data in (("an unknown command", bytes([255, 250, 44, 99, 1, 255, 240])),
                       ("a Telnet protocol error", bytes([255, 250, 255, 255, 240]))):
        client = socket.create_connection((host, port), timeout=3)
        client.sendall(data)
        expect_closed(client, name)
        print(name, "closed its connection")
    # A client that vanishes with data on its way to the line leaves the port usable.
    client = socket.create_connection((host, port), timeout=3)
    client.sendall(b"x" * 1000)
    client.close()
    port_url = "rfc2217://{}:{}".format(host, port)
    good = wait_for(lambda: try_open(port_url), 5.0)
    check(good, "the port did not come back after the bad clients")
    print("the port still serves")


def try_open(url):
    try:
        serial.serial_for_url(url, baudrate=115200, timeout=1).close()
        return True
    except serial.SerialException:
        return False


def main():
    try:
        if sys.argv[1] == "pair":
            pair(sys.argv[2], sys.argv[3])
        elif sys.argv[1] == "prompt":
            beside_the_prompt(sys.argv[2])
        elif sys.argv[1] == "bad":
            host, port = sys.argv[2].rsplit(":", 1)
            bad_clients(host, int(port))
        else:
            loopback(sys.argv[2])
    except Failed as failure:
        print("failed:", failure)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
