#!/bin/sh
# What the desktop's accessibility switch (org.a11y.Status IsEnabled, which
# the program turns on in a Wayland session) costs Firefox: resident memory
# of its whole process tree (PSS summed) once a page has settled and after
# typing into its textarea, and the CPU the tree spends while the text is
# typed, with the switch off and on, in alternating order round by round.
# No client listens to the bus's events meanwhile, as the program listens
# to none (it asks when it pastes). Firefox reads
# the switch at its start, on X11 and Wayland alike; the typing goes through
# xdotool, so run it on an X display:
#   xvfb-run -a -s "-screen 0 1920x1080x24" sh bench/firefox_accessibility_cost.sh [--rounds N] [--chars N]
# It runs its own session bus, with a home and runtime folder of its own
# whose settings store keeps the switch.
set -eu
rounds=3
chars=400
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --chars) chars=$2; shift 2 ;;
    *) echo "usage: $0 [--rounds N] [--chars N]" >&2; exit 2 ;;
  esac
done
for tool in firefox-esr xdotool gdbus dbus-run-session; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is needed (scripts/setup installs it)" >&2; exit 1; }
done
[ -n "${DISPLAY:-}" ] || { echo "no X display: run it under xvfb-run" >&2; exit 1; }

if [ -z "${QUORVEL_COST_SESSION:-}" ]; then
  home=$(mktemp -d)
  # The document portal mounts its folder in the runtime folder.
  trap 'fusermount3 -u "$home/run/doc" 2>/dev/null || true; rm -rf "$home" 2>/dev/null || true' EXIT
  mkdir -p "$home/config" "$home/run"
  chmod 0700 "$home/run"
  status=0
  # The session's services talk on standard error; the bench's own
  # complaints go to descriptor 3.
  HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run" QUORVEL_COST_SESSION=1 \
    dbus-run-session -- sh ${QUORVEL_COST_TRACE:+-x} "$0" --rounds "$rounds" --chars "$chars" 3>&2 2>"${QUORVEL_COST_TRACE:-/dev/null}" || status=$?
  exit "$status"
fi

ticks=$(getconf CLK_TCK)
switch() {
  gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
    --method org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled "<$1>" >/dev/null
  now=$(gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
    --method org.freedesktop.DBus.Properties.Get org.a11y.Status IsEnabled)
  [ "$now" = "(<$1>,)" ] || { echo "the accessibility bus kept IsEnabled at $now" >&3; exit 1; }
}
# The process and every process below it.
tree() {
  echo "$1"
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do tree "$child"; done
}
# The tree's resident memory, each shared page counted once over all its
# processes (the sum of their PSS).
pss_kib() {
  total=0
  for p in $(tree "$1"); do
    kib=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    total=$((total + ${kib:-0}))
  done
  echo "$total"
}
# Whether an application named Firefox is registered on the accessibility
# bus: "yes" or "no".
on_the_bus() {
  address=$(gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress |
    sed "s/^('\(.*\)',)$/\1/")
  for app in $(gdbus call --address "$address" --dest org.a11y.atspi.Registry \
    --object-path /org/a11y/atspi/accessible/root --method org.a11y.atspi.Accessible.GetChildren |
    grep -o "':[0-9.]*'" | tr -d "'"); do
    if gdbus call --address "$address" --dest "$app" --object-path /org/a11y/atspi/accessible/root \
      --method org.freedesktop.DBus.Properties.Get org.a11y.atspi.Accessible Name 2>/dev/null |
      grep -q Firefox; then
      echo yes
      return
    fi
  done
  echo no
}
cpu_ticks() {
  total=0
  for p in $(tree "$1"); do
    t=$(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | awk '{print $12 + $13}' || echo 0)
    total=$((total + ${t:-0}))
  done
  echo "$total"
}

text=$(head -c "$chars" /dev/zero | tr '\0' 'a' | sed 's/aaaaaaaaa/typedword/g')
one_run() {
  mode=$1
  switch "$mode"
  dir=$(mktemp -d)
  mkdir -p "$dir/profile"
  cat >"$dir/profile/user.js" <<'EOF'
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("browser.sessionstore.resume_from_crash", false);
user_pref("app.update.disabledForTesting", true);
EOF
  cat >"$dir/page.html" <<'EOF'
<!doctype html><meta charset="utf-8"><title>loading</title><textarea id="t" autofocus></textarea><script>
const t = document.getElementById('t');
const show = () => { document.title = 'typed:' + t.value.length + ':end'; };
t.addEventListener('input', show); t.focus(); show();
</script>
EOF
  HOME="$dir" MOZ_ENABLE_WAYLAND=0 firefox-esr --no-remote --profile "$dir/profile" "file://$dir/page.html" \
    >"$dir/log" 2>&1 &
  ff=$!
  window=$(timeout 120 xdotool search --sync --onlyvisible --name "typed:0:end" | head -n 1)
  [ -n "$window" ] || { echo "Firefox showed no page within 120 s: $(cat "$dir/log")" >&3; exit 1; }
  xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
  sleep 10 # the page and the browser's own start-up work settle
  pss_settled=$(pss_kib "$ff")
  before=$(cpu_ticks "$ff")
  xdotool type --delay 15 --window "$window" "$text"
  timeout 120 sh -c 'until xdotool getwindowname "$0" | grep -q "typed:$1:end"; do sleep 0.1; done' \
    "$window" "$chars" || { echo "the page never showed all the typed text" >&3; exit 1; }
  after=$(cpu_ticks "$ff")
  pss_typed=$(pss_kib "$ff")
  joined=$(on_the_bus)
  kill "$ff" 2>/dev/null || true
  wait "$ff" 2>/dev/null || true
  rm -rf "$dir"
  cpu=$(awk -v t="$((after - before))" -v hz="$ticks" 'BEGIN {printf "%.2f", t / hz}')
  printf '%-5s %-7s %14d %14d %12s\n' "$mode" "$joined" "$((pss_settled / 1024))" "$((pss_typed / 1024))" "$cpu"
}

printf '%-5s %-7s %14s %14s %12s\n' "a11y" "on bus" "PSS settled/MB" "PSS typed/MB" "CPU typing/s"
i=0
while [ "$i" -lt "$rounds" ]; do
  if [ $((i % 2)) -eq 0 ]; then one_run false; one_run true; else one_run true; one_run false; fi
  i=$((i + 1))
done
echo "($chars characters typed at 15 ms each; CPU is the whole Firefox tree's utime + stime)"
