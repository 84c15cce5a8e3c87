#!/bin/sh
# Runs inside the container of relay_service_test.sh, under its systemd, as an administrator
# would: installs the relay package, enables and starts it, upgrades it while it runs and while it
# is stopped, and purges it; checks the service's state after each step.
#   relay_service_check.sh <folder with first/ second/ third/ packages>
set -eu
debs=$1
unit=cuevane-relay.service
link=/etc/systemd/system/multi-user.target.wants/$unit
fail() { echo "FAIL: $*"; exit 1; }
apt() {
  DEBIAN_FRONTEND=noninteractive apt-get -y -q --no-install-recommends "$@" >/tmp/apt.log 2>&1 ||
    { cat /tmp/apt.log; fail "apt-get $*"; }
}
state() { systemctl is-active "$unit" || true; }
invocation() { systemctl show -P InvocationID "$unit"; }
wait_active() {
  for _ in $(seq 100); do
    [ "$(state)" = active ] && return 0
    sleep 0.2
  done
  systemctl status --no-pager "$unit" || true
  fail "$unit is $(state), not active"
}
healthy() {
  for _ in $(seq 50); do
    python3 -c 'import urllib.request,sys; sys.exit(urllib.request.urlopen("http://127.0.0.1:8787/v1/health", timeout=2).status != 200)' \
      2>/dev/null && return 0
    sleep 0.2
  done
  fail "the relay does not answer on 127.0.0.1:8787"
}
running_program() { readlink "/proc/$(systemctl show -P MainPID "$unit")/exe"; }
installed_version() { dpkg-query -W -f '${Version}' cuevane-relay; }
secret=/etc/cuevane/relay-cluster-secret

# A system image made for containers may forbid maintainer scripts to touch services (Docker's
# policy-rc.d, which deb-systemd-invoke obeys); a server has none. This system is a throw-away copy.
rm -f /usr/sbin/policy-rc.d

echo "1. installed: disabled and stopped"
apt install "$debs"/first/cuevane-relay_*.deb
[ "$(systemctl is-enabled "$unit")" = disabled ] || fail "installed $(systemctl is-enabled "$unit"), not disabled"
[ "$(state)" = inactive ] || fail "installed $(state), not stopped"
# The cluster secret: made by the postinst, root's alone, kept by every upgrade (the nodes of a
# cluster must share it), gone with the purge.
[ -s "$secret" ] || fail "no cluster secret in $secret"
[ "$(stat -c %U:%a "$secret")" = root:600 ] || fail "$secret is $(stat -c %U:%a "$secret"), not root:600"
made=$(sha256sum "$secret")

echo "2. enabled and started as the README says"
systemctl enable --now cuevane-relay
wait_active
healthy
[ -L "$link" ] || fail "no $link"
first_run=$(invocation)

echo "3. upgraded while running: restarted on the new program"
apt install "$debs"/second/cuevane-relay_*.deb
wait_active
healthy
[ "$(invocation)" != "$first_run" ] || fail "the upgrade did not restart the relay"
[ "$(running_program)" = /usr/bin/cuevane-relay ] || fail "the relay runs $(running_program)"
[ "$(systemctl is-enabled "$unit")" = enabled ] || fail "the upgrade left it $(systemctl is-enabled "$unit")"
[ "$(sha256sum "$secret")" = "$made" ] || fail "the upgrade changed the cluster secret"
echo "   now $(installed_version)"

echo "4. upgraded while stopped: stays stopped"
systemctl stop cuevane-relay
apt install "$debs"/third/cuevane-relay_*.deb
[ "$(state)" = inactive ] || fail "the upgrade started a stopped relay ($(state))"
[ "$(systemctl is-enabled "$unit")" = enabled ] || fail "the upgrade left it $(systemctl is-enabled "$unit")"
echo "   now $(installed_version)"

echo "5. purged while running: stopped, no link, no configuration left"
systemctl start cuevane-relay
wait_active
apt purge cuevane-relay
[ "$(state)" = inactive ] || fail "purged, the relay is $(state)"
if [ -e "$link" ] || [ -L "$link" ]; then fail "purge left $link"; fi
[ ! -e /etc/cuevane/relay.conf ] || fail "purge left /etc/cuevane/relay.conf"
[ ! -e "$secret" ] || fail "purge left $secret"
left=$(find /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked -name "*cuevane*" 2>/dev/null || true)
[ -z "$left" ] || fail "purge left deb-systemd-helper's state: $left"
echo "relay service check passed"
