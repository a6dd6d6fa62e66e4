"""An HTTP/1.1 proxy of the tests' own, between the reader and a server
(nginx, the S3 server), that breaks chosen responses the way networks and
stores do, and counts every request and byte it passes on.

Each listener forwards to one upstream over a connection of its own per
client connection, so that the client's connection reuse stays visible to
the server. Requests go upstream unchanged (Host included: a signed S3
request stays valid).

Faults are rules, set through the control listener:

    POST /rules   {"listener": "http", "rules": [RULE, ...]}   replaces them
    POST /reset                                                 rules and counts
    GET  /stats   {"http": {"requests": N, "body_bytes": N, "bytes": N,
                            "log": [[METHOD, PATH, RANGE], ...]}, ...}

A RULE is {"fault": F, ...} with F one of
    "drop"      headers, then `at` bytes of the body, then the connection closes
    "status"    answers `status` (default 503) at once, with `retry_after`
                as a Retry-After header where given; the connection stays
    "stall"     headers, `at` bytes, then nothing for `seconds` (default 60),
                then the rest if the client is still there
    "truncate"  a Content-Length of `at` bytes (the range headers as the
                server sent them) and only those bytes; the connection stays
    "change"    the object as if replaced: another ETag and Last-Modified,
                every body byte inverted
and, to choose the requests it applies to,
    "part"      "header" (a range from byte 0), "data" (a range from further
                on), "whole" (no range), "list" (a bucket listing) or "any"
    "path"      a substring the request's path must contain
    "skip"      matching requests to let through first (default 0)
    "times"     matching requests to break after that (default 1; -1: all)
`at` defaults to half the body.
"""

import argparse
import signal
import json
import os
import socket
import threading
import time
import http.client

STALL_DEFAULT = 60.0
BLOCK = 256 * 1024
HEAD_MAX = 64 * 1024
# Every byte inverted: a changed object's body.
INVERTED = bytes(255 - b for b in range(256))


class Listener:
    def __init__(self, name, upstream_port):
        self.name = name
        self.upstream_port = upstream_port
        self.rules = []
        self.requests = 0
        self.body_bytes = 0
        self.bytes = 0
        self.log = []
        self.lock = threading.Lock()

    def stats(self):
        with self.lock:
            return {"requests": self.requests, "body_bytes": self.body_bytes,
                    "bytes": self.bytes, "log": list(self.log)}

    def reset(self):
        with self.lock:
            self.rules = []
            self.requests = self.body_bytes = self.bytes = 0
            self.log = []

    def set_rules(self, rules):
        with self.lock:
            self.rules = [dict(r, seen=0, used=0) for r in rules]

    def count(self, sent, body):
        with self.lock:
            self.bytes += sent
            self.body_bytes += body

    def pick(self, method, path, rng):
        """The rule that breaks this request, or None; records the request."""
        part = request_part(path, rng)
        with self.lock:
            self.requests += 1
            self.log.append([method, path, rng or ""])
            for r in self.rules:
                if r.get("part", "any") not in ("any", part):
                    continue
                if r.get("path") and r["path"] not in path:
                    continue
                r["seen"] += 1
                if r["seen"] <= r.get("skip", 0):
                    continue
                times = r.get("times", 1)
                if times >= 0 and r["used"] >= times:
                    continue
                r["used"] += 1
                return r
        return None


def request_part(path, rng):
    if "list-type=" in path:
        return "list"
    if not rng:
        return "whole"
    spec = rng.split("=", 1)[-1].strip()
    return "header" if spec.startswith("0-") else "data"


def read_head(conn, buf):
    """(head bytes, rest) of the next request on conn, or (None, b"") at its end."""
    while b"\r\n\r\n" not in buf:
        if len(buf) > HEAD_MAX:
            return None, b""
        try:
            chunk = conn.recv(65536)
        except OSError:
            return None, b""
        if not chunk:
            return None, b""
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    return head, rest


def read_exact(conn, buf, n):
    while len(buf) < n:
        chunk = conn.recv(65536)
        if not chunk:
            raise OSError("client closed the request body")
        buf += chunk
    return buf[:n], buf[n:]


