#!/usr/bin/env bash
# Checks the release packages of a build folder the way a vendor would take them: lintian on the
# .deb files, then each package unpacked into an empty folder (tar -x, dpkg-deb -x) and used from
# there: stripped hardened programs with their debug files, --version, the sidecar started (PORT
# line, /health, a WebSocket ping, SIGTERM, exit 0), the client's demo, man pages, documents, and a
# notice file naming every library in the programs.
#   scripts/check-package.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)

version=$(sed -n 's/^project(orvane-sidecar VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
commit=$(git -C "$root" rev-parse --short=12 HEAD 2>/dev/null || echo unknown)
commit=${SIDECAR_COMMIT:-$commit}
platform=linux-$(uname -m)
debarch=$(dpkg --print-architecture)
tgz=$dir/orvane-sidecar-$version-$platform.tar.gz
tgz_debug=$dir/orvane-sidecar-$version-$platform-debug.tar.gz
deb=$dir/orvane-sidecar_${version}_$debarch.deb
deb_debug=$dir/orvane-sidecar-dbgsym_${version}_$debarch.deb

fail() { echo "check-package: $*" >&2; exit 1; }
for f in "$tgz" "$tgz_debug" "$deb" "$deb_debug"; do [ -f "$f" ] || fail "missing $f"; done

work=$(mktemp -d)
sidecar_pid=""
cleanup() {
  if [ -n "$sidecar_pid" ]; then kill "$sidecar_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The .deb files: lintian without errors, the stated run-time needs.
lintian --fail-on error --tag-display-limit 0 "$deb" "$deb_debug"
fields=$(dpkg-deb --field "$deb" Depends Recommends)
grep -Eq '^Depends:.*libc6 \(>= [0-9.]+\)' <<<"$fields" || fail "Depends lacks a versioned libc6: $fields"
# libcurl4 at the lowest version the loader accepts (kMinCurlVersion, 0xXXYYZZ).
min_curl=$(sed -n 's/.*kMinCurlVersion = 0x\([0-9a-fA-F]\{6\}\).*/\1/p' "$root/sidecar/http/curl_loader.hpp")
[ -n "$min_curl" ] || fail "no kMinCurlVersion in sidecar/http/curl_loader.hpp"
min_curl=$(printf '%d.%d.%d' "0x${min_curl:0:2}" "0x${min_curl:2:2}" "0x${min_curl:4:2}")
grep -Fq "libcurl4 (>= $min_curl)" <<<"$(grep '^Recommends:' <<<"$fields")" ||
  fail "Recommends lacks libcurl4 (>= $min_curl): $fields"
echo "$fields"

# Prints the value of the port line in FILE, waiting up to 10 s for it.
port_line() {
  for _ in $(seq 100); do
    if grep -q '^PORT:' "$1"; then sed -n 's/^PORT:\([0-9]*\)$/\1/p' "$1" | head -1; return 0; fi
    sleep 0.1
  done
  return 1
}

# check_tree NAME PREFIX: the programs and documents under PREFIX (bin/, share/, lib/debug/).
check_tree() {
  local name=$1 prefix=$2 bin=$2/bin doc=$2/share/doc/orvane-sidecar debug=$2/lib/debug/.build-id
  echo "== $name"
  for f in "$bin/orvane-sidecar" "$bin/orvane-client" "$doc/README.md" "$doc/LICENSE" \
           "$doc/THIRD-PARTY-NOTICES" "$doc/protocol.schema.json" \
           "$prefix/share/man/man1/orvane-sidecar.1.gz" "$prefix/share/man/man1/orvane-client.1.gz"; do
    [ -s "$f" ] || fail "$name: missing $f"
  done
  for page in orvane-sidecar orvane-client; do
    grep -q "^\.TH \"\?${page^^}\"\? " <<<"$(zcat "$prefix/share/man/man1/$page.1.gz")" || fail "$name: $page.1 is no man page"
    # The rest of --version (commit, build type) lands under the last section of the help.
    ! grep -q "^commit " <<<"$(zcat "$prefix/share/man/man1/$page.1.gz")" || fail "$name: $page.1 has a stray commit line"
  done

  # Stripped programs, each with its debug file under its build id.
  local pairs=()
  for prog in orvane-sidecar orvane-client; do
    local p=$bin/$prog id
    file -b "$p" | grep -q ', stripped' || fail "$name: $prog is not stripped"
    id=$(readelf -n "$p" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
    [ -n "$id" ] || fail "$name: $prog has no build id"
    local d=$debug/${id:0:2}/${id:2}.debug
    [ -f "$d" ] || fail "$name: no debug file $d for $prog"
    [ "$(readelf -n "$d" 2>/dev/null | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')" = "$id" ] || fail "$name: $d is not $prog's"
    # Taken whole before it is searched: grep -q leaving early would end readelf by SIGPIPE, which
    # pipefail reports as a failure of the check.
    local sections
    sections=$(readelf -S -W "$d" 2>/dev/null || true)
    grep -q '\.debug_info' <<<"$sections" || fail "$name: $d holds no debug information"
    echo "$prog: $(stat -c %s "$p") bytes stripped, debug file ${id:0:2}/${id:2}.debug"
    pairs+=("$p:$d")
  done
  "$root/scripts/check-hardening.sh" --debug-dir "$debug" "$bin/orvane-sidecar" "$bin/orvane-client"
  "$root/scripts/check-notice.py" "$doc/THIRD-PARTY-NOTICES" "${pairs[@]}"

  # --version: the project's version, this commit, the build type.
  local want
  for prog in orvane-sidecar orvane-client; do
    want=$(printf '%s %s\ncommit %s\nbuild type Release' "$prog" "$version" "$commit")
    [ "$("$bin/$prog" --version)" = "$want" ] || fail "$name: $prog --version says: $("$bin/$prog" --version)"
  done

  # The sidecar as its desktop application runs it: standard input open, port line, then SIGTERM.
  local run=$work/$name-run
  mkdir -p "$run"
  mkfifo "$run/stdin"
  exec 3<>"$run/stdin"
  "$bin/orvane-sidecar" -prefs-path "$run/preferences.json" <"$run/stdin" >"$run/out" 2>"$run/err" &
  sidecar_pid=$!
  local port
  port=$(port_line "$run/out") || fail "$name: no port line: $(cat "$run/out" "$run/err")"
  "$bin/orvane-client" --port "$port" health | tee "$run/health"
  grep -q "\"version\":\"$version\"" "$run/health" || fail "$name: /health does not give version $version"
  "$bin/orvane-client" --port "$port" ping
  kill -TERM "$sidecar_pid"
  local status=0
  wait "$sidecar_pid" || status=$?
  sidecar_pid=""
  exec 3>&-
  [ "$status" -eq 0 ] || fail "$name: the sidecar ended with status $status after SIGTERM: $(tail -5 "$run/err")"

  # The demo starts the sidecar beside the client; its results folder goes under $run.
  TMPDIR=$run timeout 120 "$bin/orvane-client" --plain demo >"$run/demo" 2>&1 || { cat "$run/demo"; fail "$name: demo failed"; }
  tail -3 "$run/demo"
}

mkdir "$work/tar" "$work/deb"
tar -xzf "$tgz" -C "$work/tar"
tar -xzf "$tgz_debug" -C "$work/tar"
check_tree tar.gz "$work/tar/orvane-sidecar-$version-$platform"
dpkg-deb -x "$deb" "$work/deb"
dpkg-deb -x "$deb_debug" "$work/deb"
check_tree deb "$work/deb/usr"
echo "packages checked: $(cd "$dir" && ls "$(basename "$tgz")" "$(basename "$tgz_debug")" "$(basename "$deb")" "$(basename "$deb_debug")" | tr '\n' ' ')"
