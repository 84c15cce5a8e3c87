#!/usr/bin/env bash
# The relay package's maintainer scripts under a real systemd: builds three successive relay
# packages from an optimised build folder, boots a container (systemd-nspawn, systemd as its init)
# on a throw-away overlay of this machine's own system, and runs relay_service_check.sh there as a
# service: install, enable, upgrade while running (restarted), upgrade while stopped (stays
# stopped), purge (no link left). The machine's own packages and services are not touched.
#   relay_service_test.sh <optimised build folder> <source folder>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$build/CPackConfig.cmake" ] || fail "no optimised build in $build to package"
if [ "$(id -u)" != 0 ]; then
  echo "SKIP: a container with its own systemd needs root"
  exit 77
fi
command -v systemd-nspawn >/dev/null || fail "systemd-nspawn is missing (systemd-container; scripts/install-deps)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Three builds of the relay package, a minute apart: each a newer version than the last.
epoch=$(date +%s)
for step in first second third; do
  SOURCE_DATE_EPOCH=$epoch cpack --config "$build/CPackConfig.cmake" -B "$work/share/packages/$step" \
    -D CPACK_COMPONENTS_ALL=relay >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
  rm -rf "$work/share/packages/$step/_CPack_Packages"
  epoch=$((epoch + 60))
done
first=$(dpkg-deb -f "$work"/share/packages/first/*.deb Version)
third=$(dpkg-deb -f "$work"/share/packages/third/*.deb Version)
dpkg --compare-versions "$first" lt "$third" || fail "a later build has no newer version: $first, $third"
echo "relay packages $first ... $third"

# The container's system: this machine's root under an overlay whose changes live in memory, in a
# mount namespace of the test's own, so that all of it goes when the test ends.
mkdir -p "$work/root" "$work/changes" "$work/out"
cat >"$work/check.service" <<UNIT
[Unit]
Description=Cuevane relay package check
SuccessAction=exit
FailureAction=exit
[Service]
Type=oneshot
ExecStart=/bin/sh -c 'exec /run/cuevane-check/relay_service_check.sh /run/cuevane-check/packages >/run/cuevane-out/check.log 2>&1'
UNIT
cp "$here/relay_service_check.sh" "$work/share/"
status=0
timeout -k 30 300 unshare --mount --propagation private -- sh -c '
  set -e
  work=$1
  mount -t tmpfs tmpfs "$work/changes"
  mkdir "$work/changes/upper" "$work/changes/work"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/changes/upper,workdir=$work/changes/work" "$work/root"
  exec systemd-nspawn --quiet --directory="$work/root" --private-network --register=no --keep-unit \
    --bind-ro="$work/share:/run/cuevane-check" --bind="$work/out:/run/cuevane-out" \
    --bind-ro="$work/check.service:/etc/systemd/system/cuevane-package-check.service" \
    --boot -- --unit=cuevane-package-check.service' sh "$work" >"$work/boot.log" 2>&1 || status=$?
cat "$work/out/check.log" 2>/dev/null || true
if [ "$status" != 0 ]; then
  echo "--- the container's console:" >&2
  tail -n 60 "$work/boot.log" >&2
  fail "the relay package check failed in the container (status $status)"
fi
echo "relay service test passed"
