#!/usr/bin/env python3
"""The command lines of brivet-sim and brivet-demo: parsed like brivet's
(CLI11), with its usage errors (exit 2) and its --name=value form."""
import argparse
import errno
import os
import re
import signal
import socket
import subprocess
import sys
import time

MORE = "Run with --help for more information."


def run(cmd, timeout=10):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)


def load_failures(port):
    """Frames per channel that a client opening channel 2 receives within a second."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
        # CMD_INIT (01), context 1, mode 0, to channel 2: header, 5 body bytes, 3 pad bytes.
        c.sendall(bytes([3, 0, 1, 2, 0, 5, 1, 0, 0x01, 0x01, 0, 0, 0, 0, 0, 0]))
        data = b""
        end = time.monotonic() + 1.0
        while time.monotonic() < end:
            c.settimeout(max(0.01, end - time.monotonic()))
            try:
                chunk = c.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
    per_channel = {}
    at = 0
    while len(data) - at >= 8:
        length = (data[at + 4] << 8) | data[at + 5]
        total = 8 + ((length + 3) & ~3)
        if len(data) - at < total:
            break
        if data[at + 6] == 3 and data[at] == 1:
            per_channel[data[at + 1]] = per_channel.get(data[at + 1], 0) + 1
        at += total
    # 1000 frames/s for about a second: generous bounds for a busy machine.
    if not 100 <= per_channel.get(2, 0) <= 1200 or set(per_channel) != {2}:
        return ["brivet-sim --load=1000: frames per channel %r (want about 1000 on channel 2 only)" % per_channel]
    return []


def stop(sim):
    """SIGTERM, and kill when it does not end within 10 s."""
    sim.send_signal(signal.SIGTERM)
    try:
        sim.wait(timeout=10)
    except subprocess.TimeoutExpired:
        sim.kill()
        sim.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--demo", required=True)
    args = parser.parse_args()
    failures = []

    # (arguments, exit code, text stderr must hold)
    usage_cases = [
        (["--bogus"], 2, "The following argument was not expected: --bogus\n" + MORE),
        (["--port"], 2, "--port: 1 required UINT:INT in [0 - 65535] missing\n" + MORE),
        (["--port", "70000"], 2, "--port: Value 70000 not in range 0 to 65535\n" + MORE),
        (["--traffic", "often"], 2, "--traffic: Value often not in range 0 to 3600000\n" + MORE),
        (["--load", "9000"], 2, "--load: Value 9000 not in range 0 to 8000\n" + MORE),
        (["--load", "busy"], 2, "--load: Value busy not in range 0 to 8000\n" + MORE),
        (["--port", "0", "extra"], 2, "The following argument was not expected: extra\n" + MORE),
    ]
    for argv, code, text in usage_cases:
        r = run([args.sim] + argv)
        if r.returncode != code or text not in r.stderr:
            failures.append("brivet-sim %s: exit %d, stderr %r (want %d, %r)" % (" ".join(argv), r.returncode, r.stderr, code, text))

    r = run([args.sim, "--help"])
    if r.returncode != 0 or "Usage: brivet-sim [OPTIONS]" not in r.stdout or "ecu = CHANNEL" not in r.stdout:
        failures.append("brivet-sim --help: exit %d, stdout %r" % (r.returncode, r.stdout))

    # --name=value as brivet takes it; SIGTERM ends the server cleanly.
    sim = subprocess.Popen([args.sim, "--port=0", "--traffic=0", "--host=127.0.0.1"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
    try:
        line = sim.stdout.readline()
        if "listening on 127.0.0.1:" not in line:
            failures.append("brivet-sim --port=0 did not start: %r %r" % (line, sim.stderr.read() if sim.poll() is not None else ""))
    finally:
        if sim.poll() is None:
            sim.send_signal(signal.SIGTERM)
        try:
            sim.wait(timeout=10)
        except subprocess.TimeoutExpired:
            sim.kill()
            sim.wait()
            failures.append("brivet-sim did not stop on SIGTERM")

    # --load: a client that opens channel 2 gets that channel's traffic, and only it.
    sim = subprocess.Popen([args.sim, "--port=0", "--load=1000"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True)
    try:
        line = sim.stdout.readline()
        port = line.rsplit(":", 1)[-1].strip() if "listening on" in line else ""
        if not port:
            failures.append("brivet-sim --load did not start: %r" % line)
        else:
            failures += load_failures(int(port))
    finally:
        if sim.poll() is None:
            stop(sim)

    # A port that is taken: the system's reason. Host names and IPv6 addresses to listen on.
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        busy = taken.getsockname()[1]
        r = run([args.sim, "--port", str(busy)])
        want = "brivet-sim: cannot listen on 127.0.0.1:%d: %s\n" % (busy, os.strerror(errno.EADDRINUSE))
        if r.returncode != 1 or r.stderr != want:
            failures.append("brivet-sim on a taken port: exit %d, stderr %r (want 1, %r)" % (r.returncode, r.stderr, want))
    for host, shown, family, address in (("localhost", "localhost", socket.AF_INET, "127.0.0.1"),
                                         ("::1", "[::1]", socket.AF_INET6, "::1")):
        sim = subprocess.Popen([args.sim, "--port", "0", "--host", host], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
        try:
            line = sim.stdout.readline()
            m = re.search(r"listening on (.*):(\d+)$", line.strip())
            if not m or m.group(1) != shown:
                failures.append("brivet-sim --host %s: %r" % (host, line))
            else:
                with socket.socket(family) as c:
                    c.settimeout(10)
                    c.connect((address, int(m.group(2))))
        except OSError as e:
            failures.append("brivet-sim --host %s: cannot connect: %s" % (host, e))
        finally:
            stop(sim)

    demo_cases = [
        (["--bogus"], 2, "The following argument was not expected: --bogus\n" + MORE),
        (["--port", "0"], 2, "--port: Value 0 not in range 1 to 65535\n" + MORE),
        (["--port", "seven"], 2, "--port: Value seven not in range 1 to 65535\n" + MORE),
        (["--user"], 2, "--user: 1 required TEXT missing\n" + MORE),
    ]
    for argv, code, text in demo_cases:
        r = run([args.demo] + argv)
        if r.returncode != code or text not in r.stderr:
            failures.append("brivet-demo %s: exit %d, stderr %r (want %d, %r)" % (" ".join(argv), r.returncode, r.stderr, code, text))
    r = run([args.demo, "--help"])
    if r.returncode != 0 or "Usage: brivet-demo [OPTIONS]" not in r.stdout or "BRIVET_PASSWORD" not in r.stdout:
        failures.append("brivet-demo --help: exit %d, stdout %r" % (r.returncode, r.stdout))

    # The demo against the simulator, its options in the --name=value form.
    sim = subprocess.Popen([args.sim, "--port", "0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = sim.stdout.readline()
        port = line.rsplit(":", 1)[-1].strip() if "listening on" in line else ""
        if not port:
            failures.append("brivet-sim did not start for the demo: %r" % line)
        else:
            env = {k: v for k, v in os.environ.items() if not k.startswith("BRIVET_")}
            r = subprocess.run([args.demo, "--host=127.0.0.1", "--port=" + port, "--user=brivet"], capture_output=True,
                               text=True, timeout=60, env=env)
            if r.returncode != 0 or "1. BeginSession with 127.0.0.1:%s as user \"brivet\"" % port not in r.stdout:
                failures.append("brivet-demo --port=%s: exit %d, %r %r" % (port, r.returncode, r.stdout[-400:], r.stderr))
            # A refused registration: the status text ends with what failed, not with a colon.
            r = subprocess.run([args.demo, "--port", port], capture_output=True, text=True, timeout=60,
                               env=dict(env, BRIVET_PASSWORD="wrong"))
            want = '   failed: 11 "authorization failed: Server registration failed"\n'
            if r.returncode != 1 or not r.stdout.endswith(want):
                failures.append("brivet-demo with a wrong password: exit %d, %r" % (r.returncode, r.stdout[-200:]))
    finally:
        stop(sim)

    for f in failures:
        print("FAIL: " + f)
    if failures:
        return 1
    print("ok: the command lines of brivet-sim and brivet-demo")
    return 0


if __name__ == "__main__":
    sys.exit(main())
