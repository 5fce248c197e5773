"""End-to-end: attacks on the service's resources leave it serving, and give everything back."""

import asyncio
import http.client
import json
import os
import resource
import select
import signal
import socket
import subprocess
import threading
import time
import unittest

from harness import Recorder, Service, SmtpSink

MIB = 1 << 20
# Short, so that every attack meets its end within seconds, yet over the 10 s a delivery
# keeps for the reply to its final dot.
REQUEST_TIMEOUT = 15
# After an attack: what the service may keep over its starting level.
FD_MARGIN = 4
RSS_MARGIN = 64 * MIB
SANITIZED = os.environ.get("FERRYPOST_SANITIZED") == "1"


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def memory(pid, field):
    """A figure from /proc/PID/status in bytes: VmRSS now, VmHWM at its peak."""
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {field} for {pid}")


def wait_until(condition, timeout):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def raise_own_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def delivery(sink, to="b@example.com", **fields):
    return {"from": "a@example.com", "to": [to], "smtpport": sink.port, **fields}


def post_head(length):
    return (b"POST / HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % length)


def read_reply(sock, timeout):
    """The whole reply on a socket the server closes after it, or what came before a reset."""
    sock.settimeout(timeout)
    reply = b""
    try:
        while True:
            piece = sock.recv(65536)
            if not piece:
                break
            reply += piece
    except OSError:
        pass
    return reply


class HoldingRecorder(Recorder):
    """Holds the reply to RCPT for addresses that start with "slow" until released (at most
    30 s), so deliveries to them are in flight before their message is sent."""

    def __init__(self):
        super().__init__()
        self.held = 0
        self.release = threading.Event()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("slow"):
            self.held += 1
            deadline = time.monotonic() + 30
            while not self.release.is_set() and time.monotonic() < deadline:
                await asyncio.sleep(0.02)
        return await super().handle_RCPT(server, session, envelope, address, rcpt_options)


class Attack:
    """One row of the table: how to start the service for it, how to begin and end it, and
    what must hold while it runs."""

    name = ""
    # The service's -requesttimeout: every request, and so every stop, ends within it.
    request_timeout = REQUEST_TIMEOUT
    options = ()
    prefix = ()
    # How long an honest request may take during the attack; None: it may wait for room
    # (then 503 with Retry-After) as long as its deadline allows.
    honest_within = 1.0

    def available(self):
        """None, or why this attack cannot run here."""
        return None

    def sink(self):
        return SmtpSink(data_size_limit=None)

    def started(self, svc):
        """The service runs, before its baseline is taken."""

    def begin(self, svc, sink):
        """Starts the attack; returns once it is in full swing."""

    def honest_connection(self):
        """A connection the honest request goes on during the attack, or None for a new one."""
        return None

    def during(self, test, svc, sink):
        """Checks made while the attack runs, after the honest request."""

    def end(self):
        """Ends the client side of the attack: every socket and thread it opened."""

    def after(self, test, svc, sink):
        """Checks made once the service has given back what the attack took."""

    def finished(self):
        """The service has ended: whatever the row set up around it goes."""


class DrippedBodies(Attack):
    """Bodies announced as 1 MiB that come one byte every two seconds: each must end by its
    deadline (its first byte plus the request time limit), closed by the server."""

    name = "dripped bodies"
    count = 50

    def __init__(self):
        self.stop = threading.Event()
        self.sockets = []
        self.closed_after = {}
        self.thread = None

    def begin(self, svc, sink):
        self.started_at = time.monotonic()
        for _ in range(self.count):
            sock = socket.create_connection(("127.0.0.1", svc.port), timeout=5)
            sock.sendall(post_head(MIB) + b'{"message": "')
            self.sockets.append(sock)
        self.thread = threading.Thread(target=self.drip, daemon=True)
        self.thread.start()

    def drip(self):
        deadline = time.monotonic() + 120
        while not self.stop.is_set() and time.monotonic() < deadline:
            for i, sock in enumerate(self.sockets):
                if i in self.closed_after:
                    continue
                try:
                    readable, _, _ = select.select([sock], [], [], 0)
                    # A reply or the end: either way the server is done with this one.
                    if readable:
                        sock.recv(65536)
                        raise ConnectionResetError
                    sock.send(b"x")
                except OSError:
                    self.closed_after[i] = time.monotonic() - self.started_at
            if len(self.closed_after) == len(self.sockets):
                return
            self.stop.wait(2)

    def during(self, test, svc, sink):
        limit = self.request_timeout + 5
        wait_until(lambda: len(self.closed_after) == self.count, limit + 3)
        late = self.count - sum(t <= limit for t in self.closed_after.values())
        test.assertEqual(late, 0, f"{late} of {self.count} dripped bodies still open after "
                                  f"{limit} s")

    def end(self):
        self.stop.set()
        if self.thread:
            self.thread.join(10)
        for sock in self.sockets:
            sock.close()


class ManyConnections(Attack):
    """A thousand idle connections to a service allowed 256 descriptors: it accepts up to its
    cap and leaves the rest in the kernel's queue, keeping descriptors for its deliveries."""

    name = "many connections at a low descriptor limit"
    prefix = ("prlimit", "--nofile=256:256")
    count = 1000

    def __init__(self):
        self.conn = None
        self.sockets = []

    def begin(self, svc, sink):
        raise_own_descriptor_limit()
        # Opened before the attack, as a caller already served and keeping its connection.
        self.conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=30)
        self.conn.request("GET", "/?x")
        self.conn.getresponse().read()
        self.sockets = []
        for _ in range(self.count):
            self.sockets.append(socket.create_connection(("127.0.0.1", svc.port), timeout=5))

    def honest_connection(self):
        return self.conn

    def during(self, test, svc, sink):
        storm = [line for line in svc.messages() if "too many open files" in line.lower()]
        test.assertEqual(storm[:5], [])

    def end(self):
        if self.conn:
            self.conn.close()
        for sock in self.sockets:
            sock.close()


