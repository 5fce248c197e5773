"""Figures under attack: the real service on loopback while the resource tests' attacks run,
as a benchmark. Each attack is bounded in connections and time and stops by itself.

    make bench-attacks [ATTACK_ARGS='--vs OLD_BINARY']
    /usr/bin/python3 bench/attacks.py build/release/ferrypost [--vs OLD_BINARY] [--only WORD]

For each attack: the time an honest request took during it (median and max of a few), the
service's peak RSS, its descriptors at the start, at their peak and once the attack is over,
what the attack's own requests got (200, 503, closed), and whether the process lived. The
cgroup row needs root and a cgroup v1 memory controller; without them it is skipped.
"""

import argparse
import http.client
import json
import os
import select
import socket
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import harness  # noqa: E402
from harness import SmtpSink  # noqa: E402
from test_resources import (MIB, HoldingRecorder, MemoryCgroup, delivery,  # noqa: E402
                            open_descriptors, post_head, raise_own_descriptor_limit)

HONEST_SAMPLES = 5
# What the service may keep over its starting descriptors once an attack is over.
FD_MARGIN = 4


class Service(harness.Service):
    """The harness's service, keeping only the start of each log line: a build that echoes a
    whole 60 MiB value into its log would otherwise fill this process's memory."""

    def _read_log(self):
        for raw in self.proc.stderr:
            self.log_lines.append(raw[:300].decode("utf-8", "replace"))


def status_field(pid, field):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


class Watch:
    """Samples the service's descriptors and peak RSS every 50 ms until stopped; the last
    figures seen stay once the process is gone."""

    def __init__(self, pid):
        self.pid = pid
        self.peak_fds = 0
        self.peak_rss = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            self.sample()
            self.stop.wait(0.05)

    def sample(self):
        try:
            self.peak_fds = max(self.peak_fds, open_descriptors(self.pid))
            self.peak_rss = max(self.peak_rss, status_field(self.pid, "VmHWM"))
        except (OSError, KeyError):
            pass

    def end(self):
        self.stop.set()
        self.thread.join(5)
        self.sample()


def honest(sink, port, conn=None):
    """(seconds, status) of one honest delivery; status is "closed" when no reply came."""
    own = conn is None
    if own:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    start = time.monotonic()
    try:
        conn.request("POST", "/", body=json.dumps(delivery(sink, subject="honest")))
        response = conn.getresponse()
        body = response.read()
        status = response.status
        if status == 200 and not json.loads(body).get("success"):
            status = "failed"
    except OSError:
        status = "closed"
    finally:
        if own:
            conn.close()
    return time.monotonic() - start, status


def post_raw(port, body, timeout, hold=None):
    """Posts body while watching for the reply, so that a refusal sent before the body is all
    read is seen, not lost in a reset; returns its status, or "closed" when none came. Given a
    Hold, the body's last byte waits for it."""
    deadline = time.monotonic() + timeout
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    except OSError:
        return "closed"
    sock.setblocking(False)
    whole = memoryview(body)
    pending = [memoryview(post_head(len(body))), whole[:-1], whole[-1:]]
    reply = b""
    poller = select.poll()
    try:
        while time.monotonic() < deadline and not complete(reply):
            held = hold is not None and len(pending) == 1 and not hold.arrive()
            writing = pending and not held
            poller.register(sock, select.POLLIN | (select.POLLOUT if writing else 0))
            events = poller.poll(100 if held else 1000)
            poller.unregister(sock)
            if any(e & (select.POLLIN | select.POLLHUP | select.POLLERR) for _, e in events):
                try:
                    piece = sock.recv(65536)
                except BlockingIOError:
                    piece = None
                if piece == b"":
                    break
                if piece:
                    reply += piece
                    pending = []  # answered: the rest of the body is not wanted
                    continue
            if writing and any(e & select.POLLOUT for _, e in events):
                try:
                    pending[0] = pending[0][sock.send(pending[0][:1 << 20]):]
                except BlockingIOError:
                    continue
                if not pending[0]:
                    pending.pop(0)
    except OSError:
        # A reset: whatever reply came before it is already read.
        pass
    finally:
        sock.close()
        if hold is not None:
            hold.arrive()
    if reply.startswith(b"HTTP/1.1 "):
        return int(reply[9:12])
    return "closed"


def complete(reply):
    end = reply.find(b"\r\n\r\n")
    if end < 0:
        return False
    head = reply[:end].lower()
    length = head.split(b"content-length:")[1].split(b"\r\n")[0] if b"content-length:" in head \
        else b"0"
    return len(reply) >= end + 4 + int(length)


