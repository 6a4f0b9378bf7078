#!/usr/bin/env python3
"""Writes cmake/startup-order.txt: the code sections a start, a second of idling and one short
WebSocket session run, for the link to place side by side (CMakeLists.txt, cmake/startup-order.cmake).

The kernel maps a program's file pages 64 KiB around each first touch, so code run at start spread
over the whole .text costs most of its windows in resident memory; packed together it costs a few.

    scripts/startup-order.py [BUILD_DIR]     (default build; a Release build without sanitizers)

Needs valgrind (a developer tool, never a build dependency): the program runs under callgrind, the
addresses it ran are matched to the linker's input sections through a map file of the same link.
The list is only a placement hint: a name that no longer exists is ignored by the linker, and a
stale list costs resident memory, never correctness. Run it again after larger changes of the code
that starts the program or serves a ping, and commit the list.
"""
import base64
import bisect
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "cmake", "startup-order.txt")


def relink_with_map(build, tmp):
    """The program's own link command, writing to tmp with a map file."""
    cmds = subprocess.run(["ninja", "-C", build, "-t", "commands", "orvane-sidecar"], check=True,
                          capture_output=True, text=True).stdout.strip().splitlines()
    link = cmds[-1].split(" && cd ")[0].lstrip(": &")
    # Without the current list: the new one must not depend on the old one.
    args = [a for a in shlex.split(link) if not a.endswith("startup-order.ld")]
    i = args.index("-o")
    prog = os.path.join(tmp, "orvane-sidecar")
    args[i + 1] = prog
    args.append("-Wl,-Map=" + os.path.join(tmp, "link.map"))
    subprocess.run(args, cwd=build, check=True)
    return prog, os.path.join(tmp, "link.map")


def input_sections(map_path):
    """(address, size, section, object) of every code input section the map file places."""
    out, pending, rows = None, None, []
    line_re = re.compile(r"^ (\.\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
    cont_re = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
    with open(map_path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("."):
                out, pending = line.split()[0], None
                continue
            if out != ".text":
                continue
            m = line_re.match(line)
            if m:
                rows.append((int(m[2], 16), int(m[3], 16), m[1], m[4]))
                pending = None
                continue
            m = re.match(r"^ (\.\S+)$", line)
            if m:
                pending = m[1]
                continue
            m = cont_re.match(line)
            if m and pending:
                rows.append((int(m[1], 16), int(m[2], 16), pending, m[3]))
            pending = None
    return sorted(r for r in rows if r[1] > 0)


def ws_session(port):
    """Connect, a few pings, a message the server echoes, close: what a client's first minute does."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(4096)
    if b" 101 " not in buf.split(b"\r\n")[0]:
        raise SystemExit("no WebSocket upgrade: %r" % buf[:200])
    buf = buf.split(b"\r\n\r\n", 1)[1]

    def send(opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | opcode])
        head += bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + n.to_bytes(2, "big")
        s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def recv_frame():
        nonlocal buf
        while True:
            if len(buf) >= 2:
                n, off = buf[1] & 0x7F, 2
                if n == 126 and len(buf) >= 4:
                    n, off = int.from_bytes(buf[2:4], "big"), 4
                if n < 126 and len(buf) >= off + n:
                    frame, buf = buf[off:off + n], buf[off + n:]
                    return frame
            data = s.recv(65536)
            if not data:
                return None
            buf += data

    for _ in range(20):
        send(1, b'{"type":"ping"}')
        recv_frame()
    send(1, b'{"type":"x","data":"' + b"a" * 1000 + b'"}')
    recv_frame()
    send(8, (1000).to_bytes(2, "big"))
    recv_frame()
    s.close()


def run_traced(prog, tmp, name, prefs, with_session):
    """Runs prog under callgrind; returns the set of its own instruction addresses that ran."""
    out = os.path.join(tmp, name + ".callgrind")
    p = subprocess.Popen(["valgrind", "--tool=callgrind", "--dump-instr=yes", "--compress-pos=no",
                          "--compress-strings=no", "--callgrind-out-file=" + out, prog, "-prefs-path", prefs],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = p.stdout.readline()
    if not line.startswith("PORT:"):
        raise SystemExit("%s did not start under valgrind: %r" % (prog, line))
    time.sleep(1.0)
    if with_session:
        ws_session(int(line.split(":")[1]))
        time.sleep(0.5)
    p.stdin.close()  # the program stops when its standard input closes
    p.wait(timeout=120)
    addrs, own = set(), False
    with open(out) as f:
        for l in f:
            if l.startswith("ob="):
                own = os.path.realpath(l[3:].strip()) == os.path.realpath(prog)
            elif own and l.startswith("0x"):
                addrs.add(int(l.split()[0], 16))
    return addrs


def script_entry(section, obj):
    """The linker script's name for an input section: by name when the compiler gave each function
    its own section, by object file for the few objects built without that (C start files, Boost.JSON)."""
    if section != ".text":
        return "*(%s)" % section
    m = re.match(r"^(.*)\((.*)\)$", obj)
    if m:
        return "*%s:%s(.text)" % (os.path.basename(m[1]), m[2])
    return "*%s(.text)" % os.path.basename(obj)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    if not shutil.which("valgrind"):
        raise SystemExit("valgrind missing: apt-get install valgrind")
    with tempfile.TemporaryDirectory() as tmp:
        prog, map_path = relink_with_map(build, tmp)
        sections = input_sections(map_path)
        starts = [s[0] for s in sections]
        prefs = os.path.join(tmp, "prefs", "preferences.json")
        os.makedirs(os.path.dirname(prefs))
        with open(prefs, "w") as f:
            f.write("{}\n")
        # The start and idling first, then what a session adds: a start touches only the first part.
        tiers = [run_traced(prog, tmp, "idle", prefs, False), run_traced(prog, tmp, "session", prefs, True)]
        entries, seen = [], set()
        for addrs in tiers:
            hit = set()
            for a in addrs:
                i = bisect.bisect_right(starts, a) - 1
                if i >= 0 and a < sections[i][0] + sections[i][1]:
                    hit.add(i)
            for i in sorted(hit):
                e = script_entry(sections[i][2], sections[i][3])
                if e not in seen:
                    seen.add(e)
                    entries.append(e)
    with open(OUT, "w") as f:
        f.write("# Code that a start, a second of idling and a short WebSocket session run, in that order:\n"
                "# placed first in the program so that these touch few pages. Written by\n"
                "# scripts/startup-order.py; a stale line costs memory, never correctness.\n")
        for e in entries:
            f.write(e + "\n")
    print("%d sections -> %s" % (len(entries), OUT))


if __name__ == "__main__":
    main()
