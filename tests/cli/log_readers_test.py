"""The log of `brivet dump --log` as the usual CAN tools read it.

brivet-sim with two ECUs (an 11-bit one on ch1, a 29-bit one on ch2) and a
stream of frames without identifier; `brivet dump 1 2 --log` while `brivet
send` puts requests in both identifier formats on the bus. The frames that
the dump showed with a CAN identifier and at most 8 data bytes must be the
log, line for line, as python-can's CanutilsLogReader, can-utils' log2asc and
tshark read it (identifier, extended flag, data; the channel where the reader
keeps it); the others are counted on stderr. python-can's logconvert then
turns the log into ASC, BLF and TRC files that read back as the same frames.

Runs with Debian's python3 and its python3-can (the `can` module):
usage: python3 log_readers_test.py BRIVET BRIVET-SIM LOG2ASC TSHARK
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import can

from brivet_sim import PASSWORD, fail, start_sim, watch

DEVICE = """\
channel = number=1 name=CAN1 type=1 mask=0x14 datamax=8
channel = number=2 name=CAN2 type=1 mask=0x14 datamax=8
ecu = 1 7E0 7E8 10 03 -> 50 03 00 32 01 F4
ecu = 1 7E0 7E8 22 F1 90 -> 62 F1 90 5A 52 42 30 53 49 4D 30 30 30 30 30 30 30 30 30 31
ecu = 1 7E0 7E8 3E 00 -> 7E 00
ecu = 2 18DA10F1 18DAF110 10 01 -> 50 01 00 32 01 F4
ecu = 2 18DA10F1 18DAF110 * -> negative
"""

# Requests in both identifier formats; the ECUs answer each in its format.
REQUESTS = [
    ("1", "7E0#0210030000000000"),
    ("1", "000007E0#0322F190"),       # a first frame comes back...
    ("1", "000007E0#3000000000000000"),  # ...and the rest after flow control
    ("2", "18DA10F1#021001"),
    ("2", "18DA10F1#021101"),         # refused: 7F 11 11
    ("1", "7E0#023E00"),
]

# Answers that must be among the logged frames: (channel, id, extended, data).
MUST = [
    ("ch1", 0x7E8, False, "065003003201F4AA"),
    ("ch1", 0x7E8, True, "101462F1905A5242"),
    ("ch1", 0x7E8, True, "213053494D303030"),
    ("ch2", 0x18DAF110, True, "065001003201F4AA"),
    ("ch2", 0x18DAF110, True, "037F1111AAAAAAAA"),
    ("ch1", 0x7E8, False, "027E00AAAAAAAAAA"),
]

DISPLAY = re.compile(r"^\(\s*\d+\.\d{6}\)\s+(ch\d+)\s+(\S+)\s+\[(\d+)\]\s*((?:[0-9A-F]{2}\s?)*)$")


def frames_shown(display):
    """The data frames of the dump's display: the ones the log takes, and the count of the others."""
    logged, left_out = [], 0
    for line in display.splitlines():
        m = DISPLAY.match(line)
        if not m:
            continue
        channel, ident, data = m.group(1), m.group(2), m.group(4).replace(" ", "")
        if len(ident) in (3, 8) and len(data) <= 16:
            logged.append((channel, int(ident, 16), len(ident) == 8, data))
        else:
            left_out += 1
    return logged, left_out


def read_python_can(path):
    return [(m.channel, m.arbitration_id, m.is_extended_id, bytes(m.data).hex().upper())
            for m in can.CanutilsLogReader(path)]


ASC_LINE = re.compile(r"^\s*\d+\.\d+\s+(\d+)\s+([0-9A-F]+)(x?)\s+Rx\s+d\s+(\d+)((?:\s+[0-9A-F]{2})*)\s*$")


def read_log2asc(log2asc, path, work):
    asc = os.path.join(work, "log2asc.asc")
    r = subprocess.run([log2asc, "-I", path, "-O", asc, "ch1", "ch2"], capture_output=True, text=True)
    if r.returncode != 0:
        fail("log2asc exited %d: %s" % (r.returncode, r.stdout + r.stderr))
    frames = []
    with open(asc) as f:
        for line in f:
            m = ASC_LINE.match(line)
            if m:
                data = m.group(5).replace(" ", "")
                if int(m.group(4)) * 2 != len(data):
                    fail("log2asc: length and data differ: " + line)
                frames.append(("ch" + m.group(1), int(m.group(2), 16), m.group(3) == "x", data))
    return frames


