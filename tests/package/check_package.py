#!/usr/bin/python3
"""Checks a release archive against a table of the paths it must hold.

The table (one entry a line, '#' starts a comment):
    <path> [when:<target>] [pe:<x86-64|i386>] [subsystem:<console|gui>] [version:<a.b.c.d>]
  path       a file inside the archive, below its top-level folder;
  when       the entry is expected only when --built names the target (a tool
             that is built only in some trees); otherwise it must be absent;
  pe         the file is a Windows PE image of that machine type, and every
             DLL it imports is in the archive's bin/ or one of Windows' own
             (the zip needs nothing else to run);
  subsystem  a console program or a window (GUI) program;
  version    the image carries a manifest resource (well-formed XML) and a
             version resource with this file and product version.
The archive must hold exactly the expected files, no more.

    check_package.py --image <file> <attr>...
checks one image on its own (the Windows setup) with the attributes of a table line;
the DLLs it imports must all be Windows' own."""
import argparse
import sys
import tarfile
import xml.dom.minidom
import zipfile

try:
    import pefile  # Debian's python3-pefile
except ImportError:  # only the Windows table needs it
    pefile = None

MACHINES = {0x8664: "x86-64", 0x014C: "i386"}
SUBSYSTEMS = {2: "gui", 3: "console"}
# DLLs that come with Windows; anything else an image imports must be in the zip.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll", "gdi32.dll", "imm32.dll",
    "iphlpapi.dll", "kernel32.dll", "msvcrt.dll", "mswsock.dll", "ntdll.dll", "ole32.dll", "oleaut32.dll",
    "rpcrt4.dll", "shell32.dll", "shlwapi.dll", "ucrtbase.dll", "user32.dll", "uxtheme.dll", "version.dll",
    "winmm.dll", "ws2_32.dll",
}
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


def pe_resources(pe):
    """{type id: [data bytes of each leaf]} of the image's resource tree."""
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    out = {}

    def leaves(entry):
        if hasattr(entry, "directory"):
            for sub in entry.directory.entries:
                yield from leaves(sub)
        elif hasattr(entry, "data"):
            yield pe.get_data(entry.data.struct.OffsetToData, entry.data.struct.Size)

    directory = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for entry in directory.entries if directory else []:
        if entry.id is not None:  # types by number; named types are not ours
            out[entry.id] = list(leaves(entry))
    return out


def pe_imports(pe):
    """Names of the DLLs the image imports, lower case."""
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    return [entry.dll.decode("ascii", "replace").lower() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]


def check_pe(name, data, attrs, bin_files):
    problems = []
    try:
        pe = pefile.PE(data=data, fast_load=True)
        machine = MACHINES.get(pe.FILE_HEADER.Machine, hex(pe.FILE_HEADER.Machine))
        if machine != attrs["pe"]:
            problems.append(f"{name}: machine {machine}, expected {attrs['pe']}")
        subsystem = SUBSYSTEMS.get(pe.OPTIONAL_HEADER.Subsystem, str(pe.OPTIONAL_HEADER.Subsystem))
        if "subsystem" in attrs and subsystem != attrs["subsystem"]:
            problems.append(f"{name}: subsystem {subsystem}, expected {attrs['subsystem']}")
        for dll in pe_imports(pe):
            if dll not in SYSTEM_DLLS and not dll.startswith("api-ms-win-") and dll not in bin_files:
                problems.append(f"{name}: imports {dll}, which is neither in bin/ nor part of Windows")
        res = pe_resources(pe)
    except (pefile.PEFormatError, KeyError) as e:
        return [f"{name}: not a readable PE image ({e})"]
    found = []
    if "version" in attrs:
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
        fixed = getattr(pe, "VS_FIXEDFILEINFO", [])
        if versions and not fixed:
            problems.append(f"{name}: version resource without VS_FIXEDFILEINFO")
        fmt = lambda ms, ls: f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
        found = [(fmt(v.FileVersionMS, v.FileVersionLS), fmt(v.ProductVersionMS, v.ProductVersionLS)) for v in fixed]
        for fv, pv in found:
            if (fv, pv) != (attrs["version"], attrs["version"]):
                problems.append(f"{name}: file/product version {fv}/{pv}, expected {attrs['version']}")
    if not problems:
        print(f"  {name}: {machine}" + (f", manifest, version {found[0][0]}" if found else ""))
    return problems


def check_image(path, attr_items):
    if pefile is None:
        raise SystemExit("checking PE images needs python3-pefile: run with Debian's /usr/bin/python3")
    attrs = dict(item.split(":", 1) for item in attr_items)
    if "pe" not in attrs:
        raise SystemExit("--image needs pe:<machine>")
    with open(path, "rb") as f:
        problems = check_pe(path, f.read(), attrs, set())
    if problems:
        print("\n".join(problems))
        return 1
    return 0


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--image":
        return check_image(sys.argv[2], sys.argv[3:])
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
    if pefile is None and any("pe" in attrs for attrs in expected.values()):
        raise SystemExit("checking PE images needs python3-pefile: run with Debian's /usr/bin/python3 "
                         "(scripts/deps.sh installs the package)")
    bin_files = {p.split("/", 1)[1].lower() for p in files if p.startswith("bin/")}
    for name, attrs in sorted(expected.items()):
        if name in files and "pe" in attrs:
            problems += check_pe(name, files[name], attrs, bin_files)
    if problems:
        print(f"{a.archive}:\n  " + "\n  ".join(problems))
        return 1
    print(f"{a.archive}: {len(files)} files as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
