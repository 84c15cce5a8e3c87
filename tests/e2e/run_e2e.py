#!/usr/bin/python3
"""End-to-end scenarios: a simulated watch drives a real presentation through every process.

Runs inside tests/support/xvfb-session --wm (the Wayland group inside tests/support/sway-session
--keyboard SEAT_KEYBOARD: wayland_road.py). Each group starts one product (host -> hub -> helper)
against a fake org.bluez on a private system bus and a real deck in Chromium, walks one user's
session step by step, and ends the way the user does: closing the window, after which no process
of the run may be left.

  run_e2e.py --bin BUILD/bin GROUP       groups: ble_road, refusals, link_changes, service_dies, relay_road,
                                         phone_road, wayland_road
Exit status 77 means "skipped" (a prerequisite is missing; the reason is printed).
"""
import argparse
import os
import signal
import sys
import time
import traceback

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cuevane_e2e import desktop  # noqa: E402
from cuevane_e2e.ble import FakeBluez, Unavailable  # noqa: E402
from cuevane_e2e.deck import Deck  # noqa: E402
from cuevane_e2e.processes import Run, wait_until  # noqa: E402
from cuevane_e2e.product import Host  # noqa: E402

SKIP = 77
FRONTMOST_REFUSAL = "Cuevane is the frontmost app. Click your presentation window, then press the watch button again."


