"""lrzsz through the lab's bridge: sz sends a file of random bytes on one pty at 115200 bit/s
under crtscts, rz receives it on the other. Prints what arrived. With a fourth argument
`retries`, sz reports its progress and the script counts how often sz had to go back and send
again from an earlier place (rz asked for it after a damaged frame)."""
import os
import re
import subprocess
import sys
import tempfile
import termios
import time
import tty


def open_port(path):
    port = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(port)
    settings = termios.tcgetattr(port)
    settings[2] |= termios.CRTSCTS | termios.CLOCAL | termios.CREAD
    settings[4] = settings[5] = termios.B115200
    termios.tcsetattr(port, termios.TCSANOW, settings)
    return port


def start(command, port, folder):
    return subprocess.Popen(command, cwd=folder, stdin=port, stdout=port, stderr=subprocess.PIPE)


def times_sent_again(progress):
    """How often sz's "Bytes Sent: N" went back: each is a resend from where rz asked."""
    places = [int(n) for n in re.findall(r"Bytes Sent:\s*(\d+)", progress)]
    return sum(1 for before, after in zip(places, places[1:]) if after < before)


def main():
    sender_pty, receiver_pty, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
    count_retries = len(sys.argv) > 4 and sys.argv[4] == "retries"
    with tempfile.TemporaryDirectory() as folder:
        outgoing, incoming = os.path.join(folder, "out"), os.path.join(folder, "in")
        os.mkdir(outgoing)
        os.mkdir(incoming)
        payload = os.urandom(size)
        with open(os.path.join(outgoing, "payload.bin"), "wb") as file:
            file.write(payload)
        sender_port, receiver_port = open_port(sender_pty), open_port(receiver_pty)
        # The bridge opens the ports and applies settings made on a pty at its next look.
        time.sleep(0.3)
        receiver = start(["rz", "--overwrite"], receiver_port, incoming)
        sender = start(["sz", "-vv", "payload.bin"] if count_retries else ["sz", "payload.bin"], sender_port,
                       outgoing)
        os.close(sender_port)
        os.close(receiver_port)
        try:
            sender_errors = sender.communicate(timeout=40)[1]
        except subprocess.TimeoutExpired:
            sender.kill()
            sender_errors = sender.communicate()[1]
        # sz ends by writing "OO" and flushing its terminal at once; on a port its tcdrain waits
        # for the line first, on a pty it does not, and the flush may drop the two bytes before
        # the bridge reads them. rz then waits 30 s for them with the file already complete.
        try:
            receiver_errors = receiver.communicate(timeout=3)[1]
            receiver_ending = "rz ended"
        except subprocess.TimeoutExpired:
            receiver.terminate()
            receiver_errors = receiver.communicate()[1]
            receiver_ending = "rz still waiting for sz's last bytes"
        print("sz exit", sender.returncode, "|", receiver_ending)
        if count_retries:
            print("sz sent again from an earlier place", times_sent_again(sender_errors.decode(errors="replace")),
                  "times")
        if sender.returncode != 0:
            print("sz:", sender_errors.decode(errors="replace")[-300:])
            print("rz:", receiver_errors.decode(errors="replace")[-300:])
        received = os.path.join(incoming, "payload.bin")
        got = open(received, "rb").read() if os.path.exists(received) else b""
        print("received", len(got), "equal" if got == payload else "different")
        return 0 if got == payload and sender.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
