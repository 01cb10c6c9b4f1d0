"""`brivet dump` ends on SIGTERM and SIGHUP as on Ctrl-C, its output and log complete.

brivet-sim's bus carries 50 frames a second with 11- and 29-bit identifiers
on every channel; `brivet dump 1 --log FILE` runs with
its standard output on a pipe. Lines must arrive while the dump runs (flushed
frame by frame when standard output is no terminal), then the signal ends it
with exit code 0: every line shown is a whole data frame line, and the log has
one complete line for each of them.

usage: python3 stop_signals_test.py BRIVET BRIVET-SIM
"""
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


def run(brivet, sim_path, which):
    with tempfile.TemporaryDirectory() as scratch:
        sim, port = start_sim(sim_path, "--load", "50")
        try:
            log = os.path.join(scratch, "dump.log")
            env = dict(os.environ, BRIVET_PASSWORD=PASSWORD)
            dump = subprocess.Popen([brivet, "--port", port, "dump", "1", "--log", log],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            early, rest, first = read_lines_until(dump.stdout, 3, 10)
            # Frame by frame, the reader gets a line or two at a time at 50 frames a second; a
            # buffered output comes a buffer (some 80 lines) at once.
            if len(early) < 3 or first > 20:
                dump.kill()
                fail(f"{which}: {len(early)} lines while the dump ran, {first} in the first read: "
                     "the output is not flushed frame by frame")
            dump.send_signal(which)
            try:
                out, err = dump.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                dump.kill()
                fail(f"{which} did not end the dump")
            if dump.returncode != 0:
                fail(f"{which}: exit code {dump.returncode}: {err.decode()}")
            lines = early + (rest + out).decode().splitlines()
            shown = []
            for line in lines:
                m = DISPLAY.match(line)
                if not m:
                    fail(f"{which}: not a whole frame line: {line!r}")
                shown.append((m.group(1), m.group(3).replace(" ", "")))
            with open(log) as f:
                logged = f.read()
            if not logged.endswith("\n"):
                fail(f"{which}: the log ends in the middle of a line")
            written = []
            for line in logged.splitlines():
                m = LOG.match(line)
                if not m:
                    fail(f"{which}: not a log line: {line!r}")
                written.append((m.group(1), m.group(2)))
            # The bus carries classic CAN frames only: every frame shown is in the log.
            if written != shown:
                fail(f"{which}: the log has {len(written)} frames, the display {len(shown)}, or they differ")
            print(f"{which.name}: {len(lines)} lines, {len(early)} of them while the dump ran")
        finally:
            sim.terminate()
            sim.wait(timeout=10)


def main():
    if len(sys.argv) != 3:
        fail(__doc__)
    for which in (signal.SIGTERM, signal.SIGHUP):
        run(sys.argv[1], sys.argv[2], which)
    print("ok")


if __name__ == "__main__":
    main()