class Hold:
    """Holds back the last byte of every body until each poster has come that far (or was
    answered), or for at most `longest` seconds: all bodies sit in the service at once, as far
    as it takes them in."""

    def __init__(self, count, longest):
        self.count, self.arrived = count, set()
        self.until = time.monotonic() + longest
        self.lock = threading.Lock()

    def arrive(self):
        """This poster has come to its last byte, or is done; whether all may go on."""
        with self.lock:
            self.arrived.add(threading.get_ident())
            return len(self.arrived) >= self.count or time.monotonic() >= self.until


def post_all(port, body, count, timeout, hold_for=10):
    """Posts body on count connections at once, each body's last byte held back (see Hold);
    returns each reply's status, or "closed"."""
    replies = []
    hold = Hold(count, hold_for)
    started = time.monotonic()

    def post():
        began = time.monotonic()
        status = post_raw(port, body, timeout, hold)
        replies.append((status, time.monotonic() - started, time.monotonic() - began))

    threads = [threading.Thread(target=post, daemon=True) for _ in range(count)]
    for t in threads:
        t.start()
    return threads, replies


class Attack:
    name = ""
    request_timeout = 15
    options = ()
    prefix = ()
    note = ""

    def available(self):
        return None

    def sink(self):
        return SmtpSink(data_size_limit=None)

    def begin(self, svc, sink):
        """Starts the attack; returns once it is in full swing."""

    def honest_connection(self):
        return None

    def finish(self, svc, sink):
        """Waits, bounded, for the attack to run its course; returns its outcome counts."""
        return {}

    def end(self):
        """Closes whatever the attack still holds on the client side."""

    def finished(self):
        """The service has ended."""


class DrippedBodies(Attack):
    name = "50 dripped bodies (1 byte / 2 s)"
    count = 50

    def __init__(self):
        self.sockets, self.closed = [], {}
        self.stop = threading.Event()
        self.thread = None

    def begin(self, svc, sink):
        self.started = time.monotonic()
        for _ in range(self.count):
            sock = socket.create_connection(("127.0.0.1", svc.port), timeout=5)
            sock.sendall(post_head(MIB) + b'{"message": "')
            self.sockets.append(sock)
        self.thread = threading.Thread(target=self.drip, daemon=True)
        self.thread.start()

    def drip(self):
        deadline = time.monotonic() + self.request_timeout + 10
        while not self.stop.is_set() and time.monotonic() < deadline:
            for i, sock in enumerate(self.sockets):
                if i in self.closed:
                    continue
                try:
                    if select.select([sock], [], [], 0)[0]:
                        self.closed[i] = sock.recv(65536)[:12]
                        continue
                    sock.send(b"x")
                except OSError:
                    self.closed[i] = b""
            if len(self.closed) == self.count:
                return
            self.stop.wait(2)

    def finish(self, svc, sink):
        self.thread.join(self.request_timeout + 15)
        took = time.monotonic() - self.started
        replied = sum(1 for r in self.closed.values() if r.startswith(b"HTTP/1.1 "))
        return {"replied, then closed": replied, "closed": len(self.closed) - replied,
                f"still open after {took:.0f} s": self.count - len(self.closed)}

    def end(self):
        self.stop.set()
        if self.thread:
            self.thread.join(10)
        for sock in self.sockets:
            sock.close()


class ManyConnections(Attack):
    name = "1,000 idle connections, 256 descriptors"
    prefix = ("prlimit", "--nofile=256:256")
    count = 1000
    note = "honest requests on a connection opened before the attack"

    def __init__(self):
        self.conn, self.sockets, self.failed = None, [], 0

    def begin(self, svc, sink):
        raise_own_descriptor_limit()
        self.conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=30)
        self.conn.request("GET", "/?x")
        self.conn.getresponse().read()
        for _ in range(self.count):
            try:
                self.sockets.append(socket.create_connection(("127.0.0.1", svc.port),
                                                             timeout=5))
            except OSError:
                self.failed += 1

    def honest_connection(self):
        return self.conn

    def finish(self, svc, sink):
        # A few seconds for the service to do what it does with them.
        time.sleep(3)
        closed = 0
        for sock in self.sockets:
            try:
                if select.select([sock], [], [], 0)[0]:
                    closed += 1
            except OSError:
                closed += 1
        storm = sum("too many open files" in line.lower() for line in list(svc.log_lines))
        return {"open": len(self.sockets) - closed, "closed": closed,
                "connect failed": self.failed, "'too many open files' log lines": storm}

    def end(self):
        if self.conn:
            self.conn.close()
        for sock in self.sockets:
            sock.close()