class Failure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class World:
    """Everything one group runs: the fake BlueZ, the deck, the product and the watch."""

    def __init__(self, args, name):
        self.args = args
        self.run = Run(name, keep=args.keep)
        self.bluez = None
        self.deck = None
        self.host = None
        self.watch = None
        self.deck_type = Deck  # the presentation; a group's prepare may choose another
        # A helper that dies is restarted after this delay; long enough that the window's report of
        # the loss stays up for a slow poll to see it.
        self.host_env = {"CUEVANE_HUB_RESTART_DELAY_MS": "3000"}
        # Product processes that must still be running when the window is closed (kernel names).
        self.running_at_close = ["cuevane-hub", "cuevane-ble-per"]

    def start(self):
        self.bluez = FakeBluez(self.run).start()
        self.deck = self.deck_type(self.run).start()
        self.host = Host(self.run, self.args.bin, env={**self.bluez.env(), **self.host_env})
        self.host.start()
        return self

    def connect_watch(self, name="watch-1"):
        """The watch finds the advertised service and subscribes; the window then reads Ready."""
        page = self.host.page
        self.bluez.wait_advertising(timeout=30)
        self.watch = self.bluez.watch(name)
        self.watch.subscribe()
        page.wait_text(".status-list", "Connected", timeout=20)
        return self.watch

    def send(self, frame, timeout=15.0, watch=None):
        """Writes one frame as the watch and returns the acknowledgement frame it is notified."""
        watch = watch or self.watch
        error = watch.write(frame)
        check(error is None, f"the helper refused {frame!r}: {error}")
        ack = watch.next_notification(timeout)
        check(ack is not None, f"no acknowledgement reached the watch within {timeout} s for {frame!r}")
        return ack

    def expect_key(self, frame, what):
        """With the deck in front, frame must be acknowledged as executed and reach the deck as one key."""
        self.deck.focus()
        before = self.deck.state()
        ack = self.send(frame)
        tag, _, command_id, _ = frame.split("|")
        check(ack == f"{tag}|A|{command_id}|E", f"{what}: acknowledged {ack!r}")
        self.deck.wait_state(lambda s: s.keys == before.keys + 1, what=f"the key of {what}")

    def pids(self, comm):
        return [pid for pid, c in self.run.product_processes() if c == comm]

    def kill_only(self, comm):
        """SIGKILLs the single product process named comm, as a crash would end it."""
        pids = self.pids(comm)
        check(len(pids) == 1, f"expected one {comm}, found {self.run.product_processes()}")
        os.kill(pids[0], signal.SIGKILL)
        return pids[0]

    def watch_returns(self, frame, what):
        """Once the helper advertises again, the same watch subscribes; the window reads Ready and
        the next command moves the deck."""
        self.bluez.wait_advertising(timeout=30)
        self.watch.subscribe()
        self.host.page.wait_text(".ready-card", "Ready to present")
        self.expect_key(frame, what)

    def artifacts(self, label):
        os.makedirs(self.args.artifacts, exist_ok=True)
        path = os.path.join(self.args.artifacts, f"{self.run.name}-{label}.png")
        try:
            desktop.screenshot(path)
            print(f"screenshot: {path}")
        except Exception as exc:  # a failed screenshot must not hide the real failure
            print(f"screenshot failed: {exc}")

    def dump_logs(self):
        # A host that died says nothing in its own log: its end is told here.
        code = self.host.proc.poll() if self.host and self.host.proc else None
        if code is not None:
            how = f"killed by signal {-code}" if code < 0 else f"exited with status {code}"
            print(f"----- cuevane-desktop-app {how} -----")
        for name in ("host", "chromium", "evince", "fake-bluez", "fake-bluez-calls", "relay", "relay-a", "relay-b",
                     "redis", "phone"):
            text = self.run.log(name)
            if text:
                print(f"----- {name} log (tail) -----\n{text[-4000:]}")
        try:  # the hub keeps its routine events in a log under the state folder
            with open(self.run.path("state", "cuevane", "hub.log"), errors="replace") as f:
                print(f"----- hub log (tail) -----\n{f.read()[-4000:]}")
        except OSError:
            pass
        if self.host and self.host.page:
            try:
                print("----- window -----\n" + (self.host.page.text("#app") or ""))
                print("----- page log -----\n" + "\n".join(self.host.page.logs()[:40]))
            except Exception as exc:
                print(f"(page unreadable: {exc})")

    def close_and_check_nothing_left(self):
        """The user closes the window: host, hub and helper all end, and the lock file goes."""
        host = self.host
        running = [c for _, c in self.run.product_processes()]
        missing = [c for c in self.running_at_close if c not in running]
        check(not missing, f"{missing} should still run before the window is closed; running: {running}")
        host.page.close()
        host.close_window()
        try:
            code = host.proc.wait(15)
        except Exception:
            raise Failure("cuevane-desktop-app did not exit within 15 s of its window being closed")
        check(code == 0, f"cuevane-desktop-app exited with status {code} after its window was closed")
        try:
            wait_until(lambda: not self.run.product_processes(), 5, what="hub and helper to stop")
        except TimeoutError:
            raise Failure(f"processes left after closing the window: {self.run.product_processes()}")
        check(not os.path.exists(host.lock_file()), "the single-instance lock file was left behind")

    def cleanup(self):
        leftovers = self.run.cleanup()
        stray = [p for p in leftovers if p[1].startswith("cuevane-")]
        if stray:
            print(f"killed stray product processes: {stray}")
        return stray


def step(name):
    def wrap(fn):
        fn.step_name = name
        return fn
    return wrap


# ---------------------------------------------------------------------------------------------
# Steps. Each asserts on what the watch receives, what the presentation shows and what the window shows.

@step("start-up reaches Ready to present")
def startup_ready(w):
    page = w.host.page
    page.wait_log("Desktop service ready", timeout=30)
    # Chromium runs, so "Automatic" would pick Google Chrome, which is driven by AppleScript that
    # this platform lacks; the user picks the focused window, as on any machine without scripting.
    page.select_target("focused_window")
    w.connect_watch()
    card = page.wait_text(".ready-card", "Ready to present", timeout=20)
    check("Your Garmin watch is connected." in card, f"ready card: {card!r}")
    check("Focused window." in card, f"ready card names no target: {card!r}")
    check(page.notice() is None, f"a notice shows next to the ready card: {page.notice()!r}")


