#!/bin/sh
# Runs a command in a desktop session of its own, as a headless Wayland
# compositor needs it: a network namespace with only loopback up (the
# loopback ports and the X servers' abstract sockets are its own), a mount
# namespace with a private /tmp/.X11-unix (XWayland picks display numbers
# from :0 on), and a D-Bus session bus of its own. sway refuses to run as
# root, so as root the command runs as the user "nobody"; the namespace's
# ports below 1024 (the tests' build points at one) are open to it. A
# display of the calling session (xvfb-run's) cannot be reached from there,
# and the bus's services (the accessibility registry) would fail on it: the
# session starts without one. QUORVEL_PRIVATE_SESSION_BUS, when set, names
# the configuration of the session's bus.
for tool in unshare ip setpriv dbus-run-session; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is needed for a private session (scripts/setup installs it)" >&2
    exit 1
  fi
done
if [ "$(id -u)" = 0 ]; then
  # "nobody" must reach the program, the source tree and the working folder,
  # also when they lie in a folder only root may enter.
  here=$(cd "$(dirname "$0")/../.." && pwd -P)
  program=$(command -v "$1" || printf %s "$1")
  program_dir=$(cd "$(dirname "$program")" 2>/dev/null && pwd -P || true)
  exec unshare -n -m sh -c '
    way=$1 here=$2 program_dir=$3 work=$4
    shift 4
    ip link set lo up &&
    echo 0 > /proc/sys/net/ipv4/ip_unprivileged_port_start &&
    mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix || exit 1
    sh "$way" "$here" "$program_dir" "$work" || exit 1
    exec setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all \
      env -u DISPLAY -u WAYLAND_DISPLAY -u XAUTHORITY HOME=/nonexistent \
      dbus-run-session ${QUORVEL_PRIVATE_SESSION_BUS:+"--config-file=$QUORVEL_PRIVATE_SESSION_BUS"} -- "$@"' \
    in-private-session "$here/tests/support/open_the_way.sh" "$here" "$program_dir" "$(pwd -P)" "$@"
fi
# As a user: root of a user namespace for the set-up, then the user again.
uid=$(id -u)
gid=$(id -g)
if ! unshare -rnm true 2>/dev/null; then
  echo "cannot create private namespaces: unshare -rnm is not allowed here (unprivileged user namespaces)" >&2
  exit 1
fi
exec unshare -rnm sh -c '
  u=$1 g=$2
  shift 2
  ip link set lo up &&
  echo 0 > /proc/sys/net/ipv4/ip_unprivileged_port_start &&
  mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix &&
  exec unshare -U --map-user="$u" --map-group="$g" \
    env -u DISPLAY -u WAYLAND_DISPLAY -u XAUTHORITY \
      dbus-run-session ${QUORVEL_PRIVATE_SESSION_BUS:+"--config-file=$QUORVEL_PRIVATE_SESSION_BUS"} -- "$@"' \
  in-private-session "$uid" "$gid" "$@"
