#!/usr/bin/env bash
# Installs the Debian packages the sidecar needs to build and test. Idempotent: it runs apt-get only
# when something is missing, and refreshes the package lists first in that case.
#   scripts/install-deps.sh [--fuzz]   --fuzz adds what the fuzz targets need
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  # the compiler cache every build uses when present, and the linker of the test programs
  ccache mold
  libboost1.81-dev libboost-json1.81-dev
  # one parser for every URL the sidecar is handed or builds (sidecar/http/url.cpp)
  libboost-url1.81-dev
  libcurl4-openssl-dev ca-certificates
  googletest libgtest-dev libgmock-dev
  # benchmarks that time a function (base64, message codec, dispatch)
  libbenchmark-dev
  python3
  # orvane-client: its command line, and the PNG pictures of the fake services
  libcli11-dev zlib1g-dev
  # tests: the protocol schema check, and the client driven in a real terminal
  python3-jsonschema tmux
  # the completion scripts, read by the shells they are for
  zsh fish
  # release packages (scripts/package.sh): man pages from --help, the .deb checks, readelf/objcopy
  help2man lintian dpkg-dev fakeroot binutils file
  # takes the unused maths library out of the sidecar's needed list (CMakeLists.txt)
  patchelf
  # the house's formatter and linter (scripts/format.sh; clang-tidy on the fuzz build's clang set-up)
  clang-format-16 clang-tidy-16
)
if [ "${1:-}" = --fuzz ]; then
  # libFuzzer needs clang, and Debian's default clang 14 cannot parse libstdc++ 12's <expected>;
  # clang 16 can once told that it implements what <expected> asks for (fuzz/CMakeLists.txt,
  # docs/decisions.md). The fuzz build uses clang 16 with libstdc++.
  packages+=(clang-16 libclang-rt-16-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "installing: ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