def read_tshark(tshark, path, work):
    env = dict(os.environ, HOME=work)  # no personal profile
    r = subprocess.run([tshark, "-r", path, "-T", "json", "-x"], capture_output=True, text=True, env=env)
    if r.returncode != 0:
        fail("tshark exited %d: %s" % (r.returncode, r.stderr))
    frames = []
    for packet in json.loads(r.stdout):
        layers = packet["_source"]["layers"]
        if "can" not in layers:
            fail("tshark read a frame that is no CAN frame: %s" % list(layers))
        c = layers["can"]
        length = int(c["can.len"])
        # The frame ends with the classic CAN frame: 4 id bytes, length, 3 reserved, 8 data bytes.
        raw = bytes.fromhex(layers["frame_raw"][0])[-16:]
        frames.append((int(c["can.id"]), c["can.flags.xtd"] == "1", raw[8:8 + length].hex().upper()))
    return frames


def main():
    brivet, sim_path, log2asc, tshark = sys.argv[1:5]
    work = tempfile.mkdtemp(prefix="brivet-log-readers-")
    sim = None
    try:
        conf = os.path.join(work, "device.conf")
        with open(conf, "w") as f:
            f.write(DEVICE)
        sim, port = start_sim(sim_path, "--traffic", "50", "--config", conf)
        env = dict(os.environ, BRIVET_PASSWORD=PASSWORD)
        base = [brivet, "--port", port]
        log = os.path.join(work, "bench.log")
        dump = subprocess.Popen(base + ["dump", "1", "2", "--duration", "3000", "--log", log],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        # The dump has opened both channels once the simulator logs its CMD_INIT on ch2.
        opened = watch(sim.stdout, r"command 1 to 1/2,")
        if not opened.wait(20):
            fail("the dump did not open its channels")
        for channel, frame in REQUESTS:
            r = subprocess.run(base + ["send", channel, frame], capture_output=True, text=True, env=env)
            if r.returncode != 0:
                fail("brivet send %s %s: %s" % (channel, frame, r.stderr))
            time.sleep(0.1)
        display, err = dump.communicate(timeout=30)
        if dump.returncode != 0:
            fail("brivet dump exited %d: %s" % (dump.returncode, err))

        expected, left_out = frames_shown(display)
        for must in MUST:
            if must not in expected:
                fail("the dump did not show %s:\n%s" % (must, display))
        if left_out == 0:
            fail("no frame without identifier arrived:\n" + display)
        summary = "brivet: %d frame%s not in the log (it holds classic CAN frames only): %d without identifier\n" % (
            left_out, "" if left_out == 1 else "s", left_out)
        if err != summary:
            fail("stderr %r, expected %r" % (err, summary))

        readers = {
            "python-can CanutilsLogReader": read_python_can(log),
            "log2asc": read_log2asc(log2asc, log, work),
        }
        for name, frames in readers.items():
            if frames != expected:
                fail("%s read\n  %s\nthe dump showed\n  %s" % (name, frames, expected))
        without_channel = [f[1:] for f in expected]
        frames = read_tshark(tshark, log, work)
        if frames != without_channel:
            fail("tshark read\n  %s\nthe dump showed\n  %s" % (frames, without_channel))

        # ASC, BLF and TRC through python-can, as docs/brivet-cli.md shows.
        for suffix in ("asc", "blf", "trc"):
            out = os.path.join(work, "bench." + suffix)
            r = subprocess.run([sys.executable, "-m", "can.logconvert", log, out], capture_output=True, text=True)
            if r.returncode != 0:
                fail("can.logconvert to %s: %s" % (suffix, r.stderr))
            frames = [(m.arbitration_id, m.is_extended_id, bytes(m.data).hex().upper()) for m in can.LogReader(out)]
            if frames != without_channel:
                fail("%s read back\n  %s\nthe dump showed\n  %s" % (suffix, frames, without_channel))

        print("%d frames read alike by python-can, log2asc and tshark (and as ASC, BLF, TRC); %d left out" %
              (len(expected), left_out))
    finally:
        if sim:
            sim.terminate()
            sim.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
