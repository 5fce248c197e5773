"""End-to-end: the operations listener's metrics, health and readiness, and JSON log lines."""

import http.client
import json
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

from harness import SmtpSink, Service, free_port
from test_smtp import SilentServer
from test_stop import HeldSink, post_in_background

PASSWORD = "S3cret-Passw0rd"
# The operations listener's connections at once.
OPS_CONNECTIONS = 32


def ops_get(port, path, method="GET", body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path, body=body)
        response = conn.getresponse()
        return response.status, response.read().decode()
    finally:
        conn.close()


def samples(text):
    """The exposition's samples: {(name, frozenset of label pairs): value}."""
    found = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = re.fullmatch(r'([a-z_:]+)(?:\{(.*)\})? (\S+)', line)
        assert match, line
        labels = frozenset(re.findall(r'(\w+)="([^"]*)"', match.group(2) or ""))
        found[(match.group(1), labels)] = float(match.group(3))
    return found


def value(found, name, **labels):
    return found.get((name, frozenset(labels.items())), 0.0)


class ScriptedServer:
    """An SMTP server on loopback that takes AUTH PLAIN, accepts MAIL and refuses every
    recipient with a two-line reply holding a quote and bytes that are not UTF-8."""

    REFUSAL = b'550-5.1.1 "no such user"\r\n550 5.1.1 bad \xff\xfe bytes\r\n'

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.auth_lines = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        try:
            while True:
                client, _ = self.sock.accept()
                threading.Thread(target=self._serve, args=(client,), daemon=True).start()
        except OSError:
            pass

    def _serve(self, client):
        with client, client.makefile("rb") as lines:
            client.settimeout(10)
            client.sendall(b"220 scripted\r\n")
            for line in lines:
                verb = line[:4].upper()
                if verb == b"EHLO":
                    client.sendall(b"250-scripted\r\n250 AUTH PLAIN\r\n")
                elif verb == b"AUTH":
                    self.auth_lines.append(line.strip().decode())
                    client.sendall(b"235 2.7.0 ok\r\n")
                elif verb == b"MAIL":
                    client.sendall(b"250 ok\r\n")
                elif verb == b"RCPT":
                    client.sendall(self.REFUSAL)
                elif verb == b"QUIT":
                    client.sendall(b"221 bye\r\n")
                    return
                else:
                    client.sendall(b"500 what\r\n")

    def close(self):
        self.sock.close()


