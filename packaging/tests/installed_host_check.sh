#!/usr/bin/env bash
# The installed cuevane-desktop-app, started from PATH as the menu entry starts it, on a private
# display: the window shows the page with the application's id and icon, and the desktop service
# and the BLE helper it starts run from the installed private program folder. SIGTERM ends all
# three. Runs inside tests/support/xvfb-session --wm and tests/support/fake_bluez/run.
set -euo pipefail
work=$(mktemp -d)
trap 'pkill -KILL -P $$ 2>/dev/null || true; sleep 0.2; rm -rf "$work"' EXIT
export TMPDIR=$work/tmp HOME=$work/home XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache \
  XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state CUEVANE_REPORT_PAGE_EVENTS=1
mkdir -p "$TMPDIR" "$HOME"
fail() { echo "FAIL: $*" >&2; echo "--- host's standard error" >&2; cat "$work/host.err" >&2; exit 1; }
wait_until() {  # wait_until <seconds> <command...>
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -lt $end ] || return 1; sleep 0.2; done
}
child_running() {  # child_running <parent pid> <executable>: prints the child's pid
  local pid
  for pid in $(pgrep -P "$1"); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$2" ] && { echo "$pid"; return 0; }
  done
  return 1
}

program=$(command -v cuevane-desktop-app)
[ "$program" = /usr/bin/cuevane-desktop-app ] || fail "cuevane-desktop-app is found at ${program:-nowhere}"
cuevane-desktop-app >"$work/host.out" 2>"$work/host.err" &
host_pid=$!

wait_until 90 grep -q '^cuevane-probe: first-paint {"title":"Cuevane"' "$work/host.err" ||
  fail "the installed application never showed its page"
wait_until 60 child_running "$host_pid" /usr/libexec/cuevane/cuevane-hub >/dev/null ||
  fail "no desktop service from /usr/libexec/cuevane under the host: $(ps -o pid,args --ppid "$host_pid")"
hub_pid=$(child_running "$host_pid" /usr/libexec/cuevane/cuevane-hub)
wait_until 60 child_running "$hub_pid" /usr/libexec/cuevane/cuevane-ble-peripheral >/dev/null ||
  fail "no BLE helper from /usr/libexec/cuevane under the service: $(ps -o pid,args --ppid "$hub_pid")"

# The main window carries the application id as its WM_CLASS, which the menu entry names.
window=$(xdotool search --onlyvisible --classname '^org\.cuevane\.Cuevane$' | head -1)
[ -n "$window" ] || fail "no window of class org.cuevane.Cuevane"
[ "$(xdotool getwindowname "$window")" = Cuevane ] || fail "the main window is titled $(xdotool getwindowname "$window")"
xprop -id "$window" WM_CLASS | grep -q '"org.cuevane.Cuevane", "org.cuevane.Cuevane"' ||
  fail "unexpected $(xprop -id "$window" WM_CLASS)"
# The window's icon comes from the installed icon theme by the application id.
icon=$(xprop -id "$window" _NET_WM_ICON)
grep -q 'Icon (' <<<"$icon" || fail "the window has no icon"

kill -TERM "$host_pid"
wait_until 30 eval '! kill -0 "$host_pid" 2>/dev/null' || fail "the host did not end on SIGTERM"
wait "$host_pid" || fail "the host exited with status $? on SIGTERM"
wait_until 10 eval '! kill -0 "$hub_pid" 2>/dev/null' || fail "the desktop service outlived the host"
echo "installed application ok"
