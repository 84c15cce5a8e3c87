#!/usr/bin/env bash
# The Debian packages as a user gets them: builds them from an optimised build folder with CPack,
# checks them (lintian without errors or warnings, hardened programs, dependencies from
# dpkg-shlibdeps, desktop entries, AppStream metainfo), then installs them on this machine, runs
# the installed product (the window shows the page; desktop service and BLE helper run from the
# installed folder; the relay starts under its systemd unit's command line with its default
# configuration and pairs a watch), and purges them.
#   package_test.sh <optimised build folder> <source folder>
# The install half needs root and changes the machine: it holds a machine-wide lock, installs
# nothing else (no recommended packages) and leaves nothing installed, whatever happens.
set -euo pipefail
[ -f "$1/CPackConfig.cmake" ] || {
  echo "FAIL: no optimised build in $1 to package: cmake --preset release && cmake --build --preset release" \
    "--target cuevane-packaged" >&2
  exit 1
}
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
here=$source_dir/packaging/tests
support=$source_dir/tests/support

work=$(mktemp -d)
installed_marker=/var/lib/cuevane-package-test/installed
ours_installed() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' cuevane cuevane-relay 2>/dev/null | awk '$1 != "un" {print $2}'; }
purge() {
  if [ -e "$installed_marker" ]; then
    local packages
    packages=$(ours_installed)
    if [ -n "$packages" ]; then
      # shellcheck disable=SC2086
      DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=300 $packages \
        >"$work/purge.log" 2>&1 || { echo "purge failed:" >&2; cat "$work/purge.log" >&2; return 1; }
    fi
    rm -f "$installed_marker"
  fi
}
trap 'purge || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# 1. The packages, from what this build folder installs.
cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack could not build the packages"; }
desktop_deb=$(ls "$work"/packages/cuevane_*.deb)
relay_deb=$(ls "$work"/packages/cuevane-relay_*.deb 2>/dev/null || true)
echo "built: $(cd "$work/packages" && ls ./*.deb | tr '\n' ' ')"

# 2. Checked as the archive would: lintian with no errors or warnings (but the one about the bug
# an initial upload closes, which is the archive's business), library dependencies worked out.
lintian --fail-on error,warning --suppress-tags initial-upload-closes-no-bugs --tag-display-limit 0 \
  "$work"/packages/*.deb >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian reports errors or warnings"; }
cat "$work/lintian.log"
depends=$(dpkg-deb -f "$desktop_deb" Depends)
for library in libgtk-3-0 libwebkit2gtk-4.1-0 libayatana-appindicator3-1 libwayland-client0 libxkbcommon0 \
  libqrencode4 libc6; do
  grep -q "$library" <<<"$depends" || fail "cuevane does not depend on $library: $depends"
done
if [ -n "$relay_deb" ]; then
  relay_depends=$(dpkg-deb -f "$relay_deb" Depends)
  grep -q libc6 <<<"$relay_depends" || fail "cuevane-relay has no library dependencies: $relay_depends"
fi

# 3. Every program hardened as Debian builds its own (see hardening_check.sh).
dpkg-deb -x "$desktop_deb" "$work/root"
[ -z "$relay_deb" ] || dpkg-deb -x "$relay_deb" "$work/root"
"$here/hardening_check.sh" "$work/root" || fail "the packaged programs are not hardened"

# 4. The desktop entries and the metainfo as packaged.
desktop-file-validate "$work"/root/usr/share/applications/*.desktop "$work"/root/usr/share/cuevane/autostart/*.desktop ||
  fail "a desktop entry does not validate"
appstreamcli validate --no-net "$work"/root/usr/share/metainfo/*.metainfo.xml || fail "the metainfo does not validate"

# 5. Installed on this machine.
if [ "$(id -u)" != 0 ]; then
  echo "SKIP: installing the packages needs root (the checks above passed)"
  exit 77
fi
exec 9>/run/lock/cuevane-package-test.lock
flock -w 1200 9 || fail "another package test kept the machine for 20 minutes"
if [ -n "$(ours_installed)" ]; then
  # Left over by a run of this test that was killed: ours to remove. Anything else is a real
  # installation, which a test must not replace.
  [ -e "$installed_marker" ] || { echo "SKIP: Cuevane is installed on this machine; not touching it"; exit 77; }
  purge
fi
mkdir -p "$(dirname "$installed_marker")"
touch "$installed_marker"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 \
  "$desktop_deb" ${relay_deb:+"$relay_deb"} >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "apt-get could not install the packages"; }
for file in /usr/bin/cuevane-desktop-app /usr/bin/cuevane-dispatch /usr/bin/cuevane-watch \
            /usr/libexec/cuevane/cuevane-hub /usr/libexec/cuevane/cuevane-ble-peripheral; do
  [ -x "$file" ] || fail "$file is not installed"
done

# 6. The installed application, started as a user starts it, on a private display and with a
# fake BlueZ so the helper has an adapter to serve.
"$support/xvfb-session" --wm -- "$support/fake_bluez/run" -- "$here/installed_host_check.sh" ||
  fail "the installed application did not work"

# 7. The installed relay, started with its unit's command line, in a network of its own (so the
# default port is free whatever else runs here) and as an unprivileged user, as the unit's
# DynamicUser makes it.
if [ -n "$relay_deb" ]; then
  unit=$(dpkg -L cuevane-relay | grep '/systemd/system/cuevane-relay\.service$')
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  [ -n "$exec_start" ] || fail "$unit has no ExecStart"
  echo "relay unit: $unit; ExecStart=$exec_start"
  unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh \
    /usr/bin/python3 "$here/relay_pairing_check.py" --as-user nobody -- $exec_start ||
    fail "the installed relay did not pair a watch"
fi
purge || fail "the packages could not be purged"
[ -z "$(ours_installed)" ] || fail "still installed after the purge: $(ours_installed)"
[ ! -e /usr/bin/cuevane-desktop-app ] && [ ! -e /usr/libexec/cuevane ] || fail "files left after the purge"
echo "package test passed"
