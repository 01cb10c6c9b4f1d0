"""Every client of the project on one simulated bus.

One brivet-sim; on its channel 1 a J2534 application (the native pass-thru
library, loaded with ctypes as an application loads it), python-can through
`brivet socketcand` (Debian's python3 and python3-can), `brivet send` and
`brivet dump --log -`. Each sees the others' 11-bit and 29-bit frames with the
same identifier and format. (Debian's python-can socketcand client marks every
frame it receives extended: there identifiers are compared, formats on the
other clients.) A J2534 ISO 15765 exchange shows on the bus as ISO 15765-2
frames, with and without padding, and a multi-frame request reaches the ECU
through its flow control.

usage: python3 one_bus_test.py BRIVET BRIVET-SIM LIBJ2534D
"""
import ctypes
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

import can

HOST = "127.0.0.1"
WAIT = 30.0  # seconds for anything expected to happen

# J2534 values the test uses.
CAN, ISO15765 = 0x05, 0x06
CAN_29BIT_ID, CAN_ID_BOTH, ISO15765_FRAME_PAD = 0x100, 0x800, 0x40
TX_MSG_TYPE = 0x1
PASS_FILTER, FLOW_CONTROL_FILTER = 0x1, 0x3
STATUS_NOERROR, ERR_BUFFER_EMPTY = 0x00, 0x10

VIN = b"WDB2030461A123456"
VIN_WRITE = bytes([0x2E, 0xF1, 0x90]) + VIN  # a 20-byte request: first frame and consecutive frames


def fail(text):
    print("FAILED: " + text)
    sys.exit(1)


class Msg(ctypes.Structure):
    _fields_ = [("ProtocolID", ctypes.c_ulong), ("RxStatus", ctypes.c_ulong), ("TxFlags", ctypes.c_ulong),
                ("Timestamp", ctypes.c_ulong), ("DataSize", ctypes.c_ulong), ("ExtraDataIndex", ctypes.c_ulong),
                ("Data", ctypes.c_ubyte * 4128)]


def make_msg(protocol, ident, data, flags=0):
    m = Msg()
    m.ProtocolID = protocol
    m.TxFlags = flags
    payload = ident.to_bytes(4, "big") + bytes(data)
    m.DataSize = len(payload)
    ctypes.memmove(m.Data, payload, len(payload))
    return m


