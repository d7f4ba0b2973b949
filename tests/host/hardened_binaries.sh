#!/bin/sh
# Reads the built programs as a distribution's checks do: each one a
# position-independent executable, its relocations read-only after loading
# and bound at start, and the C library's checked calls in use where the
# compiler could check one.
# Run as: hardened_binaries.sh [--checked-calls] PROGRAM...
checked_calls=no
if [ "$1" = --checked-calls ]; then
  checked_calls=yes
  shift
fi
if ! command -v readelf >/dev/null 2>&1; then
  echo "readelf is needed (binutils; scripts/setup installs it)" >&2
  exit 1
fi
status=0
for program in "$@"; do
  name=$(basename "$program")
  if [ ! -f "$program" ]; then
    echo "$name: $program is not built" >&2
    status=1
    continue
  fi
  header=$(readelf -hW "$program") || { status=1; continue; }
  dynamic=$(readelf -dW "$program")
  segments=$(readelf -lW "$program")
  symbols=$(readelf --dyn-syms -W "$program")
  fault() {
    echo "$name: $1" >&2
    status=1
  }
  printf '%s\n' "$header" | grep -q 'Type:[[:space:]]*DYN' || fault "not a position-independent executable"
  printf '%s\n' "$dynamic" | grep -q '(FLAGS_1).*PIE' || fault "not marked PIE"
  printf '%s\n' "$segments" | grep -q 'GNU_RELRO' || fault "no read-only relocations (-z relro)"
  printf '%s\n' "$dynamic" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' || fault "symbols bound lazily (no -z now)"
  [ "$checked_calls" = no ] || printf '%s\n' "$symbols" | grep -Eq ' UND __[a-z_]+_chk(@|$)' ||
    fault "calls none of the C library's checked functions (built without _FORTIFY_SOURCE)"
done
[ "$status" = 0 ] && echo "hardened: $*"
exit $status
