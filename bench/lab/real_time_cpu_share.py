"""CPU share of one core taken by serial-lab while real programs use it in real time: the RFC 2217
server and the pty bridge, each idle and moving 115200 bit/s one way across a null-modem pair.
Prints one JSON object of figures (fractions of one core).

    /usr/bin/python3 bench/lab/real_time_cpu_share.py build/bin/serial-lab [SECONDS]

A benchmark, not a test: the figures depend on this machine and its load."""
import json
import os
import subprocess
import sys
import threading
import time

import serial

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def share_while(pid, seconds, during=None):
    stop = threading.Event()
    worker = threading.Thread(target=during, args=(stop,)) if during else None
    if worker:
        worker.start()
        time.sleep(0.5)  # past the start of the transfer
    before, start = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    used, elapsed = cpu_seconds(pid) - before, time.monotonic() - start
    stop.set()
    if worker:
        worker.join()
    return used / elapsed


def start_lab(arguments, announce, count):
    lab = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    names = []
    while len(names) < count:
        line = lab.stdout.readline()
        if not line:
            raise SystemExit("serial-lab ended: " + " ".join(arguments))
        words = line.split()
        if len(words) >= 3 and words[0].startswith(announce) and words[1] == "is":
            names.append(words[2])
    # Keep reading so that the lab never blocks on a full pipe.
    threading.Thread(target=lambda: [None for _ in lab.stdout], daemon=True).start()
    return lab, names


def mover(sender, receiver):
    def move(stop):
        chunk = bytes(range(256)) * 16
        reading = threading.Thread(target=lambda: [receiver.read(4096) for _ in iter(lambda: stop.is_set(), True)])
        reading.start()
        while not stop.is_set():
            sender.write(chunk)
        reading.join()
    return move


def measure(lab_arguments, announce, opener, seconds):
    lab, names = start_lab(lab_arguments, announce, 2)
    try:
        sender, receiver = opener(names[0]), opener(names[1])
        time.sleep(0.5)
        idle = share_while(lab.pid, seconds)
        moving = share_while(lab.pid, seconds, mover(sender, receiver))
        sender.close()
        receiver.close()
        return idle, moving
    finally:
        lab.terminate()
        lab.wait(10)


def main():
    program = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 4.0
    setup = ["-c", "cable com1 com2", "--for", str(4 * seconds + 10)]
    serve_idle, serve_moving = measure(
        [program, "serve", "ttyS0=0", "ttyS1=0"] + setup, "ttyS",
        lambda url: serial.serial_for_url(url, baudrate=115200, timeout=0.2), seconds)
    bridge_idle, bridge_moving = measure(
        [program, "bridge", "ttyS0", "ttyS1"] + setup, "ttyS",
        lambda path: serial.Serial(path, baudrate=115200, timeout=0.2), seconds)
    print(json.dumps({"serve_idle": serve_idle, "serve_moving": serve_moving,
                      "bridge_idle": bridge_idle, "bridge_moving": bridge_moving}))


if __name__ == "__main__":
    main()
