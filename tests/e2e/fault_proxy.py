"""A loopback TCP proxy in front of the sync service that can misbehave for a while.

Faults (each for a bounded time, then the proxy is healthy again):
  "error"  every request is answered with 500 by the proxy itself, the service never sees it
  "slow"   answers are held back for `delay` seconds before they are passed on (past the client's timeouts)
  "cut"    requests reach the service, answers are cut off after half of their bytes and the connection
           is closed
  "down"   connections are accepted and closed at once

It listens on 127.0.0.1 only, forwards only to 127.0.0.1, and stops with the test (daemon threads, a hard
end time). Besides faults it notes the request line, status and time of every exchange it sees, for the
tests' waits and for the benchmarks' timings, and the tokens that passed through, for the security check.
"""

import re
import socket
import threading
import time

_REQUEST_LINE = re.compile(rb"^(GET|POST|PUT|DELETE|PATCH|HEAD) (\S+) HTTP/1\.[01]\r\n", re.M)
_STATUS_LINE = re.compile(rb"^HTTP/1\.[01] (\d{3}) ", re.M)
_TOKEN = re.compile(rb'"(?:access_token|refresh_token)"\s*:\s*"([A-Za-z0-9_\-]{16,})"|Bearer ([A-Za-z0-9_\-]{16,})')
_SCAN_LIMIT = 1 << 20  # bytes of each direction of a connection searched for tokens


class FaultProxy:
    def __init__(self, target_port=0, lifetime=1800.0):
        self.target_port = target_port
        self._end = time.monotonic() + lifetime
        self._lock = threading.Lock()
        self._fault = None
        self._fault_until = 0.0
        self.delay = 25.0
        self.requests = []  # (monotonic time, method, path)
        self.statuses = []  # (monotonic time, status)
        # Answered requests: (time of the request line, method, path, time of the status line, status).
        self.exchanges = []
        self.tokens = set()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        self._listener.settimeout(0.5)
        self.port = self._listener.getsockname()[1]
        self._stopped = False
        threading.Thread(target=self._accept_loop, daemon=True).start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def set_fault(self, fault, seconds, delay=None):
        """Misbehaves in one of the ways above for `seconds`, then is healthy again."""
        assert fault in ("error", "slow", "cut", "down")
        with self._lock:
            self._fault = fault
            self._fault_until = time.monotonic() + min(seconds, 600.0)
            if delay is not None:
                self.delay = delay

    def clear_fault(self):
        with self._lock:
            self._fault = None

    def current_fault(self):
        with self._lock:
            if self._fault and time.monotonic() < self._fault_until:
                return self._fault
            self._fault = None
            return None

    def requests_since(self, since, method=None, path_pattern=None):
        with self._lock:
            found = list(self.requests)
        return [
            r for r in found
            if r[0] >= since and (method is None or r[1] == method)
            and (path_pattern is None or re.search(path_pattern, r[2]))
        ]

    def stop(self):
        self._stopped = True
        try:
            self._listener.close()
        except OSError:
            pass

    def _alive(self):
        return not self._stopped and time.monotonic() < self._end

    def _accept_loop(self):
        while self._alive():
            try:
                client, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _note(self, direction, data, scanned, pending):
        now = time.monotonic()
        with self._lock:
            if direction == "up":
                for match in _REQUEST_LINE.finditer(data):
                    request = (now, match.group(1).decode(), match.group(2).decode("latin-1"))
                    self.requests.append(request)
                    pending.append(request)
            else:
                for match in _STATUS_LINE.finditer(data):
                    self.statuses.append((now, int(match.group(1))))
                    if pending:  # one connection carries its requests one after another
                        self.exchanges.append(pending.pop(0) + (now, int(match.group(1))))
            if scanned < _SCAN_LIMIT:
                for match in _TOKEN.finditer(data):
                    self.tokens.add((match.group(1) or match.group(2)).decode())

    def _serve(self, client):
        fault = self.current_fault()
        client.settimeout(60)
        try:
            if fault == "down":
                return
            if fault == "error":
                data = client.recv(65536)
                self._note("up", data, 0, [])
                body = b'{"error":"injected failure","code":"INTERNAL"}'
                client.sendall(b"HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
                               b"Connection: close\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
                return
            upstream = socket.create_connection(("127.0.0.1", self.target_port), timeout=10)
            upstream.settimeout(60)
        except OSError:
            client.close()
            return
        finally:
            if fault in ("down", "error"):
                client.close()
        done = threading.Event()
        pending = []
        threading.Thread(target=self._pump, args=(client, upstream, "up", None, done, pending), daemon=True).start()
        self._pump(upstream, client, "down", fault, done, pending)

    def _pump(self, source, sink, direction, fault, done, pending):
        scanned = 0
        try:
            while self._alive() and not done.is_set():
                try:
                    data = source.recv(65536)
                except socket.timeout:
                    continue
                if not data:
                    break
                self._note(direction, data, scanned, pending)
                scanned += len(data)
                if fault == "slow":
                    end = min(time.monotonic() + self.delay, self._end)
                    while time.monotonic() < end and not done.is_set():
                        time.sleep(0.1)
                if fault == "cut":
                    # The head and half of the body reach the client, then the line goes dead.
                    head_end = data.find(b"\r\n\r\n")
                    body_start = head_end + 4 if head_end >= 0 else 0
                    sink.sendall(data[: body_start + max(1, (len(data) - body_start) // 2)])
                    break
                sink.sendall(data)
        except OSError:
            pass
        finally:
            done.set()
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
