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
  # also when they lie in a folder only root may enter (a clone in root's
  # home, or in a mktemp -d folder): inside the namespace each such folder
  # on the way is covered by a folder anyone may enter that holds only the
  # next step of the way, the real one bound in.
  here=$(cd "$(dirname "$0")/../.." && pwd -P)
  program=$(command -v "$1" || printf %s "$1")
  program_dir=$(cd "$(dirname "$program")" 2>/dev/null && pwd -P || true)
  ways=$(for target in "$here" "$program_dir" "$(pwd -P)"; do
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
  exec unshare -n -m sh -c '
    ways=$1
    shift
    ip link set lo up &&
    echo 0 > /proc/sys/net/ipv4/ip_unprivileged_port_start &&
    mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix || exit 1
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
    done || exit 1
    exec setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all \
      env -u DISPLAY -u WAYLAND_DISPLAY -u XAUTHORITY HOME=/nonexistent \
      dbus-run-session ${QUORVEL_PRIVATE_SESSION_BUS:+"--config-file=$QUORVEL_PRIVATE_SESSION_BUS"} -- "$@"' \
    in-private-session "$ways" "$@"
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
