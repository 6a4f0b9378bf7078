#!/usr/bin/env python3
"""Fails unless the notice file names every library in the programs.

The libraries are read from the programs themselves: the source files their debug information
names (headers of header-only and static libraries) and the shared libraries they load (NEEDED).
Each is traced to its Debian package, and the notice must hold a package of the same source package
(the licence texts of one source package are the same). The C library and the kernel headers are
the system's: the .deb depends on libc6, nothing of them is shipped.

    check-notice.py NOTICE PROGRAM:DEBUG_FILE...
"""
import re
import subprocess
import sys

SYSTEM_SOURCES = {"glibc", "linux"}


def run(*cmd):
    # readelf complains on stderr that a debug file has no program interpreter: it is not a program.
    return subprocess.run(cmd, check=False, capture_output=True, text=True).stdout


def debug_paths(debug_file):
    """Absolute paths of the files the DWARF line tables name."""
    paths = set()
    dirs = []
    table = None
    for line in run("readelf", "--debug-dump=rawline", debug_file).splitlines():
        if "The Directory Table" in line:
            table, dirs = "dirs", []
            continue
        if "The File Name Table" in line:
            table = "files"
            continue
        if not line.strip() or line.lstrip().startswith(("Entry", "Line Number Statements", "Offset:")):
            if not line.strip():
                table = None if table == "files" else table
            continue
        m = re.match(r"\s*(\d+)\s+(?:(\d+)\s+)?(?:\([^)]*\):\s*)?(\S.*)$", line)
        if not m or table is None:
            continue
        if table == "dirs":
            dirs.append(m.group(3))
            if m.group(3).startswith("/"):
                paths.add(m.group(3).rstrip("/") + "/")
        elif table == "files" and m.group(2) is not None:
            d = int(m.group(2))
            name = m.group(3)
            full = name if name.startswith("/") else (dirs[d] + "/" + name if d < len(dirs) else name)
            if full.startswith("/"):
                paths.add(full)
    return {p for p in paths if p.startswith("/usr/") and not p.endswith("/")}


def needed_paths(program):
    """The shared libraries the program loads, as paths dpkg knows (merged /usr: /lib or /usr/lib)."""
    libs = re.findall(r"\(NEEDED\).*\[(.+)\]", run("readelf", "--dynamic", program))
    where = {}
    for line in run("ldconfig", "-p").splitlines():
        m = re.match(r"\s*(\S+) \(([^)]*)\) => (\S+)", line)
        if m and "x86-64" in m.group(2):
            where.setdefault(m.group(1), m.group(3))
    result = set()
    for lib in libs:
        if lib not in where:
            sys.exit(f"check-notice: cannot find {lib} of {program}")
        real = run("realpath", where[lib]).strip()
        variants = []
        for p in (where[lib], real):
            variants += [p, p[4:] if p.startswith("/usr/") else "/usr" + p]
        owned = owners(variants)
        if not owned:
            sys.exit(f"check-notice: no package owns {lib} of {program} ({variants})")
        result.add(sorted(owned)[0])
    return result


def owners(paths):
    """path -> binary packages owning it, by dpkg's database."""
    found = {}
    paths = sorted(paths)
    for i in range(0, len(paths), 200):
        for line in run("dpkg-query", "-S", *paths[i:i + 200]).splitlines():
            pkgs, _, path = line.partition(": ")
            if path in paths:
                found[path] = [p.strip().split(":")[0] for p in pkgs.split(",")]
    return found


def sources(packages):
    out = run("dpkg-query", "-W", "-f=${binary:Package} ${source:Package}\n", *sorted(packages))
    return {line.split()[0].split(":")[0]: line.split()[1] for line in out.splitlines() if len(line.split()) == 2}


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    notice = open(sys.argv[1], encoding="utf-8", errors="replace").read()
    named = set(re.findall(r"^Package: (\S+) ", notice, re.M))
    named_sources = set(sources(named).values())
    failed = False
    for arg in sys.argv[2:]:
        program, _, debug_file = arg.partition(":")
        paths = debug_paths(debug_file) | needed_paths(program)
        if not paths:
            sys.exit(f"check-notice: no library file found in {program}: cannot judge the notice")
        owned = owners(paths)
        unowned = sorted(p for p in paths if p not in owned)
        if unowned:
            print(f"check-notice: {program}: files of no package: {unowned[:5]}", file=sys.stderr)
            failed = True
        pkgs = {p for ps in owned.values() for p in ps}
        src = sources(pkgs)
        need = {}
        for path, ps in owned.items():
            for p in ps:
                need.setdefault(src.get(p, p), set()).add(p)
        lacking = {s: sorted(ps) for s, ps in need.items() if s not in SYSTEM_SOURCES and s not in named_sources}
        if lacking:
            print(f"check-notice: {program}: the notice names nothing of {lacking}", file=sys.stderr)
            failed = True
        else:
            print(f"notice covers {program}: " + ", ".join(sorted(s for s in need if s not in SYSTEM_SOURCES)))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
