#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in build-fuzz/ and runs each for a bounded time, starting
# from its seeds in fuzz/corpus/<name>/. Fails when a target finds a crash or a broken property;
# the input that did it is left as build-fuzz/findings/<name>/crash-* (or leak-*, timeout-*).
#
#   scripts/fuzz.sh [seconds per target, default 25] [target names...]
#
# New inputs found along the way go to build-fuzz/corpus/<name>/, not into the tree.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

seconds="${1:-25}"
shift || true
jobs="${FUZZ_BUILD_JOBS:-2}"

./scripts/install-deps.sh --fuzz
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 "${launcher[@]}" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/fuzz_*.cpp; do
    name="$(basename "$src" .cpp)"
    targets+=("${name#fuzz_}")
  done
fi
cmake --build build-fuzz -j "$jobs" --target "${targets[@]/#/fuzz_}"

# One target runs on one core: as many run side by side as there are cores, each for its full time.
parallel="${FUZZ_PARALLEL:-$(nproc)}"
run_target() {
  local name=$1 seeds="fuzz/corpus/$1" work="build-fuzz/corpus/$1" findings="build-fuzz/findings/$1"
  mkdir -p "$work" "$findings"
  # -max_len bounds the input size; the seeds are smaller. ASan's leak check stays on.
  "build-fuzz/fuzz_$name" "$work" "$seeds" -max_total_time="$seconds" -max_len=4096 \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" \
    >"build-fuzz/fuzz_$name.log" 2>&1
}
report_target() {
  local name=$1 status=$2
  echo "== fuzz_$name for ${seconds}s"
  if [ "$status" -ne 0 ]; then
    failed+=("$name")
    tail -n 60 "build-fuzz/fuzz_$name.log"
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "build-fuzz/fuzz_$name.log" | sed 's/^/   /' || true
}

failed=()
for ((i = 0; i < ${#targets[@]}; i += parallel)); do
  batch=("${targets[@]:i:parallel}")
  pids=()
  for name in "${batch[@]}"; do
    run_target "$name" &
    pids+=($!)
  done
  for k in "${!batch[@]}"; do
    status=0
    wait "${pids[$k]}" || status=$?
    report_target "${batch[$k]}" "$status"
  done
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]} (inputs in build-fuzz/findings/)" >&2
  exit 1
fi