class LargeBodies(Attack):
    """Twenty concurrent 60 MiB bodies of bytes that are not UTF-8 against a 512 MiB budget:
    each is served as usual or refused with 503 and Retry-After; memory stays in the budget."""

    name = "concurrent large bodies within -bodymemory"
    budget = 512 * MIB
    options = (f"-bodymemory={budget // MIB}",)
    count = 20
    # Over the budget: the buffers of one request's parse and reply, and the heaps' slack.
    margin = 128 * MIB
    # A small request queues for room behind the large ones.
    honest_within = None
    # Room for a small request that queued behind the large ones for a while, and for an
    # admitted 60 MiB body on a busy machine, to be served in full.
    request_timeout = 30

    def __init__(self):
        self.threads = []
        self.replies = []

    def available(self):
        return "sanitizers change what memory means" if SANITIZED else None

    def started(self, svc):
        self.peak_at_start = memory(svc.proc.pid, "VmHWM")

    def begin(self, svc, sink):
        body = b'{"message": "' + b"\xff" * (60 * MIB) + b'"}'
        self.threads = [threading.Thread(target=self.post, args=(svc.port, body), daemon=True)
                        for _ in range(self.count)]
        for t in self.threads:
            t.start()
        time.sleep(0.5)

    def post(self, port, body):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=self.request_timeout + 30)
        try:
            conn.request("POST", "/", body=body)
            response = conn.getresponse()
            self.replies.append((response.status, response.getheader("Retry-After"),
                                 response.read()))
        except OSError as e:
            self.replies.append(("error", None, repr(e).encode()))
        finally:
            conn.close()

    def during(self, test, svc, sink):
        for t in self.threads:
            t.join(self.request_timeout + 40)
        test.assertIsNone(svc.proc.poll(), "the service ended")
        grown = memory(svc.proc.pid, "VmHWM") - self.peak_at_start
        print(f"{self.name}: peak grew by {grown / MIB:.0f} MiB; replies "
              f"{sorted(str(status) for status, _, _ in self.replies)}")
        check_replies(test, self.replies, self.count)
        test.assertLessEqual(grown, self.budget + self.margin)

    def end(self):
        for t in self.threads:
            t.join(self.request_timeout + 40)


def check_replies(test, replies, count):
    """Every request was served as usual, or refused for want of room with 503, Retry-After
    and a JSON error; at least one was served."""
    test.assertEqual(len(replies), count)
    for status, retry_after, body in replies:
        if status == 503:
            test.assertTrue(retry_after and retry_after.isdigit(), retry_after)
            test.assertIn("error", json.loads(body))
        else:
            test.assertEqual(status, 200, body[:300])
    test.assertIn(200, [status for status, _, _ in replies])


