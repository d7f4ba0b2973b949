#!/usr/bin/env bash
# The Debian package, as a user gets it: made from this build folder by
# scripts/package, checked by lintian, installed on this machine with dpkg,
# started from /usr under its own X server and session bus, reached through
# its desktop entry by a quorvel:// link, left alone by its own updater, ended
# with `quorvel --quit` and removed with nothing left behind.
# Run as: package_test.sh <source folder> <build folder>  (as root)
set -uo pipefail
source_dir=$1
build_dir=$2
fail() {
  echo "package test: $*" >&2
  exit 1
}
[[ $(id -u) == 0 ]] || fail "installs a package on this machine, so it runs as root"
for tool in dpkg dpkg-query cpack lintian appstreamcli xvfb-run dbus-run-session gio flock; do
  command -v "$tool" >/dev/null || fail "$tool is needed (scripts/setup installs it)"
done
# One run at a time on a machine, whichever build folder it comes from.
exec 9>/run/lock/quorvel-package-test.lock
flock 9
if dpkg-query -W -f '${Status}' quorvel 2>/dev/null | grep -q installed; then
  fail "a quorvel package is already installed here; the test would replace it (dpkg -r quorvel first)"
fi

QUORVEL_BUILD_DIR=$build_dir "$source_dir/scripts/package" >/dev/null || fail "scripts/package failed"
deb=$(ls "$build_dir"/package/quorvel_*.deb)
ls "$build_dir"/package/quorvel-dbgsym_*.ddeb >/dev/null || fail "no debug symbols package beside $deb"

# Errors fail; the warnings left are listed in the README.
lintian_out=$(lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1)
lintian_status=$?
printf '%s\n' "$lintian_out"
[[ $lintian_status == 0 ]] || fail "lintian reports errors"

scratch=$(mktemp -d)
app_pid=
cleanup() {
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null
  dpkg -r quorvel >/dev/null 2>&1
  rm -rf "$scratch"
}
trap cleanup EXIT
dpkg -i "$deb" >/dev/null || fail "dpkg -i $deb failed"
dpkg -V quorvel || fail "dpkg -V reports changed files right after the install"
for file in /usr/bin/quorvel /usr/libexec/quorvel/quorvel-app /usr/share/applications/com.quorvel.app.desktop \
  /usr/share/icons/hicolor/48x48/apps/quorvel.png /usr/share/icons/hicolor/scalable/apps/quorvel.svg \
  /usr/share/metainfo/com.quorvel.app.metainfo.xml /usr/share/doc/quorvel/copyright; do
  [[ -e $file ]] || fail "the package does not install $file"
done
appstreamcli validate --no-net /usr/share/metainfo/com.quorvel.app.metainfo.xml ||
  fail "appstreamcli does not accept the metainfo file"
grep -qx 'Exec=/usr/bin/quorvel %u' /usr/share/applications/com.quorvel.app.desktop ||
  fail "the desktop entry does not name /usr/bin/quorvel"
[[ $(/usr/bin/quorvel --version) == "Quorvel $(dpkg-query -W -f '${Version}' quorvel)" ]] ||
  fail "the installed quorvel --version does not name the package's version"

# A user of its own: home, runtime folder and desktop session.
mkdir -p "$scratch/home" "$scratch/runtime"
chmod 700 "$scratch/runtime"
export HOME=$scratch/home XDG_RUNTIME_DIR=$scratch/runtime XDG_CONFIG_HOME=$scratch/home/.config \
  XDG_DATA_HOME=$scratch/home/.local/share XDG_CACHE_HOME=$scratch/home/.cache XDG_DATA_DIRS=/usr/share
log=$scratch/app.log
cat >"$scratch/session.sh" <<'SESSION'
log=$1
/usr/bin/quorvel >"$log" 2>&1 &
app=$!
wait_for() {
  for _ in $(seq 1 600); do
    grep -qF -- "$1" "$log" && return 0
    kill -0 "$app" 2>/dev/null || break
    sleep 0.1
  done
  echo "package test: the installed program never wrote \"$1\"; its output:" >&2
  cat "$log" >&2
  return 1
}
socket=$XDG_RUNTIME_DIR/com.quorvel.app/instance.sock
for _ in $(seq 1 600); do [ -S "$socket" ] && break; sleep 0.1; done
[ -S "$socket" ] || { echo "package test: the installed program did not start" >&2; cat "$log" >&2; exit 1; }
handler=$(gio mime x-scheme-handler/quorvel 2>&1)
case $handler in
  *com.quorvel.app.desktop*) ;;
  *) echo "package test: gio does not resolve quorvel:// to the desktop entry: $handler" >&2; exit 1 ;;
esac
gio open 'quorvel://auth/callback?code=package-test' || { echo "package test: gio open failed" >&2; exit 1; }
wait_for '"quorvel-auth-url" sent to the page' || exit 1
# The first silent check comes 20 s after the start: a packaged copy asks
# nothing of the update server and offers nothing.
wait_for 'update check left out (silent=true)' || exit 1
grep -q 'belongs to a package' "$log" || { echo "package test: the check did not name the package" >&2; cat "$log" >&2; exit 1; }
/usr/bin/quorvel --quit || exit 1
for _ in $(seq 1 300); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$app" 2>/dev/null; then echo "package test: quorvel --quit did not end the program" >&2; exit 1; fi
wait "$app"
echo "the program ended with status $?"
SESSION
xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash "$scratch/session.sh" "$log" ||
  fail "the installed program did not behave (above)"

dpkg -V quorvel || fail "files of the package changed while it ran"
dpkg -r quorvel >/dev/null || fail "dpkg -r quorvel failed"
dpkg -P quorvel >/dev/null 2>&1
for left in /usr/bin/quorvel /usr/libexec/quorvel /usr/share/quorvel /usr/share/doc/quorvel \
  /usr/share/applications/com.quorvel.app.desktop /usr/share/metainfo/com.quorvel.app.metainfo.xml; do
  [[ ! -e $left ]] || fail "$left is left after dpkg -r"
done
leftover_icons=$(find /usr/share/icons/hicolor -name 'quorvel.*')
[[ -z $leftover_icons ]] || fail "icons left after dpkg -r: $leftover_icons"
echo "package test: installed, ran, took a link, stood aside for updates and was removed cleanly"