class LargeBodies(Attack):
    """Concurrent 60 MiB bodies of bytes that are not UTF-8."""

    count = 20
    request_timeout = 30

    def __init__(self):
        self.threads, self.replies = [], []

    @property
    def name(self):
        return f"{self.count} x 60 MiB invalid UTF-8, default budget"

    def begin(self, svc, sink):
        body = b'{"message": "' + b"\xff" * (60 * MIB) + b'"}'
        # The client waits longer than the service's time limit: a build without one may
        # take its time, and that is part of the figure.
        self.threads, self.replies = post_all(svc.port, body, self.count,
                                              self.request_timeout + 60)
        time.sleep(0.5)

    def finish(self, svc, sink):
        for t in self.threads:
            t.join(self.request_timeout + 70)
        counts = {}
        for status, _, _ in self.replies:
            counts[status] = counts.get(status, 0) + 1
        if self.replies:
            counts["last at"] = f"{max(t for _, t, _ in self.replies):.0f} s"
            # Each from its own connection: over the service's time limit, with a margin.
            counts["over the time limit + 5 s"] = sum(
                took > self.request_timeout + 5 for _, _, took in self.replies)
        return counts

    def end(self):
        for t in self.threads:
            t.join(self.request_timeout + 70)


class LargeBodiesInCgroup(LargeBodies):
    count = 40
    size = 4 << 30

    def __init__(self):
        super().__init__()
        self.cgroup = None

    @property
    def name(self):
        return f"{self.count} x 60 MiB invalid UTF-8 in a {self.size >> 30} GiB cgroup"

    def available(self):
        self.cgroup = MemoryCgroup(self.size)
        if not self.cgroup.create():
            self.cgroup = None
            return "no writable cgroup v1 memory controller"
        self.prefix = self.cgroup.prefix()
        return None

    def finish(self, svc, sink):
        counts = super().finish(svc, sink)
        try:
            with open(os.path.join(self.cgroup.path, "memory.max_usage_in_bytes"),
                      encoding="ascii") as f:
                self.note = f"the group's peak {int(f.read()) / MIB:.0f} MiB"
            with open(os.path.join(self.cgroup.path, "memory.oom_control"),
                      encoding="ascii") as f:
                kills = [line for line in f if line.startswith("oom_kill ")]
            if kills:
                self.note += f", OOM kills {kills[0].split()[1]}"
        except OSError:
            pass
        return counts

    def finished(self):
        if self.cgroup:
            self.cgroup.remove()


class HangUps(Attack):
    name = "50 callers hang up mid-delivery (5 MiB)"
    count = 50
    options = ("-bodymemory=4096",)

    def __init__(self):
        self.sink_recorder, self.sockets = None, []

    def sink(self):
        sink = SmtpSink(data_size_limit=None)
        sink.recorder = HoldingRecorder()
        sink.controller.handler = sink.recorder
        return sink

    def begin(self, svc, sink):
        self.sink_recorder = sink
        body = json.dumps(delivery(sink, to="slow@example.com", subject="hung up",
                                   message="x" * (5 * MIB))).encode()
        for _ in range(self.count):
            sock = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
            sock.sendall(post_head(len(body)) + body)
            self.sockets.append(sock)
        deadline = time.monotonic() + 30
        while sink.held < self.count and time.monotonic() < deadline:
            time.sleep(0.1)
        for sock in self.sockets:
            sock.close()
        self.sockets = []

    def finish(self, svc, sink):
        held = sink.held
        # Time for the service to see its callers gone; then the server answers at last.
        time.sleep(2)
        sink.release.set()
        # Until the service's SMTP sessions are over (bounded).
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            time.sleep(0.5)
            if open_descriptors(svc.proc.pid) <= self.fds_floor:
                break
        time.sleep(1)
        sent = sum(b"Subject: hung up" in m.content for m in sink.messages)
        return {"reached RCPT": held, "messages sent anyway": sent}

    def end(self):
        if self.sink_recorder:
            self.sink_recorder.release.set()
        for sock in self.sockets:
            sock.close()


ATTACKS = [DrippedBodies, ManyConnections, LargeBodies, LargeBodiesInCgroup, HangUps]


def supported(binary, option):
    """Whether the binary knows an option: its name is among the binary's strings."""
    name = option.lstrip("-").split("=", 1)[0].encode()
    with open(binary, "rb") as f:
        return name + b"\0" in f.read()