class MemoryCgroup:
    """A cgroup v1 memory controller child of this process's own group, limited to size."""

    def __init__(self, size):
        self.size = size
        self.path = None

    def parent(self):
        with open("/proc/self/cgroup", encoding="ascii") as f:
            for line in f:
                _, controllers, path = line.rstrip("\n").split(":", 2)
                if "memory" in controllers.split(","):
                    return "/sys/fs/cgroup/memory" + path.rstrip("/")
        return None

    def create(self):
        parent = self.parent()
        if parent is None or not os.access(parent, os.W_OK):
            return False
        path = os.path.join(parent, f"ferrypost-test-{os.getpid()}")
        try:
            os.mkdir(path)
            with open(os.path.join(path, "memory.limit_in_bytes"), "w", encoding="ascii") as f:
                f.write(str(self.size))
        except OSError:
            return False
        self.path = path
        return True

    def prefix(self):
        """A command prefix that puts the process in the group before the binary starts, so
        that what it reads of its cgroup at its start is this group."""
        procs = os.path.join(self.path, "cgroup.procs")
        return ("sh", "-c", f'echo $$ > {procs} && exec "$@"', "sh")

    def remove(self):
        if self.path is None:
            return
        # A group can go only once its processes are gone; the service was killed just before.
        def empty():
            with open(os.path.join(self.path, "cgroup.procs"), encoding="ascii") as f:
                return not f.read().strip()

        wait_until(empty, 5)
        try:
            os.rmdir(self.path)
        except OSError:
            pass
        self.path = None


class LargeBodiesInCgroup(LargeBodies):
    """The same bodies in a 1 GiB memory cgroup with the budget left to the service to derive:
    the process lives, and every request is served or refused with 503."""

    name = "concurrent large bodies in a 1 GiB cgroup"
    options = ()
    cgroup = None

    def available(self):
        if SANITIZED:
            return "sanitizers change what memory means"
        self.cgroup = MemoryCgroup(1 << 30)
        if not self.cgroup.create():
            return "no writable cgroup v1 memory controller"
        self.prefix = self.cgroup.prefix()
        return None

    def during(self, test, svc, sink):
        for t in self.threads:
            t.join(self.request_timeout + 40)
        test.assertIsNone(svc.proc.poll(), "the service ended")
        print(f"{self.name}: replies {sorted(str(status) for status, _, _ in self.replies)}")
        check_replies(test, self.replies, self.count)

    def finished(self):
        if self.cgroup:
            self.cgroup.remove()


class HangUps(Attack):
    """Fifty callers post 5 MiB messages to a slow SMTP server and hang up before the message
    is sent: their deliveries are abandoned, and the server gets none of them."""

    name = "callers that hang up mid-delivery"
    count = 50
    # Room for every body at once, whatever the machine: all fifty must reach the server.
    options = ("-bodymemory=4096",)

    def __init__(self):
        self.sink_recorder = None
        self.sockets = []

    def sink(self):
        sink = SmtpSink(data_size_limit=None)
        sink.recorder = HoldingRecorder()
        sink.controller.handler = sink.recorder
        return sink

    def begin(self, svc, sink):
        self.sink_recorder = sink
        body = json.dumps(delivery(sink, to="slow@example.com", subject="hung up",
                                   message="x" * (5 * MIB))).encode()
        self.sockets = []
        for _ in range(self.count):
            sock = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
            sock.sendall(post_head(len(body)) + body)
            self.sockets.append(sock)
        wait_until(lambda: sink.held >= self.count, 30)
        for sock in self.sockets:
            sock.close()
        self.sockets = []

    def during(self, test, svc, sink):
        test.assertEqual(sink.held, self.count, "deliveries that reached RCPT")
        # Time for the service to see its callers gone, then the server answers at last.
        time.sleep(2)
        sink.release.set()

    def after(self, test, svc, sink):
        # Its SMTP connections are closed by now, so whatever it sent has arrived.
        abandoned = [m for m in sink.messages if b"Subject: hung up" in m.content]
        test.assertEqual(len(abandoned), 0, "messages sent for callers that had gone")

    def end(self):
        if self.sink_recorder:
            self.sink_recorder.release.set()
        for sock in self.sockets:
            sock.close()


ATTACKS = [DrippedBodies, ManyConnections, LargeBodies, LargeBodiesInCgroup, HangUps]


def honest_request(sink, port, conn=None):
    """Seconds an honest delivery took; it must succeed."""
    own = conn is None
    if own:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    start = time.monotonic()
    try:
        conn.request("POST", "/", body=json.dumps(delivery(sink, subject="honest")))
        response = conn.getresponse()
        body = response.read()
    finally:
        if own:
            conn.close()
    return time.monotonic() - start, response, body


