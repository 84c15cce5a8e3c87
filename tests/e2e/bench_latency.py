#!/usr/bin/python3
"""Latency of the whole road for the focused window, over BLE and then over the relay: from the
watch's write to the key arriving in the presentation, and to the acknowledgement arriving at the
watch, with a breakdown by stage. Then the relay road once per presentation program as the target
(Chromium, Firefox ESR, LibreOffice Impress, Evince, each showing its deck in front): the watch's
write to its acknowledgement, against the aim of a p99 under 100 ms.

Runs inside tests/support/xvfb-session --wm, like the scenarios. The deck stamps each key with the
wall clock (sub-millisecond) in its window title; the watch side stamps its write and the arrival
of the acknowledgement; the fake BlueZ stamps when it hands a write to the helper, as bluetoothd
would; a probe in the page stamps the request, the dispatch call and the result. The watch waits
for its acknowledgement without polling, so the test itself takes no CPU from the road it times.
Commands are paced under the helper's limit of 10 writes per sliding second, so the count sets the
run time (about 0.11 s per command and road). The acknowledgement figures include the helper's
fixed 50 ms delay before it notifies an acknowledgement (BLE road). Both roads end up side by side
in one table, whole roads first, then the stages.

With --wayland-seat-keyboard, both roads are then measured again on a Wayland desktop: the same
product and deck (Chromium as a Wayland client) on a headless Sway (tests/support/sway-session,
whose seat gets that program's keyboard), run as a child of this script, and added to the table as
the Wayland roads. Keys go through the host's virtual keyboard, windows through Sway's IPC.

  bench_latency.py --bin BUILD/bin [--count N] [--wayland-seat-keyboard PROGRAM]
                                                  (default 300 per road; ctest runs a short 60)
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import traceback

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import relay_road  # noqa: E402
from cuevane_e2e import desktop  # noqa: E402
from cuevane_e2e.ble import Unavailable  # noqa: E402
from cuevane_e2e.deck import Deck  # noqa: E402
from cuevane_e2e.programs import EvinceShow, FirefoxDeck, ImpressShow  # noqa: E402
from run_e2e import SKIP, World, startup_ready  # noqa: E402

PACE_S = 0.11  # stays under 10 writes in any sliding second
ACK_AIM_MS = 100.0  # watch write to acknowledgement, p99, on the relay road, for every target


# Stamps, in the page, the wall-clock times at which the road passes through it: the service's
# request arriving, the page calling dispatch_slide_key, and the page sending its result. Wraps the
# page's two channel ends; the page's own code is untouched.
STAGE_PROBE = r"""(() => {
  const now = () => performance.timeOrigin + performance.now();
  const stamps = window.__e2eStamps = {requested: [], dispatch: [], result: []};
  const bridge = window.__cuevane;
  const emit = bridge.emit;
  Object.defineProperty(window, '__cuevane', {configurable: true, writable: false, enumerable: false,
    value: Object.freeze({settle: bridge.settle, emit(event, payload) {
      if (event === 'sidecar-output' && String(payload).includes('"input_dispatch_requested"')) stamps.requested.push(now());
      return emit(event, payload);
    }})});
  const handler = window.webkit.messageHandlers.cuevane;
  const post = handler.postMessage.bind(handler);
  // The bridge may hold the handler object itself, so the probe goes on that object.
  handler.postMessage = (text) => {
    if (text.includes('"dispatch_slide_key"')) stamps.dispatch.push(now());
    if (text.includes('input_dispatch_result')) stamps.result.push(now());
    return post(text);
  };
  return handler.postMessage !== post;
})()"""


def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    k = min(len(ordered) - 1, max(0, round(p / 100.0 * (len(ordered) - 1))))
    return ordered[k]


class BleSender:
    """The watch over BLE: write a frame, wait for its notified acknowledgement."""

    def __init__(self, world):
        self.watch = world.watch
        self.handed = []  # per command: when the fake BlueZ handed the write to the helper

    def __call__(self, i, forward):
        command_id = f"b{i}"
        error, handed_ms = self.watch.write_timed(f"PP1|C|{command_id}|{'N' if forward else 'P'}")
        self.handed.append(handed_ms)
        if error is not None:
            raise RuntimeError(f"write {i} refused: {error}")
        ack = self.watch.next_notification(10.0)
        if ack != f"PP1|A|{command_id}|E":
            raise RuntimeError(f"command {i} acknowledged {ack!r}")


class RelaySender:
    """The watch over the relay: one cuevane-watch in interactive mode, one HTTP request per command."""

    def __init__(self, world, relay_watch):
        self.proc = subprocess.Popen(relay_watch.base + ["interactive"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=relay_watch.env, text=True, bufsize=1)

    def __call__(self, i, forward):
        self.proc.stdin.write("next\n" if forward else "prev\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        answer = json.loads(line) if line.strip() else {}
        if answer.get("status") != "executed":
            raise RuntimeError(f"relay command {i} answered {line.strip()!r}")

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def paced(count):
    """0 to count - 1, each handed out no sooner than PACE_S after the one before."""
    next_write = time.monotonic()
    for i in range(count):
        delay = next_write - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        next_write = time.monotonic() + PACE_S
        yield i


def measure(world, send, count):
    """Per command: [sent, key in deck, ack at watch] (wall clock, ms), and the page's stamps."""
    rows = []
    world.deck.focus()
    keys = world.deck.state().keys
    world.host.page.js("(window.__e2eStamps ? Object.values(window.__e2eStamps).forEach(a => a.length = 0) : 0, true)")
    for i in paced(count):
        sent_ms = time.time() * 1000.0
        # Alternate so the deck never sits at its last slide, where Right would change nothing
        # visible (the key still arrives and is counted).
        send(i, i % 2 == 0)
        ack_ms = time.time() * 1000.0
        keys += 1
        state = world.deck.wait_state(lambda s, k=keys: s.keys >= k, timeout=5.0, what=f"key {i}")
        rows.append([sent_ms, state.last_key_ms, ack_ms])
    stamps = world.host.page.js("window.__e2eStamps || null")
    return rows, stamps