class Metrics(unittest.TestCase):
    def test_counts_after_a_known_mix_and_a_valid_exposition(self):
        ops = free_port()
        silent = SilentServer()
        try:
            with SmtpSink() as sink, Service("-smtphost=127.0.0.1", f"-smtpport={sink.port}",
                                             "-requesttimeout=3",
                                             f"-opsaddr=127.0.0.1:{ops}") as svc:
                base = {"from": "a@example.com", "subject": "s", "message": "<p>hi</p>"}
                ok = svc.post({**base, "to": ["b@example.com"]})
                self.assertTrue(ok.get("success"), ok)
                ok = svc.post({**base, "to": ["b@example.com"],
                               "attachments": {"a.txt": "aGVsbG8="}})  # 5 bytes
                self.assertTrue(ok.get("success"), ok)
                refused = svc.post({**base, "to": ["refuse@example.com"]})
                self.assertIn("550", refused["error"])
                bad = svc.post('{"from": ')
                self.assertIn("error", bad)
                timed_out = svc.post({**base, "to": ["b@example.com"], "smtpport": silent.port})
                self.assertIn("i/o timeout", timed_out["error"])
                response, _ = svc.request(method="GET", path="*")
                self.assertEqual(response.status, 400)

                status, text = ops_get(ops, "/metrics")
                self.assertEqual(status, 200)
                found = samples(text)
                expected = {
                    ("ferrypost_requests_total", "outcome", "success"): 2,
                    ("ferrypost_requests_total", "outcome", "request_error"): 1,
                    ("ferrypost_requests_total", "outcome", "delivery_error"): 2,
                    ("ferrypost_http_responses_total", "code", "200"): 5,
                    ("ferrypost_http_responses_total", "code", "400"): 1,
                    ("ferrypost_smtp_phase_duration_seconds_count", "phase", "connect"): 4,
                    ("ferrypost_smtp_phase_duration_seconds_count", "phase", "transfer"): 2,
                    ("ferrypost_smtp_phase_duration_seconds_count", "phase", "tls"): 0,
                }
                for (name, key, label), count in expected.items():
                    self.assertEqual(value(found, name, **{key: label}), count, (name, label))
                replies = {("greeting", "2xx"): 3, ("rcpt", "2xx"): 2, ("rcpt", "5xx"): 1,
                           ("dot", "2xx"): 2}
                for (step, kind), count in replies.items():
                    self.assertEqual(value(found, "ferrypost_smtp_replies_total", step=step,
                                           **{"class": kind}), count, (step, kind))
                self.assertEqual(value(found, "ferrypost_delivery_duration_seconds_count"), 4)
                self.assertEqual(value(found, "ferrypost_deliveries_in_flight"), 0)
                self.assertEqual(value(found, "ferrypost_attachment_bytes_total"), 5)
                self.assertGreater(value(found, "ferrypost_http_received_bytes_total"), 500)
                self.assertGreater(value(found, "ferrypost_http_sent_bytes_total"), 300)
                self.assertGreater(value(found, "process_resident_memory_bytes"), 1 << 20)
                self.assertGreater(value(found, "process_open_fds"), 3)
                started = value(found, "process_start_time_seconds")
                self.assertLess(abs(started - time.time()), 120)
                self.assertTrue(any(name == "ferrypost_build_info" for name, _ in found))

                checked = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                                         capture_output=True, timeout=60)
                self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        finally:
            silent.close()

    def test_only_get_on_three_paths_and_never_the_handler(self):
        ops = free_port()
        with SmtpSink() as sink, Service("-smtphost=127.0.0.1", f"-smtpport={sink.port}",
                                         f"-opsaddr=127.0.0.1:{ops}") as svc:
            cases = [
                ("GET", "/healthz", None, 200),
                ("GET", "/readyz?verbose", None, 200),
                ("GET", "/", None, 404),
                ("GET", "/metrics/x", None, 404),
                ("POST", "/metrics", None, 405),
                # A mail request sent to the wrong port goes nowhere, and its body is not read.
                ("POST", "/", json.dumps({"from": "a@example.com", "to": ["b@example.com"]}), 400),
            ]
            for method, path, body, status in cases:
                with self.subTest(method=method, path=path):
                    self.assertEqual(ops_get(ops, path, method, body)[0], status)
            self.assertEqual(sink.messages, [])
            self.assertFalse(any("Sending email" in m for m in svc.messages()), svc.messages())

    def test_an_address_in_use_stops_the_start(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            address = f"127.0.0.1:{taken.getsockname()[1]}"
            svc = Service(f"-opsaddr={address}")
            svc._start()
            self.assertEqual(svc.proc.wait(10), 1)
            svc._end()
            self.assertIn(f"listen tcp {address}: bind: address already in use",
                          "".join(svc.log_lines))


def exchange(port, data):
    """Sends raw bytes, ends the sending side and returns all that comes back."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
        conn.sendall(data)
        conn.shutdown(socket.SHUT_WR)
        received = b""
        while chunk := conn.recv(65536):
            received += chunk
        return received


class HostileClients(unittest.TestCase):
    def test_odd_requests_are_answered_and_hold_no_connection(self):
        ops = free_port()
        # Over the 64 KiB a stored field or target may hold, within the header limit.
        big = b"a" * 70000
        cases = [
            (b"GET /healthz HTTP/1.1\r\nX-Big: " + big + b"\r\n\r\n", [200]),
            (b"GET /" + big + b" HTTP/1.1\r\n\r\n", [404]),
            (b"HEAD /metrics HTTP/1.1\r\n\r\n", [405]),
            (b"GET http://x/metrics HTTP/1.1\r\n\r\n", [404]),
            (b"GET //metrics HTTP/1.1\r\n\r\n", [404]),
            (b"GET /%6detrics HTTP/1.1\r\n\r\n", [404]),
            (b"GET /healthz HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", [400]),
            (b"GET /healthz HTTP/1.1\r\n\r\nGET /readyz HTTP/1.1\r\n\r\nGET /x HTTP/1.1\r\n\r\n",
             [200, 200, 404]),
        ]
        with SmtpSink() as sink, Service("-smtphost=127.0.0.1", f"-smtpport={sink.port}",
                                         f"-opsaddr=127.0.0.1:{ops}") as svc:
            for data, statuses in cases:
                with self.subTest(request=data[:40]):
                    answer = exchange(ops, data)
                    found = [int(s) for s in re.findall(rb"^HTTP/1\.1 (\d+) ", answer, re.M)]
                    self.assertEqual(found, statuses, answer[:300])
            # More of them than connections at once: none may keep its place.
            for _ in range(OPS_CONNECTIONS + 1):
                exchange(ops, cases[0][0])

            # Every place taken and one more: that one is closed, the main port still serves.
            held = [socket.create_connection(("127.0.0.1", ops)) for _ in range(OPS_CONNECTIONS)]
            try:
                with socket.create_connection(("127.0.0.1", ops), timeout=10) as extra:
                    self.assertEqual(extra.recv(1), b"")
                ok = svc.post({"from": "a@example.com", "to": ["b@example.com"],
                               "subject": "s", "message": "m"})
                self.assertTrue(ok.get("success"), ok)
            finally:
                for conn in held:
                    conn.close()
            # Until the service has seen them close, a new connection may still be turned away.
            deadline = time.monotonic() + 5
            answer = b""
            while not answer:
                self.assertLess(time.monotonic(), deadline, "places never given back")
                try:
                    answer = exchange(ops, b"GET /healthz HTTP/1.1\r\n\r\n")
                except ConnectionError:
                    pass
                time.sleep(0.05)
            self.assertIn(b"\r\nContent-Type: text/plain; charset=utf-8\r\n", answer)

            # A stop does not wait for an operations connection half way through its header.
            with socket.create_connection(("127.0.0.1", ops)) as dripping:
                dripping.sendall(b"GET /metr")
                svc.proc.send_signal(signal.SIGTERM)
                self.assertEqual(svc.proc.wait(10), 0)
            self.assertFalse([m for m in svc.messages() if "error" in m], svc.messages())


class Readiness(unittest.TestCase):
    def test_readyz_turns_503_at_the_stop_while_healthz_answers_to_the_end(self):
        ops = free_port()
        with HeldSink() as sink, Service("-smtphost=127.0.0.1",
                                         f"-opsaddr=127.0.0.1:{ops}") as svc:
            self.assertEqual(ops_get(ops, "/readyz")[0], 200)
            thread, result = post_in_background(
                svc.port, {"from": "a@example.com", "to": ["b@example.com"], "subject": "held",
                           "smtpport": sink.port})
            self.assertTrue(sink.data_started.wait(10), "delivery never reached DATA")
            svc.proc.send_signal(signal.SIGTERM)
            deadline = time.monotonic() + 5
            while ops_get(ops, "/readyz")[0] != 503:
                self.assertLess(time.monotonic(), deadline, "still ready after the signal")
                time.sleep(0.01)
            # Draining: the delivery is still in flight and the process still serves.
            self.assertEqual(ops_get(ops, "/healthz")[0], 200)
            status, text = ops_get(ops, "/metrics")
            self.assertEqual(value(samples(text), "ferrypost_deliveries_in_flight"), 1)
            self.assertIsNone(svc.proc.poll())

            sink.release.set()
            thread.join(30)
            self.assertEqual(result.get("status"), 200, result)
            self.assertEqual(svc.proc.wait(10), 0)
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", ops), timeout=1).close()


RFC3339 = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d")


class JsonLog(unittest.TestCase):
    def run_mix(self, log_format, sink, scripted):
        """The lines of a start, a success with an attachment, a refusal with hostile
        bytes after AUTH, three kinds of request error and an unreachable server."""
        unreachable = free_port()
        with Service("-smtphost=127.0.0.1", f"-smtpport={sink.port}",
                     f"-logformat={log_format}") as svc:
            base = {"from": 'Q "x" <a@example.com>', "to": ["b@example.com"],
                    "subject": 'line\nbreak "quoted"', "message": "hi"}
            svc.post({**base, "attachments": {'a"b.txt': "aGVsbG8="}})
            svc.post({**base, "smtpport": scripted.port, "smtpuser": "u",
                      "smtppassword": PASSWORD})
            svc.post('{"from": "\\u0000')
            svc.post({**base, "attachments": {"x.bin": "!!"}})
            svc.request(json.dumps(base), headers={"Idempotency-Key": "two\twords"})
            svc.post({**base, "smtpport": unreachable})
            svc.proc.send_signal(signal.SIGTERM)
            self.assertEqual(svc.proc.wait(10), 0)
            svc._reader.join(5)
            return list(svc.log_lines)

    def test_every_line_is_one_object_with_the_text_lines_message(self):
        scripted = ScriptedServer()
        try:
            with SmtpSink() as sink:
                text_lines = self.run_mix("text", sink, scripted)
                json_lines = self.run_mix("json", sink, scripted)
        finally:
            scripted.close()
        self.assertTrue(scripted.auth_lines, "the password was never used")
        auth_data = scripted.auth_lines[0].split()[-1]
        self.assertEqual(len(text_lines), len(json_lines), (text_lines, json_lines))
        records = []
        messages = []
        for line in json_lines:
            self.assertTrue(line.endswith("}\n") and line.count("\n") == 1, line)
            record = json.loads(line)
            self.assertRegex(record["time"], RFC3339)
            # The text form escapes breaks; ports differ between the runs.
            message = record["msg"].replace("\r", "\\r").replace("\n", "\\n")
            messages.append(re.sub(r"\d+", "N", message))
            for secret in (PASSWORD, auth_data):
                self.assertNotIn(secret, line)
            records.append(record)
        # A request's line is written after its reply, so the next request's may come first:
        # the same messages, in either order.
        expected = [re.sub(r"\d+", "N", text[20:].rstrip("\n")) for text in text_lines]
        self.assertEqual(sorted(messages), sorted(expected))

        events = {r["event"]: r for r in records}
        self.assertEqual(set(events), {"started", "sending", "attachment", "delivered",
                                       "delivery_failed", "bad_request", "bad_attachment",
                                       "bad_key"})
        delivered = events["delivered"]
        for key in ("from", "to", "cc", "bcc", "subject", "smtp_host", "smtp_port",
                    "duration_ms", "reply"):
            self.assertIn(key, delivered)
        self.assertEqual(delivered["from"], 'Q "x" <a@example.com>')
        self.assertEqual(delivered["subject"], 'line\nbreak "quoted"')
        self.assertEqual(delivered["reply"], "250 OK queued")
        self.assertEqual(events["attachment"]["name"], 'a"b.txt')
        failures = [r for r in records if r["event"] == "delivery_failed"]
        self.assertEqual(len(failures), 2)
        refusal = next(r for r in failures if "550" in r["error"])
        self.assertEqual(refusal["error"], 'failed to send message 1: 550 5.1.1 "no such user"\n'
                                           "5.1.1 bad \ufffd\ufffd bytes")
        self.assertEqual(refusal["to"], ["b@example.com"])
        self.assertIsInstance(refusal["duration_ms"], int)
        self.assertIn("error", events["bad_request"])
        self.assertIn("error", events["bad_attachment"])
