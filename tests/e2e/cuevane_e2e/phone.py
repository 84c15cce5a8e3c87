"""A phone with the web remote: tests/e2e/phone_driver.js (Chromium through playwright-core on a
phone's touch screen), driven over its standard input and output."""
import json
import os
import select
import shutil
import subprocess

DRIVER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "phone_driver.js")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(DRIVER)))  # the repository


class PhoneError(AssertionError):
    pass


class Phone:
    def __init__(self, run):
        self.run = run
        self.proc = None

    def start(self):
        from .ble import Unavailable
        node = shutil.which("node")
        if not node or not os.path.isdir(os.path.join(ROOT, "node_modules", "playwright-core")):
            raise Unavailable("the phone needs node and playwright-core (scripts/install-deps)")
        # playwright-core resolves from the repository's node_modules, above the driver.
        self.proc = self.run.spawn("phone", [node, DRIVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        return self

    def call(self, op, timeout=40.0, **args):
        """Sends one request and returns its value; raises PhoneError with the driver's words."""
        return self._send({"op": op, **args}, timeout)

    def _send(self, request, timeout):
        op = request["op"]
        self.proc.stdin.write((json.dumps(request) + "\n").encode())
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            raise PhoneError(f"the phone did not answer {op} within {timeout} s")
        line = self.proc.stdout.readline()
        if not line:
            raise PhoneError(f"the phone's driver ended during {op}:\n{self.run.log('phone')[-2000:]}")
        answer = json.loads(line)
        if not answer.get("ok"):
            raise PhoneError(f"{request}: {answer.get('error')}")
        return answer.get("value")

    def text(self, selector):
        return self.call("text", selector=selector)

    def wait(self, until, selector="", value="", timeout=20.0):
        """Waits in the page (see phone_driver.js); the driver gives up after `timeout` s."""
        request = {"op": "wait", "until": until, "selector": selector, "value": value, "timeout": int(timeout * 1000)}
        return self._send(request, timeout + 10)

    def shown(self, selector, timeout=20.0):
        return self.wait("shown", selector=selector, timeout=timeout)

    def changed(self, selector, text, timeout=20.0):
        """The element's new text once it is no longer `text`."""
        return self.wait("changed", selector=selector, value=text, timeout=timeout)

    def outcome(self, status, timeout=20.0):
        """Waits until the command the last tap posted reads `status` (done, failed, ...); returns
        its words."""
        try:
            return self.wait("status", value=status, timeout=timeout)
        except PhoneError as exc:
            raise PhoneError(f"{exc}; the phone shows {self.text('#outcome')!r}") from None

    def close(self):
        if self.proc and self.proc.poll() is None:
            try:
                self.call("close", timeout=20)
            except PhoneError:
                pass
            self.proc.stdin.close()
            self.proc.wait(10)
