"""Windows on the test's headless Sway (tests/support/sway-session): find, read titles, focus,
close, screenshot, and the colour of a pixel, through Sway's IPC and grim. The same functions as
x11.py, so the harness runs under either session; window ids are Sway's container ids."""
import json
import os
import re
import socket
import struct
import subprocess

from .processes import wait_until

WAYLAND = True
_MAGIC = b"i3-ipc"
_RUN_COMMAND, _GET_TREE = 0, 4


def _request(kind, payload=b"", timeout=10.0):
    """One message on Sway's IPC socket and its JSON answer (a connection of its own, so callers
    on several threads never share one)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(os.environ["SWAYSOCK"])
        s.sendall(_MAGIC + struct.pack("=II", len(payload), kind) + payload)
        head = _read(s, len(_MAGIC) + 8)
        length, _ = struct.unpack("=II", head[len(_MAGIC):])
        return json.loads(_read(s, length))


def _read(s, size):
    data = b""
    while len(data) < size:
        chunk = s.recv(size - len(data))
        if not chunk:
            raise RuntimeError("Sway closed its IPC socket")
        data += chunk
    return data


def command(text):
    """Runs a Sway command; raises when Sway refuses it."""
    answers = _request(_RUN_COMMAND, text.encode())
    failed = [a.get("error", "?") for a in answers if not a.get("success")]
    if failed:
        raise RuntimeError(f"swaymsg {text!r} failed: {failed}")


def views():
    """Every application window (a view), in tree order, as Sway describes it."""
    found = []

    def walk(node):
        if node.get("type") in ("con", "floating_con") and node.get("pid"):
            found.append(node)
        for child in node.get("nodes", []) + node.get("floating_nodes", []):
            walk(child)
    walk(_request(_GET_TREE))
    return found


def view(window):
    return next((v for v in views() if v["id"] == window), None)


def windows_named(pattern):
    """Ids of windows whose title matches the regular expression."""
    return [v["id"] for v in views() if re.search(pattern, v.get("name") or "")]


def title(window):
    found = view(window)
    return (found.get("name") or "") if found else ""


def active_window():
    return next((v["id"] for v in views() if v.get("focused")), 0)


def activate(window, timeout=10.0):
    """Focuses window (its workspace comes into view), as a click would, and waits until it has the focus."""
    def done():
        command(f"[con_id={window}] focus")
        return active_window() == window
    wait_until(done, timeout, interval=0.2, what=f"window {window} to take the focus")


def close(window):
    """Asks the window to close, as its close button or the compositor's shortcut does."""
    command(f"[con_id={window}] kill")


def screenshot(path):
    subprocess.run(["grim", path], check=True, capture_output=True, timeout=20)
    return path


def pixel(x, y):
    """(red, green, blue) of one pixel of the output."""
    done = subprocess.run(["grim", "-g", f"{x},{y} 1x1", "-t", "ppm", "-"], check=True, capture_output=True,
                          timeout=20)
    return tuple(done.stdout[-3:])
