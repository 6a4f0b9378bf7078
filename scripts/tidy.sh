#!/usr/bin/env bash
# Runs clang-tidy 16 (checks in .clang-tidy) over the tree's own sources, on the same clang 16
# set-up the fuzz build uses. Fails on any finding.
#   scripts/tidy.sh [path regex...]   default: every unit of sidecar/, client/, fakes/ and bench/
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${TIDY_JOBS:-$(nproc)}"
./scripts/install-deps.sh --fuzz
tidy=${CLANG_TIDY:-clang-tidy-16}
command -v "$tidy" >/dev/null || { echo "$tidy missing: scripts/install-deps.sh installs it" >&2; exit 1; }

# Only the compile commands and the generated headers are needed, not a build. libstdc++ 12 offers
# <expected> only when __cpp_concepts reaches 202002, which clang 16 implements but does not claim.
cmake -S . -B build-tidy -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_CXX_FLAGS="-U__cpp_concepts -D__cpp_concepts=202002L" -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DSIDECAR_BUILD_BENCH=ON >/dev/null
cmake --build build-tidy --target sidecar_build_info >/dev/null

filters=("$@")
[ ${#filters[@]} -gt 0 ] || filters=("^$PWD/(sidecar|client|fakes|bench)/.*\\.cpp\$")
# Units found clean before with the same text, command, checks and clang-tidy are not checked again
# (scripts/tidy-run.py says how it tells).
python3 scripts/tidy-run.py --build-dir build-tidy --jobs "$jobs" --clang-tidy "$(command -v "$tidy")" \
  --extra-arg=-Wno-unknown-warning-option "${filters[@]}"