# The rows of the table: whole roads first, then the stages between the stamps.
ROWS = [
    ("watch write -> key in the presentation", "sent", "key"),
    ("watch write -> acknowledgement at the watch", "sent", "ack"),
    ("  watch write -> the fake BlueZ hands it to the helper (test harness)", "sent", "handed"),
    ("  the fake BlueZ hands the write over -> key in the presentation", "handed", "key"),
    ("  watch write -> request in the page (transport, hub, host relay)", "sent", "requested"),
    ("  request in the page -> dispatch_slide_key called (page)", "requested", "dispatch"),
    ("  dispatch_slide_key called -> key in the presentation (host, engine, X)", "dispatch", "key"),
    ("  dispatch_slide_key called -> result sent (host answer, page)", "dispatch", "result"),
    ("  request in the page -> result sent (page and dispatch)", "requested", "result"),
    ("  result sent -> acknowledgement at the watch (host, hub, transport)", "result", "ack"),
]


def road_figures(rows, stamps, handed=None):
    """Per row of the table, the list of durations (ms) for one road; stages only when every
    command was stamped in the page (or, for the hand-over, by the fake BlueZ)."""
    points = {"sent": [r[0] for r in rows], "key": [r[1] for r in rows], "ack": [r[2] for r in rows]}
    if handed and len(handed) == len(rows) and None not in handed:
        points["handed"] = handed
    if stamps and all(len(v) == len(rows) for v in stamps.values()):
        points.update(stamps)
    else:
        counts = {k: len(v) for k, v in (stamps or {}).items()}
        print(f"(no stage breakdown: the page's channel could not be probed; stamps {counts} for {len(rows)})")
    return {label: [e - b for b, e in zip(points[start], points[end])]
            for label, start, end in ROWS if start in points and end in points}


