#!/bin/sh
# Runs a command as an ordinary user, for tests whose point is what a file's
# mode keeps from the program (root reads a file of any mode), with a small
# disk of its own that the user can fill: a 1 MiB tmpfs whose mount point
# QUORVEL_SMALL_DISK names. Run it inside tests/e2e/in_private_network.sh:
# the loopback ports below 1024 the build points at are opened to the user
# in that network namespace alone.
set -eu
if [ "$(id -u)" -ne 0 ]; then
  echo "as_ordinary_user.sh needs root, to mount the small disk and become the user nobody" >&2
  exit 1
fi
for tool in unshare setpriv mount sysctl; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is needed to run a test as an ordinary user (scripts/setup installs it)" >&2
    exit 1
  fi
done
if ! id nobody >/dev/null 2>&1; then
  echo "the user nobody is needed to run a test as an ordinary user" >&2
  exit 1
fi
uid=$(id -u nobody)
gid=$(id -g nobody)
disk=$(mktemp -d /tmp/quorvel-small-disk.XXXXXX)
home=$(mktemp -d /tmp/quorvel-ordinary-home.XXXXXX)
chown "$uid:$gid" "$home"
chmod 0700 "$home"
# The user must reach the program, the source tree and the working folder,
# also when they lie in a folder only root may enter.
here=$(cd "$(dirname "$0")/../.." && pwd -P)
program=$(command -v "$1" || printf %s "$1")
program_dir=$(cd "$(dirname "$program")" 2>/dev/null && pwd -P || true)
status=0
unshare -m --propagation private sh -c '
  disk=$1 home=$2 uid=$3 gid=$4 way=$5 here=$6 program_dir=$7 work=$8
  shift 8
  sh "$way" "$here" "$program_dir" "$work" || exit 1
  mount -t tmpfs -o size=1m,mode=0700,uid="$uid",gid="$gid" quorvel-small-disk "$disk"
  sysctl -q -w net.ipv4.ip_unprivileged_port_start=0
  export QUORVEL_SMALL_DISK="$disk" HOME="$home" XDG_RUNTIME_DIR="$home" USER=nobody LOGNAME=nobody
  exec setpriv --reuid="$uid" --regid="$gid" --clear-groups --inh-caps=-all -- "$@"
' as-ordinary-user "$disk" "$home" "$uid" "$gid" \
  "$here/tests/support/open_the_way.sh" "$here" "$program_dir" "$(pwd -P)" "$@" || status=$?
rmdir "$disk" 2>/dev/null || true
rm -rf "$home"
exit "$status"
