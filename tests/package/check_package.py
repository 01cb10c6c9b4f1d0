#!/usr/bin/env python3
"""Checks a release archive against a table of the paths it must hold.

The table (one entry a line, '#' starts a comment):
    <path> [when:<target>] [pe:<x86-64|i386>] [version:<a.b.c.d>]
  path     a file inside the archive, below its top-level folder;
  when     the entry is expected only when --built names the target (a tool
           that is built only in some trees); otherwise it must be absent;
  pe       the file is a Windows PE image of that machine type that carries a
           manifest resource (well-formed XML) and a version resource;
  version  the file and product version of that version resource.
The archive must hold exactly the expected files, no more."""
import argparse
import struct
import sys
import tarfile
import xml.dom.minidom
import zipfile

MACHINES = {0x8664: "x86-64", 0x014C: "i386"}
RT_VERSION, RT_MANIFEST = 16, 24


def read_table(path, built):
    expected = {}
    for raw in open(path, encoding="utf-8"):
        line = raw.split("#", 1)[0].split()
        if not line:
            continue
        attrs = dict(item.split(":", 1) for item in line[1:])
        if "when" in attrs and attrs["when"] not in built:
            continue
        expected[line[0]] = attrs
    return expected


def archive_files(path):
    """Regular files of the archive as {path below the top folder: bytes}."""
    files = {}
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as z:
            for info in z.infolist():
                if not info.is_dir():
                    files[info.filename] = z.read(info)
    else:
        with tarfile.open(path) as t:
            for m in t.getmembers():
                if m.isfile():
                    files[m.name] = t.extractfile(m).read()
                elif m.issym() or m.islnk():
                    files[m.name] = None  # a link: listed, not read
    tops = {name.split("/", 1)[0] for name in files}
    if len(tops) != 1 or any("/" not in name for name in files):
        raise SystemExit(f"{path}: expected one top-level folder, found {sorted(tops)}")
    return {name.split("/", 1)[1]: data for name, data in files.items()}


class PE:
    """Just enough of the PE format to find the machine type and the resources."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        self.machine, sections, _, _, _, opt_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        opt = pe + 24
        magic = struct.unpack_from("<H", data, opt)[0]
        dirs = opt + {0x10B: 96, 0x20B: 112}[magic]
        self.res_rva, self.res_size = struct.unpack_from("<II", data, dirs + 2 * 8)
        self.sections = []
        table = opt + opt_size
        for i in range(sections):
            vsize, va, rawsize, rawptr = struct.unpack_from("<IIII", data, table + 40 * i + 8)
            self.sections.append((va, max(vsize, rawsize), rawptr))

    def offset(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError(f"RVA {rva:#x} is in no section")

    def resources(self):
        """{type id: [data bytes of each leaf]} of the resource tree."""
        if not self.res_rva:
            return {}
        base = self.offset(self.res_rva)

        def entries(dir_off):
            named, ids = struct.unpack_from("<HH", self.data, base + dir_off + 12)
            for i in range(named + ids):
                name, target = struct.unpack_from("<II", self.data, base + dir_off + 16 + 8 * i)
                yield name, target

        def leaves(target):
            if target & 0x80000000:
                for _, t in entries(target & 0x7FFFFFFF):
                    yield from leaves(t)
            else:
                rva, size = struct.unpack_from("<II", self.data, base + target)
                start = self.offset(rva)
                yield self.data[start:start + size]

        out = {}
        for name, target in entries(0):
            if not name & 0x80000000:
                out[name] = list(leaves(target))
        return out


def version_of(block):
    sig = struct.pack("<I", 0xFEEF04BD)
    at = block.find(sig)
    if at < 0:
        raise ValueError("version resource without VS_FIXEDFILEINFO")
    fms, fls, pms, pls = struct.unpack_from("<IIII", block, at + 8)
    fmt = lambda ms, ls: f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
    return fmt(fms, fls), fmt(pms, pls)


def check_pe(name, data, attrs):
    problems = []
    try:
        pe = PE(data)
        machine = MACHINES.get(pe.machine, hex(pe.machine))
        if machine != attrs["pe"]:
            problems.append(f"{name}: machine {machine}, expected {attrs['pe']}")
        res = pe.resources()
    except (ValueError, KeyError, struct.error) as e:
        return [f"{name}: not a readable PE image ({e})"]
    manifests, versions = res.get(RT_MANIFEST, []), res.get(RT_VERSION, [])
    if not manifests:
        problems.append(f"{name}: no manifest resource")
    for m in manifests:
        try:
            root = xml.dom.minidom.parseString(m.rstrip(b"\0").strip()).documentElement
            if root.localName != "assembly":
                problems.append(f"{name}: manifest root is <{root.localName}>")
        except Exception as e:  # the XML parser raises several types
            problems.append(f"{name}: manifest is not well-formed XML ({e})")
    if not versions:
        problems.append(f"{name}: no version resource")
    for v in versions:
        try:
            fv, pv = version_of(v)
        except ValueError as e:
            problems.append(f"{name}: {e}")
            continue
        if "version" in attrs and (fv, pv) != (attrs["version"], attrs["version"]):
            problems.append(f"{name}: file/product version {fv}/{pv}, expected {attrs['version']}")
    if not problems:
        print(f"  {name}: {machine}, manifest, version {version_of(versions[0])[0]}")
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("archive")
    ap.add_argument("table")
    ap.add_argument("--built", action="append", default=[], help="a target built in this tree (repeatable)")
    ap.add_argument("--built-list", help="a file naming the optional targets built, one a line")
    a = ap.parse_args()
    built = set(a.built)
    if a.built_list:
        built |= set(open(a.built_list, encoding="utf-8").read().split())
    expected = read_table(a.table, built)
    files = archive_files(a.archive)
    problems = [f"missing: {p}" for p in sorted(set(expected) - set(files))]
    problems += [f"unexpected: {p}" for p in sorted(set(files) - set(expected))]
    for name, attrs in sorted(expected.items()):
        if name in files and "pe" in attrs:
            problems += check_pe(name, files[name], attrs)
    if problems:
        print(f"{a.archive}:\n  " + "\n  ".join(problems))
        return 1
    print(f"{a.archive}: {len(files)} files as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
