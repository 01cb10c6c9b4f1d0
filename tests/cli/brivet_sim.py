"""What the command-line tests in Python share: failing with a message,
brivet-sim started on a free port, and its log watched for a line.

Imported by the tests beside it (a script's own folder is on its import path).
"""
import re
import subprocess
import sys
import threading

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
