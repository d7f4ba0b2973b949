#!/bin/sh
# Run as root inside a mount namespace of its own: makes each folder given
# reachable by any user, also when it lies in a folder only root may enter
# (a clone in root's home, or in a mktemp -d folder). Each folder on the way
# that others cannot enter is covered, in this namespace alone, by a folder
# anyone may enter that holds only the next step of the way, the real one
# bound in. Paths do not change.
ways=$(for target in "$@"; do
  [ -n "$target" ] || continue
  dir=/
  rest=${target#/}
  while [ -n "$rest" ]; do
    step=${rest%%/*}
    rest=${rest#"$step"}
    rest=${rest#/}
    [ -z "$(find "$dir" -maxdepth 0 -perm -0001)" ] && printf '%s\t%s\n' "$dir" "$step"
    dir=${dir%/}/$step
  done
done | sort -u)
# Shallowest first: a deeper folder is reached through the binds above it.
printf "%s\n" "$ways" | cut -f1 | sort -u | awk "NF { print length, \$0 }" | sort -n | cut -d" " -f2- |
  while IFS= read -r dir; do
    cover=$(mktemp -d) && mount -t tmpfs -o mode=0755 tmpfs "$cover" || exit 1
    printf "%s\n" "$ways" | while IFS="	" read -r parent step; do
      [ "$parent" = "$dir" ] || continue
      if [ -d "$dir/$step" ]; then mkdir "$cover/$step"; else : > "$cover/$step"; fi &&
        mount --bind "${dir%/}/$step" "$cover/$step" || exit 1
    done || exit 1
    mount --move "$cover" "$dir" && rmdir "$cover" || exit 1
  done
