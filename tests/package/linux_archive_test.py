#!/usr/bin/env python3
"""Makes the Linux archive with cpack, checks its contents against the table,
unpacks it into a scratch folder and uses it from there: the tools start and
find the library through their run path, the files their --help names are in
the tree, and programs built with the pkg-config files start with nothing on the
library path."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tarfile
from pathlib import Path

HERE = Path(__file__).resolve().parent


def run(cmd, ok=(0,), env=None):
    r = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, env=env, timeout=240)
    if r.returncode not in ok:
        sys.exit(f"exit {r.returncode}: {' '.join(map(str, cmd))}\n{r.stdout}\n{r.stderr}")
    return r


def main():
    ap = argparse.ArgumentParser()
    for opt in ("--cpack", "--config", "--work", "--table", "--built-list"):
        ap.add_argument(opt, required=True)
    a = ap.parse_args()
    work = Path(a.work)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    run([a.cpack, "--config", a.config, "-B", work / "out"])
    archives = sorted((work / "out").glob("zrbrivet-*.tar.gz"))
    if len(archives) != 1:
        sys.exit(f"expected one archive, found {archives}")
    archive = archives[0]
    run([sys.executable, HERE / "check_package.py", archive, a.table, "--built-list", a.built_list])

    with tarfile.open(archive) as t:
        t.extractall(work / "unpacked")
    (top,) = (work / "unpacked").iterdir()
    # Run from elsewhere, with nothing on the library path: the run path must do.
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    r = run([top / "bin" / "brivet-demo", "--no-such-option", "x"], ok=(2,), env=env)
    if "--no-such-option" not in r.stderr or "Run with --help" not in r.stderr:
        sys.exit(f"brivet-demo did not name the wrong option: {r.stderr}")
    r = run([top / "bin" / "brivet-sim", "--help"], env=env)
    if "Usage: brivet-sim" not in r.stdout:
        sys.exit(f"brivet-sim --help: {r.stdout}")
    helps = r.stdout
    if (top / "bin" / "brivet").exists():
        helps += run([top / "bin" / "brivet", "--help"], env=env).stdout
    # Every file of the tree that a --help names (share/...) is in the archive.
    named = set(re.findall(r"\bshare/[\w./-]*\w", helps))
    if not any(p.endswith("ecu.conf") for p in named):
        sys.exit(f"brivet-sim --help names no example file of the tree: {helps}")
    missing = [p for p in sorted(named) if not (top / p).is_file()]
    if missing:
        sys.exit(f"--help names files the archive does not hold: {missing}")

    # pkg-config finds the unpacked tree from the .pc file's own place.
    pkgconf = shutil.which("pkg-config")
    if pkgconf:
        env_pc = dict(env, PKG_CONFIG_PATH=str(top / "lib" / "pkgconfig"))
        flags = run([pkgconf, "--cflags", "--libs", "zrbrivet"], env=env_pc).stdout.split()
        inc = [f[2:] for f in flags if f.startswith("-I")]
        libdir = [f[2:] for f in flags if f.startswith("-L")]
        if not inc or not (Path(inc[0]) / "zrbrivet" / "zrbrivet.h").is_file():
            sys.exit(f"pkg-config include folder does not hold the headers: {flags}")
        if not libdir or not (Path(libdir[0]) / "libzrbrivet.so").exists():
            sys.exit(f"pkg-config library folder does not hold the library: {flags}")
        # Programs built with each .pc file's flags start from the unpacked tree.
        consumer = HERE.parent / "install" / "consumer"
        for package, compiler, source, expect in (
                ("zrbrivet", ["c++", "-std=c++17"], "main.cpp", r"^zrbrivet 5\.0 frame 64 "),
                ("j2534d", ["cc", "-std=c99"], "passthru.c", r"^j2534d close of no device: 26 ")):
            flags = run([pkgconf, "--cflags", "--libs", package], env=env_pc).stdout.split()
            program = work / f"pc-{package}"
            run(compiler + ["-o", program, consumer / source] + flags, env=env)
            out = run([program], env=env).stdout
            if not re.search(expect, out):
                sys.exit(f"the pkg-config build of {source} printed: {out}")
    print(f"{archive.name}: contents as expected, tools run from the unpacked tree")


if __name__ == "__main__":
    main()
