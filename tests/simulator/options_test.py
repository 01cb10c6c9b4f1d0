#!/usr/bin/env python3
"""The command lines of brivet-sim and brivet-demo: parsed like brivet's
(CLI11), with its usage errors (exit 2) and its --name=value form."""
import argparse
import os
import signal
import subprocess
import sys

MORE = "Run with --help for more information."


def run(cmd, timeout=10):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)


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
    finally:
        sim.send_signal(signal.SIGTERM)
        try:
            sim.wait(timeout=10)
        except subprocess.TimeoutExpired:
            sim.kill()
            sim.wait()

    for f in failures:
        print("FAIL: " + f)
    if failures:
        return 1
    print("ok: the command lines of brivet-sim and brivet-demo")
    return 0


if __name__ == "__main__":
    sys.exit(main())