@step("next and previous change the slide and are acknowledged")
def next_previous(w):
    w.deck.focus()
    before = w.deck.state()
    for frame, slide in (("PP1|C|n1|N", before.slide + 1), ("PP1|C|n2|N", before.slide + 2),
                         ("PP1|C|p1|P", before.slide + 1)):
        ack = w.send(frame)
        command_id = frame.split("|")[2]
        check(ack == f"PP1|A|{command_id}|E", f"{frame!r} was acknowledged {ack!r}")
        state = w.deck.wait_state(lambda s, n=slide: s.slide == n, what=f"slide {slide}")
        check(not state.black, f"deck went black on {frame!r}")
    rows = w.host.page.status_rows()
    w.host.page.wait_text(".status-list", "Previous slide")
    check("Ready to present" in (w.host.page.ready_card() or ""), f"window after moves: {rows}")


@step("black screen twice, protocol 2")
def black_twice(w):
    w.deck.focus()
    for command_id, black in (("b1", True), ("b2", False)):
        ack = w.send(f"CV2|C|{command_id}|B")
        check(ack == f"CV2|A|{command_id}|E", f"black screen acknowledged {ack!r}")
        w.deck.wait_state(lambda s, b=black: s.black == b, what=f"deck black={black}")
    w.host.page.wait_text(".status-list", "Black-screen key dispatched")


@step("start sends no key, end ends the show")
def start_and_end(w):
    w.deck.focus()
    keys = w.deck.state().keys
    ack = w.send("CV2|C|s1|S")
    check(ack == "CV2|A|s1|E", f"start acknowledged {ack!r}")
    w.host.page.wait_log("Focused window cannot be started automatically")
    check(w.deck.state().keys == keys, "starting the focused window sent a key to the deck")
    ack = w.send("PP1|C|x1|X")
    check(ack == "PP1|A|x1|E", f"end acknowledged {ack!r}")
    w.deck.wait_state(lambda s: s.ended, what="the deck to end")
    w.host.page.wait_text(".status-list", "Exit command dispatched")


@step("a target that is not running: the watch gets a failure, the window a notice")
def target_not_running(w):
    page = w.host.page
    w.deck.focus()
    before = w.deck.state()
    page.select_target("firefox")
    notice = page.wait_text(".notice", "Open your presentation")
    check(page.ready_card() is None, "the ready card stayed while the target is not running")
    ack = w.send("PP1|C|f1|N")
    check(ack == "PP1|A|f1|D", f"a command for a target that is not running was acknowledged {ack!r}")
    page.wait_log("Dispatch failed: Open Firefox, then try again.")
    notice = page.notice()
    check(notice is not None and page.ready_card() is None, "no notice after the failed command")
    check(w.deck.state().keys == before.keys, "a key reached the deck although the target was not running")
    page.select_target("focused_window")
    page.wait_text(".ready-card", "Ready to present")


@step("the host's own window in front: the focused-window refusal")
def host_in_front(w):
    page = w.host.page
    before = w.deck.state()
    w.host.focus()
    ack = w.send("PP1|C|h1|N")
    check(ack == "PP1|A|h1|D", f"a command with Cuevane in front was acknowledged {ack!r}")
    page.wait_log(f"Dispatch failed: {FRONTMOST_REFUSAL}")
    # The refusal is logged, but it is not a permission problem: everything is still in place for
    # presenting once the user clicks the slides, so the window keeps reading Ready.
    check("Ready to present" in (page.ready_card() or ""), f"window after the refusal: {page.text('#app')!r}")
    check(w.deck.state().keys == before.keys, "a key went somewhere although Cuevane was in front")
    # Back to the presentation, the next command works again.
    w.expect_key("PP1|C|h2|N", "the command after refocusing")


