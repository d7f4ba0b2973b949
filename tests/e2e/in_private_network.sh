#!/bin/sh
# Runs a command in a network namespace of its own with only the loopback
# device up: nothing it starts can reach another machine, and the loopback
# ports and abstract sockets it uses are its own. Where a network namespace
# alone is not allowed (no root, or root without the capability in a
# container) it takes a user namespace too, which the kernel must allow.
for tool in unshare ip; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is needed for a private network namespace (scripts/setup installs it)" >&2
    exit 1
  fi
done
if unshare -n true 2>/dev/null; then
  flags=-n
elif unshare -rn true 2>/dev/null; then
  flags=-rn
else
  echo "cannot create a private network namespace: neither unshare -n nor unshare -rn is allowed here;" \
    "as a normal user this needs unprivileged user namespaces (sysctl kernel.unprivileged_userns_clone," \
    "or on AppArmor systems kernel.apparmor_restrict_unprivileged_userns=0)" >&2
  exit 1
fi
exec unshare "$flags" sh -c 'ip link set lo up && exec "$@"' in-private-network "$@"
