"""End-to-end SMTP conduct: STARTTLS and authentication against aiosmtpd, and the
real 10-second deadline against a server that never greets."""

import email
import email.policy
import socket
import ssl
import tempfile
import threading
import time
import unittest

from harness import Service, SmtpSink, free_port, make_certificates


class StartTlsAndAuth(unittest.TestCase):
    def test_delivery_over_starttls_with_authentication(self):
        with tempfile.TemporaryDirectory() as folder:
            certs = make_certificates(folder)
            server_tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            server_tls.load_cert_chain(certs["server.pem"], certs["server.key"])
            sink = SmtpSink(tls_context=server_tls, require_starttls=True)
            sink.controller.SMTP_kwargs["auth_require_tls"] = True
            with sink as recorder, Service(env={"SSL_CERT_FILE": certs["ca.pem"]}) as svc:
                reply = svc.post({"from": "a@example.com", "to": ["b@example.com"],
                                  "subject": "over TLS", "smtphost": "localhost",
                                  "smtpport": recorder.port, "smtpuser": "operator",
                                  "smtppassword": "op-secret"})
                self.assertEqual(reply, {"success": True, "to": "[b@example.com]",
                                         "subject": "over TLS"})
                self.assertEqual(recorder.auth_attempts, [("PLAIN", "operator", "op-secret")])
                self.assertTrue(recorder.messages[0].over_tls)

    def test_untrusted_certificate_fails(self):
        with tempfile.TemporaryDirectory() as folder:
            certs = make_certificates(folder)
            server_tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            server_tls.load_cert_chain(certs["server.pem"], certs["server.key"])
            with SmtpSink(tls_context=server_tls) as recorder, Service() as svc:
                reply = svc.post({"from": "a@example.com", "to": ["b@example.com"],
                                  "smtphost": "localhost", "smtpport": recorder.port})
                self.assertTrue(reply["error"].startswith("Error sending email: tls: "), reply)
                self.assertIn("certificate verify failed", reply["error"])
                self.assertEqual(recorder.messages, [])


class International(unittest.TestCase):
    def test_names_domains_local_parts_and_long_words_arrive(self):
        subject = "x" * 1500
        with SmtpSink(enable_SMTPUTF8=True) as recorder, Service() as svc:
            reply = svc.post({"from": "Zoë Ångström <alice@example.com>",
                              "to": ["jörg@bücher.example"], "cc": ["Jörg <jörg@example.com>"],
                              "subject": subject, "message": "hi",
                              "smtphost": "127.0.0.1", "smtpport": recorder.port})
            self.assertEqual(reply, {"success": True, "subject": subject,
                                     "to": "[jörg@xn--bcher-kva.example]"})
            envelope = recorder.messages[0]
            self.assertEqual(envelope.mail_from, "alice@example.com")
            self.assertEqual(envelope.rcpt_tos, ["jörg@xn--bcher-kva.example", "jörg@example.com"])
            self.assertTrue(all(len(line) <= 998 for line in envelope.content.split(b"\r\n")))
            # Raw UTF-8 in headers (RFC 6532) is read as text.
            msg = email.message_from_string(envelope.content.decode(), policy=email.policy.default)
            self.assertEqual(msg["From"].addresses[0].display_name, "Zoë Ångström")
            self.assertEqual(msg["From"].addresses[0].addr_spec, "alice@example.com")
            self.assertEqual(msg["To"].addresses[0].addr_spec, "jörg@xn--bcher-kva.example")
            self.assertEqual(msg["Cc"].addresses[0].display_name, "Jörg")
            self.assertEqual(msg["Cc"].addresses[0].addr_spec, "jörg@example.com")
            self.assertEqual(msg["Subject"], subject)
            self.assertEqual(msg.defects, [])

    def test_a_utf8_local_part_needs_smtputf8(self):
        with SmtpSink(enable_SMTPUTF8=False) as recorder, Service() as svc:
            reply = svc.post({"from": "a@example.com", "to": ["jörg@example.com"],
                              "smtphost": "127.0.0.1", "smtpport": recorder.port})
            self.assertEqual(reply, {"error": "Error sending email: failed to send message 1: "
                                     "invalid address \"jörg@example.com\": a local part outside "
                                     "ASCII needs SMTPUTF8, which the server does not offer"})
            self.assertEqual(recorder.messages, [])


class SilentServer:
    """Accepts connections and never says a word."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.clients = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        try:
            while True:
                self.clients.append(self.sock.accept()[0])
        except OSError:
            pass

    def close(self):
        self.sock.close()
        for c in self.clients:
            c.close()


class Deadline(unittest.TestCase):
    def test_a_server_that_never_greets_fails_after_ten_seconds(self):
        silent = SilentServer()
        try:
            with Service("-smtphost=127.0.0.1", f"-smtpport={silent.port}") as svc:
                started = time.monotonic()
                reply = svc.post({"from": "a@example.com", "to": ["b@example.com"]})
                elapsed = time.monotonic() - started
                self.assertEqual(reply, {"error": "Error sending email: i/o timeout"})
                self.assertGreaterEqual(elapsed, 9.9)
                self.assertLess(elapsed, 13)
        finally:
            silent.close()


if __name__ == "__main__":
    unittest.main()