class Resources(unittest.TestCase):
    def run_attack(self, make, case):
        attack = make()
        why = attack.available()
        if why is not None:
            self.skipTest(why)
        try:
            with attack.sink() as sink, Service("-smtphost=127.0.0.1",
                                                f"-requesttimeout={attack.request_timeout}",
                                                *attack.options, prefix=attack.prefix) as svc:
                attack.started(svc)
                case(attack, sink, svc)
        finally:
            attack.finished()

    def served_honestly(self, sink, svc, within, conn=None):
        took, response, body = honest_request(sink, svc.port, conn)
        print(f"honest request: {response.status} in {took:.2f} s: {body[:120]!r}")
        if within is None:
            if response.status == 503:
                self.assertTrue(response.getheader("Retry-After"))
                return
        else:
            self.assertLess(took, within)
        self.assertEqual(response.status, 200, body[:300])
        self.assertTrue(json.loads(body).get("success"), body[:300])

    def test_attacks_leave_the_service_serving_and_give_everything_back(self):
        def case(attack, sink, svc):
            pid = svc.proc.pid
            # The first delivery's one-off allocations belong to the baseline.
            self.served_honestly(sink, svc, 1.0)
            fds, rss = open_descriptors(pid), memory(pid, "VmRSS")
            try:
                attack.begin(svc, sink)
                self.served_honestly(sink, svc, attack.honest_within, attack.honest_connection())
                attack.during(self, svc, sink)
            finally:
                attack.end()
            # The sanitizers' quarantine keeps freed memory: only descriptors count there.
            back = wait_until(lambda: open_descriptors(pid) <= fds + FD_MARGIN and
                              (SANITIZED or memory(pid, "VmRSS") <= rss + RSS_MARGIN),
                              attack.request_timeout + 10)
            figures = (f"descriptors {fds} -> {open_descriptors(pid)}, RSS "
                       f"{rss // MIB} -> {memory(pid, 'VmRSS') // MIB} MiB")
            print(f"{attack.name}: {figures}")
            self.assertTrue(back, figures)
            self.served_honestly(sink, svc, 1.0)
            attack.after(self, svc, sink)
            self.assertIsNone(svc.proc.poll())

        for make in ATTACKS:
            with self.subTest(make.name):
                self.run_attack(make, case)

    def test_stop_during_an_attack_ends_within_the_request_time_limit(self):
        def case(attack, sink, svc):
            try:
                attack.begin(svc, sink)
                svc.proc.send_signal(signal.SIGTERM)
                start = time.monotonic()
                try:
                    code = svc.proc.wait(attack.request_timeout + 15)
                except subprocess.TimeoutExpired:
                    code = None
                print(f"{attack.name}: stop took {time.monotonic() - start:.1f} s")
                self.assertEqual(code, 0, "not ended within the request time limit")
            finally:
                attack.end()

        for make in ATTACKS:
            with self.subTest(make.name):
                self.run_attack(make, case)


