"""The phone road: the product in relay mode with two relay nodes sharing a Redis store, and a
phone (Chromium on a phone's touch screen) using the web remote the relay serves. The phone pairs
from the QR code the window shows (read off the screen with zbarimg) and from typed digits, moves
the real deck through the real hub and host, loses an answer on its way and carries on through a
restart of the relay."""
import os
import secrets
import shutil
import socket
import subprocess
import time

from cuevane_e2e import x11
from cuevane_e2e.ble import Unavailable
from cuevane_e2e.phone import Phone
from cuevane_e2e.processes import free_port, wait_until
from relay_road import choose_relay
from run_e2e import check, step


class Redis:
    def __init__(self, run):
        self.run = run
        self.port = 0

    def start(self):
        exe = shutil.which("redis-server")
        if not exe:
            raise Unavailable("redis-server is not installed (scripts/install-deps)")
        self.port = free_port()
        self.run.spawn("redis", [exe, "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
                                 "--appendonly", "no", "--dir", self.run.dir])

        def answers():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    s.sendall(b"PING\r\n")
                    return s.recv(16).startswith(b"+PONG")
            except OSError:
                return False
        wait_until(answers, 15, interval=0.1, what="redis-server to answer")
        return self


def cluster_secret(run):
    """The secret every node sharing the store must hold, in a file only we can read."""
    path = run.path("cluster-secret")
    if not os.path.exists(path):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as out:
            out.write(secrets.token_urlsafe(32) + "\n")
    return path


class RelayNode:
    """One cuevane-relay node on a fixed loopback port (kept across restarts), sharing `redis`."""

    def __init__(self, run, bin_dir, name, redis, public_url, port=0):
        self.run, self.bin_dir, self.name = run, bin_dir, name
        self.port = port or free_port()
        self.args = ["--listen", f"127.0.0.1:{self.port}", "--threads", "1", "--store",
                     f"redis://127.0.0.1:{redis.port}", "--cluster-secret-file", cluster_secret(run),
                     "--public-url", public_url]

    def start(self):
        exe = os.path.join(self.bin_dir, "cuevane-relay")
        if not os.path.exists(exe):
            raise Unavailable(f"{exe} is not built")
        proc = self.run.spawn(self.name, [exe] + self.args, stdout=subprocess.PIPE)
        line = proc.stdout.readline().decode()
        check(line.startswith('{"type":"listening"'), f"{self.name} did not start: {line!r}\n{self.run.log(self.name)}")
        return self

    def restart(self):
        self.run.stop(self.name)  # SIGTERM: the node hands its sessions over
        return self.start()


def prepare(world):
    redis = Redis(world.run).start()
    # Phones reach the relay through node B (as through a load balancer); the desktop is on node A.
    phone_port = free_port()
    public_url = f"http://127.0.0.1:{phone_port}"
    world.relay_b = RelayNode(world.run, world.args.bin, "relay-b", redis, public_url, port=phone_port)
    world.relay_a = RelayNode(world.run, world.args.bin, "relay-a", redis, public_url)
    world.relay_b.start()
    world.relay_a.start()
    world.host_env["CUEVANE_RELAY_URL"] = f"ws://127.0.0.1:{world.relay_a.port}"
    world.running_at_close = ["cuevane-hub"]  # relay mode runs no BLE helper
    world.phone = Phone(world.run).start()
    world.shots = os.path.join(world.args.artifacts, "phone-road")
    os.makedirs(world.shots, exist_ok=True)


def deck_moves_once(w, before, what):
    """The deck went one slide on, with one key, and stays there."""
    w.deck.wait_state(lambda s: s.slide == before.slide + 1, what=f"the deck to move on {what}")
    time.sleep(1.0)  # a second run of the command would show by now
    after = w.deck.state()
    check(after.slide == before.slide + 1 and after.keys == before.keys + 1,
          f"{what}: the deck went from {before} to {after}, not one slide with one key")


def tap_next_and_see_it_done(w, what):
    w.deck.focus()
    before = w.deck.state()
    w.phone.call("tap", selector="#next")
    check(w.phone.outcome("done", timeout=40) == "Next slide: done", f"{what}: {w.phone.text('#outcome')!r}")
    deck_moves_once(w, before, what)


def window_shot(w, path):
    """The Cuevane window as it is on the screen."""
    x11.activate(w.host.window)
    time.sleep(0.5)
    subprocess.run(["import", "-window", str(w.host.window), path], check=True, timeout=20)
    return path


