#!/usr/bin/env bash
# Builds the release packages again from a copy of the checkout in another folder, without the
# compiler cache, and fails unless the programs and every package are byte-identical to those of
# BUILD_DIR (made by scripts/package.sh at the same commit).
#   scripts/check-reproducible.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
first=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
cd "$root"

# Ninja names the sources relative to the build folder when it lies inside the checkout, and those
# names are in the debug information: the second build folder sits where the first one does.
rel=$(realpath --relative-to="$root" "$first")
case "$rel" in ..*|/*) echo "check-reproducible: $first must lie inside $root" >&2; exit 2 ;; esac

other=$(mktemp -d /tmp/orvane-repro-XXXXXXXX)
trap 'rm -rf "$other"' EXIT
# The checkout's files as they are (committed or not), in a folder of another name and depth.
mkdir -p "$other/elsewhere/src"
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$other/elsewhere/src"

SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C.UTF-8
umask 022
second=$other/elsewhere/src/$rel
# No compiler cache: the objects are compiled again here, not copied from the first build's.
CCACHE_DISABLE=1 cmake -S "$other/elsewhere/src" -B "$second" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DSIDECAR_BUILD_TESTS=OFF -DSIDECAR_BUILD_BENCH=OFF -DSIDECAR_COMMIT="$(git rev-parse --short=12 HEAD)"
CCACHE_DISABLE=1 cmake --build "$second" -j "${PACKAGE_JOBS:-$(nproc)}" --target package

differ=0
for f in orvane-sidecar orvane-client \
         package/split/orvane-sidecar/orvane-sidecar package/split/orvane-client/orvane-client \
         $(cd "$first" && ls ./*.tar.gz ./*.deb); do
  if cmp -s "$first/$f" "$second/$f"; then
    echo "identical: $f ($(sha256sum <"$first/$f" | cut -c1-16))"
  else
    echo "DIFFERENT: $f" >&2
    cmp "$first/$f" "$second/$f" >&2 || true
    differ=1
  fi
done
[ "$differ" -eq 0 ] || { echo "check-reproducible: two builds of one commit differ" >&2; exit 1; }
