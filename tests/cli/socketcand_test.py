"""`brivet socketcand` with the socketcand clients engineers use.

brivet-sim (its default device: four CAN channels, the simulated ECU on ch1
answering 7E0 on 7E8) behind `brivet socketcand`, driven by Debian's own
python-can (`interface="socketcand"`), its logger and player, and by plain
sockets that speak the protocol by hand where python-can does not reach
(identifier formats on the wire, BCM mode, garbage, the client bound).
The example of docs/python.md runs as the page shows it.

Runs with Debian's python3 and its python3-can (the `can` module):
usage: python3 socketcand_test.py BRIVET BRIVET-SIM PYTHON-PAGE
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import can

MAX_CLIENTS = 3
HOST = "127.0.0.1"


def fail(text):
    print("FAILED: " + text)
    sys.exit(1)


class Server:
    """A server that prints its port on its first line; the rest of its output is
    read as it comes (a full pipe would stop it) and kept in lines."""

    def __init__(self, args, pattern, what):
        self.p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  env=dict(os.environ, BRIVET_PASSWORD="brivet"))
        first = self.p.stdout.readline()
        m = re.search(pattern, first)
        if not m:
            self.p.kill()
            fail("%s did not start: %r" % (what, first + self.p.stdout.read()))
        self.port = int(m.group(1))
        self.lines = []
        self.reader = threading.Thread(target=lambda: self.lines.extend(self.p.stdout), daemon=True)
        self.reader.start()

    def interrupt(self):
        """Ctrl-C; the exit code and the output."""
        self.p.send_signal(signal.SIGINT)
        self.p.wait(timeout=20)
        self.reader.join(5)
        return self.p.returncode, "".join(self.lines)

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
        self.p.wait()
        self.reader.join(5)


class Raw:
    """A socketcand client by hand: elements in, elements out."""

    def __init__(self, port):
        self.sock = socket.create_connection((HOST, port), timeout=5)
        self.buffer = ""

    def send(self, text):
        self.sock.sendall(text.encode("latin-1"))

    def element(self, timeout=3.0):
        """The next element, or None when none comes in time (or the server closed)."""
        end = time.time() + timeout
        while True:
            m = re.search(r"<([^<>]*)>", self.buffer)
            if m:
                self.buffer = self.buffer[m.end():]
                return "<" + m.group(1) + ">"
            left = end - time.time()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                return None
            if not data:
                return None
            self.buffer += data.decode("ascii")

    def expect(self, wanted, timeout=3.0):
        got = self.element(timeout)
        if got != wanted:
            fail("expected %r, got %r" % (wanted, got))

    def frames(self, seconds):
        """The frame elements that arrive within the time: (id text, data text)."""
        out = []
        end = time.time() + seconds
        while time.time() < end:
            e = self.element(max(0.01, end - time.time()))
            if e is None:
                continue
            m = re.fullmatch(r"< frame ([0-9A-F]+) \d+\.\d{6} ([0-9A-F]*) >", e)
            if not m:
                fail("not a frame: %r" % e)
            out.append((m.group(1), m.group(2)))
        return out

    def close(self):
        self.sock.close()


def recv_until(bus, wanted, timeout=3.0):
    """The first message for which wanted(msg) holds, or None."""
    end = time.time() + timeout
    while time.time() < end:
        msg = bus.recv(max(0.01, end - time.time()))
        if msg is not None and wanted(msg):
            return msg
    return None


def is_frame(arbitration_id, data):
    return lambda m: m.arbitration_id == arbitration_id and bytes(m.data) == bytes(data)


UDS_REQUEST = [0x02, 0x10, 0x03, 0, 0, 0, 0, 0]
UDS_ANSWER = bytes.fromhex("065003003201F4AA")


def python_can(port, work, brivet, device):
    def brivet_send(frame):
        r = subprocess.run([brivet, "--port", str(device), "send", "1", frame], capture_output=True, text=True,
                           env=dict(os.environ, BRIVET_PASSWORD="brivet"))
        if r.returncode != 0:
            fail("brivet send %s: %s" % (frame, r.stderr))

    bus1 = can.Bus(interface="socketcand", host=HOST, port=port, channel="ch1")
    # The channel's own name opens it as well.
    bus2 = can.Bus(interface="socketcand", host=HOST, port=port, channel="CAN1")
    try:
        # A UDS request to the simulated ECU: both clients hear its answer.
        bus1.send(can.Message(arbitration_id=0x7E0, is_extended_id=False, data=UDS_REQUEST))
        for name, bus in (("first", bus1), ("second", bus2)):
            if recv_until(bus, is_frame(0x7E8, UDS_ANSWER)) is None:
                fail("the %s client got no answer from 7E8" % name)
        # What one client sends, the other receives (and the sender does not).
        bus2.send(can.Message(arbitration_id=0x321, is_extended_id=False, data=[1, 2, 3]))
        if recv_until(bus1, is_frame(0x321, [1, 2, 3])) is None:
            fail("the first client did not receive the second one's frame")
        bus1.send(can.Message(arbitration_id=0x18DAF110, is_extended_id=True, data=[0xAA] * 8))
        if recv_until(bus2, is_frame(0x18DAF110, [0xAA] * 8)) is None:
            fail("the second client did not receive the first one's 29-bit frame")
        if recv_until(bus1, lambda m: m.arbitration_id in (0x321, 0x18DAF110), 0.5) is not None:
            fail("a client received its own frame")
        # Another client of the device (brivet send) puts traffic on the bus.
        brivet_send("18DAF110#1122")
        brivet_send("123#")
        if recv_until(bus1, is_frame(0x18DAF110, [0x11, 0x22])) is None:
            fail("brivet send's 29-bit frame did not arrive")
        if recv_until(bus2, is_frame(0x123, [])) is None:
            fail("brivet send's frame without data did not arrive")

        # A busy stretch: python-can reads 1,024 bytes at a time, so frames arrive
        # cut in two; none may be lost.
        for i in range(150):
            bus2.send(can.Message(arbitration_id=0x400 + i, is_extended_id=False, data=i.to_bytes(8, "big")))
        got = []
        end = time.time() + 10
        while len(got) < 150 and time.time() < end:
            m = bus1.recv(0.5)
            if m is not None and 0x400 <= m.arbitration_id < 0x400 + 150:
                got.append((m.arbitration_id, bytes(m.data)))
        wanted = [(0x400 + i, i.to_bytes(8, "big")) for i in range(150)]
        if got != wanted:
            fail("%d of 150 frames came through in order" % sum(1 for g in got if g in wanted))

        # can.logger records what comes; can.player replays it through the bridge.
        log = os.path.join(work, "bench.log")
        logger = subprocess.Popen([sys.executable, "-m", "can.logger", "-i", "socketcand", "-c", "ch1",
                                   "--host=" + HOST, "--port=%d" % port, "-f", log],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(2)  # the logger has its bus open
        recorded = [(0x7E0, UDS_REQUEST), (0x555, [0x55]), (0x18DAF110, [0x01, 0x02, 0x03])]
        for arbitration_id, data in recorded:
            bus2.send(can.Message(arbitration_id=arbitration_id, data=data))
            time.sleep(0.05)
        time.sleep(1)
        logger.send_signal(signal.SIGINT)
        out, _ = logger.communicate(timeout=20)
        logged = [(m.arbitration_id, list(m.data)) for m in can.LogReader(log)]
        for frame in recorded + [(0x7E8, list(UDS_ANSWER))]:
            if frame not in logged:
                fail("can.logger did not record %s: %s\n%s" % (frame, logged, out))
        while bus1.recv(0.3) is not None:  # what bus1 heard while the logger ran
            pass
        # Replayed: bus1 sees every logged frame (and the ECU answers the request again).
        player = subprocess.run([sys.executable, "-m", "can.player", "-i", "socketcand", "-c", "ch1",
                                 "--host=" + HOST, "--port=%d" % port, log],
                                capture_output=True, text=True, timeout=60)
        if player.returncode != 0:
            fail("can.player exited %d: %s" % (player.returncode, player.stdout + player.stderr))
        seen = []
        m = bus1.recv(1.0)
        while m is not None:
            seen.append((m.arbitration_id, list(m.data)))
            m = bus1.recv(1.0)
        for frame in logged:
            if frame not in seen:
                fail("the replayed %s did not arrive: %s" % (frame, seen))
        if seen.count((0x7E8, list(UDS_ANSWER))) < 2:
            fail("the ECU did not answer the replayed request: %s" % seen)
        print("python-can: UDS through the bridge, two clients, brivet send, 150 frames in order, "
              "%d frames logged and replayed" % len(logged))
    finally:
        bus1.shutdown()
        bus2.shutdown()


def by_hand(port, brivet, sim):
    device = sim.port

    def brivet_send(frame):
        r = subprocess.run([brivet, "--port", str(device), "send", "1", frame], capture_output=True, text=True,
                           env=dict(os.environ, BRIVET_PASSWORD="brivet"))
        if r.returncode != 0:
            fail("brivet send %s: %s" % (frame, r.stderr))

    # Identifiers on the wire: three digits for 11 bits, eight for 29.
    raw = Raw(port)
    raw.expect("< hi >")
    raw.send("< open ch1 >")
    raw.expect("< ok >")
    raw.send("< rawmode >")
    raw.expect("< ok >")
    for frame in ("7E0#01", "000007E0#02", "18DAF110#", "00000001#03"):
        brivet_send(frame)
    got = raw.frames(1.0)
    if got != [("7E0", "01"), ("000007E0", "02"), ("18DAF110", ""), ("00000001", "03")]:
        fail("frames on the wire: %s" % got)
    raw.send("< echo >")
    raw.expect("< echo >")

    # Garbage gets errors; the client and the others carry on.
    bad = Raw(port)
    bad.expect("< hi >")
    bad.send("< send 7E0 1 01 >")
    bad.expect("< error no bus open (open BUS first) >")
    bad.send("< open ch9 >")
    bad.expect("< error no bus ch9 (the bridge offers ch1 ch2 ch3 ch4) >")
    bad.send("hello\r\n")
    bad.expect("< error text outside an element >")
    bad.send("< " + "x" * 9000 + " >")
    bad.expect("< error element longer than 8256 characters >")
    bad.send("< open ch1 >< rawmode >< send 7E0 9 >< send 7E0 2 01 >< send 1FFFFFFFF 0 >< bogus >")
    bad.expect("< ok >")
    bad.expect("< ok >")
    for error in ("bad data length '9' (0 to 8)", "data length 2 but 1 data bytes",
                  "bad CAN identifier '1FFFFFFFF' (hex, up to 7FF or, eight digits, 1FFFFFFF)",
                  "unknown command 'bogus'"):
        bad.expect("< error %s >" % error)
    bad.send("\x00\xff\n")
    bad.expect("< error text outside an element >")
    bad.send("< send 7E0 1 5A >")
    if raw.frames(0.5) != [("7E0", "5A")]:
        fail("the client that sent garbage could not send afterwards")
    raw.send("< send 7E0 8 02 3E 00 00 00 00 00 00 >")
    got = bad.frames(0.5)
    if got != [("7E0", "023E000000000000"), ("7E8", "027E00AAAAAAAAAA")]:
        fail("the other client's request got no answer to the client that sent garbage: %s" % got)
    if raw.frames(0.5) != [("7E8", "027E00AAAAAAAAAA")]:
        fail("the ECU's answer did not reach the client that asked")

    # The client bound: two Raw clients and one more are three; the fourth is turned away.
    third = Raw(port)
    third.expect("< hi >")
    fourth = Raw(port)
    fourth.expect("< error too many clients (at most %d) >" % MAX_CLIENTS)
    if fourth.element(1.0) is not None:
        fail("the refused client was not closed")
    fourth.close()
    third.close()
    time.sleep(0.3)
    again = Raw(port)
    again.expect("< hi >")
    again.close()
    bad.close()

    # ISO-TP mode: a transport registration; the ECU's long answer comes as one PDU.
    time.sleep(0.3)  # the bridge has seen the two clients go
    tp = Raw(port)
    tp.expect("< hi >")
    tp.send("< open ch1 >< isotpmode >< sendpdu 22F190 >< isotpconf 7E0 7E8 2 0 0 >< send 7E0 0 >")
    tp.expect("< ok >")
    tp.expect("< ok >")
    tp.expect("< error no ISO-TP channel (isotpconf first) >")
    tp.expect("< error listen mode and extended addressing are not supported >")
    tp.expect("< error not in raw or BCM mode (sendpdu sends in ISO-TP mode) >")
    tp.send("< isotpconf 7E0 7E8 0 0 0 >< sendpdu 22F190 >")
    got = tp.element()
    if not re.fullmatch(r"< pdu \d+\.\d{6} 62F1905A52423053494D30303030303030303031 >", got or ""):
        fail("ISO-TP: the answer to 22 F1 90 came as %r" % got)
    tp.send("< rawmode >")
    tp.expect("< ok >")
    tp.close()
    # The exchange ran on the bus as ISO 15765-2 frames, which the raw client on ch1 heard.
    got = raw.frames(1.0)
    kinds = [(ident, data[:2]) for ident, data in got]
    if got[:1] != [("7E0", "0322F190")] or ("7E8", "10") not in kinds or ("7E0", "30") not in kinds:
        fail("ISO-TP: the raw client saw on the bus %s" % got)

    # BCM mode: a subscription as a device filter, a cyclic send as a device schedule.
    raw.send("< bcmmode >")
    raw.expect("< ok >")
    raw.send("< subscribe 0 0 7E8 >< add 0 100000 7E0 8 02 3E 00 00 00 00 00 00 >")
    brivet_send("123#01")  # not subscribed
    got = raw.frames(1.0)
    answers = [g for g in got if g == ("7E8", "027E00AAAAAAAAAA")]
    if len(answers) < 5 or len(answers) != len(got):
        fail("BCM: the cyclic tester present (every 100 ms) gave %s in 1 s" % got)
    # The subscription is a device filter: brivet-sim logged the channel commands add
    # filter (0x48 = 72), default action (0x4B = 75) and filter mode (0x4D = 77).
    for command in (72, 75, 77):
        if not any(re.search(r"command %d to 1/1," % command, line) for line in sim.lines):
            fail("BCM: no command %d (filter) reached ch1:\n%s" % (command, "".join(sim.lines[-20:])))
    # update: the running schedule sends new data (the ECU now answers 10 03).
    raw.send("< update 7E0 8 02 10 03 00 00 00 00 00 >")
    got = raw.frames(0.5)
    if ("7E8", "065003003201F4AA") not in got:
        fail("BCM: the updated cyclic send got no 10 03 answer: %s" % got)
    # A client that opens its bus while frames stream gets each "< ok >" by itself.
    raw.send("< add 0 1000 7E0 8 02 3E 00 00 00 00 00 00 >")
    time.sleep(0.3)
    for i in range(5):
        try:
            bus = can.Bus(interface="socketcand", host=HOST, port=port, channel="ch1")
        except can.CanError as e:
            fail("python-can could not open its bus while frames streamed (try %d): %s" % (i + 1, e))
        if recv_until(bus, is_frame(0x7E8, bytes.fromhex("027E00AAAAAAAAAA")), 2.0) is None:
            fail("no tester present answer reached the new client")
        bus.shutdown()
        time.sleep(0.3)
    raw.send("< delete 7E0 >")
    time.sleep(0.3)
    raw.frames(0.3)
    if raw.frames(0.5):
        fail("BCM: frames came after the cyclic send was deleted")
    raw.send("< delete 7E0 >")
    raw.expect("< error no cyclic send of 7E0 >")
    # A content filter: a frame when the masked bytes change.
    raw.send("< filter 0 0 123 2 FF 00 >")
    time.sleep(0.2)
    for frame in ("123#0101", "123#0102", "123#0202", "124#0303"):
        brivet_send(frame)
    got = raw.frames(1.0)
    if got != [("123", "0101"), ("123", "0202")]:
        fail("BCM filter on the first byte of 123 gave %s" % got)
    raw.send("< unsubscribe 123 >< unsubscribe 123 >")
    raw.expect("< error no subscription of 123 >")
    # Raw mode ends BCM mode's cyclic sends: no more requests, so no more answers.
    raw.send("< add 0 50000 7E0 8 02 3E 00 00 00 00 00 00 >")
    time.sleep(0.3)
    raw.send("< rawmode >")
    e = raw.element()
    while e != "< ok >":  # the answers before the switch
        if e is None or not e.startswith("< frame 7E8 "):
            fail("BCM: %r before the < ok > of rawmode" % e)
        e = raw.element()
    got = raw.frames(0.6)
    if got:
        fail("the cyclic send went on in raw mode: %s" % got)
    raw.close()
    print("by hand: identifier formats, garbage, the client bound, BCM cyclic send and filters")


def page_example(page, port):
    """The example of docs/python.md, run as the page shows it (on the test's port)."""
    with open(page) as f:
        text = f.read()
    m = re.search(r"```python\n(.*?)```", text, re.S)
    if not m:
        fail("docs/python.md has no python example")
    code = m.group(1)
    if "port=29536" not in code:
        fail("the example does not use the default port 29536")
    r = subprocess.run([sys.executable, "-c", code.replace("port=29536", "port=%d" % port)],
                       capture_output=True, text=True, timeout=30)
    if r.returncode != 0 or "50 03 00 32 01 f4 aa" not in r.stdout:
        fail("the example of docs/python.md printed %r (exit %d): %s" % (r.stdout, r.returncode, r.stderr))
    print("docs/python.md example: " + r.stdout.strip().splitlines()[-1])


def options_and_device_loss(brivet, sim):
    """--channels, --listen errors, and a client whose device goes away."""
    env = dict(os.environ, BRIVET_PASSWORD="brivet")
    listen_usage = ("brivet: --listen takes ADDR:PORT with an IP address or localhost, e.g. 127.0.0.1:29536 or "
                    "[::1]:29536, not '%s'\n")
    for args, error in ((["--listen", "nonsense"], listen_usage % "nonsense"),
                        (["--listen", "127.0.0.1:70000"], listen_usage % "127.0.0.1:70000"),
                        (["--listen", "::1:0"], listen_usage % "::1:0"),
                        (["--listen", "[127.0.0.1]:0"], listen_usage % "[127.0.0.1]:0"),
                        (["--listen", "bench:0"], listen_usage % "bench:0"),
                        (["--channels", "ch2,ch9"],
                         "brivet: --channels: the device has no channel 'ch9' (it has ch1 ch2 ch3 ch4)\n")):
        r = subprocess.run([brivet, "--port", str(sim.port), "socketcand", "--listen", "127.0.0.1:0"] + args,
                           capture_output=True, text=True, env=env, timeout=20)
        if r.returncode != 2 or r.stderr != error:
            fail("socketcand %s: exit %d, %r" % (args, r.returncode, r.stderr))
    # An IPv6 loopback address in brackets.
    bridge6 = Server([brivet, "--port", str(sim.port), "socketcand", "--listen", "[::1]:0"],
                     r"socketcand listening on \[::1\]:(\d+) \(buses", "brivet socketcand --listen [::1]:0")
    try:
        with socket.create_connection(("::1", bridge6.port), timeout=10) as s6:
            s6.settimeout(10)
            hello = s6.recv(64)
            if hello != b"< hi >":
                fail("the bridge on ::1 greeted with %r" % hello)
    finally:
        bridge6.stop()
    # One client at most: the second is refused, and the log counts in the singular.
    single = Server([brivet, "--port", str(sim.port), "socketcand", "--listen", "127.0.0.1:0", "--max-clients", "1"],
                    r"socketcand listening on 127\.0\.0\.1:(\d+)", "brivet socketcand --max-clients 1")
    try:
        first = Raw(single.port)
        first.expect("< hi >")
        second = Raw(single.port)
        second.expect("< error too many clients (at most 1) >")
        second.close()
        refused = "brivet: refused a client: 1 is connected\n"
        until = time.monotonic() + 20
        while refused not in single.lines and time.monotonic() < until:
            time.sleep(0.05)
        if refused not in single.lines:
            fail("--max-clients 1: the refusal was logged as %r" % single.lines)
        first.close()
    finally:
        single.stop()
    bridge = Server([brivet, "--port", str(sim.port), "socketcand", "--listen", "127.0.0.1:0",
                     "--channels", "ch2,CAN3"],
                    r"socketcand listening on 127\.0\.0\.1:(\d+) \(buses ch2=CAN2 ch3=CAN3\)",
                    "brivet socketcand --channels")
    try:
        raw = Raw(bridge.port)
        raw.expect("< hi >")
        raw.send("< open ch1 >")
        raw.expect("< error no bus ch1 (the bridge offers ch2 ch3) >")
        # python-can's usual channel can0 is no bus of the bridge: python-can says only that no
        # "< ok >" came, the bridge's log says why (as docs/python.md shows).
        try:
            can.Bus(interface="socketcand", host="127.0.0.1", port=bridge.port, channel="can0").shutdown()
            fail("python-can opened can0 on a bridge without it")
        except can.CanError as e:
            if "< ok > message expected" not in str(e):
                fail("python-can said %r for can0" % str(e))
        refused = "brivet: client 2: open can0 refused: no bus can0 (the bridge offers ch2 ch3)\n"
        until = time.monotonic() + 20
        while refused not in bridge.lines and time.monotonic() < until:
            time.sleep(0.05)
        if refused not in bridge.lines:
            fail("the bridge did not log the refused open: %r" % bridge.lines)
        raw.send("< open CAN3 >")
        raw.expect("< ok >")
        raw.send("< open ch2 >")
        raw.expect("< error a bus is open already >")
        # The device goes away: the client hears it and is closed.
        sim.stop()
        raw.expect("< error the device session ended >", timeout=10)
        if raw.element(2.0) is not None:
            fail("the client stayed open after its device session ended")
        raw.close()
    finally:
        bridge.stop()
    print("--channels, --listen errors, the device going away")


def slow_reader(brivet, sim_path):
    """A client that does not read a busy bus costs the bridge a bounded queue, not the others."""
    sim = Server([sim_path, "--port", "0", "--load", "8000"], r"listening on 127\.0\.0\.1:(\d+)",
                 "brivet-sim --load")
    bridge = None
    try:
        bridge = Server([brivet, "--port", str(sim.port), "socketcand", "--listen", "127.0.0.1:0"],
                        r"socketcand listening on 127\.0\.0\.1:(\d+)", "brivet socketcand")
        idle = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        idle.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        idle.connect((HOST, bridge.port))
        idle.sendall(b"< open ch1 >< rawmode >")
        reader = Raw(bridge.port)
        reader.expect("< hi >")
        reader.send("< open ch1 >< rawmode >")
        reader.expect("< ok >")
        reader.expect("< ok >")
        # The client that reads nothing is offered what the reader gets: 30,000 frames
        # of about 50 bytes are more than twice the bridge's queue of 512 KiB and the
        # socket buffers behind it (a send buffer of 64 KiB, a receive buffer of 4 KiB).
        # About 4 s at the 8,000 frames per second of brivet-sim --load 8000.
        end = time.time() + 60
        frames = 0
        while frames < 30000:
            if time.time() > end:
                fail("the reading client got only %d frames in 60 s" % frames)
            if reader.element(1.0) is None:
                fail("the reading client stopped getting frames")
            frames += 1
        idle.close()
        reader.close()
        time.sleep(0.5)
        code, out = bridge.interrupt()
        if code != 0:
            fail("brivet socketcand exited %d after Ctrl-C: %s" % (code, out))
        if not re.search(r"client 1: \d+ frames dropped \(the client did not read them in time\)", out):
            fail("no frames were dropped for the client that did not read (the other got %d):\n%s" % (frames, out))
        if re.search(r"client 2: \d+ frames dropped", out):
            fail("frames were dropped for the client that read:\n" + out)
    finally:
        if bridge:
            bridge.stop()
        sim.stop()
    print("a client that does not read: its frames dropped beyond the queue; the other got %d frames" % frames)


def main():
    brivet, sim_path, page = sys.argv[1:4]
    work = tempfile.mkdtemp(prefix="brivet-socketcand-")
    sim = bridge = None
    try:
        sim = Server([sim_path, "--port", "0"], r"listening on 127\.0\.0\.1:(\d+)", "brivet-sim")
        bridge = Server([brivet, "--port", str(sim.port), "socketcand", "--listen", "127.0.0.1:0",
                         "--max-clients", str(MAX_CLIENTS)],
                        r"socketcand listening on 127\.0\.0\.1:(\d+)", "brivet socketcand")
        python_can(bridge.port, work, brivet, sim.port)
        by_hand(bridge.port, brivet, sim)
        page_example(page, bridge.port)
        code, out = bridge.interrupt()
        if code != 0:
            fail("brivet socketcand exited %d after Ctrl-C: %s" % (code, out))
        options_and_device_loss(brivet, sim)
        slow_reader(brivet, sim_path)
    finally:
        for server in (bridge, sim):
            if server:
                server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
