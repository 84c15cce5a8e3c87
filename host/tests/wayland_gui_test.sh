#!/usr/bin/env bash
# The real host as a Wayland client under a private headless Sway (run through
# tests/support/sway-session), with no X server at all (the DISPLAY it is given names none, as
# XWayland's would name one only X clients use): the window shows the page as a Wayland toplevel;
# without a tray on the desktop nothing fails and the window stays reachable; a second start from
# a launcher brings the window forward with the launcher's activation token and exits 0; the
# compositor closing the window stops the service; with a tray the item registers and its Quit
# works. Keeps a screenshot for humans.
#   wayland_gui_test.sh <cuevane-desktop-app> <screenshot folder> <tray_host.py>
#                       <wayland_activation_token> <cover_window.py>
set -euo pipefail
. "$(dirname "$0")/gui_test_support.sh"

host_binary=$1
screenshots=$2
tray_host=$3
activation_token=$4
cover_window=$5
work=$(mktemp -d)
trap 'pkill -KILL -P $$ 2>/dev/null || true; wait; rm -rf "$work" 2>/dev/null || true' EXIT
mkdir -p "$screenshots"
# An X display that does not exist, as an XWayland session's DISPLAY would name one for X clients
# only: the host must not take it.
export DISPLAY=:4095
# A window that asks to come forward with a launcher's token gets the focus, as GNOME and KDE give
# it (Sway only marks it urgent by default).
swaymsg 'focus_on_window_activation focus' >/dev/null

fail() { echo "FAIL: $*" >&2; for f in "$work"/*.err; do echo "--- $f" >&2; tail -40 "$f" >&2; done; exit 1; }
install_host "$host_binary"
export XDG_STATE_HOME=$work/state
app=org.cuevane.Cuevane

# What the compositor knows of a window: view <app id> <python expression over the view `v`>.
view() {
  swaymsg -t get_tree | python3 -c '
import json, sys
def views(node):
    if node.get("app_id") is not None or node.get("window_properties"):
        yield node
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        yield from views(child)
found = [v for v in views(json.load(sys.stdin)) if v.get("app_id") == sys.argv[1]]
print(eval(sys.argv[2], {"v": found[0]}) if found else "")' "$1" "$2"
}
focused() { [ "$(view "$1" 'v["focused"]')" = True ]; }

# 1. No tray on this desktop (nothing owns org.kde.StatusNotifierWatcher): the window shows the
# page as a Wayland toplevel with the application's id, has the focus, and nothing fails.
start_host first
wait_until 90 grep -q '^cuevane-probe: first-paint' "$work/first.err" || fail "the page never painted"
grep -q '"title":"Cuevane"' "$work/first.err" || fail "the window does not show the page"
grep -q '"csp":"eval-blocked"' "$work/first.err" || fail "the page's security policy is not applied"
[ "$(view $app 'v["shell"]')" = xdg_shell ] || fail "no Wayland window of $app: $(swaymsg -t get_tree)"
[ "$(view $app 'v["name"]')" = Cuevane ] || fail "the window is not titled Cuevane"
wait_until 30 focused $app || fail "the window did not get the focus"
wait_until 60 hub_started 1 || fail "the page did not start the desktop service"
[ "$(cat "$lock")" = "$host_pid" ] || fail "lock file does not hold the host's id"
sleep 1  # let the page render its status before the picture
geometry=$(view $app '"%d,%d %dx%d" % (v["rect"]["x"], v["rect"]["y"], v["rect"]["width"], v["rect"]["height"])')
grim -g "$geometry" "$screenshots/wayland-window.png"
colours=$(identify -format %k "$screenshots/wayland-window.png")
[ "$colours" -ge 50 ] || fail "the window looks blank ($colours colours)"
if grep -E 'CRITICAL|WARNING' "$work/first.err"; then fail "the host complained without a tray"; fi
kill -0 "$host_pid" || fail "the host ended without a tray"

# 2. A second start from a launcher, while another window has the focus: it exits 0 at once,
# changes nothing, and hands the launcher's token on so the first copy's window comes forward.
# Launchers pass the token as DESKTOP_STARTUP_ID (GNOME), XDG_ACTIVATION_TOKEN (newer ones), or both.
"$cover_window" >"$work/cover.out" 2>"$work/cover.err" &
wait_until 30 focused cover_window.py || fail "the cover window did not take the focus"
for launcher_variable in DESKTOP_STARTUP_ID XDG_ACTIVATION_TOKEN; do
  swaymsg '[app_id="cover_window.py"] focus' >/dev/null || fail "the cover window could not be focused"
  wait_until 30 focused cover_window.py || fail "the cover window did not take the focus"
  lock_before=$(cat "$lock")
  token=$("$activation_token") || fail "no activation token from the compositor"
  env "$launcher_variable=$token" "$work/bin/cuevane-desktop-app" >"$work/second.out" 2>"$work/second.err" &
  second=$!
  wait_until 30 exited "$second" || fail "the second copy did not exit"
  wait "$second" || fail "the second copy exited with status $?"
  [ "$(cat "$lock")" = "$lock_before" ] || fail "the second copy changed the lock file"
  [ "$(hub_count)" = 1 ] || fail "the second copy started a desktop service"
  kill -0 "$host_pid" || fail "the first copy ended"
  wait_until 30 focused $app || fail "a second start with $launcher_variable did not bring the window forward"
done

# 3. The compositor closes the window (as its close button or shortcut does): the service gets the
# shutdown line, the lock goes, the host ends with status 0.
swaymsg "[app_id=\"$app\"] kill" >/dev/null
wait_until 30 exited "$host_pid" || fail "the host did not end when its window closed"
wait "$host_pid" || fail "the host exited with status $? on window close"
has_shutdown_lines 1 || fail "the service did not receive the shutdown line on window close"
[ ! -e "$lock" ] || fail "the lock file remained after the window closed"

# 4. A desktop with a tray: the item registers from the Wayland client as from an X one, and its
# Quit ends the host.
"$tray_host" serve >"$work/tray.out" 2>"$work/tray.err" &
wait_until 30 grep -q serving "$work/tray.out" || fail "the tray host did not start"
start_host tray
wait_until 90 grep -q NotificationItem "$work/tray.out" || fail "the tray item never registered"
tray=$("$tray_host" state)
grep -q '"menu": \["Show Cuevane", "Quit"\]' <<<"$tray" || fail "unexpected tray menu: $tray"
wait_until 60 hub_started 2 || fail "the page did not start the service again"
"$tray_host" click Quit
wait_until 30 exited "$host_pid" || fail "Quit in the tray did not end the host"
wait "$host_pid" || fail "the host exited with status $? on Quit"
has_shutdown_lines 2 || fail "the service did not receive the shutdown line on Quit"
echo "wayland gui test passed"
