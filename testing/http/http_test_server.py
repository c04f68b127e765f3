"""A small HTTP/1.1 collector on 127.0.0.1 for transport tests.

Each connection carries one request. The server records the request line,
the headers in order and the exact body bytes (by Content-Length; a chunked
body is recorded undecoded up to the end of the connection), then behaves as
the test asked: answer with a status and body, never answer, stall after the
headers of the answer, reset the connection, or close it part way through the
answer (one that declares more bytes than it sends), or answer in chunks. A script of behaviours, if set, is used up one per request
before the standing behaviour applies again.
"""

import socket
import struct
import threading


class Request:
    def __init__(self, method, target, version, headers, body):
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers  # list of (name, value) as sent
        self.body = body

    def header(self, name):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        if len(values) > 1:
            raise AssertionError("header %s sent %d times" % (name, len(values)))
        return values[0] if values else None


class Behaviour:
    def __init__(self, kind="answer", status=200, body=b"", reason=b"X"):
        # answer, hang, stall_body, reset, cut (Content-Length 100 more than
        # sent), chunked
        self.kind = kind
        self.status = status
        self.body = body
        self.reason = reason


class CollectorServer:
    def __init__(self):
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._socket.bind(("127.0.0.1", 0))
        self._socket.listen(16)
        self.port = self._socket.getsockname()[1]
        self.behaviour = Behaviour()
        self.script = []
        self.requests = []
        self._lock = threading.Lock()
        self._received = threading.Condition(self._lock)
        self._stop = threading.Event()
        self._held = []  # connections kept open by "hang" and "stall_body"
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def url(self, target="/"):
        return "http://127.0.0.1:%d%s" % (self.port, target)

    def close(self):
        self._stop.set()
        self._socket.close()
        for connection in self._held:
            connection.close()

    def take_requests(self):
        with self._lock:
            requests, self.requests = self.requests, []
            return requests

    def _serve(self):
        while not self._stop.is_set():
            try:
                connection, _ = self._socket.accept()
            except OSError:
                return
            with self._lock:
                behaviour = self.script.pop(0) if self.script else self.behaviour
            threading.Thread(target=self._handle, args=(connection, behaviour),
                             daemon=True).start()

    def _handle(self, connection, behaviour):
        connection.settimeout(30)
        try:
            request = self._read_request(connection)
        except (OSError, ValueError):
            connection.close()
            return
        with self._lock:
            self.requests.append(request)
            self._received.notify_all()
        if behaviour.kind == "hang":
            self._held.append(connection)
            return
        if behaviour.kind == "reset":
            # Linger 0: close sends RST instead of FIN.
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            connection.close()
            return
        if behaviour.kind == "chunked":
            head = b"HTTP/1.1 %d %s\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" % (
                behaviour.status, behaviour.reason)
            answer = b"%x\r\n%s\r\n0\r\n\r\n" % (len(behaviour.body), behaviour.body)
        else:
            head = b"HTTP/1.1 %d %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (
                behaviour.status, behaviour.reason, len(behaviour.body) + (
                    100 if behaviour.kind in ("stall_body", "cut") else 0))
            answer = behaviour.body
        try:
            connection.sendall(head + answer)
        except OSError:
            pass
        if behaviour.kind == "stall_body":
            self._held.append(connection)
            return
        connection.close()

    @staticmethod
    def _read_request(connection):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = connection.recv(65536)
            if not chunk:
                raise ValueError("connection ended in the headers")
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        method, target, version = lines[0].decode("latin-1").split(" ", 2)
        headers = []
        for line in lines[1:]:
            name, value = line.decode("latin-1").split(":", 1)
            headers.append((name.strip(), value.strip()))
        request = Request(method, target, version, headers, b"")
        length = request.header("Content-Length")
        if length is not None:
            length = int(length)
            while len(body) < length:
                chunk = connection.recv(min(1 << 20, length - len(body)))
                if not chunk:
                    break
                body += chunk
        else:
            connection.settimeout(2)
            try:
                while True:
                    chunk = connection.recv(65536)
                    if not chunk:
                        break
                    body += chunk
            except socket.timeout:
                pass
        request.body = body
        return request


def free_port():
    """A port on 127.0.0.1 that nothing listens on (just freed)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
