"""Interop: the real binary delivering through a real Postfix with Dovecot SASL, each
message read back from its Maildir."""

import base64
import os
import random
import re
import unittest

from harness import Service
from postfix import PASSWORD, USER, Postfix

# Every address the tests deliver to; Postfix refuses any other.
MAILBOXES = ["via-plain@example.com", "via-login@example.com", "via-cram-md5@example.com",
             "via-implicit@example.com", "to-one@example.com", "to-two@example.com",
             "cc-one@example.com", "bcc-one@example.com", "big@example.com",
             "display@example.com", "idn@xn--bcher-kva.example", "jörg@example.com"]

# Failed commands show as "name=ok/tried" in Postfix's disconnect line.
FAILED_COMMAND = re.compile(r"\b[a-z]+=\d+/\d+\b")


def crlf_to_lf(text):
    return text.replace("\r\n", "\n")


@unittest.skipUnless(os.geteuid() == 0, "a private Postfix instance needs root")
class PostfixInterop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.postfix = Postfix(MAILBOXES)
        cls.postfix.__enter__()
        cls.addClassCleanup(cls.postfix.__exit__, None, None, None)
        cls.service = Service(env={"SSL_CERT_FILE": cls.postfix.certs["ca"]})
        cls.service.__enter__()
        cls.addClassCleanup(cls.service.__exit__, None, None, None)

    def setUp(self):
        self.log_offset = self.postfix.log_size()

    def send(self, mechanism="plain", password=PASSWORD, **fields):
        if mechanism == "implicit":
            host, port = self.postfix.tls_address, 465
        else:
            host, port = "127.0.0.1", self.postfix.submission[mechanism]
        payload = {"from": "Sender <sender@example.com>", "subject": "interop",
                   "message": "<p>hello</p>", "smtphost": host, "smtpport": port,
                   "smtpuser": USER, "smtppassword": password, **fields}
        return self.service.post(payload)

    def session(self):
        """Postfix's lines for this test, once its session has ended."""
        self.postfix.wait_for_log(self.log_offset, "disconnect from")
        return self.postfix.log_since(self.log_offset)

    def dialogue(self, allowed_warning=None, failed_commands=False):
        """The session's lines, checked: no warning (but the one allowed) and no failed
        command unless expected."""
        lines = self.session()
        for line in lines:
            if "warning:" in line and not (allowed_warning and allowed_warning in line):
                self.fail(f"Postfix warns: {line}\nin:\n" + "\n".join(lines))
        disconnects = [line for line in lines if "disconnect from" in line]
        self.assertEqual(bool(FAILED_COMMAND.search(" ".join(disconnects))), failed_commands,
                         disconnects)
        return lines

    def delivered(self, local_part):
        (msg,) = self.postfix.messages(local_part)
        self.assertEqual(msg.defects, [])
        for part in msg.walk():
            self.assertEqual(part.defects, [], part)
        return msg

    def test_each_mechanism_over_starttls_and_implicit_tls(self):
        for mechanism, logged in (("plain", "PLAIN"), ("login", "LOGIN"),
                                  ("cram-md5", "CRAM-MD5"), ("implicit", "CRAM-MD5")):
            with self.subTest(mechanism):
                self.log_offset = self.postfix.log_size()
                box = f"via-{mechanism}"
                reply = self.send(mechanism, to=[f"{box}@example.com"], subject=f"by {logged}")
                self.assertEqual(reply, {"success": True, "to": f"[{box}@example.com]",
                                         "subject": f"by {logged}"})
                msg = self.delivered(box)
                self.assertEqual(msg["Subject"], f"by {logged}")
                self.assertEqual(msg["From"], "Sender <sender@example.com>")
                self.assertEqual(msg["To"], f"{box}@example.com")
                # SMTP ends the last line of a message with a break; Postfix keeps it.
                self.assertEqual(crlf_to_lf(msg.get_content()), "<p>hello</p>\n")
                lines = self.dialogue()
                self.assertTrue(any(f"sasl_method={logged}, sasl_username={USER}" in line
                                    for line in lines), lines)
                self.assertTrue(any("TLS connection established" in line for line in lines),
                                lines)
                if mechanism != "implicit":
                    self.assertTrue(any("starttls=1 " in line for line in lines), lines)

    def test_wrong_password_is_a_clean_535(self):
        for mechanism, logged in (("plain", "PLAIN"), ("login", "LOGIN"),
                                  ("cram-md5", "CRAM-MD5")):
            with self.subTest(mechanism):
                self.log_offset = self.postfix.log_size()
                reply = self.send(mechanism, password="wrong", to=["via-plain@example.com"])
                self.assertEqual(reply, {"error": "Error sending email: 535 5.7.8 Error: "
                                                  "authentication failed: (reason unavailable)"})
                lines = self.session()
                self.assertTrue(any(f"SASL {logged} authentication failed" in line
                                    for line in lines), lines)
                self.assertTrue(any(" auth=0/1 " in line for line in lines), lines)

    def test_wrong_password_ends_with_quit_and_no_other_warning(self):
        self.send("plain", password="wrong", to=["via-plain@example.com"])
        lines = self.dialogue(allowed_warning="SASL PLAIN authentication failed",
                              failed_commands=True)
        self.assertTrue(any("auth=0/1 quit=1 commands=4/5" in line for line in lines), lines)

    def test_to_cc_bcc_and_lines_that_begin_with_a_dot(self):
        body = ".first line\n..two dots\n.\nmiddle\n. a dot and a blank\n.last"
        reply = self.send(to=["To One <to-one@example.com>", "to-two@example.com"],
                          cc=["cc-one@example.com"], bcc=["bcc-one@example.com"],
                          subject="Everyone", message=body)
        self.assertEqual(reply, {"success": True,
                                 "to": "[To One <to-one@example.com> to-two@example.com]",
                                 "subject": "Everyone"})
        for box in ("to-one", "to-two", "cc-one", "bcc-one"):
            msg = self.delivered(box)
            self.assertEqual(msg["Delivered-To"], f"{box}@example.com")
            self.assertEqual(msg["To"], "To One <to-one@example.com>, to-two@example.com")
            self.assertEqual(msg["Cc"], "cc-one@example.com")
            self.assertIsNone(msg["Bcc"])
            self.assertEqual(msg["Subject"], "Everyone")
            self.assertEqual(crlf_to_lf(msg.get_content()), body + "\n")
        lines = self.dialogue()
        self.assertTrue(any("rcpt=4 data=1 quit=1" in line for line in lines), lines)

    def test_ten_mib_attachment_arrives_byte_for_byte(self):
        content = random.Random(10).randbytes(10 * 1024 * 1024)
        reply = self.send(to=["big@example.com"], subject="Large",
                          attachments={"data.bin": base64.b64encode(content).decode()})
        self.assertTrue(reply.get("success"), reply)
        msg = self.delivered("big")
        body, attachment = list(msg.iter_parts())
        self.assertEqual(crlf_to_lf(body.get_content()), "<p>hello</p>")
        self.assertEqual(attachment.get_filename(), "data.bin")
        self.assertEqual(attachment.get_content(), content)
        self.dialogue()

    def test_non_ascii_display_names(self):
        reply = self.send(**{"from": "Zoë Ångström <zoe@example.com>",
                             "to": ["Jörg Müller <display@example.com>"]})
        self.assertTrue(reply.get("success"), reply)
        msg = self.delivered("display")
        for header, name, address in (("From", "Zoë Ångström", "zoe@example.com"),
                                      ("To", "Jörg Müller", "display@example.com")):
            (mailbox,) = msg[header].addresses
            self.assertEqual((mailbox.display_name, mailbox.addr_spec), (name, address))
        self.dialogue()

    def test_idn_domain_goes_out_as_its_a_label(self):
        reply = self.send(to=["idn@bücher.example"])
        self.assertTrue(reply.get("success"), reply)
        msg = self.delivered("idn")
        self.assertEqual(msg["Delivered-To"], "idn@xn--bcher-kva.example")
        self.assertEqual(msg["To"].addresses[0].addr_spec, "idn@xn--bcher-kva.example")
        self.dialogue()

    def test_utf8_local_part(self):
        reply = self.send(to=["jörg@example.com"])
        self.assertTrue(reply.get("success"), reply)
        msg = self.delivered("jörg")
        self.assertEqual(msg["Delivered-To"], "jörg@example.com")
        self.assertEqual(msg["To"].addresses[0].addr_spec, "jörg@example.com")
        self.dialogue()


if __name__ == "__main__":
    unittest.main()
