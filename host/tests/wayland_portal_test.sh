#!/usr/bin/env bash
# The real host on a Wayland desktop whose keys go through the remote-desktop portal, watch
# commands played by a fake desktop service: what the window shows (read from its tray item, which
# carries the title of what the window asks of the user) and what each command is answered.
# Run under tests/support/sway-session and, inside it, tests/support/portal/run:
#   wayland_portal_test.sh <cuevane-desktop-app> <tray_host.py> <cover_window.py> real
#       Debian's portal (1.16, which keeps no consent): before the user allows anything the window
#       asks for it, a command fails with that cause, and no dialog comes up for the command.
#   wayland_portal_test.sh <cuevane-desktop-app> <tray_host.py> <cover_window.py> persisting
#       (under portal/run --frontend-v2)
#       A portal that keeps consent: a kept consent the desktop revoked and the user then refuses is
#       named and forgotten; a kept one is used without a dialog and keys arrive; a session the
#       desktop closes fails the next command and the window says so; the next start asks no more.
set -euo pipefail
. "$(dirname "$0")/gui_test_support.sh"
host_binary=$1
tray_host=$2
cover_window=$3
mode=$4
work=$(mktemp -d)
trap 'pkill -KILL -P $$ 2>/dev/null || true; wait; rm -rf "$work" 2>/dev/null || true' EXIT
fail() { echo "FAIL: $*" >&2; for f in "$work"/*.err; do echo "--- $f" >&2; tail -30 "$f" >&2; done; exit 1; }

install_host "$host_binary"
# A service that has a watch connected over Bluetooth and passes on the commands the test writes.
cat > "$work/bin/cuevane-hub" <<'HUB'
#!/bin/sh
here=$(dirname "$0")/..
echo $$ >> "$here/hub.pids"
echo '{"type":"sidecar_ready","relayUrl":"","defaultMode":"direct_bluetooth"}'
echo '{"type":"ble_status","status":"connected","message":"Test watch"}'
echo '{"type":"input_status","input":{"state":"ready","backend":"wayland","message":"Keys go to the desktop."}}'
echo '{"type":"watch_status","status":"connected"}'
tail -n 0 -f "$here/to-page" &
tail_pid=$!
while read -r line; do
  echo "$line" >> "$here/hub.input"
  [ "$line" = '{"type":"shutdown"}' ] && break
done
kill $tail_pid
HUB
: >"$work/to-page"
export XDG_STATE_HOME=$work/state
token_file=$XDG_STATE_HOME/cuevane/remote-desktop-token

control() {  # control <method> [args]: the portal test backend's answer, bare
  gdbus call --session -d org.cuevane.test.PortalControl -o /org/cuevane/test \
    -m "org.cuevane.test.RemoteDesktop.$1" "${@:2}" | sed -e 's/^(//' -e 's/,)$//' -e 's/uint32 //g'
}
tray_title() { "$tray_host" state 2>/dev/null | python3 -c 'import json, sys; print(json.load(sys.stdin)["title"])'; }
tray_says() { [ "$(tray_title)" = "$1" ]; }
# command <id> <COMMAND>: the watch sends it; prints the page's answer as "status: message".
command() {
  echo "{\"type\":\"input_dispatch_requested\",\"requestId\":\"$1\",\"command\":\"$2\",\"transport\":\"direct_bluetooth\"}" \
    >>"$work/to-page"
  wait_until 60 grep -q "\"requestId\":\"$1\"" "$work/hub.input" || fail "command $1 was never answered"
  grep "\"requestId\":\"$1\"" "$work/hub.input" | python3 -c '
import json, sys
answer = json.loads(sys.stdin.readline())
print(answer["status"] + ": " + answer.get("message", ""))'
}
expect_refused() {  # expect_refused <answer> <words of the cause>
  case "$1" in
    "failed: PRESENTATION_INPUT_PERMISSION_REQUIRED: "*"$2"*) ;;
    *) fail "expected a refusal naming \"$2\", got: $1" ;;
  esac
}
start() {  # start <name>: the host, until its window has said what it needs
  start_host "$1"
  wait_until 60 tray_registered || fail "the tray item never registered"
}
tray_registered() { "$tray_host" state >/dev/null 2>&1; }
quit() {
  "$tray_host" click Quit
  wait_until 30 exited "$host_pid" || fail "Quit did not end the host"
  wait "$host_pid" || fail "the host exited with status $?"
}
keys() { control TakeKeys; }
focused_app() {
  swaymsg -t get_tree | python3 -c '
import json, sys
def views(node):
    yield node
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        yield from views(child)
print(next((v.get("app_id") for v in views(json.load(sys.stdin)) if v.get("focused")), ""))'
}
# The presentation in front (keys never go to Cuevane's own window): a plain window over it.
present_in_front() {
  "$cover_window" >"$work/cover.out" 2>"$work/cover.err" &
  wait_until 30 eval '[ "$(focused_app)" = cover_window.py ]' || fail "the presentation window did not take the focus"
}

"$tray_host" serve >"$work/tray.out" 2>"$work/tray.err" &
wait_until 30 grep -q serving "$work/tray.out" || fail "the tray host did not start"

case "$mode" in
  real)
    start first
    wait_until 60 tray_says "Cuevane - Allow slide control" || fail "the window does not ask to allow: $(tray_title)"
    expect_refused "$(command c1 NEXT_SLIDE)" "only with your permission"
    [ "$(control Dialogs)" = 0 ] || fail "a watch command brought up the desktop's dialog"
    sent=$(keys)
    [ "$sent" = "@a(uu) []" ] || fail "keys went out: $sent"
    quit
    ;;
  persisting)
    # 1. The kept consent was revoked; the desktop asks at start and the user refuses.
    mkdir -p "$(dirname "$token_file")"
    echo revoked >"$token_file"
    control SetAnswer refuse >/dev/null
    start revoked
    wait_until 60 tray_says "Cuevane - Slide control not allowed" || fail "the refusal is not shown: $(tray_title)"
    [ "$(control Dialogs)" = 1 ] || fail "the desktop did not ask once"
    expect_refused "$(command r1 NEXT_SLIDE)" "declined"
    [ ! -e "$token_file" ] || fail "the refused consent is still kept"
    quit

    # 2. A consent the desktop keeps: no dialog (every dialog would be refused), keys arrive.
    echo kept-1 >"$token_file"
    control AcceptToken "'kept-1'" >/dev/null
    start kept
    wait_until 60 tray_says "Cuevane - Ready to present" || fail "the kept consent was not used: $(tray_title)"
    present_in_front
    answer=$(command k1 NEXT_SLIDE)
    [ "$answer" = "executed: " ] || fail "NEXT_SLIDE was not executed: $answer"
    sent=$(keys)
    [ "$sent" = "[(65363, 1), (65363, 0)]" ] || fail "unexpected keys after NEXT_SLIDE: $sent"
    [ "$(control Dialogs)" = 1 ] || fail "a dialog came up for a kept consent"
    kept=$(cat "$token_file")
    [ -n "$kept" ] && [ "$kept" != kept-1 ] || fail "the next token was not kept"
    [ "$(stat -c %a "$token_file")" = 600 ] || fail "the token file is readable by others"

    # 3. The desktop closes the session: the window says so within its check, the next command
    # fails with that cause and sends nothing.
    [ "$(control CloseSessions)" = 1 ] || fail "no session to close"
    wait_until 30 tray_says "Cuevane - Slide control stopped" || fail "the closed session is not shown: $(tray_title)"
    expect_refused "$(command k2 NEXT_SLIDE)" "ended Cuevane's remote control"
    sent=$(keys)
    [ "$sent" = "@a(uu) []" ] || fail "keys went out after the session closed: $sent"
    quit

    # 4. The next start asks no more.
    start again
    wait_until 60 tray_says "Cuevane - Ready to present" || fail "the second start did not restore: $(tray_title)"
    swaymsg '[app_id="cover_window.py"] focus' >/dev/null || fail "the presentation window is gone"
    answer=$(command a1 PREVIOUS_SLIDE)
    [ "$answer" = "executed: " ] || fail "PREVIOUS_SLIDE was not executed: $answer"
    sent=$(keys)
    [ "$sent" = "[(65361, 1), (65361, 0)]" ] || fail "unexpected keys after PREVIOUS_SLIDE: $sent"
    [ "$(control Dialogs)" = 1 ] || fail "the second start brought up a dialog"
    quit
    ;;
  *) fail "unknown mode $mode" ;;
esac
echo "wayland portal test ($mode) passed"
