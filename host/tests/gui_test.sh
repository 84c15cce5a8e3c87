#!/usr/bin/env bash
# The real host under a virtual display with a window manager (run through tests/support/xvfb-session
# --wm): the window shows the page, the page starts the desktop service, a second copy exits 0 and
# changes nothing, SIGTERM and closing the window both stop the service with the shutdown line and
# remove the lock file. Keeps a screenshot for humans.
#   gui_test.sh <cuevane-desktop-app> <screenshot folder>
set -euo pipefail
host_binary=$1
screenshots=$2

work=$(mktemp -d)
trap 'pkill -KILL -P $$ 2>/dev/null || true; sleep 0.2; rm -rf "$work" 2>/dev/null || true' EXIT
mkdir -p "$work/bin" "$work/tmp" "$screenshots"
# The host starts the service found beside its own executable: give it a fake one there.
cp "$host_binary" "$work/bin/cuevane-desktop-app"
cat > "$work/bin/cuevane-hub" <<'HUB'
#!/bin/sh
here=$(dirname "$0")/..
trap '' TERM  # a slow machine must not cost us the record of the shutdown line
echo $$ >> "$here/hub.pids"
echo '{"type":"sidecar_ready"}'
while read -r line; do
  echo "$line" >> "$here/hub.input"
  [ "$line" = '{"type":"shutdown"}' ] && exit 0
done
HUB
chmod +x "$work/bin/cuevane-hub"

export TMPDIR=$work/tmp XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config
export CUEVANE_REPORT_PAGE_EVENTS=1
lock=$work/tmp/cuevane-desktop.lock

fail() { echo "FAIL: $*" >&2; for f in "$work"/*.err; do echo "--- $f" >&2; cat "$f" >&2; done; exit 1; }
# wait_until <seconds> <command...>
wait_until() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}
hub_count() { [ -f "$work/hub.pids" ] && wc -l < "$work/hub.pids" || echo 0; }
hub_started() { [ "$(hub_count)" -ge "$1" ]; }
shutdown_lines() { grep -c '^{"type":"shutdown"}$' "$work/hub.input" 2>/dev/null || true; }
has_shutdown_lines() { [ "$(shutdown_lines)" -ge "$1" ]; }
exited() { ! kill -0 "$1" 2>/dev/null; }
main_window() { xdotool search --onlyvisible --name '^Cuevane$' 2>/dev/null | head -1; }

start_host() {  # start_host <name>; sets host_pid
  "$work/bin/cuevane-desktop-app" >"$work/$1.out" 2>"$work/$1.err" &
  host_pid=$!
}

# 1. The window shows the page and the page starts the service.
start_host first
wait_until 90 grep -q '^cuevane-probe: first-paint' "$work/first.err" || fail "the page never painted"
grep -q '"title":"Cuevane"' "$work/first.err" || fail "the window does not show the page"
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

# 2. A second copy exits 0 within a few seconds and changes nothing.
lock_before=$(cat "$lock")
"$work/bin/cuevane-desktop-app" >"$work/second.out" 2>"$work/second.err" &
second=$!
wait_until 30 exited "$second" || fail "the second copy did not exit"
wait "$second" || fail "the second copy exited with status $?"
[ "$(cat "$lock")" = "$lock_before" ] || fail "the second copy changed the lock file"
[ "$(hub_count)" = 1 ] || fail "the second copy started a desktop service"
kill -0 "$host_pid" || fail "the first copy ended"
[ "$(main_window)" = "$window" ] || fail "the window changed"

# 3. SIGTERM stops the service with the shutdown line and removes the lock file.
kill -TERM "$host_pid"
wait_until 30 exited "$host_pid" || fail "the host did not end on SIGTERM"
wait "$host_pid" || fail "the host exited with status $? on SIGTERM"
has_shutdown_lines 1 || fail "the service did not receive the shutdown line on SIGTERM"
[ ! -e "$lock" ] || fail "the lock file remained after SIGTERM"

# 4. Closing the window does the same.
start_host closing
wait_until 90 hub_started 2 || fail "the page did not start the service again"
window=$(main_window)
[ -n "$window" ] || fail "no window after the restart"
xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
wait_until 30 exited "$host_pid" || fail "the host did not end when its window closed"
wait "$host_pid" || fail "the host exited with status $? on window close"
has_shutdown_lines 2 || fail "the service did not receive the shutdown line on window close"
[ ! -e "$lock" ] || fail "the lock file remained after the window closed"
echo "gui test passed"
