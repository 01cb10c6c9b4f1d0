"""A log that python-can wrote, played by `brivet play` into brivet-sim and
seen by another client's `brivet dump`.

python-can's Logger writes the .log file as `python3 -m can.logger -f x.log`
does (its CanutilsLogWriter): 11-bit and 29-bit frames on two interfaces,
a remote frame and an error frame. `brivet play LOG 2=can0 3=can1` puts the
data frames on channels 2 and 3 while `brivet dump 2 3 --log -` runs in its
own session: the dump must show them in the log's order with the same
identifier, frame format and data, and play must count what it left out.

Runs with Debian's python3 and its python3-can (the `can` module):
usage: python3 play_python_can_test.py BRIVET BRIVET-SIM
"""
import os
import re
import subprocess
import sys
import tempfile

import can

from brivet_sim import PASSWORD, fail, start_sim, watch

# (interface, identifier, extended, data), in the log's order.
FRAMES = [
    ("can0", 0x123, False, bytes([0x11, 0x22])),
    ("can1", 0x18DAF110, True, bytes([0x02, 0x10, 0x01])),
    ("can0", 0x7E0, True, bytes(range(8))),
    ("can1", 0x7FF, False, b""),
]
CHANNEL = {"can0": "ch2", "can1": "ch3"}
LOG_LINE = re.compile(r"^\(\d{10}\.\d{6}\) (ch\d+) ([0-9A-F]{3}|[0-9A-F]{8})#([0-9A-F]*)$")


def write_log(path):
    logger = can.Logger(path)
    t = 1715000000.0
    for i, (interface, ident, extended, data) in enumerate(FRAMES):
        logger(can.Message(timestamp=t + 0.05 * i, arbitration_id=ident, is_extended_id=extended, data=data,
                           channel=interface))
        if i == 1:
            logger(can.Message(timestamp=t + 0.06, arbitration_id=0x123, is_remote_frame=True, dlc=2,
                               is_extended_id=False, channel="can0"))
            logger(can.Message(timestamp=t + 0.07, arbitration_id=0x80, is_error_frame=True, dlc=8,
                               data=bytes(8), channel="can0"))
    logger.stop()


def main():
    if len(sys.argv) != 3:
        fail(__doc__)
    brivet, sim_path = sys.argv[1:3]
    with tempfile.TemporaryDirectory(prefix="brivet-play-") as work:
        log = os.path.join(work, "python-can.log")
        write_log(log)
        sim, port = start_sim(sim_path)
        try:
            env = dict(os.environ, BRIVET_PASSWORD=PASSWORD)
            base = [brivet, "--port", port]
            dump = subprocess.Popen(base + ["dump", "2", "3", "--log", "-", "--count", str(len(FRAMES)),
                                            "--duration", "20000"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
            opened = watch(sim.stdout, r"command 1 to 1/3,")
            if not opened.wait(20):
                fail("the dump did not open its channels")
            played = subprocess.run(base + ["play", log, "2=can0", "3=can1"], capture_output=True, text=True,
                                    env=env, timeout=30)
            if played.returncode != 0:
                fail("brivet play exited %d: %s" % (played.returncode, played.stderr))
            if played.stderr != "brivet: not played: 1 remote frame, 1 error frame\n":
                fail("brivet play's stderr: %r" % played.stderr)
            out, err = dump.communicate(timeout=30)
            if dump.returncode != 0:
                fail("brivet dump exited %d: %s" % (dump.returncode, err))
            seen = []
            for line in out.splitlines():
                lm = LOG_LINE.match(line)
                if not lm:
                    fail("not a log line: %r" % line)
                seen.append((lm.group(1), int(lm.group(2), 16), len(lm.group(2)) == 8, bytes.fromhex(lm.group(3))))
            expected = [(CHANNEL[i], ident, ext, data) for i, ident, ext, data in FRAMES]
            if seen != expected:
                fail("the dump saw %r, the log has %r" % (seen, expected))
        finally:
            sim.terminate()
            sim.wait(timeout=10)
    print("ok: %d frames of a python-can log played and seen by another client" % len(FRAMES))


if __name__ == "__main__":
    main()
