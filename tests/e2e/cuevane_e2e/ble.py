"""The watch over Bluetooth LE: a private system bus with the fake org.bluez of
tests/support/fake_bluez, whose control interface plays a watch (subscribe, write a frame, take the
notified acknowledgements)."""
import json
import os
import subprocess
import time

from .processes import wait_until

SUPPORT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "support")
FAKE_BLUEZ_RUN = os.path.join(SUPPORT, "fake_bluez", "run")
CONTROL = "org.cuevane.FakeBluez1"


class Unavailable(Exception):
    """A prerequisite of the run is missing; the run is skipped with this reason."""


class FakeBluez:
    def __init__(self, run):
        self.run = run
        self.proc = None
        self.address = None
        self.bus = None
        self.control = None
        self.devices = 0

    def start(self, timeout=30.0):
        if not os.path.exists(FAKE_BLUEZ_RUN):
            raise Unavailable(f"{FAKE_BLUEZ_RUN} is missing")
        try:
            import dbus
        except ImportError:
            raise Unavailable("python3-dbus is missing (use Debian's /usr/bin/python3)")
        # The fake's own log (every call it took) stays in the run's folder for dump_logs.
        self.proc = self.run.spawn("fake-bluez", [FAKE_BLUEZ_RUN, "--serve"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE,
                                   env={"FAKE_BLUEZ_LOG": self.run.path("fake-bluez-calls.log")})
        line = self.proc.stdout.readline().decode().strip()
        if not line.startswith("DBUS_SYSTEM_BUS_ADDRESS="):
            raise RuntimeError(f"fake BlueZ did not start: {line!r}\n{self.run.log('fake-bluez')}")
        self.address = line.split("=", 1)[1]
        self.bus = dbus.bus.BusConnection(self.address)
        self.control = dbus.Interface(self.bus.get_object("org.bluez", "/"), CONTROL)
        return self

    def env(self):
        return {"DBUS_SYSTEM_BUS_ADDRESS": self.address}

    def registrations(self):
        return json.loads(str(self.control.Registrations()))

    def wait_advertising(self, timeout=30.0):
        """Waits until the helper has published its GATT application and its advertisement."""
        def ready():
            r = self.registrations()
            return r if r["applications"] and r["advertisements"] else None
        return wait_until(ready, timeout, interval=0.1, what="the helper to advertise on the fake BlueZ")

    def set_powered(self, powered):
        self.control.SetPowered(powered)

    def watch(self, name):
        self.devices += 1
        return Watch(self, f"AA:BB:CC:DD:EE:{self.devices:02X}", name)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                pass


class Watch:
    """One BLE central: the Garmin watch as the helper sees it."""

    def __init__(self, bluez, address, name):
        self.bluez = bluez
        self.address = address
        self.name = name
        self.pending = []

    def subscribe(self):
        self.bluez.control.Subscribe(self.address)

    def unsubscribe(self):
        self.bluez.control.Unsubscribe(self.address)

    def write(self, frame):
        """Writes frame with response; None on success, else the ATT error code the watch gets."""
        return self.write_timed(frame)[0]

    def write_timed(self, frame):
        """write(), plus the wall-clock time (ms) at which the fake BlueZ handed the write to the
        helper (None when it did not): where a real desktop's work on a watch write begins."""
        import dbus
        value = frame.encode() if isinstance(frame, str) else bytes(frame)
        offset_s = time.time() - time.monotonic()  # the fake stamps CLOCK_MONOTONIC, as Python does
        try:
            code, sent = self.bluez.control.WriteTimed(self.address, "", value, timeout=10)
        except dbus.exceptions.DBusException as exc:  # e.g. no GATT service published any more
            return exc.get_dbus_name(), None
        handed_ms = (float(sent) + offset_s) * 1000.0 if sent else None
        return (None if int(code) == 0 else f"ATT error 0x{int(code):02X}"), handed_ms

    def next_notification(self, timeout):
        """The next acknowledgement frame notified to this watch, or None after timeout seconds."""
        deadline = time.monotonic() + timeout
        while not self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            taken = self.bluez.control.WaitNotifications(self.address, left, timeout=left + 10)
            self.pending.extend(bytes(v).decode(errors="replace") for v in taken)
        return self.pending.pop(0)
