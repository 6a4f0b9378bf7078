#!/usr/bin/env bash
# Installs the dependencies, builds the sidecar in build/ and runs it; arguments go to the sidecar.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)" --target orvane-sidecar
exec build/orvane-sidecar "$@"
