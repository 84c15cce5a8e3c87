#!/usr/bin/env bash
# The real host under a virtual display with a window manager (run through tests/support/xvfb-session
# --wm): the window shows the page, the page starts the desktop service, a second copy exits 0 and
# changes nothing, SIGTERM and closing the window both stop the service with the shutdown line and
# remove the lock file. When the window's web process dies, the service is told, and the page is
# loaded again and finds the same service still running. The tray item shows in the desktop's tray
# (played by tray_host.py) with "Show Cuevane" and "Quit"; "Show Cuevane" and a second start bring a
# minimised, covered window back in front; with an X11 (XEmbed) tray instead (trayer) the item sits
# there. Neither the second copy nor a start with the XEmbed tray prints GLib warnings or GTK
# criticals. Keeps a screenshot for humans.
#   gui_test.sh <cuevane-desktop-app> <screenshot folder> <tray_host.py>
set -euo pipefail
host_binary=$1
screenshots=$2
tray_host=$3

work=$(mktemp -d)
trap 'pkill -KILL -P $$ 2>/dev/null || true; sleep 0.2; rm -rf "$work" 2>/dev/null || true' EXIT
mkdir -p "$screenshots"
. "$(dirname "$0")/gui_test_support.sh"
install_host "$host_binary"

fail() { echo "FAIL: $*" >&2; for f in "$work"/*.err; do echo "--- $f" >&2; cat "$f" >&2; done; exit 1; }
main_window() { xdotool search --onlyvisible --name '^Cuevane$' 2>/dev/null | head -1; }
active_window() { printf '%d' "$(xprop -root _NET_ACTIVE_WINDOW | awk '{print $NF}')"; }
is_hidden() { xprop -id "$1" _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN; }
topmost_of() {  # the later of two windows in the stacking order (bottom to top)
  xprop -root _NET_CLIENT_LIST_STACKING | tr -d ',' | tr ' ' '\n' | grep '^0x' |
    while read -r w; do printf '%d\n' "$w"; done | grep -x -e "$1" -e "$2" | tail -1
}
in_front() { [ "$(active_window)" = "$1" ] && ! is_hidden "$1" && [ "$(topmost_of "$1" "$2")" = "$1" ]; }
bury() {  # bury <window> <cover window>: minimised and covered by another, focused window
  xdotool windowminimize --sync "$1"
  xdotool windowactivate --sync "$2"
  wait_until 10 is_hidden "$1" || fail "the window did not minimise"
}
tray_registered() { grep -q NotificationItem "$work/tray.out"; }

# The desktop's tray, so the indicator registers there as on a real desktop.
"$tray_host" serve >"$work/tray.out" 2>"$work/tray.err" &
tray_host_pid=$!
wait_until 30 grep -q serving "$work/tray.out" || fail "the tray host did not start"

# 1. The window shows the page and the page starts the service. The page's storage from before
# the application had its id moves to the folder named after the id.
mkdir -p "$XDG_DATA_HOME/cuevane-desktop-app/storage"
echo kept >"$XDG_DATA_HOME/cuevane-desktop-app/storage/earlier"
start_host first
wait_until 90 grep -q '^cuevane-probe: first-paint' "$work/first.err" || fail "the page never painted"
grep -q '"title":"Cuevane"' "$work/first.err" || fail "the window does not show the page"
[ "$(cat "$XDG_DATA_HOME/org.cuevane.Cuevane/storage/earlier" 2>/dev/null)" = kept ] ||
  fail "the page's earlier storage did not move to the application's folder"
grep -q '"csp":"eval-blocked"' "$work/first.err" || fail "the page's security policy is not applied"
window=$(main_window)
[ -n "$window" ] || fail "no window named Cuevane"
geometry=$(xdotool getwindowgeometry "$window" | awk '/Geometry/ {print $2}')
[ "$geometry" = 644x520 ] || fail "window geometry is $geometry, expected 644x520"
wait_until 60 hub_started 1 || fail "the page did not start the desktop service"
[ "$(cat "$lock")" = "$host_pid" ] || fail "lock file does not hold the host's id"
sleep 1  # let the page render its status before the picture
import -window root "$screenshots/main-window.png"
# A blank view has a handful of colours; the rendered page has text, borders and buttons.
colours=$(import -window "$window" -format %k info:)
[ "$colours" -ge 50 ] || fail "the window looks blank ($colours colours)"

# 2. The tray item: the product's icon, and a menu with "Show Cuevane" above "Quit".
wait_until 30 tray_registered || fail "the tray item never registered with the tray"
tray=$("$tray_host" state)
grep -q '"icon": "org.cuevane.Cuevane"' <<<"$tray" || fail "unexpected tray icon: $tray"
grep -q '"menu": \["Show Cuevane", "Quit"\]' <<<"$tray" || fail "unexpected tray menu: $tray"

# 3. "Show Cuevane" brings the window back in front when it was minimised and covered.
xmessage -geometry 900x700+0+0 "a window in front of Cuevane" 2>/dev/null &
cover_pid=$!
cover_window() { xdotool search --onlyvisible --class Xmessage 2>/dev/null | head -1; }
wait_until 30 eval '[ -n "$(cover_window)" ]' || fail "no cover window"
cover=$(cover_window)
bury "$window" "$cover"
"$tray_host" click "Show Cuevane"
wait_until 30 in_front "$window" "$cover" || fail "Show Cuevane did not bring the window in front"

# 4. A second copy exits 0 within a few seconds, brings the first copy's window forward and
# changes nothing else.
bury "$window" "$cover"
lock_before=$(cat "$lock")
"$work/bin/cuevane-desktop-app" >"$work/second.out" 2>"$work/second.err" &
second=$!
wait_until 30 exited "$second" || fail "the second copy did not exit"
wait "$second" || fail "the second copy exited with status $?"
! grep -q 'GLib-GIO-WARNING' "$work/second.err" || fail "the second copy left GLib warnings: $(cat "$work/second.err")"
[ "$(cat "$lock")" = "$lock_before" ] || fail "the second copy changed the lock file"
[ "$(hub_count)" = 1 ] || fail "the second copy started a desktop service"
kill -0 "$host_pid" || fail "the first copy ended"
[ "$(main_window)" = "$window" ] || fail "the window changed"
wait_until 30 in_front "$window" "$cover" || fail "a second start did not bring the window in front"
kill "$cover_pid"

# 5. The web process dies (as in a crash inside the engine): the service is told, the page comes
# back by itself and the service it started keeps running.
paints() { grep -c '^cuevane-probe: first-paint {"title":"Cuevane"' "$work/first.err" || true; }
painted_again() { [ "$(paints)" -ge 2 ]; }
web_process=$(ps -o pid=,comm= --ppid "$host_pid" | awk '$2 == "WebKitWebProces" {print $1}')
[ -n "$web_process" ] || fail "no web process under the host"
kill -KILL "$web_process"
# The service hears of it at once, so that it answers what the page was carrying.
page_gone_told() { grep -qx '{"type":"page_gone"}' "$work/hub.input" 2>/dev/null; }
wait_until 30 page_gone_told || fail "the service was not told that the page went away"
wait_until 60 painted_again || fail "the page did not come back after its web process died"
kill -0 "$host_pid" || fail "the host ended with its web process"
[ "$(hub_count)" = 1 ] || fail "the service was started again instead of kept"
kill -0 "$(head -1 "$work/hub.pids")" || fail "the service stopped when the web process died"
window_colours() { import -window "$window" -format %k info:; }
not_blank() { [ "$(window_colours)" -ge 50 ]; }
wait_until 30 not_blank || fail "the window looks blank after the reload ($(window_colours) colours)"

# 6. SIGTERM stops the service with the shutdown line and removes the lock file.
kill -TERM "$host_pid"
wait_until 30 exited "$host_pid" || fail "the host did not end on SIGTERM"
wait "$host_pid" || fail "the host exited with status $? on SIGTERM"
has_shutdown_lines 1 || fail "the service did not receive the shutdown line on SIGTERM"
[ ! -e "$lock" ] || fail "the lock file remained after SIGTERM"

# 7. Closing the window does the same.
start_host closing
wait_until 90 hub_started 2 || fail "the page did not start the service again"
window=$(main_window)
[ -n "$window" ] || fail "no window after the restart"
xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
wait_until 30 exited "$host_pid" || fail "the host did not end when its window closed"
wait "$host_pid" || fail "the host exited with status $? on window close"
has_shutdown_lines 2 || fail "the service did not receive the shutdown line on window close"
[ ! -e "$lock" ] || fail "the lock file remained after the window closed"
# 8. Where the desktop's tray is an X11 (XEmbed) one, with no StatusNotifier host: the item sits in
# that tray, and the start prints no GTK criticals or GLib warnings.
command -v trayer >/dev/null || fail "trayer is not installed (scripts/install-deps)"
kill "$tray_host_pid"
wait "$tray_host_pid" 2>/dev/null || true
trayer --SetDockType true >"$work/trayer.out" 2>&1 &
tray_panel() { xwininfo -root -tree | awk '/"panel": \("panel" "trayer"\)/ {print $1; exit}'; }
wait_until 30 eval '[ -n "$(tray_panel)" ]' || fail "the XEmbed tray did not start"
in_xembed_tray() { xwininfo -tree -id "$(tray_panel)" | grep -q -i '("[a-z.]*cuevane'; }
start_host xembed
wait_until 90 in_xembed_tray || fail "the tray item did not show in the XEmbed tray"
wait_until 90 grep -q '^cuevane-probe: first-paint' "$work/xembed.err" || fail "the page never painted"
sleep 1  # the tray's embedding settles
kill -TERM "$host_pid"
wait_until 30 exited "$host_pid" || fail "the host did not end on SIGTERM"
! grep -E -q 'Gdk-CRITICAL|Gtk-CRITICAL|GLib-GIO-WARNING' "$work/xembed.err" ||
  fail "the start with an XEmbed tray printed: $(grep -E 'CRITICAL|WARNING' "$work/xembed.err")"
echo "gui test passed"
