#!/usr/bin/env bash
# Installs the dependencies and builds in build/. Then, with no arguments, runs the offline demo:
# fake Replicate, Freepik and Gemini services, a sidecar with throwaway keys, one job per provider
# mode (arguments other than "serve" go to the demo, e.g. --plain or --json).
#   ./scripts/run.sh serve [sidecar options]   starts the sidecar alone, as the desktop app does
set -euo pipefail
cd "$(dirname "$0")/.."
# A compiler cache, when present, is shared between clones: paths are hashed relative to here.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
if [ "${1:-}" = serve ]; then
  shift
  cmake --build build -j "$(nproc)" --target orvane-sidecar
  exec build/orvane-sidecar "$@"
fi
cmake --build build -j "$(nproc)" --target orvane-sidecar orvane-client
exec build/orvane-client demo "$@"
