#!/usr/bin/env python3
"""Checks every name in the library's public headers against the macros that <windows.h> defines.

The macro list comes from the MinGW-w64 headers themselves: the compiler preprocesses <windows.h>
(as an ANSI and as a UNICODE program) and lists its definitions, less the compiler's own. A public
name that is also such a macro would be rewritten in a Windows program that includes <windows.h>
first, and a caller's use of it would be rewritten when it includes <windows.h> last. So each
colliding name must be shielded in its header (push_macro, #undef, pop_macro around its use), and
for each name the macro turns a caller's use into (DeleteFileA, DeleteFileW, ...) the header must
declare that name too, so that the caller's rewritten call still finds the member.

usage: check_windows_macros.py --cxx COMPILER --include DIR
"""
import argparse
import pathlib
import re
import subprocess
import sys

IDENT = re.compile(r"\b[A-Za-z_][A-Za-z0-9_]*\b")


def preprocess(cxx, source, defines=(), macros_only=False):
    args = [cxx, "-x", "c++", "-std=c++20", "-E", "-P"]
    if macros_only:
        args.append("-dM")
    args += ["-D" + d for d in defines]
    args.append("-")
    done = subprocess.run(args, input=source, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("preprocessing failed: " + " ".join(args) + "\n" + done.stderr)
    return done.stdout


def macro_names(text):
    names = set()
    for line in text.splitlines():
        m = re.match(r"#define\s+([A-Za-z_][A-Za-z0-9_]*)", line)
        if m:
            names.add(m.group(1))
    return names


def windows_macros(cxx):
    unicode = ("UNICODE", "_UNICODE")
    own = macro_names(preprocess(cxx, "", macros_only=True)) | set(unicode)
    found = set()
    for defines in ((), unicode):
        found |= macro_names(preprocess(cxx, "#include <windows.h>\n", defines, macros_only=True))
    return found - own


def expansions(cxx, names):
    """What a caller's use of each name becomes after <windows.h>, ANSI and UNICODE."""
    probe = "#include <windows.h>\n" + "".join(f"zr_probe_{n} {n}\n" for n in names)
    result = {n: set() for n in names}
    for defines in ((), ("UNICODE", "_UNICODE")):
        for line in preprocess(cxx, probe, defines).splitlines():
            m = re.match(r"\s*zr_probe_([A-Za-z0-9_]+)\s+(.*)$", line)
            if m and m.group(1) in result:
                result[m.group(1)].add(m.group(2).strip())
    return result


def code_names(text):
    """The identifiers of a header's C++ text: comments, literals and preprocessor lines left out."""
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    text = re.sub(r'"(\\.|[^"\\])*"', " ", text)
    text = re.sub(r"'(\\.|[^'\\])*'", " ", text)
    text = "\n".join(line for line in text.splitlines() if not line.lstrip().startswith("#"))
    return set(IDENT.findall(text))


def shielded(text, name):
    n = re.escape(name)
    return all(re.search(p, text, re.M) for p in (
        rf'^\s*#\s*pragma\s+push_macro\s*\(\s*"{n}"\s*\)',
        rf"^\s*#\s*undef\s+{n}\b",
        rf'^\s*#\s*pragma\s+pop_macro\s*\(\s*"{n}"\s*\)'))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--include", required=True, type=pathlib.Path)
    args = parser.parse_args()

    macros = windows_macros(args.cxx)
    if not macros:
        sys.exit("no macros found in <windows.h>")
    headers = sorted((args.include / "zrbrivet").glob("*.h"))
    if not headers:
        sys.exit(f"no public headers under {args.include}")
    print(f"{len(macros)} macros from <windows.h>, {len(headers)} public headers")

    collisions = {}
    for header in headers:
        text = header.read_text()
        for name in sorted(code_names(text) & macros):
            collisions.setdefault(name, []).append((header, text))
    faults = 0
    rewritten = expansions(args.cxx, sorted(collisions))
    for name, places in sorted(collisions.items()):
        targets = sorted(e for e in rewritten[name] if IDENT.fullmatch(e) and e != name)
        for header, text in places:
            problems = []
            if not shielded(text, name):
                problems.append("not shielded from the macro (push_macro, #undef, pop_macro)")
            missing = [t for t in targets if t not in code_names(text)]
            if missing:
                problems.append("no member for a caller's rewritten " + ", ".join(missing))
            state = "; ".join(problems) if problems else "shielded"
            what = f" (becomes {' / '.join(targets)})" if targets else ""
            print(f"{'FAIL' if problems else 'ok  '} {header.name}: {name}{what}: {state}")
            faults += bool(problems)
    if not collisions:
        print("no public name is a <windows.h> macro")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
