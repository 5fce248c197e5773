"""End-to-end: the real binary, called over HTTP, delivering to a real SMTP server."""

import base64
import os
import re
import signal
import socket
import subprocess
import time
import unittest

import test_stop
from harness import BINARY, Service, SmtpSink, free_port, listening_ports

LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


class Delivery(unittest.TestCase):
    def test_message_with_attachment_reaches_the_server(self):
        with SmtpSink() as sink, Service("-smtphost=127.0.0.1") as svc:
            payload = {
                "from": "Sender <sender@example.com>",
                "to": ["one@example.com", "two@example.com"],
                "cc": ["cc@example.com"],
                "bcc": ["hidden@example.com"],
                "subject": "Report \"Q1\"",
                "message": "<p>Hello</p>\n.leading dot",
                "attachments": {"dir/report.pdf": base64.b64encode(b"%PDF-1.4 data").decode()},
                "smtpport": sink_port(sink),
            }
            reply = svc.post(payload)
            self.assertEqual(reply, {"success": True, "to": "[one@example.com two@example.com]",
                                     "subject": "Report \"Q1\""})
            envelope = sink.messages[0]
            self.assertEqual(envelope.mail_from, "sender@example.com")
            self.assertEqual(envelope.rcpt_tos, ["one@example.com", "two@example.com",
                                                 "cc@example.com", "hidden@example.com"])
            msg = sink.parsed()
            self.assertEqual(msg["Subject"], "Report \"Q1\"")
            self.assertIsNone(msg["Bcc"])
            body, attachment = list(msg.iter_parts())
            self.assertEqual(body.get_content(), "<p>Hello</p>\r\n.leading dot")
            self.assertEqual(attachment.get_filename(), "report.pdf")
            self.assertEqual(attachment.get_content(), b"%PDF-1.4 data")
            log = svc.messages()
            self.assertIn("Sending email from: Sender <sender@example.com>, to: [one@example.com "
                          "two@example.com], cc: [cc@example.com], bcc: [hidden@example.com], "
                          "subject: Report \"Q1\"", log)
            self.assertIn("attachment name: dir/report.pdf  data length: 13", log)
            svc.wait_for_log("Email success from: Sender <sender@example.com>, to: "
                             "[one@example.com two@example.com], subject: Report \"Q1\"")

    def test_encoded_recipient_shows_encoded_in_reply(self):
        with SmtpSink() as sink, Service("-smtphost=127.0.0.1") as svc:
            reply = svc.post({"from": "a@example.com",
                              "to": ["b@example.com", "Zo\u00eb <z@example.com>"],
                              "smtpport": sink_port(sink)})
            self.assertEqual(reply["to"], "[b@example.com =?UTF-8?q?Zo=C3=AB?= <z@example.com>]")
            svc.wait_for_log("Email success from: a@example.com, to: [b@example.com "
                             "=?UTF-8?q?Zo=C3=AB?= <z@example.com>]")
            self.assertIn("Sending email from: a@example.com, to: [b@example.com Zo\u00eb "
                          "<z@example.com>]", svc.messages()[1])

    def test_refused_recipient_is_a_delivery_error(self):
        with SmtpSink() as sink, Service("-smtphost=127.0.0.1") as svc:
            reply = svc.post({"from": "a@example.com", "to": ["refuse@example.com"],
                              "smtpport": sink_port(sink)})
            self.assertEqual(reply, {"error": "Error sending email: failed to send message 1: "
                                              "550 5.1.1 no such user"})
            svc.wait_for_log("Error sending email: failed to send message 1: 550 5.1.1 no such user")
            self.assertEqual(sink.messages, [])
            self.assertFalse(any("Email success" in line for line in svc.messages()))

    def test_unreachable_server_is_a_delivery_error(self):
        with Service("-smtphost=127.0.0.1", f"-smtpport={free_port()}") as svc:
            reply = svc.post({"from": "a@example.com", "to": ["b@example.com"]})
            self.assertTrue(reply["error"].startswith("Error sending email: dial tcp 127.0.0.1:"))


