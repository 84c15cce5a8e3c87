"""Reads and drives the host's control page from outside, through WebKitGTK's remote inspector.

WebKitGTK serves its inspector over HTTP and WebSocket when the process is started with
WEBKIT_INSPECTOR_HTTP_SERVER=host:port. The host needs no test hook for this: the page the test
sees is exactly the page the user sees. Only the standard library is used (a minimal WebSocket
client), since Debian's python3 has no websocket module.
"""
import base64
import json
import os
import re
import socket
import struct
import time
import urllib.request


class WebSocket:
    def __init__(self, host, port, path, timeout=10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        request = (f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
        self.sock.sendall(request.encode())
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("inspector closed the connection during the handshake")
            buf += chunk
        head, self.buf = buf.split(b"\r\n\r\n", 1)
        status = head.split(b"\r\n", 1)[0]
        if b" 101 " not in status:
            raise ConnectionError(f"inspector refused the WebSocket: {status.decode(errors='replace')}")

    def send(self, text):
        data = text.encode()
        mask = os.urandom(4)
        n = len(data)
        if n < 126:
            head = bytes([0x81, 0x80 | n])
        elif n < 65536:
            head = bytes([0x81, 0x80 | 126]) + struct.pack(">H", n)
        else:
            head = bytes([0x81, 0x80 | 127]) + struct.pack(">Q", n)
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.sock.sendall(head + mask + body)

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("inspector closed the connection")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv(self, timeout):
        """One text message, or None when nothing arrives within timeout seconds."""
        self.sock.settimeout(timeout)
        message = b""
        try:
            while True:
                b0, b1 = self._read(2)
                n = b1 & 0x7F
                if n == 126:
                    n = struct.unpack(">H", self._read(2))[0]
                elif n == 127:
                    n = struct.unpack(">Q", self._read(8))[0]
                payload = self._read(n)
                opcode = b0 & 0x0F
                if opcode == 8:
                    raise ConnectionError("inspector closed the WebSocket")
                if opcode in (9, 10):
                    continue
                message += payload
                if b0 & 0x80:
                    return message.decode()
        except socket.timeout:
            if message:
                raise
            return None

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class PageError(Exception):
    pass


class PageInspector:
    """Evaluates JavaScript in the host's page (the inspectable target whose URL starts with url_prefix)."""

    def __init__(self, port, url_prefix="cuevane://"):
        self.port = port
        self.url_prefix = url_prefix
        self.ws = None
        self.target = None
        self.next_id = 1

    def _socket_path(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/", timeout=5) as response:
            listing = response.read().decode(errors="replace")
        # Each row: <div class="targeturl">URL</div> ... 'Main.html?ws=' + host + '/socket/a/b/WebPage'
        rows = re.findall(r'class="targeturl">([^<]*)</div>.*?(/socket/\d+/\d+/\w+)', listing)
        for url, path in rows:
            if url.startswith(self.url_prefix):
                return path
        return None

    def connect(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        last = "no inspectable page yet"
        while time.monotonic() < deadline:
            try:
                path = self._socket_path()
                if path:
                    self.ws = WebSocket("127.0.0.1", self.port, path)
                    self._await_target(min(deadline, time.monotonic() + 5))
                    return self
            except (OSError, ConnectionError) as exc:
                last = str(exc)
                self.close()
            time.sleep(0.2)
        raise PageError(f"could not attach to the host's page on port {self.port}: {last}")

    def _await_target(self, deadline):
        """Reads inspector events until a page target is known (a reload replaces it)."""
        while self.target is None and time.monotonic() < deadline:
            message = self.ws.recv(0.5)
            if message:
                self._note(json.loads(message))
        if self.target is None:
            raise ConnectionError("the inspector announced no page target")

    def _note(self, message):
        if message.get("method") == "Target.targetCreated":
            self.target = message["params"]["targetInfo"]["targetId"]
        elif message.get("method") == "Target.targetDestroyed":
            if message["params"].get("targetId") == self.target:
                self.target = None

    def _call(self, method, params, deadline):
        """Sends one command to the page target and returns its result object."""
        call_id = self.next_id
        self.next_id += 1
        self._await_target(deadline)
        inner = json.dumps({"id": call_id, "method": method, "params": params})
        self.ws.send(json.dumps({"id": 10_000_000 + call_id, "method": "Target.sendMessageToTarget",
                                 "params": {"targetId": self.target, "message": inner}}))
        while time.monotonic() < deadline:
            message = self.ws.recv(max(0.05, deadline - time.monotonic()))
            if message is None:
                break
            outer = json.loads(message)
            self._note(outer)
            if outer.get("method") != "Target.dispatchMessageFromTarget":
                continue
            reply = json.loads(outer["params"]["message"])
            if reply.get("id") != call_id:
                continue
            if "error" in reply:
                raise PageError(f"inspector error: {reply['error']}")
            return reply["result"]
        raise PageError(f"no answer from the page within the time limit for {method}")

    def evaluate(self, expression, timeout=10.0):
        """The JSON value of expression, awaited when it is a promise; raises PageError on a throw.

        WebKit's Runtime.evaluate does not await promises itself, so the expression runs inside an
        async function and the promise is awaited with Runtime.awaitPromise."""
        deadline = time.monotonic() + timeout
        wrapped = f"(async () => ({expression}))()"
        promise = self._remote_object(
            self._call("Runtime.evaluate", {"expression": wrapped, "returnByValue": False}, deadline))
        return self._remote_object(
            self._call("Runtime.awaitPromise", {"promiseObjectId": promise["objectId"], "returnByValue": True},
                       deadline)).get("value")

    @staticmethod
    def _remote_object(result):
        if result.get("wasThrown"):
            raise PageError(f"page threw: {result['result'].get('description', result['result'])}")
        return result["result"]

    def close(self):
        if self.ws:
            self.ws.close()
        self.ws = None
        self.target = None
