"""End-to-end: SIGTERM and SIGINT stop the service without losing a request in flight."""

import asyncio
import http.client
import json
import os
import signal
import socket
import subprocess
import threading
import time
import unittest

from harness import BINARY, Recorder, Service, SmtpSink, free_port

PAYLOAD = {"from": "a@example.com", "to": ["b@example.com"], "subject": "held"}


class HeldRecorder(Recorder):
    """Holds each message's DATA until released (at most 20 s), so a delivery
    is still in flight when the signal arrives."""

    def __init__(self):
        super().__init__()
        self.data_started = threading.Event()
        self.release = threading.Event()

    async def handle_DATA(self, server, session, envelope):
        self.data_started.set()
        deadline = time.monotonic() + 20
        while not self.release.is_set() and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        return await super().handle_DATA(server, session, envelope)


class HeldSink(SmtpSink):
    def __init__(self):
        super().__init__()
        self.recorder = HeldRecorder()
        self.controller.handler = self.recorder

    def __exit__(self, *exc):
        self.recorder.release.set()
        super().__exit__(*exc)


class SessionRecorder(Recorder):
    """Notes the connection each message came on, and each QUIT."""

    def __init__(self):
        super().__init__()
        self.peers = []
        self.quits = []

    async def handle_DATA(self, server, session, envelope):
        self.peers.append(session.peer)
        return await super().handle_DATA(server, session, envelope)

    async def handle_QUIT(self, server, session, envelope):
        self.quits.append(session.peer)
        return "221 Bye"


def post_in_background(port, payload):
    """Posts on a thread; the result dict gets the status, headers and body."""
    result = {}

    def run():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        try:
            conn.request("POST", "/", body=json.dumps(payload))
            response = conn.getresponse()
            result.update(status=response.status, connection=response.getheader("Connection"),
                          body=json.loads(response.read()))
        except OSError as e:
            result["error"] = repr(e)
        finally:
            conn.close()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, result


def idle_keep_alive_connection(port):
    """A connection that has had one reply and now waits between requests."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    sock.sendall(b"GET /?x HTTP/1.1\r\nHost: a\r\n\r\n")
    reply = b""
    while b"\r\n\r\n" not in reply:
        piece = sock.recv(4096)
        if not piece:
            raise AssertionError("connection closed before its reply")
        reply += piece
    return sock


class Stop(unittest.TestCase):
    def start_held_delivery(self, sink, svc):
        payload = {**PAYLOAD, "smtpport": sink.port}
        thread, result = post_in_background(svc.port, payload)
        self.assertTrue(sink.data_started.wait(10), "delivery never reached DATA")
        return thread, result

    def test_delivery_in_flight_completes_after_sigterm(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name), HeldSink() as sink, \
                    Service("-smtphost=127.0.0.1") as svc:
                idle = idle_keep_alive_connection(svc.port)
                thread, result = self.start_held_delivery(sink, svc)
                svc.proc.send_signal(sig)

                # The idle connection ends at once; new connections are refused.
                idle.settimeout(5)
                self.assertEqual(idle.recv(4096), b"")
                idle.close()
                deadline = time.monotonic() + 5
                while True:
                    try:
                        socket.create_connection(("127.0.0.1", svc.port), timeout=1).close()
                    except ConnectionRefusedError:
                        break
                    self.assertLess(time.monotonic(), deadline, "still accepting after the signal")
                    time.sleep(0.01)
                self.assertIsNone(svc.proc.poll(), "ended with a delivery in flight")

                sink.release.set()
                thread.join(30)
                self.assertEqual(result.get("status"), 200, result)
                self.assertEqual(result["body"]["success"], True)
                self.assertEqual(result["connection"], "close")
                self.assertEqual(svc.proc.wait(10), 0)
                self.assertEqual(len(sink.messages), 1)
                self.assertFalse(any("ended" in line for line in svc.messages()), svc.messages())

    def test_kept_smtp_connections_say_quit_at_the_stop(self):
        sink = SmtpSink()
        sink.recorder = sink.controller.handler = SessionRecorder()
        with sink as recorder, Service("-smtphost=127.0.0.1", "-smtppool=2") as svc:
            # More messages than threads: some thread takes a connection it kept.
            count = (os.cpu_count() or 1) + 2
            for i in range(count):
                reply = svc.post({**PAYLOAD, "smtpport": recorder.port, "subject": f"kept {i}"})
                self.assertEqual(reply.get("success"), True, reply)
            peers = set(recorder.peers)
            self.assertEqual(len(recorder.messages), count)
            self.assertLess(len(peers), count, recorder.peers)
            self.assertEqual(recorder.quits, [], "a kept connection ended before the stop")

            started = time.monotonic()
            svc.proc.send_signal(signal.SIGTERM)
            self.assertEqual(svc.proc.wait(5), 0)
            self.assertLess(time.monotonic() - started, 3)
            self.assertEqual(sorted(recorder.quits), sorted(peers))

    def test_idle_service_exits_at_once(self):
        with Service() as svc:
            svc.proc.send_signal(signal.SIGTERM)
            self.assertEqual(svc.proc.wait(5), 0)
            self.assertEqual(len(svc.messages()), 1, svc.messages())

    def test_signal_as_soon_as_the_port_listens_still_stops_cleanly(self):
        # Whoever sees the port open may stop the service at once: the signal
        # must already be handled then, not end the process by default.
        for _ in range(5):
            port = free_port()
            proc = subprocess.Popen([BINARY, f"-port={port}"], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            try:
                deadline = time.monotonic() + 5
                while True:
                    try:
                        socket.create_connection(("127.0.0.1", port), timeout=1).close()
                        break
                    except OSError:
                        self.assertLess(time.monotonic(), deadline, "service did not listen")
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(5), 0)
            finally:
                proc.kill()
                proc.wait()

    def test_second_signal_ends_at_once(self):
        with HeldSink() as sink, Service("-smtphost=127.0.0.1") as svc:
            thread, result = self.start_held_delivery(sink, svc)
            svc.proc.send_signal(signal.SIGTERM)
            time.sleep(0.2)
            self.assertIsNone(svc.proc.poll())
            svc.proc.send_signal(signal.SIGTERM)
            self.assertEqual(svc.proc.wait(5), -signal.SIGTERM)
            thread.join(10)
            self.assertIn("error", result)


if __name__ == "__main__":
    unittest.main()
