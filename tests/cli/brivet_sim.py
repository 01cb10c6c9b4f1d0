"""What the command-line tests in Python share: failing with a message,
brivet-sim started on a free port, and its log watched for a line.

Imported by the tests beside it (a script's own folder is on its import path).
"""
import os
import re
import select
import subprocess
import sys
import threading
import time

PASSWORD = "brivet"


def fail(text):
    print("FAILED: " + text)
    sys.exit(1)


def start_sim(sim_path, *options):
    """brivet-sim with the options on a free port of 127.0.0.1: the process (its
    standard output and error on one pipe, read as text) and the port as text."""
    sim = subprocess.Popen([sim_path, "--port", "0", *options], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True)
    first = sim.stdout.readline()
    m = re.search(r"listening on 127\.0\.0\.1:(\d+)", first)
    if not m:
        sim.kill()
        sim.wait()
        fail("brivet-sim did not start: %r" % first)
    return sim, m.group(1)


def watch(stream, pattern):
    """An event that is set once a line of the stream matches the pattern. The
    stream is read to its end on a thread of its own, so that a full pipe never
    stops the process that writes it."""
    seen = threading.Event()

    def read():
        for line in stream:
            if re.search(pattern, line):
                seen.set()

    threading.Thread(target=read, daemon=True).start()
    return seen


def read_lines_until(stream, count, seconds):
    """Lines read from a pipe within the time (the writer still running), the rest of a
    line, and how many lines the first read brought."""
    got, buffer, first = [], b"", None
    until = time.monotonic() + seconds
    while len(got) < count and time.monotonic() < until:
        ready, _, _ = select.select([stream], [], [], 0.1)
        if not ready:
            continue
        chunk = os.read(stream.fileno(), 4096)
        if not chunk:
            break
        buffer += chunk
        *lines, buffer = buffer.split(b"\n")
        got += [line.decode() for line in lines]
        if first is None:
            first = chunk.count(b"\n")
    return got, buffer, first
