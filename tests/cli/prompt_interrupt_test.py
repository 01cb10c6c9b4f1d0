#!/usr/bin/env python3
"""Ctrl-C at brivet's password prompt ends the program and gives the terminal
its echo back. brivet runs on a pseudo-terminal; nothing listens on the port
it is given (a closed loopback port), so it never gets past connecting."""
import argparse
import os
import pty
import select
import signal
import socket
import sys
import termios
import time


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def read_until(fd, marker, seconds):
    got = b""
    until = time.monotonic() + seconds
    while marker not in got and time.monotonic() < until:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(fd, 1024)
            except OSError:
                break
            if not chunk:
                break
            got += chunk
    return got


def wait_exit(pid, seconds):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return status
        time.sleep(0.05)
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("brivet")
    args = parser.parse_args()
    env = {k: v for k, v in os.environ.items() if not k.startswith("BRIVET_")}
    port = str(closed_port())

    pid, fd = pty.fork()
    if pid == 0:
        os.execve(args.brivet, [args.brivet, "--port", port, "info"], env)
    failures = []
    prompt = read_until(fd, b"Password for brivet@127.0.0.1:" + port.encode() + b": ", 10)
    if b"Password for" not in prompt:
        failures.append("no prompt, got %r" % prompt)
    else:
        # Echo is off while the prompt waits.
        if termios.tcgetattr(fd)[3] & termios.ECHO:
            failures.append("echo is on at the prompt")
        os.write(fd, b"\x03")  # Ctrl-C: the terminal sends SIGINT to brivet
        status = wait_exit(pid, 5)
        if status is None:
            failures.append("brivet still waits 5 s after Ctrl-C at the prompt")
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        elif not (os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGINT):
            failures.append("brivet did not end by SIGINT: status %#x, output %r" % (status, read_until(fd, b"\0", 0.5)))
        elif not termios.tcgetattr(fd)[3] & termios.ECHO:
            failures.append("brivet left the terminal without echo")
    os.close(fd)

    # A typed password still goes through: brivet then tries the closed port.
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(args.brivet, [args.brivet, "--port", port, "info"], env)
    read_until(fd, b"Password for", 10)
    os.write(fd, b"brivet\n")
    after = read_until(fd, b"status 999999", 10)
    status = wait_exit(pid, 10)
    if status is None:
        failures.append("brivet did not end after a typed password")
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    elif not (os.WIFEXITED(status) and os.WEXITSTATUS(status) == 1) or b"connecting to 127.0.0.1" not in after:
        failures.append("typed password: status %#x, output %r" % (status, after))
    os.close(fd)
    for f in failures:
        print("FAIL: " + f)
    if failures:
        return 1
    print("ok: Ctrl-C at the password prompt ends brivet with the echo restored")
    return 0


if __name__ == "__main__":
    sys.exit(main())