@step("a second watch is refused, the first one keeps working")
def second_watch(w):
    w.deck.focus()
    before = w.deck.state()
    intruder = w.bluez.watch("watch-2")
    error = intruder.write("PP1|C|z1|N")
    check(error is not None, "the helper accepted a write from a second watch")
    time.sleep(1.0)
    check(w.deck.state().keys == before.keys, "the second watch's command reached the presentation")
    check(intruder.next_notification(0.5) is None, "the second watch received an acknowledgement")
    check(w.watch.next_notification(0.2) is None, "the first watch received a stray acknowledgement")
    w.expect_key("PP1|C|w1|P", "the first watch's next command")


@step("the watch leaves and comes back")
def watch_leaves(w):
    page = w.host.page
    w.watch.unsubscribe()
    page.wait_text(".status-list", "Disconnected")
    check(page.ready_card() is None, "the window still reads Ready after the watch left")
    w.watch.subscribe()
    page.wait_text(".ready-card", "Ready to present")
    w.expect_key("PP1|C|r1|N", "the first command after reconnecting")


@step("Bluetooth switched off and on again")
def bluetooth_power(w):
    page = w.host.page
    w.bluez.set_powered(False)
    # The fake adapter keeps its links when switched off; BlueZ drops them, so the watch goes too.
    w.watch.unsubscribe()
    page.wait_text(".notice", "Restore Bluetooth")
    check("Bluetooth unavailable" in (page.transport() or ""), f"transport while off: {page.transport()!r}")
    check(page.ready_card() is None, "the window still reads Ready with Bluetooth off")
    w.bluez.set_powered(True)
    page.wait_text(".transport-status", "Waiting for watch", timeout=30)
    w.watch_returns("PP1|C|o1|N", "the first command with Bluetooth back")


@step("the BLE helper dies: the window says so, the hub restarts it, the watch gets back in")
def helper_dies(w):
    page = w.host.page
    killed = w.kill_only("cuevane-ble-per")
    w.watch.unsubscribe()  # its GATT objects went with it, and so did the watch's link
    page.wait_text(".transport-status", "Bluetooth unavailable")
    check(page.ready_card() is None, "the window still reads Ready with the helper gone")

    wait_until(lambda: [p for p in w.pids("cuevane-ble-per") if p != killed], 30, interval=0.2,
               what="the hub to start a new helper")
    w.watch_returns("PP1|C|k1|N", "the first command through the new helper")


@step("Automatic follows the app in front when the command arrives, not the last periodic look")
def automatic_follows_front(w):
    page = w.host.page
    # A second presentation app: a small X client that the desktop takes for Firefox ESR.
    recorder = os.path.join(w.args.bin, "x11_key_recorder")
    check(os.path.exists(recorder), f"{recorder} is not built (the dispatch component's tests build it)")
    keys = w.run.path("firefox-keys")
    w.run.spawn("firefox", [recorder, "--log", keys, "--class", "firefox-esr", "--instance", "Navigator",
                            "--title", "Lecture deck"])
    other = wait_until(lambda: next(iter(desktop.windows_named("^Lecture deck$")), 0), 30, interval=0.1,
                       what="the second presentation window")
    page.select_target("automatic")
    desktop.activate(other)
    # The window's periodic look (every 5 s) has seen it in front.
    page.wait_text(".target-section", "Automatic - Firefox", timeout=20)
    # The presenter switches to the deck and presses at once, before the next periodic look.
    w.deck.focus()
    before = w.deck.state()
    ack = w.send("PP1|C|a1|N")
    check(ack == "PP1|A|a1|E", f"the command after the switch was acknowledged {ack!r}")
    w.deck.wait_state(lambda s: s.keys == before.keys + 1, what="the key in the deck now in front")
    with open(keys) as f:
        got = [line for line in f.read().splitlines() if line.startswith("press")]
    check(not got, f"the app in front 5 s ago got the key: {got}")
    page.select_target("focused_window")
    w.run.stop("firefox")


