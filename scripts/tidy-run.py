#!/usr/bin/env python3
"""Runs clang-tidy over the units of a compile database, two or more at once, and remembers each
unit it found clean. A unit is checked again only when something that can change clang-tidy's
verdict changed: its preprocessed text (every header it reads, so a finding in a header is seen),
its compile command, the checks, or clang-tidy itself. The checkout's own path is taken out of all
of these, so two clones share what they remember. Findings are never remembered: a unit with one is
checked again every time.

    tidy-run.py --build-dir DIR [--jobs N] [--clang-tidy BIN] [--extra-arg ARG]... REGEX...

What it remembers is an empty file per clean unit under $TIDY_CACHE_DIR, by default a folder
"tidy" in the compiler cache's folder (so an empty compiler cache is a cold start for both), or
~/.cache/orvane-sidecar/tidy without ccache. Entries unused for 30 days are removed.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import time
from pathlib import Path

KEEP_SECONDS = 30 * 24 * 3600
# No unit takes a minute; one flow analysis (bugprone-unchecked-optional-access) was once seen to
# run for twenty. A unit past this fails with its name rather than holding CI up to its limit.
UNIT_TIMEOUT_SECONDS = 600


def cache_dir() -> Path:
    if os.environ.get("TIDY_CACHE_DIR"):
        return Path(os.environ["TIDY_CACHE_DIR"])
    try:
        ccache = subprocess.run(["ccache", "--get-config", "cache_dir"], capture_output=True, text=True,
                                check=True).stdout.strip()
        if ccache:
            return Path(ccache) / "tidy"
    except (OSError, subprocess.CalledProcessError):
        pass
    return Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache")) / "orvane-sidecar" / "tidy"


def preprocess_command(command: list[str]) -> list[str]:
    """The unit's own compile command, writing the preprocessed text to standard output."""
    out, skip = [], False
    for arg in command:
        if skip:
            skip = False
            continue
        if arg == "-o":
            skip = True
            continue
        if arg == "-c" or arg.startswith("-o"):
            continue
        out.append(arg)
    return out + ["-E", "-o", "-"]


def unit_key(entry: dict, root: bytes, base: bytes) -> str | None:
    command = entry.get("arguments") or shlex.split(entry["command"])
    pre = subprocess.run(preprocess_command(command), cwd=entry["directory"], capture_output=True)
    if pre.returncode != 0:
        return None  # clang-tidy will say why
    digest = hashlib.sha256(base)
    digest.update(" ".join(command).encode().replace(root, b"<root>"))
    digest.update(b"\0")
    digest.update(pre.stdout.replace(root, b"<root>"))
    return digest.hexdigest()


def check(entry: dict, args, root: bytes, base: bytes, store: Path) -> tuple[str, bool, bool, str]:
    """(file, clean, remembered, clang-tidy's output)."""
    key = unit_key(entry, root, base)
    stamp = store / key[:2] / key[2:] if key else None
    if stamp and stamp.exists():
        os.utime(stamp)
        return entry["file"], True, True, ""
    cmd = [args.clang_tidy, "-p", args.build_dir, "-quiet"] + [f"-extra-arg={a}" for a in args.extra_arg]
    try:
        run = subprocess.run(cmd + [entry["file"]], capture_output=True, text=True, timeout=UNIT_TIMEOUT_SECONDS)
    except subprocess.TimeoutExpired:
        return entry["file"], False, False, f"{entry['file']}: clang-tidy did not end within {UNIT_TIMEOUT_SECONDS} s\n"
    clean = run.returncode == 0
    if clean and stamp:
        stamp.parent.mkdir(parents=True, exist_ok=True)
        stamp.touch()
    # "N warnings generated." counts the system headers' suppressed ones: noise on a clean unit.
    text = run.stdout + ("" if clean else run.stderr)
    return entry["file"], clean, False, text


def prune(store: Path) -> None:
    now = time.time()
    for stamp in store.glob("??/*"):
        try:
            if now - stamp.stat().st_mtime > KEEP_SECONDS:
                stamp.unlink()
        except OSError:
            pass


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--clang-tidy", default="clang-tidy-16")
    parser.add_argument("--extra-arg", action="append", default=[])
    parser.add_argument("filters", nargs="+")
    args = parser.parse_args()

    root_path = Path(__file__).resolve().parent.parent
    root = str(root_path).encode()
    units = json.loads((Path(args.build_dir) / "compile_commands.json").read_text())
    pattern = re.compile("|".join(f"(?:{f})" for f in args.filters))
    units = [u for u in units if pattern.search(u["file"])]

    version = subprocess.run([args.clang_tidy, "--version"], capture_output=True, check=True).stdout
    config = (root_path / ".clang-tidy").read_bytes()
    base = b"\0".join([version, config, " ".join(args.extra_arg).encode(), b""])
    store = cache_dir()
    store.mkdir(parents=True, exist_ok=True)
    prune(store)

    failed, remembered = [], 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for file, clean, hit, text in pool.map(lambda u: check(u, args, root, base, store), units):
            remembered += hit
            if not clean:
                failed.append(file)
                sys.stdout.write(text)
                sys.stdout.flush()
    print(f"clang-tidy: {len(units)} units, {remembered} clean as before, {len(units) - remembered - len(failed)} "
          f"checked clean, {len(failed)} with findings")
    for file in failed:
        print(f"  findings in {os.path.relpath(file, root_path)}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