class PassThru:
    """The fourteen functions as an application calls them."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        for name in ("PassThruOpen", "PassThruClose", "PassThruConnect", "PassThruDisconnect", "PassThruReadMsgs",
                     "PassThruWriteMsgs", "PassThruStartMsgFilter", "PassThruGetLastError"):
            getattr(self.lib, name).restype = ctypes.c_long

    def check(self, rc, what):
        if rc != STATUS_NOERROR:
            text = ctypes.create_string_buffer(80)
            self.lib.PassThruGetLastError(text)
            fail("%s: J2534 status %d: %s" % (what, rc, text.value.decode(errors="replace")))

    def open(self):
        device = ctypes.c_ulong()
        self.check(self.lib.PassThruOpen(None, ctypes.byref(device)), "PassThruOpen")
        return device.value

    def connect(self, device, protocol, flags):
        channel = ctypes.c_ulong()
        self.check(self.lib.PassThruConnect(ctypes.c_ulong(device), ctypes.c_ulong(protocol), ctypes.c_ulong(flags),
                                            ctypes.c_ulong(500000), ctypes.byref(channel)), "PassThruConnect")
        return channel.value

    def filter(self, channel, kind, mask, pattern, flow=None):
        fid = ctypes.c_ulong()
        self.check(self.lib.PassThruStartMsgFilter(ctypes.c_ulong(channel), ctypes.c_ulong(kind), ctypes.byref(mask),
                                                   ctypes.byref(pattern), ctypes.byref(flow) if flow else None,
                                                   ctypes.byref(fid)), "PassThruStartMsgFilter")

    def write(self, channel, msg):
        n = ctypes.c_ulong(1)
        self.check(self.lib.PassThruWriteMsgs(ctypes.c_ulong(channel), ctypes.byref(msg), ctypes.byref(n),
                                              ctypes.c_ulong(1000)), "PassThruWriteMsgs")

    def read_until(self, channel, wanted, what):
        """Messages read until one satisfies wanted (identifier, RxStatus, data); that one."""
        until = time.monotonic() + WAIT
        m = Msg()
        while time.monotonic() < until:
            n = ctypes.c_ulong(1)
            rc = self.lib.PassThruReadMsgs(ctypes.c_ulong(channel), ctypes.byref(m), ctypes.byref(n),
                                           ctypes.c_ulong(200))
            if n.value == 1:
                data = bytes(m.Data[:m.DataSize])
                found = (int.from_bytes(data[:4], "big"), m.RxStatus, data[4:])
                if wanted(*found):
                    return found
            elif rc not in (ERR_BUFFER_EMPTY, 0x09):
                self.check(rc, "PassThruReadMsgs")
        fail("the J2534 application did not receive " + what)


class Dump:
    """`brivet dump --log -` on channel 1: (identifier text, data bytes) as lines come."""

    def __init__(self, brivet, port):
        self.p = subprocess.Popen([brivet, "--port", str(port), "dump", "--log", "-", "1"], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, env=dict(os.environ, BRIVET_PASSWORD="brivet"))
        self.frames = []
        self.cv = threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.p.stdout:
            m = re.match(r"\(\d+\.\d+\) ch1 ([0-9A-F]+)#([0-9A-F]*)$", line.strip())
            with self.cv:
                self.frames.append((m.group(1), bytes.fromhex(m.group(2))) if m else ("?", line.strip().encode()))
                self.cv.notify_all()

    def mark(self):
        with self.cv:
            return len(self.frames)

    def wait_for(self, ident, data_prefix, what, since=0):
        """The index of the first frame from `since` on with the identifier text and data start."""
        until = time.monotonic() + WAIT
        with self.cv:
            while True:
                for i in range(since, len(self.frames)):
                    if self.frames[i][0] == ident and self.frames[i][1].startswith(bytes(data_prefix)):
                        return i
                left = until - time.monotonic()
                if left <= 0:
                    fail("brivet dump did not show %s (%s#%s...); it showed %s" % (
                        what, ident, bytes(data_prefix).hex().upper(),
                        ["%s#%s" % (f[0], f[1].hex().upper()) for f in self.frames[since:]][-20:]))
                self.cv.wait(left)

    def stop(self):
        self.p.terminate()
        self.p.wait(10)


def start(args, pattern, what, env=None):
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    first = p.stdout.readline()
    m = re.search(pattern, first)
    if not m:
        p.kill()
        fail("%s did not start: %r" % (what, first))
    threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
    return p, int(m.group(1))


def recv_until(bus, wanted, what):
    until = time.monotonic() + WAIT
    while time.monotonic() < until:
        m = bus.recv(max(0.01, until - time.monotonic()))
        if m is not None and wanted(m):
            return m
    fail("python-can did not receive " + what)


def main():
    brivet, sim_path, j2534 = sys.argv[1:4]
    env = dict(os.environ, BRIVET_PASSWORD="brivet")
    work = tempfile.mkdtemp(prefix="one-bus-")
    config = os.path.join(work, "device.conf")
    with open(config, "w") as f:
        f.write("user = brivet\npassword = brivet\n"
                "channel = number=1 name=CAN1 type=1 mask=0x14 datamax=8\n"
                "channel = number=2 name=CAN2 type=1 mask=0x14 datamax=8\n"
                "ecu = 1 7E0 7E8 3E 00 -> 7E 00\n"
                "ecu = 1 7E0 7E8 22 F1 90 -> 62 F1 90 " + VIN.hex(" ") + "\n"
                "ecu = 1 7E0 7E8 " + VIN_WRITE.hex(" ") + " -> 6E F1 90\n")
    sim, port = start([sim_path, "--port", "0", "--config", config], r"listening on 127\.0\.0\.1:(\d+)", "brivet-sim")
    bridge, bridge_port = start([brivet, "--port", str(port), "socketcand", "--listen", HOST + ":0"],
                                r":(\d+)", "brivet socketcand", env)
    dump = Dump(brivet, port)
    settings = os.path.join(work, "j2534d.conf")
    open(settings, "w").close()
    os.environ.update(J2534D_CONFIG=settings, J2534D_IPADDRESS=HOST, J2534D_PORTNUM=str(port), BRIVET_PASSWORD="brivet")
    pt = PassThru(j2534)
    bus = can.Bus(interface="socketcand", host=HOST, port=bridge_port, channel="ch1")
    try:
        device = pt.open()
        raw = pt.connect(device, CAN, CAN_ID_BOTH)
        everything = make_msg(CAN, 0, [])
        everything.DataSize = 4
        pt.filter(raw, PASS_FILTER, everything, everything)
        # The dump and the bridge's session have their filters open once a frame of
        # another client reaches them.
        subprocess.run([brivet, "--port", str(port), "send", "1", "123#01"], env=env, check=True)
        dump.wait_for("123", [1], "the first frame")
        recv_until(bus, lambda m: m.arbitration_id == 0x123, "the first frame")

        # The J2534 application's two formats of one identifier.
        since = dump.mark()
        pt.write(raw, make_msg(CAN, 0x7E0, [0x02, 0x3E, 0x00]))
        dump.wait_for("7E0", [0x02, 0x3E, 0x00], "the application's 11-bit 7E0", since)
        recv_until(bus, lambda m: m.arbitration_id == 0x7E0 and bytes(m.data) == bytes([2, 0x3E, 0]), "11-bit 7E0")
        since = dump.mark()
        pt.write(raw, make_msg(CAN, 0x7E0, [0x02, 0x3E, 0x01], CAN_29BIT_ID))
        dump.wait_for("000007E0", [0x02, 0x3E, 0x01], "the application's 29-bit 000007E0", since)
        recv_until(bus, lambda m: m.arbitration_id == 0x7E0 and bytes(m.data) == bytes([2, 0x3E, 1]), "29-bit 7E0")

        # brivet send's frames reach the application with their formats.
        for text, ident, extended in (("7E8#0102", 0x7E8, False), ("18DAF110#0304", 0x18DAF110, True),
                                      ("000007E9#0506", 0x7E9, True)):
            subprocess.run([brivet, "--port", str(port), "send", "1", text], env=env, check=True)
            data = bytes.fromhex(text.split("#")[1])
            _, status, _ = pt.read_until(raw, lambda i, s, d: i == ident and d == data, "brivet send's " + text)
            if bool(status & CAN_29BIT_ID) != extended:
                fail("%s reached the application with RxStatus 0x%X" % (text, status))
            recv_until(bus, lambda m: m.arbitration_id == ident and bytes(m.data) == data, text)

        # python-can's frames reach the application and the dump with their formats.
        for ident, extended, text in ((0x7DF, False, "7DF"), (0x18DB33F1, True, "18DB33F1")):
            since = dump.mark()
            bus.send(can.Message(arbitration_id=ident, is_extended_id=extended, data=[0x02, 0x01, 0x00]))
            dump.wait_for(text, [0x02, 0x01, 0x00], "python-can's " + text, since)
            _, status, _ = pt.read_until(raw, lambda i, s, d: i == ident and d == bytes([2, 1, 0]), "python-can's " + text)
            if bool(status & CAN_29BIT_ID) != extended:
                fail("python-can's %s reached the application with RxStatus 0x%X" % (text, status))
        pt.lib.PassThruDisconnect(ctypes.c_ulong(raw))

        # ISO 15765 through the device's transport, seen on the bus.
        iso = pt.connect(device, ISO15765, 0)
        mask, pattern, flow = make_msg(ISO15765, 0x7FF, []), make_msg(ISO15765, 0x7E8, []), make_msg(ISO15765, 0x7E0, [])
        pt.filter(iso, FLOW_CONTROL_FILTER, mask, pattern, flow)
        for padded in (False, True):
            since = dump.mark()
            pt.write(iso, make_msg(ISO15765, 0x7E0, [0x22, 0xF1, 0x90], ISO15765_FRAME_PAD if padded else 0))
            _, _, answer = pt.read_until(iso, lambda i, s, d: i == 0x7E8 and not s & TX_MSG_TYPE,
                                         "the VIN answer" + (" (padded)" if padded else ""))
            if answer != bytes([0x62, 0xF1, 0x90]) + VIN:
                fail("the VIN answer is %s" % answer.hex())
            single = dump.wait_for("7E0", [0x03, 0x22, 0xF1, 0x90], "the single frame of the request", since)
            length = len(dump.frames[single][1])
            if length != (8 if padded else 4):
                fail("the request's single frame has %d bytes (padding %s)" % (length, padded))
            first = dump.wait_for("7E8", [0x10, 0x14, 0x62, 0xF1, 0x90], "the answer's first frame", single)
            control = dump.wait_for("7E0", [0x30], "the device's flow control", first)
            if padded and len(dump.frames[control][1]) != 8:
                fail("the device's flow control is not padded: %s" % dump.frames[control][1].hex())
            dump.wait_for("7E8", [0x21], "the answer's first consecutive frame", control)
            dump.wait_for("7E8", [0x22], "the answer's second consecutive frame", control)

        since = dump.mark()
        pt.write(iso, make_msg(ISO15765, 0x7E0, VIN_WRITE))
        _, _, answer = pt.read_until(iso, lambda i, s, d: i == 0x7E8 and not s & TX_MSG_TYPE, "the VIN write's answer")
        if answer != bytes([0x6E, 0xF1, 0x90]):
            fail("the VIN write's answer is %s" % answer.hex())
        first = dump.wait_for("7E0", [0x10, len(VIN_WRITE)] + list(VIN_WRITE[:6]), "the request's first frame", since)
        control = dump.wait_for("7E8", [0x30], "the ECU's flow control", first)
        dump.wait_for("7E0", [0x21] + list(VIN_WRITE[6:13]), "the request's first consecutive frame", control)
        dump.wait_for("7E0", [0x22] + list(VIN_WRITE[13:20]), "the request's second consecutive frame", control)
        pt.lib.PassThruClose(ctypes.c_ulong(device))
    finally:
        bus.shutdown()
        dump.stop()
        bridge.terminate()
        bridge.wait(10)
        sim.terminate()
        sim.wait(10)
    print("one bus: every client saw the others' frames in their formats")


if __name__ == "__main__":
    main()