def run_attack(make, binary):
    attack = make()
    row = {"attack": attack.name}
    why = attack.available()
    if why is not None:
        row["skipped"] = why
        return row
    harness.BINARY = binary
    options = [o for o in (f"-requesttimeout={attack.request_timeout}", *attack.options)
               if supported(binary, o)]
    row["options"] = " ".join(options)
    try:
        with attack.sink() as sink, Service("-smtphost=127.0.0.1", *options,
                                            prefix=attack.prefix) as svc:
            pid = svc.proc.pid
            honest(sink, svc.port)  # the first delivery's one-off allocations
            row["fds_start"] = open_descriptors(pid)
            row["rss_start"] = status_field(pid, "VmRSS")
            attack.fds_floor = row["fds_start"] + FD_MARGIN
            watch = Watch(pid)
            try:
                attack.begin(svc, sink)
                samples = []
                for _ in range(HONEST_SAMPLES):
                    samples.append(honest(sink, svc.port, attack.honest_connection()))
                    time.sleep(0.2)
                row["honest"] = samples
                row["outcomes"] = attack.finish(svc, sink)
            finally:
                attack.end()
                watch.end()
            row["peak_rss"], row["peak_fds"] = watch.peak_rss, watch.peak_fds
            deadline = time.monotonic() + attack.request_timeout + 10
            while svc.proc.poll() is None and time.monotonic() < deadline and \
                    open_descriptors(pid) > row["fds_start"] + FD_MARGIN:
                time.sleep(0.2)
            row["alive"] = svc.proc.poll() is None
            if row["alive"]:
                row["fds_after"] = open_descriptors(pid)
                row["rss_after"] = status_field(pid, "VmRSS")
                row["honest_after"] = honest(sink, svc.port)
            else:
                row["exit"] = svc.proc.returncode
            row["note"] = attack.note
    finally:
        attack.finished()
    return row


def describe(row):
    print(f"  {row['attack']}: " + json.dumps({k: v for k, v in row.items() if k != "attack"},
                                              default=str))


def honest_cell(row):
    times = [t for t, _ in row["honest"]]
    statuses = {}
    for _, status in row["honest"]:
        statuses[status] = statuses.get(status, 0) + 1
    got = ", ".join(f"{n} x {s}" for s, n in statuses.items())
    after = row.get("honest_after")
    later = f"; after: {after[1]} in {seconds(after[0])}" if after else ""
    return f"{seconds(statistics.median(times))} / {seconds(max(times))} ({got}){later}"


def seconds(s):
    return f"{s:.2f} s" if s >= 1 else f"{s * 1000:.0f} ms" if s >= 0.01 else f"{s * 1000:.1f} ms"


def markdown(rows):
    lines = ["| attack | build | honest request during: median / max | peak RSS (start / after) | "
             "descriptors start / peak / after | outcomes | alive |",
             "|---|---|---|---:|---:|---|---|"]
    for label, row in rows:
        if "skipped" in row:
            lines.append(f"| {row['attack']} | {label} | skipped: {row['skipped']} | | | | |")
            continue
        outcomes = ", ".join(f"{k}: {v}" for k, v in row["outcomes"].items())
        if row.get("note"):
            outcomes += f" ({row['note']})"
        after = row.get("fds_after", "-")
        rss_after = f"{row['rss_after'] / MIB:.0f}" if "rss_after" in row else "-"
        alive = "yes" if row["alive"] else f"no (exit {row.get('exit')})"
        lines.append(f"| {row['attack']} | {label} | {honest_cell(row)} | "
                     f"{row['peak_rss'] / MIB:,.0f} MiB ({row['rss_start'] / MIB:.0f} / {rss_after}) | "
                     f"{row['fds_start']} / {row['peak_fds']} / {after} | {outcomes} | {alive} |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary", nargs="?", default="build/release/ferrypost")
    parser.add_argument("--vs", metavar="OLD_BINARY", help="also run this binary, as 'before'")
    parser.add_argument("--only", metavar="WORD", help="only the attacks whose name has WORD")
    args = parser.parse_args()
    raise_own_descriptor_limit()
    binaries = [("before", args.vs), ("after", args.binary)] if args.vs else [("this build",
                                                                                args.binary)]
    print(f"{os.cpu_count()} cores, {os.sysconf('SC_PAGE_SIZE') * os.sysconf('SC_PHYS_PAGES') / (1 << 30):.0f} GiB, "
          f"load average {os.getloadavg()[0]:.1f} at start; "
          + ", ".join(f"{label} = {path}" for label, path in binaries))
    started = time.monotonic()
    rows = []
    for make in ATTACKS:
        for label, path in binaries:
            attack_name = make().name
            if args.only and args.only.lower() not in attack_name.lower():
                continue
            print(f"{label}: {attack_name}", flush=True)
            row = run_attack(make, path)
            describe(row)
            rows.append((label, row))
    print(f"\n{time.monotonic() - started:.0f} s in all; load average "
          f"{os.getloadavg()[0]:.1f} at the end.\n")
    print(markdown(rows))


if __name__ == "__main__":
    main()