def print_table(roads):
    """One table, a column group per road: p50, p99 and max in ms."""
    names = list(roads)
    width = max(len(label) for label, _, _ in ROWS)
    head = "".join(f" | {name + ' (n=' + str(len(next(iter(roads[name].values())))) + ')':^26}" for name in names)
    print(f"{'focused_window, ms':<{width}}{head}")
    print(f"{'':<{width}}" + " | {:>8}{:>9}{:>9}".format("p50", "p99", "max") * len(names))
    for label, _, _ in ROWS:
        cells = ""
        for name in names:
            values = roads[name].get(label)
            if values:
                cells += f" | {percentile(values, 50):8.2f}{percentile(values, 99):9.2f}{max(values):9.2f}"
            else:
                cells += f" | {'-':>8}{'-':>9}{'-':>9}"
        print(f"{label:<{width}}{cells}", flush=True)


# The programs of the per-target rows: label, target id, the page's name for it, how to start it
# (None: the Chromium deck every run has).
PROGRAMS = [
    ("Chromium", "chrome", "Google Chrome", None),
    ("Firefox ESR", "firefox", "Firefox", FirefoxDeck),
    ("LibreOffice Impress", "impress", "LibreOffice Impress", ImpressShow),
    ("Evince", "evince", "Evince", EvinceShow),
]


def measure_acks(send, count):
    """Watch write to acknowledgement (ms) of count commands, alternating next and previous so that
    no show reaches its end."""
    durations = []
    for i in paced(count):
        sent_ms = time.time() * 1000.0
        send(i, i % 2 == 0)
        durations.append(time.time() * 1000.0 - sent_ms)
    return durations


def measure_program(world, send, count, target_id, page_name, program):
    """The page's target set to the program, the program's deck in front: its acknowledgements."""
    page = world.host.page
    page.select_target(target_id)
    program.focus()
    page.click("refresh-targets")
    page.wait_text(".target-section", f"{page_name} - Active", timeout=30)
    keys = program.state().keys if isinstance(program, Deck) else None
    measure_acks(send, 6)  # warm-up: the first keys, the program's first redraws
    durations = measure_acks(send, count)
    if keys is not None:
        program.wait_state(lambda s: s.keys >= keys + count + 6, what="every key in the deck")
    elif not program.running():
        raise RuntimeError(f"the {target_id} show closed during the run")
    return durations


def per_program_rows(world, send, count, focused_window):
    """(label, durations or None, note) per target, the focused window's from the relay road."""
    rows = [("focused window", focused_window, "")]
    for label, target_id, page_name, start in PROGRAMS:
        program = world.deck
        try:
            if start:
                program = start(world.run).start()
            rows.append((label, measure_program(world, send, count, target_id, page_name, program), ""))
        except (RuntimeError, TimeoutError) as exc:
            rows.append((label, None, f"not measured: {exc}".splitlines()[0]))
        finally:
            if start:
                world.run.stop(start.NAME)
    world.host.page.select_target("focused_window")
    return rows


def print_program_table(rows):
    head = "relay road, watch write -> acknowledgement, ms"
    width = max(len(head), max(len(label) for label, _, _ in rows))
    print(f"{head:<{width}} | {'n':>4}{'p50':>9}{'p99':>9}{'max':>9} | p99 under {ACK_AIM_MS:.0f} ms")
    for label, values, note in rows:
        if not values:
            print(f"{label:<{width}} | {note}")
            continue
        p99 = percentile(values, 99)
        print(f"{label:<{width}} | {len(values):>4}{percentile(values, 50):9.2f}{p99:9.2f}{max(values):9.2f} | "
              f"{'yes' if p99 < ACK_AIM_MS else 'NO'}", flush=True)


def build_type(bin_dir):
    """The CMake build type of the programs in bin_dir, from the cache next to it, or "unknown"."""
    try:
        with open(os.path.join(os.path.dirname(os.path.abspath(bin_dir)), "CMakeCache.txt")) as cache:
            for line in cache:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip() or "unknown"
    except OSError:
        pass
    return "unknown"


