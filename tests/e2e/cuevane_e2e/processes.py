"""Starts the processes of one end-to-end run and makes sure none of them outlives it.

Every process started here carries a run marker in its environment, which children inherit, so the
run can find what it left behind without touching the processes of tests running beside it.
"""
import os
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time

MARKER = "CUEVANE_E2E_RUN"
PRODUCT_COMMS = ("cuevane-desktop", "cuevane-hub", "cuevane-ble-per")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, interval=0.05, what="condition"):
    """The first truthy value of predicate(), or raise TimeoutError after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


class Run:
    def __init__(self, name, keep=False):
        self.name = name
        self.keep = keep
        self.dir = tempfile.mkdtemp(prefix=f"cuevane-e2e-{name}-")
        self.marker = secrets.token_hex(8)
        self.procs = {}
        env = dict(os.environ)
        env[MARKER] = self.marker
        # A Wayland display named relative to the session's runtime folder stays found from the
        # fresh one below.
        display = env.get("WAYLAND_DISPLAY")
        if display and not os.path.isabs(display) and env.get("XDG_RUNTIME_DIR"):
            env["WAYLAND_DISPLAY"] = os.path.join(env["XDG_RUNTIME_DIR"], display)
        # Fresh per-user directories: the host's lock file (TMPDIR), the page's local storage and
        # every log and state file of the run live here and vanish with it.
        for var, sub in (("TMPDIR", "tmp"), ("HOME", "home"), ("XDG_DATA_HOME", "data"),
                         ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache"),
                         ("XDG_STATE_HOME", "state"), ("XDG_RUNTIME_DIR", "runtime")):
            path = os.path.join(self.dir, sub)
            os.makedirs(path, mode=0o700, exist_ok=True)
            env[var] = path
        self.env = env

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def spawn(self, name, argv, env=None, stdin=subprocess.DEVNULL, stdout=None):
        """Starts argv in its own process group; stderr (and stdout unless given) go to its log.
        A variable given as None in env is withheld."""
        log = open(self.path(f"{name}.log"), "wb")
        merged = dict(self.env)
        merged.update(env or {})
        merged = {k: v for k, v in merged.items() if v is not None}
        proc = subprocess.Popen(argv, env=merged, stdin=stdin, stdout=stdout or log,
                                stderr=log, start_new_session=True)
        log.close()
        self.procs[name] = proc
        return proc

    def log(self, name):
        try:
            with open(self.path(f"{name}.log"), "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def marked_processes(self):
        """(pid, command name) of every live process of this run, zombies excluded."""
        found = []
        needle = f"{MARKER}={self.marker}".encode()
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if needle not in f.read().split(b"\0"):
                        continue
                with open(f"/proc/{entry}/stat", "rb") as f:
                    stat = f.read().decode(errors="replace")
            except OSError:
                continue
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            state = stat[stat.rindex(")") + 2:].split()[0]
            if state != "Z":
                found.append((int(entry), comm))
        return found

    def product_processes(self):
        """Live host, hub and helper processes of this run (the kernel cuts names to 15 bytes)."""
        return [(pid, comm) for pid, comm in self.marked_processes() if comm in PRODUCT_COMMS]

    def stop(self, name, timeout=5.0):
        proc = self.procs.get(name)
        if proc is None or proc.poll() is not None:
            return
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait(5)

    def cleanup(self):
        """Stops everything this run started; returns what had to be killed by marker."""
        for name in reversed(list(self.procs)):
            self.stop(name)
        leftovers = self.marked_processes()
        for pid, _ in leftovers:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)
        return leftovers