def changed_etag(value):
    inner = value.strip('"')
    return '"' + inner + '-replaced"'


class Handler(threading.Thread):
    def __init__(self, listener, conn, stop):
        super().__init__(daemon=True)
        self.listener = listener
        self.conn = conn
        self.stop = stop
        self.upstream = None

    def run(self):
        try:
            self.serve()
        except OSError:
            pass
        finally:
            self.conn.close()
            if self.upstream is not None:
                self.upstream.close()

    def send(self, data):
        self.conn.sendall(data)
        return len(data)

    def serve(self):
        buf = b""
        while not self.stop.is_set():
            head, buf = read_head(self.conn, buf)
            if head is None:
                return
            lines = head.decode("latin-1").split("\r\n")
            method, path, _ = lines[0].split(" ", 2)
            headers = []
            for line in lines[1:]:
                k, _, v = line.partition(":")
                headers.append((k.strip(), v.strip()))
            hmap = {k.lower(): v for k, v in headers}
            body = b""
            if "content-length" in hmap:
                body, buf = read_exact(self.conn, buf, int(hmap["content-length"]))
            rule = self.listener.pick(method, path, hmap.get("range"))
            if rule is not None and rule["fault"] == "status":
                self.answer_status(rule)
                continue
            if not self.forward(method, path, headers, body, rule):
                return

    def answer_status(self, rule):
        status = int(rule.get("status", 503))
        text = b"injected fault\n"
        out = [f"HTTP/1.1 {status} Injected\r\n", f"Content-Length: {len(text)}\r\n",
               "Content-Type: text/plain\r\n"]
        if "retry_after" in rule:
            out.append(f"Retry-After: {rule['retry_after']}\r\n")
        out.append("\r\n")
        self.listener.count(self.send("".join(out).encode() + text), len(text))

    def forward(self, method, path, headers, body, rule):
        """Passes one request upstream and its answer back; False when the
        client's connection is to be closed."""
        if self.upstream is None:
            self.upstream = http.client.HTTPConnection("127.0.0.1", self.listener.upstream_port,
                                                       timeout=120)
        up = self.upstream
        try:
            up.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            for k, v in headers:
                up.putheader(k, v)
            up.endheaders(body if body else None)
            resp = up.getresponse()
        except (OSError, http.client.HTTPException):
            up.close()
            self.upstream = None
            return False
        length = resp.getheader("Content-Length")
        if method == "HEAD":
            data_len = 0
            payload = None
        elif length is None:
            payload = resp.read()
            data_len = len(payload)
        else:
            payload = None
            data_len = int(length)
        fault = rule["fault"] if rule else None
        at = int(rule.get("at", data_len // 2)) if rule else data_len
        at = max(0, min(at, data_len))
        send_len = at if fault == "truncate" else data_len
        out = [f"HTTP/1.1 {resp.status} {resp.reason}\r\n"]
        for k, v in resp.getheaders():
            lk = k.lower()
            if lk in ("transfer-encoding", "connection", "keep-alive"):
                continue
            if lk == "content-length":
                v = str(send_len)
            if fault == "change" and lk == "etag":
                v = changed_etag(v)
            if fault == "change" and lk == "last-modified":
                v = "Thu, 01 Jan 2037 00:00:00 GMT"
            out.append(f"{k}: {v}\r\n")
        if length is None:
            out.append(f"Content-Length: {send_len}\r\n")
        out.append("\r\n")
        self.listener.count(self.send("".join(out).encode("latin-1")), 0)

        sent = 0
        stalled = False
        while sent < send_len:
            want = min(BLOCK, send_len - sent)
            if fault in ("drop", "stall") and sent < at:
                want = min(want, at - sent)
            if payload is not None:
                block = payload[sent:sent + want]
            else:
                block = resp.read(want)
                if not block:
                    return False
            if fault == "change":
                block = block.translate(INVERTED)
            n = self.send(block)
            self.listener.count(n, n)
            sent += n
            if sent >= at and fault == "drop":
                return self.abort(resp)
            if sent >= at and fault == "stall" and not stalled:
                stalled = True
                if self.stop.wait(float(rule.get("seconds", STALL_DEFAULT))):
                    return self.abort(resp)
        if fault == "truncate" and payload is None:
            # The rest of the server's body is read off so that the
            # connection to it stays usable.
            resp.read()
        if fault == "stall" and send_len == 0 and not stalled:
            if self.stop.wait(float(rule.get("seconds", STALL_DEFAULT))):
                return self.abort(resp)
        if resp.will_close:
            up.close()
            self.upstream = None
        return True

    def abort(self, resp):
        resp.close()
        self.upstream.close()
        self.upstream = None
        # A reset rather than an orderly end: what a dropped connection looks like.
        self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        return False


def serve_listener(listener, sock, stop):
    while not stop.is_set():
        try:
            conn, _ = sock.accept()
        except OSError:
            return
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        Handler(listener, conn, stop).start()


def serve_control(listeners, sock, stop):
    while not stop.is_set():
        try:
            conn, _ = sock.accept()
        except OSError:
            return
        with conn:
            try:
                head, rest = read_head(conn, b"")
                if head is None:
                    continue
                lines = head.decode("latin-1").split("\r\n")
                method, path, _ = lines[0].split(" ", 2)
                n = 0
                for line in lines[1:]:
                    k, _, v = line.partition(":")
                    if k.strip().lower() == "content-length":
                        n = int(v)
                body, _ = read_exact(conn, rest, n)
                status, answer = control(listeners, method, path, body)
            except (OSError, ValueError, KeyError) as e:
                status, answer = 400, {"error": str(e)}
            data = json.dumps(answer).encode()
            try:
                conn.sendall(f"HTTP/1.1 {status} OK\r\nContent-Length: {len(data)}\r\n"
                             "Content-Type: application/json\r\nConnection: close\r\n\r\n".encode()
                             + data)
            except OSError:
                pass


def control(listeners, method, path, body):
    if method == "GET" and path == "/stats":
        return 200, {name: l.stats() for name, l in listeners.items()}
    if method == "POST" and path == "/reset":
        for l in listeners.values():
            l.reset()
        return 200, {}
    if method == "POST" and path == "/rules":
        req = json.loads(body)
        listeners[req["listener"]].set_rules(req["rules"])
        return 200, {}
    return 404, {"error": f"no such control call: {method} {path}"}


def bind_loopback():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(256)
    return sock


def owner_alive(pid, start_time):
    """Whether process pid, started at start_time (its /proc stat field), still runs."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[19] == start_time and fields[0] != "Z"
    except (OSError, IndexError):
        return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--upstream", action="append", default=[],
                    help="NAME=PORT: a listener forwarding to 127.0.0.1:PORT")
    ap.add_argument("--ready", required=True, help="file the ports are written to, as JSON")
    ap.add_argument("--owner", default="", help="PID:STARTTIME of the process whose end ends this one")
    ap.add_argument("--reap", action="append", type=int, default=[],
                    help="a server's PID, ended with this proxy when the owner is gone")
    args = ap.parse_args()

    stop = threading.Event()
    listeners = {}
    ports = {}
    threads = []
    for spec in args.upstream:
        name, port = spec.split("=")
        listener = Listener(name, int(port))
        listeners[name] = listener
        sock = bind_loopback()
        ports[name] = sock.getsockname()[1]
        threads.append(threading.Thread(target=serve_listener, args=(listener, sock, stop),
                                        daemon=True))
    csock = bind_loopback()
    ports["control"] = csock.getsockname()[1]
    threads.append(threading.Thread(target=serve_control, args=(listeners, csock, stop),
                                    daemon=True))
    for t in threads:
        t.start()
    tmp = args.ready + ".tmp"
    with open(tmp, "w") as f:
        json.dump(ports, f)
    os.replace(tmp, args.ready)

    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    owner = args.owner.split(":") if args.owner else None
    while not stop.wait(0.5):
        if owner and not owner_alive(owner[0], owner[1]):
            # The tests that started the servers are gone without stopping
            # them: end the servers too rather than leave them behind.
            for pid in args.reap:
                try:
                    os.kill(pid, signal.SIGTERM)
                except OSError:
                    pass
            break
    stop.set()


if __name__ == "__main__":
    main()
