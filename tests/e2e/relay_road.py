"""The relay road: a local cuevane-relay, the product in relay mode, and cuevane-watch pairing with
the code the window shows, then driving the deck over HTTP through the relay."""
import json
import os
import signal
import subprocess
import threading
import time

from cuevane_e2e.ble import Unavailable
from cuevane_e2e.processes import wait_until
from run_e2e import check, stale_states_cleared, step


class Relay:
    def __init__(self, run, bin_dir):
        self.run = run
        self.bin_dir = bin_dir
        self.port = 0

    def start(self):
        exe = os.path.join(self.bin_dir, "cuevane-relay")
        if not os.path.exists(exe):
            raise Unavailable(f"{exe} is not built")
        proc = self.run.spawn("relay", [exe, "--listen", "127.0.0.1:0", "--threads", "1"],
                              stdout=subprocess.PIPE)
        line = proc.stdout.readline().decode()
        try:
            self.port = int(json.loads(line)["port"])
        except (ValueError, KeyError):
            raise RuntimeError(f"cuevane-relay did not report its port: {line!r}\n{self.run.log('relay')}")
        return self

    def watch_url(self):
        return f"http://127.0.0.1:{self.port}"

    def desktop_url(self):
        return f"ws://127.0.0.1:{self.port}"


class RelayWatch:
    """cuevane-watch, the watch simulator, as a test drives it (one process per request)."""

    def __init__(self, world, token_name):
        bin_dir = world.args.bin
        self.env = world.run.env
        self.base = [os.path.join(bin_dir, "cuevane-watch"), "--relay", world.relay.watch_url(), "--json",
                     "--timeout", "15", "--token-file", world.run.path(token_name)]

    def call(self, *args):
        """(exit status, last JSON line printed, stderr)."""
        done = subprocess.run(self.base + list(args), capture_output=True, text=True, timeout=30, env=self.env)
        lines = [json.loads(line) for line in done.stdout.splitlines() if line.strip()]
        return done.returncode, (lines[-1] if lines else {}), done.stderr


def prepare(world):
    world.relay = Relay(world.run, world.args.bin).start()
    world.host_env["CUEVANE_RELAY_URL"] = world.relay.desktop_url()
    world.running_at_close = ["cuevane-hub"]  # relay mode runs no BLE helper


def choose_relay(page):
    """The user picks the focused window as the target and Relay as the connection mode."""
    # The mode buttons are enabled once the service is ready and no dispatch runs.
    wait_until(lambda: page.js("!!document.getElementById('new-session') && "
                               "!document.getElementById('new-session').disabled"),
               30, interval=0.2, what="the Relay button to be enabled")
    # Chromium would be "Automatic"'s pick; see startup_ready in run_e2e.py.
    page.select_target("focused_window")
    page.click("new-session")


@step("relay mode shows a pairing code")
def relay_pairing_code(w):
    page = w.host.page
    choose_relay(page)

    def code_or_unavailable():
        code = page.pairing_code()
        if code:
            return code
        return "unavailable" if "Relay unavailable" in (page.text("#app") or "") else None
    code = wait_until(code_or_unavailable, 30, interval=0.2, what="a pairing code in the window")
    if code == "unavailable":
        raise Unavailable("the hub reports the relay as unavailable (is its relay client built?); the "
                          "window shows:\n" + (page.text(".summary-card") or ""))
    check(len(code) == 6 and code.isdigit(), f"pairing code {code!r} is not six digits")
    shown = page.text(".pairing")
    check(f"{code[:3]} {code[3:]}" in shown, f"the pairing panel shows {shown!r}")
    w.pairing_code = code


@step("the watch pairs with the code shown and the window reads Ready to present")
def relay_pair(w):
    w.relay_watch = RelayWatch(w, "watch-token")
    status, answer, err = w.relay_watch.call("pair", w.pairing_code)
    check(status == 0 and answer.get("type") == "paired", f"pairing failed ({status}): {answer} {err}")
    card = w.host.page.wait_text(".ready-card", "Ready to present", timeout=20)
    check("Your Garmin watch is connected through Relay." in card, f"ready card: {card!r}")


