#!/usr/bin/python3
"""check_package.py against small PE images made here with mingw-w64: one
with everything the release table asks of a program, and ones that each lack
or spoil one thing (manifest, version resource, machine type, the image
itself). Each goes into a zip of its own with a one-line table; the check
must pass the good one and name the fault of every other. Then the tools'
entries (no resources asked for): the subsystem, and a DLL that the program
imports, missing from the zip or beside it.

usage: check_package_test.py WORK-DIR
Exits 77 (skipped) when the mingw-w64 compilers or python3-pefile are missing."""
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
CHECK = HERE / "check_package.py"
PYTHON = "/usr/bin/python3"  # Debian's, which has python3-pefile

MANIFEST = b"""<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <assemblyIdentity type="win32" name="Zr.Fixture" version="5.0.0.0"/>
</assembly>
"""

VERSION_RC = """1 VERSIONINFO
FILEVERSION {v}
PRODUCTVERSION {v}
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904B0"
    BEGIN
      VALUE "FileVersion", "{dots}"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
"""

# name: (compiler prefix, manifest bytes or None, version "a,b,c,d" or None, raw bytes instead of a build)
FIXTURES = {
    "good": ("x86_64", MANIFEST, "5,0,0,0", None),
    "bare": ("x86_64", None, None, None),
    "no-manifest": ("x86_64", None, "5,0,0,0", None),
    "no-version": ("x86_64", MANIFEST, None, None),
    "bad-xml": ("x86_64", b"<assembly><unclosed></assembly>", "5,0,0,0", None),
    "wrong-root": ("x86_64", b"<?xml version='1.0'?><configuration/>", "5,0,0,0", None),
    "old-version": ("x86_64", MANIFEST, "4,2,0,7", None),
    "32-bit": ("i686", MANIFEST, "5,0,0,0", None),
    "not-pe": (None, None, None, b"#!/bin/sh\necho not a program\n"),
    "no-pe-signature": (None, None, None, b"MZ" + b"\0" * 58 + b"\x40\0\0\0" + b"NE\0\0" + b"\0" * 64),
}

# name: (exit code, lines the report must hold)
EXPECTED = {
    "good": (0, ["bin/t.exe: x86-64, manifest, version 5.0.0.0", "1 files as expected"]),
    "bare": (1, ["bin/t.exe: no manifest resource", "bin/t.exe: no version resource"]),
    "no-manifest": (1, ["bin/t.exe: no manifest resource"]),
    "no-version": (1, ["bin/t.exe: no version resource"]),
    "bad-xml": (1, ["bin/t.exe: manifest is not well-formed XML"]),
    "wrong-root": (1, ["bin/t.exe: manifest root is <configuration>"]),
    "old-version": (1, ["bin/t.exe: file/product version 4.2.0.7/4.2.0.7, expected 5.0.0.0"]),
    "32-bit": (1, ["bin/t.exe: machine i386, expected x86-64"]),
    "not-pe": (1, ["bin/t.exe: not a readable PE image"]),
    "no-pe-signature": (1, ["bin/t.exe: not a readable PE image"]),
}
# Faults that must not be reported for a fixture (the other resource is fine).
ABSENT = {
    "no-manifest": ["no version resource"],
    "no-version": ["no manifest resource"],
    "old-version": ["no manifest", "no version"],
    "32-bit": ["no manifest", "no version"],
}


def build(work, name, arch, manifest, version):
    d = work / name
    d.mkdir()
    (d / "t.c").write_text("int main(void) { return 0; }\n")
    rc = ""
    if manifest is not None:
        (d / "t.manifest").write_bytes(manifest)
        rc += '1 24 "t.manifest"\n'
    if version is not None:
        rc += VERSION_RC.format(v=version, dots=version.replace(",", "."))
    objs = [d / "t.c"]
    if rc:
        (d / "t.rc").write_text(rc)
        subprocess.run([f"{arch}-w64-mingw32-windres", "-O", "coff", "-o", d / "t.res.o", d / "t.rc"],
                       check=True, cwd=d)
        objs.append(d / "t.res.o")
    # No default manifest from the toolchain: the fixture holds only what it names.
    subprocess.run([f"{arch}-w64-mingw32-gcc", "-o", d / "t.exe", *objs], check=True, cwd=d)
    return (d / "t.exe").read_bytes()