SWAY_SESSION = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support", "sway-session")


def wayland_roads(args):
    """Both roads measured by a child of this script on a headless Sway: ({road: figures}, failed).
    A run that could not start there (status 77) is a skip; any other end without figures is a
    failure of the bench, with the reason printed."""
    with tempfile.TemporaryDirectory(prefix="cuevane-bench-") as folder:
        out = os.path.join(folder, "roads.json")
        argv = [SWAY_SESSION, "--keyboard", args.wayland_seat_keyboard, "--",
                sys.executable, os.path.abspath(__file__), "--bin", args.bin, "--count", str(args.count),
                "--roads-json", out]
        # A group of its own: on overstaying, the session script is stopped with its compositor and
        # everything the run started, not just killed alone.
        child = subprocess.Popen(argv, start_new_session=True)
        try:
            status = child.wait(timeout=300)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGTERM)
            try:
                child.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()
            print("(Wayland roads not measured: the run on Sway took more than 300 s)")
            return {}, True
        if status == SKIP:
            print("(Wayland roads not measured: the run on Sway was skipped)")
            return {}, False
        if status != 0 or not os.path.exists(out):
            print(f"(Wayland roads not measured: the run on Sway ended with status {status})")
            return {}, True
        with open(out) as f:
            return json.load(f), False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--count", type=int, default=300)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--artifacts", default=None)
    parser.add_argument("--wayland-seat-keyboard", default=None,
                        help="measure the roads on a headless Sway too, its seat's keyboard held by this program")
    parser.add_argument("--roads-json", default=None, help=argparse.SUPPRESS)  # the run on Sway answers here
    args = parser.parse_args()
    print(f"programs: {os.path.abspath(args.bin)} ({build_type(args.bin)} build)")
    world = World(args, "bench")
    relay_sender = None
    roads = {}
    program_rows = None
    session = "Wayland " if desktop.WAYLAND else ""
    try:
        relay_road.prepare(world)
    except Unavailable as exc:
        print(f"(relay road not measured: {exc})")
    try:
        world.start()
        startup_ready(world)
        probed = world.host.page.js(STAGE_PROBE)
        if not probed:
            print("(the page's channel could not be probed)")
        send = BleSender(world)
        measure(world, send, 10)  # warm-up: first key events, first page renders
        send.handed.clear()
        roads[session + "BLE road"] = road_figures(*measure(world, send, args.count), send.handed)
        if getattr(world, "relay", None):
            try:
                relay_road.relay_pairing_code(world)
                relay_road.relay_pair(world)
                relay_sender = RelaySender(world, world.relay_watch)
                measure(world, relay_sender, 10)
                roads[session + "relay road"] = road_figures(*measure(world, relay_sender, args.count))
            except Unavailable as exc:
                print(f"(relay road not measured: {exc})")
        # The per-program rows need the X desktop's programs; the run on Sway measures the roads alone.
        if relay_sender and "relay road" in roads and not args.roads_json:
            focused = roads["relay road"]["watch write -> acknowledgement at the watch"]
            program_rows = per_program_rows(world, relay_sender, args.count, focused)
    except Unavailable as exc:
        print(f"SKIP: {exc}")
        return SKIP
    except Exception as exc:
        print(f"benchmark failed: {type(exc).__name__}: {exc}")
        traceback.print_exc()
        world.dump_logs()
        return 1
    finally:
        if relay_sender:
            relay_sender.close()
        world.cleanup()
    if args.roads_json:
        with open(args.roads_json, "w") as f:
            json.dump(roads, f)
        return 0
    wayland_failed = False
    if args.wayland_seat_keyboard:
        wayland, wayland_failed = wayland_roads(args)
        roads.update(wayland)
    print_table(roads)
    if program_rows is not None:
        print_program_table(program_rows)
    return 1 if wayland_failed else 0


if __name__ == "__main__":
    sys.exit(main())