def stale_states_cleared(page):
    """What a dead desktop service reported is no longer shown: no connected transport or watch,
    no Ready card, and a notice that says the service is unavailable (and on its way back)."""
    def cleared():
        rows = page.status_rows() or {}
        transport = page.transport() or ""
        return ("Connected" not in rows.get("Watch", "") and "Connected" not in transport
                and page.ready_card() is None
                and "Desktop service unavailable" in (page.notice() or ""))
    return wait_until(cleared, 5, interval=0.05, what="the window to drop what the dead service reported")


@step("the hub dies: the window drops its states at once, the host starts it again, the watch gets back in")
def hub_dies(w):
    page = w.host.page
    killed = w.kill_only("cuevane-hub")
    stale_states_cleared(page)
    w.watch.unsubscribe()  # the helper went with the hub, and so did the watch's link
    wait_until(lambda: [p for p in w.pids("cuevane-hub") if p != killed], 30, interval=0.2,
               what="the host to start the hub again")
    w.watch_returns("PP1|C|d1|N", "the first command through the restarted hub")


GROUPS = {
    "ble_road": [startup_ready, next_previous, black_twice, start_and_end],
    "refusals": [startup_ready, target_not_running, host_in_front, second_watch, automatic_follows_front],
    "link_changes": [startup_ready, watch_leaves, bluetooth_power, helper_dies],
    "service_dies": [startup_ready, hub_dies],
}


def run_group(args, name, steps, prepare=None):
    """Runs the steps on one product; prepare(world) runs before anything starts."""
    world = World(args, name)
    failed = False
    try:
        t0 = time.monotonic()
        if prepare:
            prepare(world)
        world.start()
        print(f"ok - product, fake BlueZ and deck started ({time.monotonic() - t0:.1f} s)", flush=True)
        for fn in steps:
            t0 = time.monotonic()
            fn(world)
            print(f"ok - {fn.step_name} ({time.monotonic() - t0:.1f} s)", flush=True)
        world.artifacts("end")
        t0 = time.monotonic()
        world.close_and_check_nothing_left()
        print(f"ok - closing the window stops host, hub and helper ({time.monotonic() - t0:.1f} s)", flush=True)
    except Unavailable as exc:
        print(f"SKIP: {exc}")
        return SKIP
    except Exception as exc:
        failed = True
        print(f"not ok - {type(exc).__name__}: {exc}")
        traceback.print_exc()
        world.artifacts("failure")
        world.dump_logs()
    finally:
        stray = world.cleanup()
        if stray and not failed:
            print(f"not ok - processes outlived the run: {stray}")
            failed = True
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="folder holding cuevane-desktop-app and its children")
    parser.add_argument("--artifacts", default=None, help="where screenshots go")
    parser.add_argument("--keep", action="store_true", help="keep the run's temporary folder")
    parser.add_argument("group", choices=sorted(GROUPS) + ["relay_road", "phone_road", "wayland_road"])
    args = parser.parse_args()
    args.artifacts = args.artifacts or os.path.join(os.path.dirname(os.path.abspath(args.bin)), "e2e-artifacts")
    if args.group == "wayland_road":
        if not os.environ.get("SWAYSOCK"):
            print("SKIP: no Sway; run me inside tests/support/sway-session --keyboard SEAT_KEYBOARD")
            return SKIP
        import wayland_road
        return run_group(args, "wayland_road", wayland_road.STEPS, prepare=wayland_road.prepare)
    if not os.environ.get("DISPLAY"):
        print("SKIP: no DISPLAY; run me inside tests/support/xvfb-session --wm")
        return SKIP
    if args.group == "relay_road":
        import relay_road
        return run_group(args, "relay_road", relay_road.STEPS, prepare=relay_road.prepare)
    if args.group == "phone_road":
        import phone_road
        return run_group(args, "phone_road", phone_road.STEPS, prepare=phone_road.prepare)
    return run_group(args, args.group, GROUPS[args.group])


if __name__ == "__main__":
    sys.exit(main())