class Signals(unittest.TestCase):
    # Under the thread sanitizer one of these stops once outlived its hard end in CI (not seen
    # again in a dozen runs); the race it exercises runs in the other builds.
    @unittest.skipIf(os.path.basename(os.environ.get("FERRYPOST_BUILD_DIR", "")) == "tsan",
                     "the thread sanitizer's pace")
    def test_connections_queued_at_a_stop_are_answered(self):
        # Each round connects a burst and signals while the burst is still coming: a
        # connection made before the signal was sent is owed a reply, even if the service
        # had not yet accepted it or read its request.
        unanswered = []
        rounds, burst = 10, 50
        with SmtpSink() as sink:
            body = json.dumps(delivery(sink, subject="queued")).encode()
            request = post_head(len(body)) + body
            for r in range(rounds):
                with Service("-smtphost=127.0.0.1",
                             f"-requesttimeout={REQUEST_TIMEOUT}") as svc:
                    before, after = [], []
                    signal_at = burst // 4 + (r * 7) % (burst // 2)
                    for i in range(burst):
                        if i == signal_at:
                            svc.proc.send_signal(signal.SIGTERM)
                        try:
                            sock = socket.create_connection(("127.0.0.1", svc.port), timeout=5)
                        except OSError:
                            continue
                        (before if i < signal_at else after).append(sock)
                        try:
                            sock.sendall(request)
                        except OSError:
                            pass
                    for sock in before:
                        reply = read_reply(sock, REQUEST_TIMEOUT + 5)
                        if not reply.startswith(b"HTTP/1.1 "):
                            unanswered.append(reply[:100])
                    for sock in before + after:
                        sock.close()
                    self.assertEqual(svc.proc.wait(REQUEST_TIMEOUT + 15), 0)
        self.assertEqual(unanswered, [], f"of {rounds * (burst // 2)} or so made before a stop")

    def test_hangup_and_user_signals_are_ignored(self):
        # Mid-delivery, where these signals once ended the process.
        sink = SmtpSink()
        sink.recorder = HoldingRecorder()
        sink.controller.handler = sink.recorder
        with sink as recorder, Service("-smtphost=127.0.0.1") as svc:
            result = {}

            def post():
                try:
                    result["reply"] = svc.request(delivery(recorder, to="slow@example.com"))
                except OSError as e:
                    result["reply"] = e

            thread = threading.Thread(target=post, daemon=True)
            thread.start()
            self.assertTrue(wait_until(lambda: recorder.held == 1, 10))
            for sig in (signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2):
                svc.proc.send_signal(sig)
            time.sleep(0.3)
            self.assertIsNone(svc.proc.poll(), f"ended with {svc.proc.returncode}")
            recorder.release.set()
            thread.join(20)
            self.assertIsInstance(result.get("reply"), tuple, result)
            response, body = result["reply"]
            self.assertEqual(response.status, 200)
            self.assertTrue(json.loads(body)["success"])
            self.assertEqual(len(recorder.messages), 1)


class RefusingLate(Recorder):
    """Takes the whole message, then answers its final dot after a while with a refusal: the
    caller cannot know from the transfer alone whether it went."""

    def __init__(self):
        super().__init__()
        self.transfers = 0

    async def handle_DATA(self, server, session, envelope):
        self.transfers += 1
        await asyncio.sleep(2)
        return "554 5.7.1 refused after all"


class CallersThatLeave(unittest.TestCase):
    def post(self, port, payload, headers=b"", half_close=False, close_after=None):
        body = json.dumps(payload).encode()
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        head = post_head(len(body))
        sock.sendall(head[:-2] + headers + b"\r\n" + body)
        if half_close:
            sock.shutdown(socket.SHUT_WR)
        if close_after is not None:
            time.sleep(close_after)
            sock.close()
            return None
        reply = read_reply_once(sock, 10)
        sock.close()
        return reply

    def test_a_failure_after_the_final_dot_is_kept_for_the_key_of_a_caller_that_left(self):
        sink = SmtpSink()
        sink.recorder = RefusingLate()
        sink.controller.handler = sink.recorder
        with sink as recorder, Service("-smtphost=127.0.0.1") as svc:
            payload = delivery(recorder, subject="once")
            key = b"Idempotency-Key: order-42\r\n"
            # Gone after the final dot was written, before its reply.
            self.post(svc.port, payload, key, close_after=1)
            svc.wait_for_log("Error sending email", timeout=10)
            reply = self.post(svc.port, payload, key)
            self.assertIn(b"554 5.7.1 refused after all", reply)
            self.assertEqual(recorder.transfers, 1, "the message went again")

    def test_a_caller_that_half_closes_is_never_told_success(self):
        with SmtpSink() as recorder, Service("-smtphost=127.0.0.1") as svc:
            reply = self.post(svc.port, delivery(recorder, subject="half"), half_close=True)
            # Taken for a caller that left: its delivery is abandoned and it gets no reply at
            # all, not an empty 200 that would pass for success.
            self.assertEqual(reply, b"")
            svc.wait_for_log("abandoned: the caller closed its connection")
            self.assertEqual(recorder.messages, [])


def read_reply_once(sock, timeout):
    """One reply on a kept-alive connection: its header and Content-Length bytes of body."""
    sock.settimeout(timeout)
    data = b""
    try:
        while True:
            head, sep, rest = data.partition(b"\r\n\r\n")
            if sep:
                lengths = [int(line.split(b":")[1]) for line in head.split(b"\r\n")
                           if line.lower().startswith(b"content-length:")]
                if lengths and len(rest) >= lengths[0]:
                    return data
            piece = sock.recv(65536)
            if not piece:
                return data
            data += piece
    except OSError:
        return data


if __name__ == "__main__":
    unittest.main()
