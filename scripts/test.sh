#!/usr/bin/env bash
# Installs the dependencies, builds the programs and the tests in build/ and runs the whole test
# suite. The benchmarks are not built here (nothing runs them; the linter still reads them):
# -DSIDECAR_BUILD_BENCH=ON adds them to the build.
set -euo pipefail
cd "$(dirname "$0")/.."
# A compiler cache, when present, is shared between clones: paths are hashed relative to here.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DSIDECAR_BUILD_BENCH=OFF
cmake --build build -j "$(nproc)"
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600