class RequestHandling(unittest.TestCase):
    def test_missing_host_is_refused_before_attachments(self):
        with Service() as svc:
            reply = svc.post({"to": ["b@example.com"], "attachments": {"x": "not base64"}})
            self.assertEqual(reply, {"error": "Missing smtp host data for sending"})
            svc.wait_for_log("Missing smtp host data for sending")
            self.assertFalse(any("Sending email" in line for line in svc.messages()))
            # A body that cannot be read is reported before the missing host.
            _, data = svc.request('{"to": 1}')
            self.assertEqual(data, b'{"error": "Error decoding JSON request body: json: cannot '
                                   b'unmarshal number 1 into field Email.to of type []string"}')

    def test_body_errors_win_and_are_logged(self):
        with Service("-smtphost=127.0.0.1") as svc:
            response, data = svc.request(method="GET")
            self.assertEqual(response.status, 200)
            self.assertEqual(response.getheader("Content-Type"), "text/plain; charset=utf-8")
            self.assertEqual(data, b'{"error": "Error decoding JSON request body: EOF"}')
            svc.wait_for_log("error decoding JSON request body: EOF")
            _, data = svc.request('{"subject": "x"', path="/any/path")
            self.assertEqual(data, b'{"error": "Error decoding JSON request body: unexpected EOF"}')

    def test_attachment_error(self):
        with Service("-smtphost=127.0.0.1") as svc:
            reply = svc.post({"attachments": {"a.txt": "aGVs bG8="}})
            self.assertEqual(reply, {"error": "Error decoding base64 attachment: "
                                              "illegal base64 data at input byte 4"})
            svc.wait_for_log("Error decoding base64 attachment: illegal base64 data at input byte 4")

    def test_override_on_and_off(self):
        with SmtpSink() as used, SmtpSink() as ignored:
            with Service("-smtphost=127.0.0.1", f"-smtpport={sink_port(used)}",
                         "-smtpoverride=false") as svc:
                reply = svc.post({"from": "a@example.com", "to": ["b@example.com"],
                                  "smtpport": sink_port(ignored)})
                self.assertTrue(reply.get("success"), reply)
            with Service("-smtphost=127.0.0.1", f"-smtpport={sink_port(used)}") as svc:
                reply = svc.post({"from": "a@example.com", "to": ["b@example.com"],
                                  "smtpport": sink_port(ignored)})
                self.assertTrue(reply.get("success"), reply)
            self.assertEqual(len(used.messages), 1)
            self.assertEqual(len(ignored.messages), 1)

    def test_operator_credentials_go_only_to_the_operator_host(self):
        with SmtpSink() as sink:
            port = sink_port(sink)
            with Service("-smtphost=127.0.0.1", f"-smtpport={port}", "-smtpuser=operator",
                         "-smtppassword=op-secret") as svc:
                mail = {"from": "a@example.com", "to": ["b@example.com"]}
                self.assertTrue(svc.post(mail).get("success"))
                # Another host name (the same machine): no operator credentials go there.
                self.assertTrue(svc.post({**mail, "smtphost": "localhost"}).get("success"))
                with open(f"/proc/{svc.proc.pid}/cmdline", "rb") as f:
                    self.assertNotIn(b"op-secret", f.read())
            self.assertEqual(sink.auth_attempts, [("PLAIN", "operator", "op-secret")])
            self.assertEqual(len(sink.messages), 2)