@step("next and previous over the relay move the deck and are acknowledged")
def relay_commands(w):
    w.deck.focus()
    before = w.deck.state()
    for word, slide in (("next", before.slide + 1), ("prev", before.slide)):
        status, answer, err = w.relay_watch.call("send", word)
        check(status == 0 and answer.get("status") == "executed",
              f"'{word}' over the relay was answered ({status}) {answer} {err}")
        w.deck.wait_state(lambda s, n=slide, k=before.keys: s.slide == n and s.keys > k,
                          what=f"slide {slide} after '{word}'")
    w.host.page.wait_text(".status-list", "Previous slide")


@step("the used pairing code admits no second watch")
def relay_used_code(w):
    status, answer, _ = RelayWatch(w, "other-token").call("pair", w.pairing_code)
    check(status != 0, f"a second watch paired with a used code: {answer}")


@step("the hub dies: a command sent meanwhile is carried out by the hub the host starts again, "
      "in relay mode, with the same session and no new pairing")
def relay_hub_dies(w):
    page = w.host.page
    w.deck.focus()
    before = w.deck.state()
    killed = w.kill_only("cuevane-hub")
    stale_states_cleared(page)
    t0 = time.monotonic()
    status, answer, err = w.relay_watch.call("send", "next")  # the watch knows nothing of it
    took = time.monotonic() - t0
    check(status == 0 and answer.get("status") == "executed",
          f"a command sent while the hub was down was answered ({status}) {answer} {err} after {took:.1f} s")
    print(f"  (answered after {took:.1f} s)")
    check([p for p in w.pids("cuevane-hub") if p != killed], "no new hub runs")
    w.deck.wait_state(lambda s: s.slide == before.slide + 1, what="the deck to move on the command")
    card = page.wait_text(".ready-card", "Ready to present", timeout=20)
    check("Your Garmin watch is connected through Relay." in card, f"ready card: {card!r}")
    status, answer, err = w.relay_watch.call("send", "prev")
    check(status == 0 and answer.get("status") == "executed", f"'prev' after the restart: ({status}) {answer} {err}")
    w.deck.wait_state(lambda s: s.slide == before.slide, what="the deck back on its slide")


@step("the window's web process dies with a command in it: the watch hears at once that it failed, and why")
def relay_page_dies(w):
    page = w.host.page

    def keep_busy():
        try:
            page.js("(() => { const t = Date.now(); while (Date.now() - t < 4000) {} return true; })()", timeout=6)
        except Exception:
            pass  # the process it ran in was killed, as planned
    # The page is kept busy, as a web process on its way down is: the command reaches it and stays.
    busy = threading.Thread(target=keep_busy, daemon=True)
    busy.start()
    time.sleep(0.3)
    t0 = time.monotonic()
    watch = subprocess.Popen(w.relay_watch.base + ["send", "next"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=w.run.env)
    time.sleep(1.0)  # the command reaches the hub, which hands it to the page
    web = [pid for pid, comm in w.run.marked_processes() if comm == "WebKitWebProces"]
    check(web, f"no web process of the window among {w.run.marked_processes()}")
    for pid in web:
        os.kill(pid, signal.SIGKILL)
    out, err = watch.communicate(timeout=30)
    took = time.monotonic() - t0
    lines = [json.loads(line) for line in out.splitlines() if line.strip()]
    answer = lines[-1] if lines else {}
    check(answer.get("status") == "failed" and "reloading" in answer.get("message", ""),
          f"the command in the dead page was answered {answer} {err} after {took:.1f} s")
    # The relay and the hub would have given up after 10 s; the answer comes as soon as the host
    # sees the web process go.
    check(took < 8, f"the failure took {took:.1f} s to reach the watch")
    print(f"  (answered after {took:.1f} s)")
    busy.join(8)


STEPS = [relay_pairing_code, relay_pair, relay_commands, relay_hub_dies, relay_page_dies, relay_used_code]