def check(work, name, files, table_text):
    """Runs the check on a zip of files {path below bin/: bytes} with the table; (exit code, report)."""
    archive = work / f"{name}.zip"
    with zipfile.ZipFile(archive, "w") as z:
        for path, data in files.items():
            z.writestr(f"top/bin/{path}", data)
    table = work / f"{name}.txt"
    table.write_text(table_text)
    r = subprocess.run([PYTHON, CHECK, archive, table], capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def tool_cases(work):
    """Failures of the checks that the tools' entries use: subsystem and imports."""
    d = work / "tools"
    d.mkdir()
    (d / "foo.c").write_text("__declspec(dllexport) int foo(void) { return 1; }\n")
    (d / "t.c").write_text("__declspec(dllimport) int foo(void);\nint main(void) { return foo(); }\n")
    (d / "w.c").write_text("int main(void) { return 0; }\n")
    gcc = "x86_64-w64-mingw32-gcc"
    subprocess.run([gcc, "-shared", "-o", d / "foo.dll", d / "foo.c", f"-Wl,--out-implib,{d / 'libfoo.a'}"],
                   check=True, cwd=d)
    subprocess.run([gcc, "-o", d / "t.exe", d / "t.c", d / "libfoo.a"], check=True, cwd=d)
    subprocess.run([gcc, "-mwindows", "-o", d / "w.exe", d / "w.c"], check=True, cwd=d)
    t, foo, w = ((d / n).read_bytes() for n in ("t.exe", "foo.dll", "w.exe"))
    cases = {
        # name: (files, table, exit code, lines the report must hold, texts it must not)
        "dll-beside": ({"t.exe": t, "foo.dll": foo},
                       "bin/t.exe pe:x86-64 subsystem:console\nbin/foo.dll pe:x86-64\n", 0,
                       ["bin/t.exe: x86-64", "2 files as expected"], ["imports"]),
        "dll-missing": ({"t.exe": t}, "bin/t.exe pe:x86-64\n", 1,
                        ["bin/t.exe: imports foo.dll, which is neither in bin/ nor part of Windows"], []),
        "gui-for-console": ({"w.exe": w}, "bin/w.exe pe:x86-64 subsystem:console\n", 1,
                            ["bin/w.exe: subsystem gui, expected console"], ["imports"]),
    }
    failures = []
    for name, (files, table, code, lines, absent) in cases.items():
        got, out = check(work, name, files, table)
        if got != code:
            failures.append(f"{name}: exit {got}, expected {code}\n{out}")
        failures += [f"{name}: report lacks '{line}'\n{out}" for line in lines if line not in out]
        failures += [f"{name}: report names '{text}' wrongly\n{out}" for text in absent if text in out]
    # One image on its own (--image, the Windows setup): it may import Windows' DLLs only.
    image_cases = {
        # name: (image, attributes, exit code, text the report must hold)
        "image-alone": ("w.exe", ["pe:x86-64", "subsystem:gui"], 0, "w.exe: x86-64"),
        "image-imports": ("t.exe", ["pe:x86-64"], 1, "imports foo.dll, which is neither in bin/ nor part of Windows"),
        "image-subsystem": ("w.exe", ["pe:x86-64", "subsystem:console"], 1, "subsystem gui, expected console"),
        "image-machine": ("w.exe", ["pe:i386"], 1, "machine x86-64, expected i386"),
    }
    for name, (image, attrs, code, text) in image_cases.items():
        r = subprocess.run([PYTHON, CHECK, "--image", d / image, *attrs], capture_output=True, text=True)
        out = r.stdout + r.stderr
        if r.returncode != code:
            failures.append(f"{name}: exit {r.returncode}, expected {code}\n{out}")
        if text not in out:
            failures.append(f"{name}: report lacks '{text}'\n{out}")
    return failures, len(cases) + len(image_cases)


def main():
    work = Path(sys.argv[1])
    tools = [f"{a}-w64-mingw32-{t}" for a in ("x86_64", "i686") for t in ("gcc", "windres")]
    if any(shutil.which(t) is None for t in tools):
        print("SKIPPED: mingw-w64 compilers are not installed")
        return 77
    if subprocess.run([PYTHON, "-c", "import pefile"], capture_output=True).returncode != 0:
        print("SKIPPED: python3-pefile is not installed (scripts/deps.sh installs it)")
        return 77
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    failures = []
    for name, (arch, manifest, version, raw) in FIXTURES.items():
        image = raw if raw is not None else build(work, name, arch, manifest, version)
        archive = work / f"{name}.zip"
        with zipfile.ZipFile(archive, "w") as z:
            z.writestr("top/bin/t.exe", image)
        table = work / f"{name}.txt"
        table.write_text("bin/t.exe pe:x86-64 version:5.0.0.0\n")
        r = subprocess.run([PYTHON, CHECK, archive, table], capture_output=True, text=True)
        code, lines = EXPECTED[name]
        out = r.stdout + r.stderr
        if r.returncode != code:
            failures.append(f"{name}: exit {r.returncode}, expected {code}\n{out}")
        for line in lines:
            if line not in out:
                failures.append(f"{name}: report lacks '{line}'\n{out}")
        for text in ABSENT.get(name, []):
            if text in out:
                failures.append(f"{name}: report names '{text}' wrongly\n{out}")
    more, count = tool_cases(work)
    failures += more
    for f in failures:
        print(f)
    if failures:
        return 1
    print(f"check_package: {len(FIXTURES) + count} archives judged as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
