#!/usr/bin/python3
"""Starts a relay command line (the installed unit's ExecStart) and pairs a watch through it: a
desktop opens a session over the WebSocket, a watch pairs with the session's code over HTTP, and
the desktop hears of the pairing. SIGTERM then ends the relay with status 0.

  relay_pairing_check.py [--as-user NAME] -- COMMAND...
"""
import argparse
import http.client
import json
import os
import pwd
import select
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from cuevane_e2e.inspector import WebSocket  # noqa: E402


def fail(message):
    sys.exit(f"FAIL: {message}")


def read_line(stream, timeout):
    ready, _, _ = select.select([stream], [], [], timeout)
    return stream.readline().decode(errors="replace") if ready else ""


def next_message(ws, wanted, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        text = ws.recv(max(0.1, deadline - time.monotonic()))
        if text:
            message = json.loads(text)
            if message.get("type") == wanted:
                return message
    fail(f"the relay sent no {wanted} within {timeout} s")


def pair(address, port):
    desktop = WebSocket(address, port, "/v1/desktop")
    desktop.send(json.dumps({"type": "create_session"}))
    session = next_message(desktop, "session_created")
    watch = http.client.HTTPConnection(address, port, timeout=10)
    watch.request("POST", "/v1/watch/pair", json.dumps({"pairingCode": session["pairingCode"]}),
                  {"Content-Type": "application/json"})
    answer = watch.getresponse()
    body = json.loads(answer.read() or b"{}")
    if answer.status != 200 or body.get("sessionId") != session["sessionId"] or not body.get("watchToken"):
        fail(f"pairing was answered {answer.status} {sorted(body)}")
    paired = next_message(desktop, "watch_paired")
    if paired.get("sessionId") != session["sessionId"]:
        fail(f"the desktop heard of a pairing with another session: {paired}")
    desktop.close()
    watch.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--as-user", default=None)
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()

    def drop_privileges():
        if args.as_user:
            user = pwd.getpwnam(args.as_user)
            os.setgroups([])
            os.setgid(user.pw_gid)
            os.setuid(user.pw_uid)

    relay = subprocess.Popen(args.command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, preexec_fn=drop_privileges)
    try:
        line = read_line(relay.stdout, 20)
        try:
            listening = json.loads(line)
        except ValueError:
            listening = {}
        if listening.get("type") != "listening":
            relay.kill()
            fail(f"the relay did not start listening: {line!r}; standard error:\n"
                 f"{relay.communicate(timeout=5)[1].decode(errors='replace')}")
        print(f"relay listening on {listening['address']}:{listening['port']}")
        pair(listening["address"], listening["port"])
        print("a watch paired through the relay")
        relay.send_signal(signal.SIGTERM)
        code = relay.wait(15)
        if code != 0:
            fail(f"the relay exited with status {code} on SIGTERM")
    finally:
        if relay.poll() is None:
            relay.kill()
            relay.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
