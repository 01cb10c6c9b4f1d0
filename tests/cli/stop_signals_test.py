"""`brivet dump` ends on SIGTERM and SIGHUP as on Ctrl-C, its output and log complete;
a second signal ends it at once, and the log still holds every line shown.

brivet-sim's bus carries 50 frames a second with 11- and 29-bit identifiers
on every channel; `brivet dump 1 --log FILE` runs with
its standard output on a pipe. Lines must arrive while the dump runs (flushed
frame by frame when standard output is no terminal), then the signal ends it
with exit code 0: every line shown is a whole data frame line, and the log has
one complete line for each of them. Sent twice at once (as `timeout` does, to
the program and to its group, or a double Ctrl-C), the second signal ends the
program before it closes the log: every line shown must be in the log all the
same (the log may hold the one line that was about to be shown).

usage: python3 stop_signals_test.py BRIVET BRIVET-SIM
"""
import fcntl
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from brivet_sim import PASSWORD, fail, read_lines_until, start_sim

DISPLAY = re.compile(r"^\(\s*\d+\.\d{6}\)  ch1  ([0-9A-F]{3}|[0-9A-F]{8}) +\[(\d)\]((?:  (?:[0-9A-F]{2} )*[0-9A-F]{2})?)$")
LOG = re.compile(r"^\(\d{10}\.\d{6}\) ch1 ([0-9A-F]{3}|[0-9A-F]{8})#([0-9A-F]*)$")


F_SETPIPE_SZ = 1031  # Linux's fcntl to size a pipe


def blocked_writing(pid, seconds):
    """Waits until the process's main thread waits for room in a pipe."""
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        with open(f"/proc/{pid}/wchan") as f:
            where = f.read()
        if "pipe_write" in where or "pipe_wait" in where:
            return True
        time.sleep(0.01)
    return False


def caught(pid, which):
    """Whether the process still has its own handler for the signal (Linux: SigCgt)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("SigCgt:"):
                return (int(line.split()[1], 16) >> (which - 1)) & 1 == 1
    return False


def send_twice(process, which):
    """The signal, then again once the first was taken (the handler is reset on
    delivery, so a signal sent while the first is pending would merge with it)."""
    process.send_signal(which)
    until = time.monotonic() + 20
    while process.poll() is None and time.monotonic() < until:
        try:
            if not caught(process.pid, which):
                break
        except OSError:
            break
        time.sleep(0.001)
    if process.poll() is None:
        process.send_signal(which)


def run(brivet, sim_path, which, twice=False):
    name = which.name + (" twice" if twice else "")
    with tempfile.TemporaryDirectory() as scratch:
        sim, port = start_sim(sim_path, "--load", "50")
        try:
            log = os.path.join(scratch, "dump.log")
            env = dict(os.environ, BRIVET_PASSWORD=PASSWORD)
            dump = subprocess.Popen([brivet, "--port", port, "dump", "1", "--log", log],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            if twice:
                # The dump is held in a write of a line to a full pipe (made small, and not
                # read), where the first signal leaves it: the second then ends the program
                # before it could close the log.
                fcntl.fcntl(dump.stdout.fileno(), F_SETPIPE_SZ, 4096)
                if not blocked_writing(dump.pid, 30):
                    dump.kill()
                    fail(f"{name}: the dump never waited for room in its output pipe")
                early, rest = [], b""
                send_twice(dump, which)
            else:
                early, rest, first = read_lines_until(dump.stdout, 3, 10)
                # Frame by frame, the reader gets a line or two at a time at 50 frames a second; a
                # buffered output comes a buffer (some 80 lines) at once.
                if len(early) < 3 or first > 20:
                    dump.kill()
                    fail(f"{name}: {len(early)} lines while the dump ran, {first} in the first read: "
                         "the output is not flushed frame by frame")
                dump.send_signal(which)
            try:
                out, err = dump.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                dump.kill()
                fail(f"{name} did not end the dump")
            expected = -which if twice else 0
            if dump.returncode != expected:
                fail(f"{name}: exit code {dump.returncode}, not {expected}: {err.decode()}")
            lines = early + (rest + out).decode().splitlines()
            shown = []
            for line in lines:
                m = DISPLAY.match(line)
                if not m:
                    fail(f"{name}: not a whole frame line: {line!r}")
                shown.append((m.group(1), m.group(3).replace(" ", "")))
            with open(log) as f:
                logged = f.read()
            if not logged.endswith("\n"):
                fail(f"{name}: the log ends in the middle of a line")
            written = []
            for line in logged.splitlines():
                m = LOG.match(line)
                if not m:
                    fail(f"{name}: not a log line: {line!r}")
                written.append((m.group(1), m.group(2)))
            # The bus carries classic CAN frames only: every frame shown is in the log.
            complete = written == shown or (twice and written[:len(shown)] == shown and
                                             len(written) <= len(shown) + 1)
            if not complete:
                fail(f"{name}: the log has {len(written)} frames, the display {len(shown)}, or they differ")
            if twice and len(shown) < 3:
                fail(f"{name}: only {len(shown)} lines shown")
            print(f"{name}: {len(lines)} lines, {len(early)} of them read while the dump ran, "
                  f"{len(written)} in the log, exit code {dump.returncode}")
        finally:
            sim.terminate()
            sim.wait(timeout=10)


def main():
    if len(sys.argv) != 3:
        fail(__doc__)
    for which in (signal.SIGTERM, signal.SIGHUP):
        run(sys.argv[1], sys.argv[2], which)
    for which in (signal.SIGTERM, signal.SIGINT):
        run(sys.argv[1], sys.argv[2], which, twice=True)
    print("ok")


if __name__ == "__main__":
    main()
