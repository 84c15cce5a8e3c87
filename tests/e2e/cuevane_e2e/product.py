"""The product as the user runs it: cuevane-desktop-app (which starts the hub, which starts the
helper), and its control page read and driven through the web view's remote inspector."""
import json
import os

from . import desktop
from .inspector import PageInspector
from .processes import free_port, wait_until

HOST = "cuevane-desktop-app"
HUB = "cuevane-hub"
HELPER = "cuevane-ble-peripheral"


class Host:
    def __init__(self, run, bin_dir, env=None):
        self.run = run
        self.bin_dir = bin_dir
        self.env = dict(env or {})
        self.proc = None
        self.page = None
        self.window = 0
        self.inspector_port = 0

    def start(self, timeout=60.0):
        self.inspector_port = free_port()
        env = dict(self.env)
        env["WEBKIT_INSPECTOR_HTTP_SERVER"] = f"127.0.0.1:{self.inspector_port}"
        self.proc = self.run.spawn("host", [os.path.join(self.bin_dir, HOST)], env=env)
        self.window = wait_until(lambda: self._exited() or next(iter(desktop.windows_named("^Cuevane$")), 0),
                                 timeout, interval=0.1, what="the Cuevane window")
        self.page = Page(PageInspector(self.inspector_port).connect(timeout))
        self.page.wait_loaded(timeout)
        return self

    def _exited(self):
        code = self.proc.poll()
        if code is not None:
            raise RuntimeError(f"{HOST} exited with status {code} during start-up:\n"
                               f"{self.run.log('host')[-3000:]}")
        return 0

    def focus(self):
        desktop.activate(self.window)

    def close_window(self):
        desktop.close(self.window)

    def lock_file(self):
        return os.path.join(self.run.env["TMPDIR"], "cuevane-desktop.lock")

    def stop(self):
        if self.page:
            self.page.close()
            self.page = None
        self.run.stop("host")


class Page:
    """What the user sees in the main window, and the controls the user would operate."""

    def __init__(self, inspector):
        self.inspector = inspector

    def js(self, expression, timeout=10.0):
        return self.inspector.evaluate(expression, timeout)

    def wait_loaded(self, timeout):
        wait_until(lambda: self.js("!!document.querySelector('#app .shell')"), timeout, interval=0.2,
                   what="the control page to render")

    def text(self, selector="#app"):
        return self.js(f"(() => {{ const e = document.querySelector({json.dumps(selector)});"
                       f" return e ? e.innerText : null; }})()")

    def ready_card(self):
        return self.text(".ready-card")

    def notice(self):
        return self.text(".notice")

    def status_rows(self):
        """{row title: row text} of the status list."""
        return self.js("""(() => Object.fromEntries(Array.from(document.querySelectorAll('.status-row'))
            .map(r => [r.querySelector('p') ? r.querySelector('p').innerText.trim() : '', r.innerText])))()""")

    def transport(self):
        return self.text(".transport-status")

    def pairing_code(self):
        """The code the pairing panel (or the "Pairing code" row) shows, unformatted; None if none."""
        return self.js("""(() => { const e = document.querySelector('[aria-label^="Pairing code "]');
            return e ? e.getAttribute('aria-label').slice('Pairing code '.length) : null; })()""")

    def select_target(self, target_id):
        self.js(f"""(() => {{ const s = document.getElementById('presentation-target');
            s.value = {json.dumps(target_id)}; s.dispatchEvent(new Event('change', {{bubbles: true}}));
            s.blur(); }})()""")
        wait_until(lambda: self.js("document.getElementById('presentation-target').value") == target_id,
                   5, what=f"target selector to show {target_id}")

    def click(self, element_id):
        self.js(f"document.getElementById({json.dumps(element_id)}).click()")

    def logs(self):
        """The diagnostics log, newest first (opens the diagnostics panel if it is closed)."""
        if not self.js("!!document.querySelector('.log-list')"):
            self.click("toggle-diagnostics")
            wait_until(lambda: self.js("!!document.querySelector('.log-list')"), 5, what="diagnostics panel")
        return self.js("Array.from(document.querySelectorAll('.log-row')).map(r => r.innerText)") or []

    def wait_text(self, selector, needle, timeout=20.0):
        def found():
            text = self.text(selector)
            return text if text and needle in text else None
        try:
            return wait_until(found, timeout, interval=0.1, what=f"{needle!r} in {selector}")
        except TimeoutError as exc:
            raise TimeoutError(f"{exc}; the window shows:\n{self.text('#app')}") from None

    def wait_log(self, needle, timeout=20.0):
        def found():
            return next((line for line in self.logs() if needle in line), None)
        try:
            return wait_until(found, timeout, interval=0.1, what=f"log line {needle!r}")
        except TimeoutError as exc:
            raise TimeoutError(f"{exc}; the log holds:\n" + "\n".join(self.logs()[:20])) from None

    def close(self):
        self.inspector.close()
