#!/usr/bin/python3
"""Takes the README's pictures of Cuevane as a user sees it: the window with a watch connected and
the tray icon in a panel's tray with its menu open. The watch is the fake BlueZ's; the tray is
trayer (an XEmbed tray, where the indicator shows as a plain icon). Not a test.

  tests/support/xvfb-session --wm -- /usr/bin/python3 tests/e2e/readme_screenshots.py \\
      --bin build/default/bin --out docs/screenshots
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cuevane_e2e import x11  # noqa: E402
from cuevane_e2e.ble import FakeBluez  # noqa: E402
from cuevane_e2e.processes import Run, wait_until  # noqa: E402
from cuevane_e2e.product import Host  # noqa: E402

TRAY_HEIGHT = 32


def geometry(window):
    """(x, y, width, height) of a window on the screen."""
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window)], capture_output=True,
                         text=True, check=True).stdout
    values = dict(line.split("=", 1) for line in out.split())
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def crop(source, target, x, y, width, height):
    subprocess.run(["convert", source, "-crop", f"{width}x{height}+{max(0, x)}+{max(0, y)}", "+repage", target],
                   check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    if not shutil.which("trayer"):
        sys.exit("readme_screenshots: needs trayer (apt-get install trayer)")
    os.makedirs(args.out, exist_ok=True)
    run = Run("screenshots")
    try:
        subprocess.run(["xsetroot", "-solid", "#4a5a6e"], check=False)  # a desktop, not black
        run.spawn("trayer", ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                             "--height", str(TRAY_HEIGHT), "--tint", "0x2b2b2b", "--transparent", "true",
                             "--alpha", "0", "--SetDockType", "true", "--distance", "0"])
        tray = wait_until(lambda: next(iter(x11.windows_named("^panel$")), 0), 20, what="the tray")
        bluez = FakeBluez(run).start()
        host = Host(run, args.bin, env=bluez.env()).start()
        page = host.page
        bluez.wait_advertising(timeout=30)
        bluez.watch("watch-1").subscribe()
        page.wait_text(".status-list", "Connected", timeout=30)
        time.sleep(2)  # the tray follows the page's state

        shot = os.path.join(run.dir, "screen.png")
        x11.activate(host.window)
        time.sleep(0.5)
        subprocess.run(["import", "-window", str(host.window), os.path.join(args.out, "window.png")], check=True)

        # The indicator's icon sits in the tray at the screen's top right; a click opens its menu.
        tx, ty, twidth, theight = geometry(tray)
        subprocess.run(["xdotool", "mousemove", str(tx + twidth - TRAY_HEIGHT // 2), str(ty + theight // 2),
                        "click", "1"], check=True)
        time.sleep(1)
        x11.screenshot(shot)
        screen_width = int(subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True,
                                          check=True).stdout.split()[0])
        crop(shot, os.path.join(args.out, "tray.png"), screen_width - 260, 0, 260, 110)
        subprocess.run(["xdotool", "key", "Escape"], check=False)
        print(f"screenshots: {args.out}/window.png, {args.out}/tray.png")
        host.page.close()
        x11.close(host.window)
        host.proc.wait(15)
    finally:
        run.cleanup()


if __name__ == "__main__":
    main()
