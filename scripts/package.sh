#!/usr/bin/env bash
# The release command: installs the dependencies, makes a Release build without tests or benchmarks
# in BUILD_DIR (default build-release/), its packages with CPack, and checks them
# (scripts/check-package.sh). The packages are left in BUILD_DIR:
#   orvane-sidecar-<version>-linux-<arch>.tar.gz, orvane-sidecar_<version>_<arch>.deb and the debug
#   files' orvane-sidecar-<version>-linux-<arch>-debug.tar.gz, orvane-sidecar-dbgsym_<version>_<arch>.deb
#   scripts/package.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-release}
# The compiler cache must not rewrite paths to relative ones (its base_dir): the compiler would then
# see other names than in a build without the cache, and write them into the debug information.
export CCACHE_BASEDIR=""
# Every date in the outputs is the last commit's; archives list their members in one order.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C.UTF-8
umask 022

./scripts/install-deps.sh
cmake --fresh -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSIDECAR_BUILD_TESTS=OFF -DSIDECAR_BUILD_BENCH=OFF
# Clean: objects of an earlier build may have been compiled under other names.
cmake --build "$dir" --target clean
cmake --build "$dir" -j "${PACKAGE_JOBS:-$(nproc)}" --target package
./scripts/check-package.sh "$dir"
