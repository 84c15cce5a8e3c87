"""The presentation: the local HTML deck in Chromium (an X client, or a Wayland one on a Wayland
desktop), read through its window title."""
import os
import re
import shutil

from . import desktop
from .processes import wait_until

DECK = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "deck", "index.html")
TITLE = re.compile(r"Deck slide (\d+)( black)?( ended)? #(\d+) @([0-9.]+)")


class DeckState:
    def __init__(self, match):
        self.slide = int(match.group(1))
        self.black = bool(match.group(2))
        self.ended = bool(match.group(3))
        self.keys = int(match.group(4))
        self.last_key_ms = float(match.group(5))

    def __repr__(self):
        return (f"DeckState(slide={self.slide}, black={self.black}, ended={self.ended}, "
                f"keys={self.keys})")


def browser():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


class Deck:
    def __init__(self, run):
        self.run = run
        self.window = 0

    def start(self, timeout=60.0):
        exe = browser()
        if not exe:
            raise RuntimeError("no Chromium on this machine")
        profile = self.run.path("chromium-profile")
        args = [exe, "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", "--test-type", "--password-store=basic", "--disable-features=Translate",
                "--window-position=660,60", "--window-size=600,460",
                f"--user-data-dir={profile}", f"--app=file://{DECK}"]
        if desktop.WAYLAND:
            args.append("--ozone-platform=wayland")
        self.run.spawn("chromium", args)
        self.window = wait_until(lambda: next(iter(desktop.windows_named("^Deck slide")), 0), timeout,
                                 interval=0.2, what="the deck window")
        return self

    def _read(self):
        m = TITLE.search(desktop.title(self.window))
        return DeckState(m) if m else None

    def state(self):
        """The deck's state now. A title read can fail for a moment (xprop racing a title change),
        so an unreadable title is read again."""
        return wait_until(self._read, 5.0, interval=0.02, what="a readable deck title")

    def wait_state(self, predicate, timeout=10.0, what="deck state"):
        return wait_until(lambda: (lambda s: s if s and predicate(s) else None)(self._read()),
                          timeout, interval=0.02, what=what)

    def focus(self):
        desktop.activate(self.window)