class Http(unittest.TestCase):
    def raw(self, port, data, read_until_close=True):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(data)
            chunks = []
            while read_until_close:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
            return b"".join(chunks)

    def test_router_answers_star_and_unclean_paths(self):
        with Service() as svc:
            answer = self.raw(svc.port, b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertTrue(answer.startswith(b"HTTP/1.1 400"), answer)
            response, _ = svc.request(method="GET", path="/a//b/./c/../d/?q=1")
            self.assertEqual(response.status, 301)
            self.assertEqual(response.getheader("Location"), "/a/b/d/?q=1")
            self.assertFalse(any("error decoding" in line for line in svc.messages()))

    def test_head_gets_headers_without_body(self):
        with Service("-smtphost=127.0.0.1") as svc:
            answer = self.raw(svc.port, b"HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            head, _, body = answer.partition(b"\r\n\r\n")
            self.assertIn(b"Content-Length: 50", head)
            self.assertEqual(body, b"")

    def test_persistent_connection_chunked_body_and_continue(self):
        with Service("-smtphost=127.0.0.1") as svc:
            request = (b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                       b"5\r\n{\"to\"\r\n6\r\n: 5}  \r\n0\r\n\r\n"
                       b"POST / HTTP/1.0\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n[]")
            answer = self.raw(svc.port, request)
            self.assertEqual(answer.count(b" 200 OK\r\n"), 2, answer)
            self.assertIn(b"cannot unmarshal number 5 into field Email.to", answer)
            self.assertIn(b"cannot unmarshal array into Email", answer)

    def test_expect_continue_is_answered(self):
        with Service("-smtphost=127.0.0.1") as svc:
            with socket.create_connection(("127.0.0.1", svc.port), timeout=10) as s:
                s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n"
                          b"Expect: 100-continue\r\n\r\n")
                self.assertEqual(s.recv(100), b"HTTP/1.1 100 Continue\r\n\r\n")

    def test_malformed_and_oversized_requests(self):
        with Service("-smtphost=127.0.0.1") as svc:
            self.assertTrue(self.raw(svc.port, b"NOT HTTP\r\n\r\n").startswith(b"HTTP/1.1 400"))
            big = b"GET / HTTP/1.1\r\nX: " + b"a" * (1 << 20) + b"\r\n\r\n"
            self.assertTrue(self.raw(svc.port, big).startswith(b"HTTP/1.1 431"))
            answer = self.raw(svc.port, b"POST / HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n{")
            self.assertIn(b'{"error": "Error decoding JSON request body: request body too large"}',
                          answer)
            svc.wait_for_log("error decoding JSON request body: request body too large")


class AcceptFailures(unittest.TestCase):
    def test_running_out_of_descriptors_is_logged_and_retried(self):
        port = free_port()
        svc = Service("-smtphost=127.0.0.1", port=port)
        with svc:
            # Served once while descriptors are free: UBSan, in the debug build, checks the
            # first use of an error category with a pipe of its own, and without a descriptor
            # for it reports a fault that is not there.
            svc.request(method="GET")
            # Lowered once it runs: the cap on connections it set from the limit at its start
            # no longer keeps it below the limit, as when something else takes descriptors.
            subprocess.run(["prlimit", f"--pid={svc.proc.pid}", "--nofile=24:24"], check=True)
            clients = []
            try:
                for _ in range(40):
                    clients.append(socket.create_connection(("127.0.0.1", port), timeout=5))
                line = svc.wait_for_log("accept error: Too many open files; retrying in 5ms")
                self.assertRegex(line, LOG_PREFIX)
                svc.wait_for_log("retrying in 10ms")
            finally:
                for c in clients:
                    c.close()
            _, data = svc.request(method="GET")
            self.assertEqual(data, b'{"error": "Error decoding JSON request body: EOF"}')


class Process(unittest.TestCase):
    def run_binary(self, *args):
        return subprocess.run([BINARY, *args], capture_output=True, timeout=20)

    def test_a_service_that_cannot_listen_says_why_and_exits_1(self):
        start = ("ferrypost server started, listening on port:  {}  host:   "
                 "allow json smtp information: true")
        with socket.socket() as busy:
            busy.bind(("0.0.0.0", 0))
            busy.listen()
            taken = busy.getsockname()[1]
            cases = ((["-port=70000"], "70000", "listen tcp :70000: invalid port"),
                     (["-port=-1"], "-1", "listen tcp :-1: invalid port"),
                     ([f"-port={taken}"], str(taken),
                      f"listen tcp :{taken}: bind: address already in use"))
            for args, port_text, cause in cases:
                with self.subTest(args):
                    done = self.run_binary(*args)
                    self.assertEqual(done.returncode, 1)
                    lines = done.stderr.decode().splitlines()
                    self.assertEqual([LOG_PREFIX.sub("", line) for line in lines],
                                     [start.format(port_text), cause, "ferrypost server ended"])
            done = self.run_binary(f"-port={taken}", "-smtphost=mail.example", "-smtpoverride=0")
            self.assertIn("host: mail.example  allow json smtp information: false",
                          done.stderr.decode())

    def test_port_0_lets_the_system_choose_and_the_start_line_says_which(self):
        with Service() as svc:
            self.assertNotEqual(svc.port, 0)
            self.assertIn(svc.port, listening_ports(svc.proc.pid))
            self.assertEqual(svc.request(method="GET")[0].status, 200)

    def test_help_and_bad_command_lines(self):
        done = self.run_binary("-help")
        self.assertEqual(done.returncode, 0)
        self.assertTrue(done.stdout.startswith(b"ferrypost utility "))
        self.assertTrue(done.stderr.startswith(b"  -bodymemory int\n"))
        done = self.run_binary("-port")
        self.assertEqual(done.returncode, 2)
        self.assertTrue(done.stderr.startswith(
            b"flag needs an argument: -port\n  -bodymemory int\n"))


class Signals(unittest.TestCase):
    def test_hangup_and_user_signals_leave_a_delivery_and_the_service_running(self):
        for sig in (signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2):
            with self.subTest(signal=sig.name), test_stop.HeldSink() as sink, \
                    Service("-smtphost=127.0.0.1") as svc:
                thread, result = test_stop.post_in_background(
                    svc.port, {**test_stop.PAYLOAD, "smtpport": sink.port})
                self.assertTrue(sink.data_started.wait(10), "delivery never reached DATA")
                svc.proc.send_signal(sig)
                sink.release.set()
                thread.join(30)
                self.assertEqual(result.get("body", {}).get("success"), True, result)
                self.assertEqual(len(sink.messages), 1)
                self.assertEqual(svc.request(method="GET")[0].status, 200)


def sink_port(recorder):
    return recorder.port


if __name__ == "__main__":
    unittest.main()
