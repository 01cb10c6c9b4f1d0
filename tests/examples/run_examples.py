#!/usr/bin/env python3
"""Installs the library into a scratch prefix, builds examples/ against it as a
separate project and runs each program against a brivet-sim on a free loopback
port, checking exit codes and the lines each program must print. The guide's own
ways of building and running the first program (CMake and pkg-config) run too,
as the guide writes them."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

# Each example with the lines its output must hold (regular expressions, in order).
EXPECTED = {
    "first_session": [r"^device clock: \d+$", r"^data frame from channel 1$"],
    "channels": [
        r'^channel 1 "CAN1": up to 8 data bytes, header lengths 2 4$',
        r'^channel 4 "CAN4": up to 8 data bytes, header lengths 2 4$',
        r"^preset speed: 00 01 E8 48$",
        r"^preset speed: 00 0F 42 40$",
        r"^speed in force is the last preset: yes$",
        r"^looped back at \d+: 18 DA F1 10 02 10 03 00 00 00 00 00$",
    ],
    "schedule_clock": [
        r"^clock was \d+, set to 180388626432, reads \d+$",
        r"^schedule started$",
        r"^transmission 1: 07 E0 02 3E 00 00$",
        r"^transmission 2: 07 E0 02 3E 00 00$",
        r"^transmission 3: 07 E0 02 3E 00 00$",
        r"^schedule ended: yes, still kept: no$",
    ],
}


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        sys.exit(f"failed ({r.returncode}): {' '.join(map(str, cmd))}\n{r.stdout}\n{r.stderr}")
    return r.stdout


def check_output(name, out):
    lines = out.splitlines()
    pos = 0
    for pattern in EXPECTED[name]:
        while pos < len(lines) and not re.search(pattern, lines[pos]):
            pos += 1
        if pos == len(lines):
            return f"{name}: no line matching {pattern!r} (in order) in:\n{out}"
        pos += 1
    return None


def guide_routes(guide, examples, home, folder):
    """The guide's shell blocks that build and start the first program, each to run
    as written in a folder holding first_session.cpp and the guide's CMakeLists.txt,
    with HOME at the scratch home whose zrbrivet/ holds the install and nothing on
    the library path: the program must find the library by itself."""
    blocks = lambda lang: re.findall(r"```" + lang + r"\n(.*?)```", guide, re.S)
    cmake_lists = [b for b in blocks("cmake") if "find_package(zrbrivet" in b]
    routes = [b for b in blocks("sh") if re.search(r"first_session 127\.0\.0\.1 7000$", b, re.M)]
    if len(cmake_lists) != 1 or len(routes) != 2:
        sys.exit(f"the guide should show one CMakeLists.txt and two ways to build the first program, "
                 f"found {len(cmake_lists)} and {len(routes)}")
    folder.mkdir(parents=True)
    shutil.copy(Path(examples) / "first_session.cpp", folder)
    (folder / "CMakeLists.txt").write_text(cmake_lists[0])
    env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "PKG_CONFIG_PATH", "CMAKE_PREFIX_PATH")}
    env["HOME"] = str(home)
    return routes, env


def start_simulator(binary, traffic_ms):
    sim = subprocess.Popen([binary, "--port", "0", "--traffic", str(traffic_ms)],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    line = sim.stdout.readline()
    m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
    if not m:
        sim.kill()
        sys.exit(f"brivet-sim did not start: {line}{sim.stdout.read()}")
    return sim, m.group(1)


def main():
    ap = argparse.ArgumentParser()
    for opt in ("--build-dir", "--examples", "--work", "--simulator", "--cmake", "--guide"):
        ap.add_argument(opt, required=True)
    a = ap.parse_args()
    # The guide shows the first program in full: it must be the program that is tested here.
    source = (Path(a.examples) / "first_session.cpp").read_text()
    if "```cpp\n" + source + "```" not in Path(a.guide).read_text():
        sys.exit(f"{a.guide} does not show examples/first_session.cpp as it is")
    work = Path(a.work)
    shutil.rmtree(work, ignore_errors=True)
    # $HOME/zrbrivet, where the guide installs it.
    home = work / "home"
    prefix = home / "zrbrivet"
    run([a.cmake, "--install", a.build_dir, "--prefix", prefix, "--component", "Unspecified"])
    routes, route_env = guide_routes(Path(a.guide).read_text(), a.examples, home, work / "guide")
    run([a.cmake, "-S", a.examples, "-B", work / "build", "-G", "Ninja", f"-DCMAKE_PREFIX_PATH={prefix}",
         "-DEXAMPLES_WERROR=ON"])
    run([a.cmake, "--build", work / "build"])

    sim, port = start_simulator(a.simulator, 20)
    failures = []
    try:
        for name in EXPECTED:
            started = time.monotonic()
            r = subprocess.run([str(work / "build" / name), "127.0.0.1", port],
                               capture_output=True, text=True, timeout=60)
            print(f"-- {name}: exit {r.returncode} in {time.monotonic() - started:.2f} s\n{r.stdout}{r.stderr}")
            if r.returncode != 0:
                failures.append(f"{name} exited with {r.returncode}")
            elif (problem := check_output(name, r.stdout)):
                failures.append(problem)
        for block in routes:
            script = block.replace("127.0.0.1 7000", f"127.0.0.1 {port}")
            r = subprocess.run(["bash", "-euc", script], cwd=work / "guide", env=route_env,
                               capture_output=True, text=True, timeout=240)
            print(f"-- the guide's commands, exit {r.returncode}:\n{script}\n{r.stdout}{r.stderr}")
            if r.returncode != 0:
                failures.append(f"the guide's commands exited with {r.returncode}:\n{script}")
            elif (problem := check_output("first_session", r.stdout)):
                failures.append(problem)
    finally:
        sim.terminate()
        sim.wait(timeout=10)
    # Against a simulator that sends no traffic of its own, the first program says what it waited for.
    sim, quiet = start_simulator(a.simulator, 0)
    try:
        r = subprocess.run([str(work / "build" / "first_session"), "127.0.0.1", quiet],
                           capture_output=True, text=True, timeout=60)
    finally:
        sim.terminate()
        sim.wait(timeout=10)
    if r.returncode != 1 or not re.search(r"^RecvFrame \(a data frame from the device within 500 ms; brivet-sim "
                                          r"sends some with --traffic\) failed: timed out", r.stdout, re.M):
        failures.append(f"first_session without traffic: exit {r.returncode}, output {r.stdout!r}")
    # Against a port where nothing listens, the first program must fail, not hang or succeed.
    r = subprocess.run([str(work / "build" / "first_session"), "127.0.0.1", port],
                       capture_output=True, text=True, timeout=60)
    if r.returncode == 0 or "BeginSession failed" not in r.stdout:
        failures.append(f"first_session without a server: exit {r.returncode}, output {r.stdout!r}")
    if failures:
        sys.exit("\n".join(failures))
    print("every example ran as expected")


if __name__ == "__main__":
    main()
