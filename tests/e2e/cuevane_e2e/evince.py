"""The presentation on a Wayland desktop: Evince showing a PDF of coloured pages in its
presentation mode, on a workspace of its own, read from the screen (grim) and Sway's window list."""
import shutil

from . import sway
from .ble import Unavailable
from .processes import wait_until

PAGES = ("red", "lime", "blue", "yellow")
RGB = {"red": (255, 0, 0), "lime": (0, 255, 0), "blue": (0, 0, 255), "yellow": (255, 255, 0), "black": (0, 0, 0)}
# Where a full-screen show draws on the 1280x720 output: the middle, and near the top edge, where
# only a show covering the screen has the slide's colour.
PROBES = ((640, 360), (640, 40))


def write_pdf(path, colours=PAGES):
    """A PDF of one filled 4:3 page per colour."""
    objects = ["<< /Type /Catalog /Pages 2 0 R >>", None]
    kids = []
    for colour in colours:
        r, g, b = (c // 255 for c in RGB[colour])
        content = f"{r} {g} {b} rg 0 0 400 300 re f"
        kids.append(len(objects) + 1)
        objects.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Contents {len(objects) + 2} 0 R >>")
        objects.append(f"<< /Length {len(content)} >>\nstream\n{content}\nendstream")
    objects[1] = f"<< /Type /Pages /Kids [{' '.join(f'{k} 0 R' for k in kids)}] /Count {len(kids)} >>"
    data = b"%PDF-1.4\n"
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(data))
        data += f"{number} 0 obj\n{body}\nendobj\n".encode()
    xref = len(data)
    data += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    data += "".join(f"{offset:010d} 00000 n \n" for offset in offsets).encode()
    data += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    with open(path, "wb") as f:
        f.write(data)
    return path


class EvinceDeck:
    def __init__(self, run):
        self.run = run
        self.window = 0

    def start(self, timeout=60.0):
        if not shutil.which("evince"):
            raise Unavailable("evince is not installed")
        pdf = write_pdf(self.run.path("talk.pdf"))
        # Its own workspace, which stays out of sight until the show is focused: Cuevane's window and
        # the show are never on the screen together, as with a show on the presenter's screen.
        sway.command('assign [app_id="evince"] workspace 2')
        self.run.spawn("evince", ["evince", "--presentation", pdf])
        self.window = wait_until(lambda: next((v["id"] for v in sway.views()
                                               if v.get("app_id") == "evince" and v.get("fullscreen_mode")), 0),
                                 timeout, interval=0.2, what="Evince's presentation window")
        return self

    def focus(self):
        sway.activate(self.window)

    def presenting(self):
        found = sway.view(self.window)
        return bool(found and found.get("fullscreen_mode"))

    def shows(self):
        """The colour the show covers the screen with, or None (the show is not in view, or it is
        between two pictures)."""
        seen = {sway.pixel(x, y) for x, y in PROBES}
        if len(seen) != 1:
            return None
        rgb = seen.pop()
        return next((name for name, value in RGB.items() if value == rgb), None)

    def wait_shows(self, colour, what, timeout=10.0):
        try:
            return wait_until(lambda: self.shows() == colour, timeout, interval=0.05, what=what)
        except TimeoutError as exc:
            raise TimeoutError(f"{exc}; the screen shows {self.shows() or 'no single colour'}") from None