@step("relay mode shows a pairing code with the phone remote's QR code, and says a phone cannot reach loopback")
def phone_qr_code(w):
    page = w.host.page
    choose_relay(page)
    w.pairing_code = wait_until(page.pairing_code, 30, interval=0.2, what="a pairing code in the window")
    page.wait_text(".pairing", "Or use a phone as the remote")
    remote_url = f"http://127.0.0.1:{w.relay_b.port}/remote"
    shown = page.text(".pairing")
    check(remote_url in shown, f"the window names {shown!r}, not {remote_url}")
    check("A phone cannot reach this relay" in shown, f"no word that loopback is out of a phone's reach: {shown!r}")
    page.js("document.querySelector('.phone-remote-qr').scrollIntoView({block: 'center'})")
    shot = window_shot(w, os.path.join(w.shots, "window-qr.png"))
    zbarimg = shutil.which("zbarimg")
    if not zbarimg:
        raise Unavailable("zbarimg is not installed (zbar-tools; scripts/install-deps)")
    read = subprocess.run([zbarimg, "--raw", "-q", shot], capture_output=True, text=True, timeout=30)
    w.qr_url = read.stdout.strip()
    check(w.qr_url == f"{remote_url}#code={w.pairing_code}",
          f"the QR code on the screen reads {w.qr_url!r} ({read.returncode}: {read.stderr.strip()})")


@step("the phone opens the QR code's address: it pairs at once, and the window reads Ready to present")
def phone_pairs_from_qr(w):
    w.phone.call("open", url=w.qr_url)
    w.phone.shown("#controls")
    check(w.phone.text("#connection-text") == "Connected", f"connection: {w.phone.text('#connection-text')!r}")
    card = w.host.page.wait_text(".ready-card", "Ready to present", timeout=20)
    check("connected through Relay" in card, f"ready card: {card!r}")


@step("Start runs the phone's timer; Next moves the deck and the phone reads done")
def phone_start_and_next(w):
    w.phone.call("tap", selector="#start")
    check(w.phone.outcome("done") == "Start: done", f"start: {w.phone.text('#outcome')!r}")
    first = w.phone.text("#timer")
    w.phone.changed("#timer", first, timeout=5)
    check(w.phone.text("#timer") not in ("0:00", first), f"the timer stands at {w.phone.text('#timer')!r}")
    tap_next_and_see_it_done(w, "the phone's Next")
    w.phone.call("screenshot", path=os.path.join(w.shots, "remote-portrait.png"))
    w.phone.call("screenshot", path=os.path.join(w.shots, "remote-landscape.png"), landscape=True)


@step("a command that fails on the desktop shows the desktop's reason on the phone")
def phone_failure_reason(w):
    page = w.host.page
    page.select_target("firefox")
    page.wait_text(".notice", "Open your presentation")
    before = w.deck.state()
    w.phone.call("tap", selector="#next")
    words = w.phone.outcome("failed")
    check(words == "Next slide failed: Open Firefox, then try again.", f"the phone reads {words!r}")
    check(w.deck.state().keys == before.keys, "a key reached the deck although the target was not running")
    page.select_target("focused_window")
    page.wait_text(".ready-card", "Ready to present")


@step("the answer to Next is lost on its way: the phone asks again under the same id, the deck moves once")
def phone_answer_lost(w):
    w.phone.call("drop_next_answer")
    already = len(w.phone.call("sent"))
    tap_next_and_see_it_done(w, "a Next whose answer was lost")
    sent = w.phone.call("sent")[already:]
    check(len(sent) >= 2 and len({c["commandId"] for c in sent}) == 1,
          f"the phone sent {sent}, not the same command again under its id")


def hub_resumes(w):
    """How often the hub has resumed its relay session (its routine log says so each time)."""
    try:
        with open(w.run.path("state", "cuevane", "hub.log"), errors="replace") as f:
            return f.read().count("relay session resumed")
    except OSError:
        return 0


@step("both relay nodes restart: the phone carries on without pairing again")
def phone_relay_restart(w):
    resumed = hub_resumes(w)
    w.relay_b.restart()
    w.relay_a.restart()
    tap_next_and_see_it_done(w, "the first Next after the restart")
    check(w.phone.text("#pairing") is None, "the phone was sent back to pairing")
    check(hub_resumes(w) > resumed, "the hub did not resume its session on the restarted node")


@step("the phone leaves; a new code typed on the phone pairs it again, and Next works")
def phone_typed_digits(w):
    page = w.host.page
    w.phone.call("tap", selector="#leave")
    w.phone.call("tap", selector="#leave-yes")
    w.phone.shown("#ended")
    page.wait_text(".notice", "Create a pairing code")  # the session ended with the phone gone
    page.click("create-session")
    code = wait_until(page.pairing_code, 30, interval=0.2, what="a new pairing code in the window")
    check(code != w.pairing_code, "the window still shows the used code")
    w.phone.call("tap", selector="#pair-again")
    w.phone.call("type", selector="#code", text=f"{code[:3]} {code[3:]}")
    w.phone.shown("#controls")
    page.wait_text(".ready-card", "Ready to present")
    tap_next_and_see_it_done(w, "Next after pairing by typed digits")
    w.phone.close()


STEPS = [phone_qr_code, phone_pairs_from_qr, phone_start_and_next, phone_failure_reason, phone_answer_lost,
         phone_relay_restart, phone_typed_digits]
