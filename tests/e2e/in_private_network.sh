#!/bin/sh
# Runs a command in a user and network namespace of its own with only the
# loopback device up: nothing it starts can reach another machine, and the
# loopback ports and abstract sockets it uses are its own.
for tool in unshare ip; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is needed for a private network namespace (scripts/setup installs it)" >&2
    exit 1
  fi
done
if ! unshare -rn true 2>/dev/null; then
  echo "cannot create a private network namespace: unprivileged user namespaces are disabled here" >&2
  exit 1
fi
exec unshare -rn sh -c 'ip link set lo up && exec "$@"' in-private-network "$@"
