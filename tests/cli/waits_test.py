"""What a user at a shell sees while brivet waits, with its output on a pipe.

- Ctrl-C (SIGINT) or SIGTERM ends any wait for the device at once, with the
  signal's usual exit (130 or 143 in a shell): a server on loopback that takes
  the connection and never answers holds `brivet info` and `brivet usdt` in
  their waits (--timeout 600000).
- `schedule --wait` and `busload` write each line to a pipe as it comes, and a
  stop request ends them in order (exit 0, the closing line written).
- A port whose server does not speak Brivet (an HTTP-like banner) is named as such.

usage: python3 waits_test.py BRIVET BRIVET-SIM
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from brivet_sim import PASSWORD, fail, read_lines_until, start_sim

ENV = dict(os.environ, BRIVET_PASSWORD=PASSWORD)


class SilentServer:
    """Takes connections on a free loopback port and reads them without answering;
    `greeting` (if any) is sent at once to each. `connected` is set once a client
    has sent its first bytes."""

    def __init__(self, greeting=b""):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = str(self.listener.getsockname()[1])
        self.greeting = greeting
        self.connected = threading.Event()
        self.clients = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.clients.append(conn)
            if self.greeting:
                conn.sendall(self.greeting)
            threading.Thread(target=self.read, args=(conn,), daemon=True).start()

    def read(self, conn):
        while True:
            try:
                data = conn.recv(4096)
            except OSError:
                return
            if not data:
                return
            self.connected.set()

    def close(self):
        self.listener.close()
        for c in self.clients:
            c.close()


def stop_a_wait(brivet, args, which):
    """brivet waits for an answer that never comes; the signal ends it at once."""
    server = SilentServer()
    try:
        p = subprocess.Popen([brivet, "--port", server.port, "--timeout", "600000", *args],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
        if not server.connected.wait(30):
            p.kill()
            fail(f"{args}: brivet never sent anything")
        started = time.monotonic()
        p.send_signal(which)
        try:
            p.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            fail(f"{args}: {which.name} did not end the wait")
        if p.returncode != -which:
            fail(f"{args}: {which.name}: exit {p.returncode}, expected death by the signal ({-which})")
        print(f"{' '.join(args)}: {which.name} ended the wait after {time.monotonic() - started:.2f} s")
    finally:
        server.close()


def live_then_stopped(brivet, port, args, count, which, last):
    """The command's first lines reach the pipe while it runs; the signal ends it
    with exit 0 and a last line that starts with `last`."""
    p = subprocess.Popen([brivet, "--port", port, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
    early, rest, _ = read_lines_until(p.stdout, count, 30)
    if len(early) < count:
        p.kill()
        p.communicate()
        fail(f"{args}: {len(early)} of {count} lines reached the pipe while it ran: {early!r}")
    p.send_signal(which)
    try:
        out, err = p.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        p.kill()
        fail(f"{args}: {which.name} did not end it")
    if p.returncode != 0:
        fail(f"{args}: {which.name}: exit {p.returncode}: {err.decode()}")
    lines = early + (rest + out).decode().splitlines()
    if not lines[-1].startswith(last):
        fail(f"{args}: last line {lines[-1]!r}, expected {last!r}...")
    print(f"{' '.join(args)}: {len(early)} lines while it ran, then {lines[-1]!r}")
    return lines


def not_brivet(brivet):
    """An HTTP-like server's banner is no Brivet answer: brivet says so."""
    banner = b"HTTP/1.1 400 Bad Request\r\nServer: something else\r\nContent-Length: 0\r\n\r\n"
    server = SilentServer(banner)
    try:
        r = subprocess.run([brivet, "--port", server.port, "--timeout", "3000", "info"], capture_output=True,
                           env=ENV, timeout=60)
        err = r.stderr.decode()
        expected = f"brivet: connecting to 127.0.0.1:{server.port}: the server there does not speak Brivet"
        if r.returncode != 1 or not err.startswith(expected):
            fail(f"a non-Brivet server: exit {r.returncode}, stderr {err!r}")
        print(f"not Brivet: {err.strip()}")
    finally:
        server.close()


def main():
    if len(sys.argv) != 3:
        fail(__doc__)
    brivet, sim_path = sys.argv[1], sys.argv[2]
    for which in (signal.SIGINT, signal.SIGTERM):
        stop_a_wait(brivet, ["info"], which)
    stop_a_wait(brivet, ["usdt", "1", "7E0#1901"], signal.SIGINT)
    not_brivet(brivet)

    sim, port = start_sim(sim_path)
    try:
        with tempfile.TemporaryDirectory() as scratch:
            endless = os.path.join(scratch, "endless.sched")
            with open(endless, "w") as f:
                f.write("iterations 0\nch1 0 1 100 7E0#023E00\n")
            # The start line, then the transmissions (with the ECU's answers) as they happen.
            lines = live_then_stopped(brivet, port, ["schedule", endless, "--wait"], 3, signal.SIGINT,
                                      "schedule 1 stopped after ")
            if not lines[0].startswith("schedule 1 started: 1 message, repeated until stopped"):
                fail(f"schedule: first line {lines[0]!r}")
        # The header and two samples, 100 ms apart.
        live_then_stopped(brivet, port, ["busload", "1", "--interval", "100", "--count", "0"], 3, signal.SIGTERM,
                          "ch1 ")
    finally:
        sim.terminate()
        sim.wait(timeout=10)
    print("ok")


if __name__ == "__main__":
    main()
