#!/usr/bin/env bash
# Profiles the sidecar while many pings arrive at once (8 connections x 16 in flight), the phase of
# the peer benchmark where the cost per message shows. Prints the throughput figures and the top of
# the profile; the raw profile stays in $OUT (default /tmp/sidecar-throughput.perf.data).
#   ./scripts/profile-throughput.sh [path/to/orvane-sidecar]
# Needs the load client that ../shared/bench/run.sh builds ($BENCH_WORK/deps/bin/loadclient) and
# perf (Debian package linux-perf). Figures are only meaningful on a quiet machine.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${1:-build/orvane-sidecar}
OUT=${OUT:-/tmp/sidecar-throughput.perf.data}
LC=${BENCH_WORK:-$HOME/.cache/orvane-bench}/deps/bin/loadclient
[[ -x "$LC" ]] || { echo "no load client at $LC: run ../shared/bench/run.sh --only check once" >&2; exit 1; }
command -v perf >/dev/null || { echo "perf missing: apt-get install linux-perf" >&2; exit 1; }
PREFS=$(mktemp -d)
trap 'rm -rf "$PREFS"' EXIT
exec /usr/bin/python3 - "$BIN" "$OUT" "$LC" "$PREFS/preferences.json" <<'PY'
import json, subprocess, sys
binp, out, lc, prefs = sys.argv[1:]
p = subprocess.Popen([binp, "-prefs-path", prefs], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                     stderr=subprocess.DEVNULL, text=True)
try:
    port = p.stdout.readline().strip().split(":")[1]
    def run(args):
        r = subprocess.run([lc] + args + ["--port", port, "--pid", str(p.pid)], capture_output=True, text=True, timeout=120)
        return json.loads(r.stdout.strip().splitlines()[-1])
    for _ in range(3):
        j = run(["throughput", "-c", "8", "-w", "16", "-d", "1.5", "--warm-s", "0.3"])
        print("pings/s %.0f, server CPU per ping %.2f us" % (j["rate_per_s"], j["server_cpu_us_per_msg"]))
    rec = subprocess.Popen(["perf", "record", "-g", "-o", out, "-p", str(p.pid), "--", "sleep", "2"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run(["throughput", "-c", "8", "-w", "16", "-d", "2.5", "--warm-s", "0.2"])
    rec.wait(timeout=60)
finally:
    p.kill()
    p.wait()
subprocess.run("perf report -i %s --no-children --sort dso,symbol --stdio -g none 2>/dev/null | grep '%%' | head -30 | cut -c1-180" % out,
               shell=True)
PY
