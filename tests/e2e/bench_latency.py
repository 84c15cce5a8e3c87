#!/usr/bin/python3
"""Latency of the whole BLE road for the focused window: from the watch's write to the key
arriving in the presentation, and to the acknowledgement arriving at the watch.

Runs inside tests/support/xvfb-session --wm, like the scenarios. The deck stamps each key with the
wall clock (sub-millisecond) in its window title; the watch side stamps its write and the arrival
of the notification. Commands are paced under the helper's limit of 10 writes per sliding second,
so the count sets the run time (about 0.11 s per command).

  bench_latency.py --bin BUILD/bin [--count N]
"""
import argparse
import os
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cuevane_e2e.ble import Unavailable  # noqa: E402
from run_e2e import SKIP, World, startup_ready  # noqa: E402

PACE_S = 0.11  # stays under 10 writes in any sliding second


def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    k = min(len(ordered) - 1, max(0, round(p / 100.0 * (len(ordered) - 1))))
    return ordered[k]


def measure(world, count):
    to_key, to_ack = [], []
    world.deck.focus()
    keys = world.deck.state().keys
    next_write = time.monotonic()
    for i in range(count):
        # Alternate so the deck never sits at its last slide, where Right would change nothing
        # visible (the key still arrives and is counted).
        code = "N" if i % 2 == 0 else "P"
        command_id = f"b{i}"
        delay = next_write - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        next_write = time.monotonic() + PACE_S
        sent_ms = time.time() * 1000.0
        error = world.watch.write(f"PP1|C|{command_id}|{code}")
        if error is not None:
            raise RuntimeError(f"write {i} refused: {error}")
        ack = world.watch.next_notification(10.0)
        ack_ms = time.time() * 1000.0
        if ack != f"PP1|A|{command_id}|E":
            raise RuntimeError(f"command {i} acknowledged {ack!r}")
        keys += 1
        state = world.deck.wait_state(lambda s, k=keys: s.keys >= k, timeout=5.0, what=f"key {i}")
        to_key.append(state.last_key_ms - sent_ms)
        to_ack.append(ack_ms - sent_ms)
    return to_key, to_ack


def report(label, values):
    print(f"{label}: p50 {percentile(values, 50):.2f} ms, p99 {percentile(values, 99):.2f} ms, "
          f"max {max(values):.2f} ms (n={len(values)})", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--count", type=int, default=120)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--artifacts", default=None)
    args = parser.parse_args()
    world = World(args, "bench")
    try:
        world.start()
        startup_ready(world)
        measure(world, 10)  # warm-up: first key events, first page renders
        to_key, to_ack = measure(world, args.count)
        report("BLE road, focused_window, watch write -> key in the presentation", to_key)
        report("BLE road, focused_window, watch write -> acknowledgement at the watch", to_ack)
        return 0
    except Unavailable as exc:
        print(f"SKIP: {exc}")
        return SKIP
    except Exception as exc:
        print(f"benchmark failed: {type(exc).__name__}: {exc}")
        world.dump_logs()
        return 1
    finally:
        world.cleanup()


if __name__ == "__main__":
    sys.exit(main())
