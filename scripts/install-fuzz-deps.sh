#!/usr/bin/env bash
# Installs the compiler the fuzz targets need. Idempotent: apt-get runs only when something is
# missing. Reason: libFuzzer needs clang, and Debian's default clang 14 cannot parse libstdc++ 12's
# <expected>; clang 16 can once told that it implements what <expected> asks for (see
# fuzz/CMakeLists.txt and docs/decisions.md). The fuzz build uses clang 16 with libstdc++.
set -euo pipefail

packages=(clang-16 libclang-rt-16-dev)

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
