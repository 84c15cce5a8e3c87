"""Presentation programs besides the Chromium deck, each showing its deck ready for slide keys:
the HTML deck in Firefox ESR, a three-slide show in LibreOffice Impress, a three-page PDF in
Evince's presentation mode. Each starts in its own process group under the run, and stops with it."""
import os
import shutil
import subprocess

from . import x11
from .deck import DECK, Deck
from .processes import wait_until

DECKS = os.path.dirname(DECK)


def _window_of_class(name):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", name], capture_output=True, text=True,
                         timeout=20).stdout.split()
    return int(out[0]) if out else 0


def _key(name):
    subprocess.run(["xdotool", "key", name], capture_output=True, timeout=20)


def _fullscreen(window):
    out = subprocess.run(["xprop", "-id", str(window), "_NET_WM_STATE"], capture_output=True, text=True,
                         timeout=20).stdout
    return "_NET_WM_STATE_FULLSCREEN" in out


class FirefoxDeck(Deck):
    """The HTML deck in Firefox ESR, read through its window title as in Chromium."""

    NAME = "firefox"

    def start(self, timeout=120.0):
        exe = shutil.which("firefox-esr") or shutil.which("firefox")
        if not exe:
            raise RuntimeError("no Firefox on this machine")
        profile = self.run.path("firefox-profile")
        os.makedirs(profile, exist_ok=True)
        # A quiet first run: no welcome, default-browser or privacy tabs taking the focus from the deck.
        with open(os.path.join(profile, "user.js"), "w") as prefs:
            for pref in ('"browser.shell.checkDefaultBrowser", false',
                         '"browser.startup.homepage_override.mstone", "ignore"',
                         '"startup.homepage_welcome_url", ""', '"browser.aboutwelcome.enabled", false',
                         '"datareporting.policy.dataSubmissionEnabled", false',
                         '"toolkit.telemetry.reportingpolicy.firstRun", false', '"app.update.enabled", false',
                         '"browser.sessionstore.resume_from_crash", false'):
                prefs.write(f"user_pref({pref});\n")
        self.run.spawn(self.NAME, [exe, "--no-remote", "--new-instance", "--profile", profile, f"file://{DECK}"])
        self.window = wait_until(lambda: next(iter(x11.windows_named("^Deck slide .*Firefox")), 0), timeout,
                                 interval=0.2, what="the deck in Firefox")
        return self


class Show:
    """A program's slide show in a full-screen window of its own."""

    def __init__(self, run):
        self.run = run
        self.window = 0

    def focus(self):
        x11.activate(self.window)

    def running(self):
        return self.window in x11.windows_named(".")

    def _present(self, program_window, find_show, timeout):
        """Brings the program's window forward and types F5 until its show is on screen: a program
        still loading its document lets the key pass."""
        def started():
            shown = find_show()
            if shown:
                return shown
            x11.activate(program_window)
            _key("F5")
            try:
                return wait_until(find_show, 10, interval=0.2, what="the show")
            except TimeoutError:
                return 0
        try:
            self.window = wait_until(started, timeout, interval=0.5, what="the show to start")
        except TimeoutError as exc:
            raise TimeoutError(f"{exc}\n{self.run.log(self.NAME)[-2000:]}") from None


class ImpressShow(Show):
    NAME = "impress"

    def start(self, timeout=300.0):
        deck = self.run.path("colours.fodp")
        shutil.copyfile(os.path.join(DECKS, "colours.fodp"), deck)
        profile = self.run.path("office-profile")
        self.run.spawn(self.NAME, ["soffice", "--norestore", "--nologo", "--nodefault", "--nolockcheck",
                                   f"-env:UserInstallation=file://{profile}", "--impress", deck])
        editor = wait_until(lambda: _window_of_class("libreoffice-impress"), timeout, interval=0.5,
                            what="the LibreOffice Impress window")
        self._present(editor, lambda: next(iter(x11.windows_named("^Presenting: ")), 0), timeout)
        return self


class EvinceShow(Show):
    NAME = "evince"

    def start(self, timeout=120.0):
        deck = self.run.path("colours.pdf")
        shutil.copyfile(os.path.join(DECKS, "colours.pdf"), deck)
        self.run.spawn(self.NAME, ["evince", deck])
        viewer = wait_until(lambda: _window_of_class("evince"), timeout, interval=0.3, what="the Evince window")
        self._present(viewer, lambda: viewer if _fullscreen(viewer) else 0, timeout)
        return self
