# Sourced by the host's GUI tests: the host in a folder of its own with a fake desktop service
# beside it, bounded waits, and what that service saw. Set `work` (a fresh folder) before sourcing.

# The host starts the service found beside its own executable: give it a fake one there.
#   install_host <cuevane-desktop-app>
install_host() {
  mkdir -p "$work/bin" "$work/tmp"
  cp "$1" "$work/bin/cuevane-desktop-app"
  cat > "$work/bin/cuevane-hub" <<'HUB'
#!/bin/sh
here=$(dirname "$0")/..
trap '' TERM  # a slow machine must not cost us the record of the shutdown line
echo $$ >> "$here/hub.pids"
# A well-formed greeting: the page reports a service it cannot read as needing attention (tray too).
echo '{"type":"sidecar_ready","relayUrl":"","defaultMode":"direct_bluetooth"}'
while read -r line; do
  echo "$line" >> "$here/hub.input"
  [ "$line" = '{"type":"shutdown"}' ] && exit 0
done
HUB
  chmod +x "$work/bin/cuevane-hub"
  export TMPDIR=$work/tmp XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config
  export CUEVANE_REPORT_PAGE_EVENTS=1
  lock=$work/tmp/cuevane-desktop.lock
}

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
start_host() {  # start_host <name>; sets host_pid
  "$work/bin/cuevane-desktop-app" >"$work/$1.out" 2>"$work/$1.err" &
  host_pid=$!
}
