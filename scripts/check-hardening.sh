#!/usr/bin/env bash
# Reads linked programs and fails unless each has the hardening of Debian's own packages:
#   PIE, full RELRO (GNU_RELRO and BIND_NOW), the stack protector (__stack_chk_fail), fortified
#   libc calls (__*_chk); and, from the program's debug file (found by build id under DEBUG_DIR),
#   that every unit of the project's own was compiled with -fstack-protector-strong and
#   -fcf-protection. The CET property note cannot show the latter: the linker drops it as soon as
#   one linked object lacks it, and Debian 12 builds its static libraries (Boost's, libstdc++)
#   without -fcf-protection.
#   scripts/check-hardening.sh [--debug-dir DEBUG_DIR] PROGRAM...
set -euo pipefail
debug_dir=""
if [ "${1:-}" = --debug-dir ]; then debug_dir=$2; shift 2; fi
[ $# -gt 0 ] || { echo "usage: $0 [--debug-dir DIR] PROGRAM..." >&2; exit 2; }
failed=0
for prog in "$@"; do
  header=$(readelf --file-header --wide "$prog")
  segments=$(readelf --program-headers --wide "$prog")
  dynamic=$(readelf --dynamic --wide "$prog")
  symbols=$(readelf --dyn-syms --wide "$prog")
  notes=$(readelf --notes --wide "$prog")
  missing=()
  grep -q 'Type:[[:space:]]*DYN' <<<"$header" && grep -q 'FLAGS_1.*PIE' <<<"$dynamic" || missing+=("PIE")
  grep -q 'GNU_RELRO' <<<"$segments" || missing+=("RELRO")
  grep -Eq 'FLAGS.*BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || missing+=("BIND_NOW (full RELRO)")
  grep -q '__stack_chk_fail' <<<"$symbols" || missing+=("stack protector")
  grep -Eq ' __[a-z_]+_chk(@|$)' <<<"$symbols" || missing+=("_FORTIFY_SOURCE")
  if [ -n "$debug_dir" ]; then
    id=$(sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p' <<<"$notes")
    debug=$debug_dir/${id:0:2}/${id:2}.debug
    if [ -z "$id" ] || [ ! -f "$debug" ]; then
      missing+=("a debug file to read the compiler flags from ($debug)")
    else
      # One line per compile unit: its name, then its producer (the compiler and its flags). The
      # project's own units have relative names (-ffile-prefix-map); the libraries' are absolute.
      units=$(readelf --debug-dump=info --dwarf-depth=1 "$debug" 2>/dev/null | awk '
        /DW_TAG_compile_unit/ { if (name != "") print name "\t" producer; name = ""; producer = "" }
        /DW_AT_producer/ { sub(/.*\): /, ""); producer = $0 }
        /DW_AT_name/ { sub(/.*\): /, ""); sub(/.*DW_AT_name *: /, ""); name = $0 }
        END { if (name != "") print name "\t" producer }' | grep -v '^/' || true)
      [ -n "$units" ] || missing+=("compile units of the project in $debug")
      for flag in -fstack-protector-strong -fcf-protection; do
        lacking=$(grep -v -- "$flag" <<<"$units" | cut -f1 | head -3 || true)
        [ -z "$lacking" ] || missing+=("$flag in ${lacking//$'\n'/, }")
      done
    fi
  fi
  if [ ${#missing[@]} -eq 0 ]; then
    echo "hardened: $prog"
  else
    echo "NOT hardened: $prog lacks: ${missing[*]}" >&2
    failed=1
  fi
done
exit $failed
