#!/usr/bin/env bash
# cmake --install of the relay follows the prefix given at install time: under another prefix the
# configuration and the unit go below it and the unit starts the relay installed there; under /usr
# (the packages' prefix) they go to Debian's places, the unit as shipped.
#   install_prefix_test.sh <build folder> <source folder>
set -euo pipefail
build=$1
unit_source=$2/relay/deploy/cuevane-relay.service
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
install_relay() { cmake --install "$build" --component relay "$@" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install $*"; }; }

# Another prefix, as a user without root installs it.
prefix=$work/opt/cuevane
install_relay --prefix "$prefix"
unit=$prefix/lib/systemd/system/cuevane-relay.service
[ -f "$prefix/etc/cuevane/relay.conf" ] || fail "no $prefix/etc/cuevane/relay.conf"
[ -f "$unit" ] || fail "no $unit"
grep -qx "ExecStart=$prefix/bin/cuevane-relay --config $prefix/etc/cuevane/relay.conf" "$unit" ||
  fail "the unit does not start the relay under the prefix: $(grep ExecStart "$unit")"
[ -x "$prefix/bin/cuevane-relay" ] || fail "no $prefix/bin/cuevane-relay"
outside=$(find "$work" -type f -not -path "$prefix/*" -not -name install.log)
[ -z "$outside" ] || fail "installed outside the prefix: $outside"

# /usr, staged as the packages stage it.
DESTDIR=$work/stage install_relay --prefix /usr
[ -f "$work/stage/etc/cuevane/relay.conf" ] || fail "under /usr the configuration is not in /etc/cuevane"
cmp -s "$unit_source" "$work/stage/usr/lib/systemd/system/cuevane-relay.service" ||
  fail "under /usr the unit is not the one shipped"
echo "relay installs follow the prefix"
