"""Windows on the test's X display: find, read titles, activate, close, screenshot (sway.py does the
same on a Wayland desktop)."""
import ctypes
import ctypes.util
import re
import subprocess

from .processes import wait_until

WAYLAND = False


def _run(argv, check=True):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=20)
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({done.returncode}): {done.stderr.strip()}")
    return done.stdout


def windows_named(pattern):
    """Ids of visible windows whose name matches the regular expression."""
    out = _run(["xdotool", "search", "--onlyvisible", "--name", pattern], check=False)
    return [int(w) for w in out.split()]


def title(window):
    out = _run(["xprop", "-id", str(window), "_NET_WM_NAME"], check=False)
    m = re.search(r'= "(.*)"$', out.strip())
    if m:
        return m.group(1).encode().decode("unicode_escape").encode("latin-1").decode("utf-8")
    out = _run(["xprop", "-id", str(window), "WM_NAME"], check=False)
    m = re.search(r'= "(.*)"$', out.strip())
    return m.group(1) if m else ""


def active_window():
    out = _run(["xprop", "-root", "_NET_ACTIVE_WINDOW"], check=False)
    m = re.search(r"window id # (0x[0-9a-f]+)", out)
    return int(m.group(1), 16) if m else 0


def activate(window, timeout=10.0):
    """Brings window to the front the way a click would, and waits until the WM says it is active."""
    def done():
        _run(["xdotool", "windowactivate", str(window)], check=False)
        return active_window() == window
    wait_until(done, timeout, interval=0.2, what=f"window 0x{window:x} to become active")


class _XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessage), ("pad", ctypes.c_long * 24)]


def close(window):
    """Asks the window manager to close window, as the title bar's close button does."""
    xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XDefaultRootWindow.restype = ctypes.c_ulong
    xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                ctypes.POINTER(_XEvent)]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = xlib.XOpenDisplay(None)
    if not display:
        raise RuntimeError("cannot open the X display")
    try:
        event = _XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = xlib.XInternAtom(display, b"_NET_CLOSE_WINDOW", 0)
        event.xclient.format = 32
        event.xclient.data[0] = 0
        event.xclient.data[1] = 2  # source: a pager or user action
        mask = (1 << 19) | (1 << 20)  # SubstructureNotify | SubstructureRedirect
        xlib.XSendEvent(display, xlib.XDefaultRootWindow(display), 0, mask, ctypes.byref(event))
        xlib.XFlush(display)
    finally:
        xlib.XCloseDisplay(display)


def screenshot(path):
    _run(["import", "-window", "root", path])
    return path
