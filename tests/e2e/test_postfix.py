"""Interop: the real binary delivering through a real Postfix with Dovecot SASL, each
message read back from its Maildir."""

import base64
import collections
import concurrent.futures
import email
import email.policy
import io
import os
import random
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import dkim
import dkim.util

from harness import Service
from postfix import PASSWORD, USER, Postfix

# Every address the tests deliver to; Postfix refuses any other.
MAILBOXES = ["via-plain@example.com", "via-login@example.com", "via-cram-md5@example.com",
             "via-implicit@example.com", "to-one@example.com", "to-two@example.com",
             "cc-one@example.com", "bcc-one@example.com", "big@example.com",
             "display@example.com", "idn@xn--bcher-kva.example", "jörg@example.com",
             "names-smtputf8@example.com", "names-strict-8bit@example.com", "helo@example.com",
             "pipe-one@example.com", "pipe-two@example.com", "pipe-refused@example.com",
             "pooled@example.com", "shape-text@example.com", "shape-alternative@example.com",
             "shape-whole@example.com", "shape-whole-copy@example.com", "shape-inline-text@example.com",
             "html-only@example.com", "with-text@example.com"]

# Messages for a service that signs for example.com: sender, subject, body, attachments, and
# whether a signature is due. They put relaxed canonicalization to work (folded fields, runs of
# blanks and a tab, encoded words, blank lines at the end, a body without a last line break, a
# multipart body), and the signature covers the body as encoded, before dot-stuffing.
BLANKS = "Monthly   report\tfor " + "the  team " * 8
ENCODED = "Grüße aus Köln, " * 6
DKIM_MESSAGES = [
    ("Sender <sender@example.com>", BLANKS,
     "two  blanks \t\n.a dot first\nblank lines after\n\n\n", {}, True),
    ("a@news.example.com", ENCODED, "from below the domain, = grüße\n", {}, True),
    ("sender@example.com", ENCODED, "no line break at the end", {}, True),
    ("sender@example.com", BLANKS, "with an attachment\n",
     {"report.pdf": base64.b64encode(random.Random(6376).randbytes(3000)).decode()}, True),
    ("x@example.org", ENCODED, "another domain\n", {}, False),
    # Ends in the domain's name but is not below it.
    ("x@notexample.com", ENCODED, "another domain\n", {}, False),
]
DKIM_KEYS = ("RSA", "ED25519")
MAILBOXES += [f"dkim-{key.lower()}-{i}@example.com"
              for key in DKIM_KEYS for i in range(len(DKIM_MESSAGES))]

# A Message-ID's left side in dot-atom text, 81 characters: 128 random bits need 21 of them.
MESSAGE_ID = re.compile(r"<([A-Za-z0-9!#$%&'*+/=?^_`{|}~.-]{21,})@([^<>@\s]+)>")

# Names that a receiver must read back exactly, whatever the server allows in headers: two
# short ones beyond ASCII, an ASCII one too long to stand on one folded line, and one whose
# encoded form would not fit within 998 octets.
ATTACHMENT_NAMES = ("résumé.pdf", "日本語の名前.txt", ("Quarterly report " * 18)[:296] + ".pdf",
                    "📎" + ("データ一覧" * 40)[:195] + ".txt")

# Failed commands show as "name=ok/tried" in Postfix's disconnect line.
FAILED_COMMAND = re.compile(r"\b[a-z]+=\d+/\d+\b")


def crlf_to_lf(text):
    return text.replace("\r\n", "\n")


def header_lines(raw, msg):
    """(field name, line) for each header line as filed, of the message and of every part."""
    blocks = [raw]
    for part in msg.walk():
        boundary = part.get_boundary()
        if boundary:
            delimiter = rb"(?m)^--" + re.escape(boundary.encode()) + rb"[ \t]*\r?\n"
            blocks += re.split(delimiter, raw)[1:]
    for block in blocks:
        field = None
        for line in io.BytesIO(block):
            line = line.rstrip(b"\r\n")
            if not line:
                break
            if line[:1] not in b" \t":
                field = line.split(b":", 1)[0].decode("ascii", "replace")
            yield field, line


# Two small images, as the HTML of a message shows them by their Content-ID.
PNG = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9"
                       "awAAAABJRU5ErkJggg==")
GIF = base64.b64decode("R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7")


def spam_tests(raw):
    """The rules SpamAssassin's local tests find in a message, run privately: its own home,
    no user configuration, no network test."""
    with tempfile.TemporaryDirectory() as home:
        result = subprocess.run(["spamassassin", "-L", "-t", "-x"], input=raw, capture_output=True,
                                env={**os.environ, "HOME": home}, timeout=120, check=True)
    checked = email.message_from_bytes(result.stdout, policy=email.policy.compat32)
    status = checked["X-Spam-Status"]
    assert status, result.stdout[:2000]
    tests = re.search(r"tests=([^ ]*)", re.sub(r"\s+", " ", status).replace(", ", ","))
    return set(tests[1].split(",")) if tests else set()


def dkim_verdict(raw, lookup):
    """Whether python3-dkim takes the topmost signature, and why not."""
    try:
        return dkim.DKIM(raw).verify(dnsfunc=lookup), ""
    except dkim.DKIMException as e:
        return False, str(e)


def dkim_key(folder, algorithm):
    """A private key in PEM for the service, and the key record a receiver would look up."""
    path = os.path.join(folder, f"{algorithm.lower()}.pem")
    options = ["-pkeyopt", "rsa_keygen_bits:2048"] if algorithm == "RSA" else []
    run = lambda *args: subprocess.run(args, check=True, capture_output=True).stdout
    run("openssl", "genpkey", "-algorithm", algorithm, *options, "-out", path)
    public = run("openssl", "pkey", "-in", path, "-pubout", "-outform", "DER")
    if algorithm == "ED25519":
        # The record holds the bare key: the last 32 bytes of its SubjectPublicKeyInfo.
        return path, b"v=DKIM1; k=ed25519; p=" + base64.b64encode(public[-32:])
    return path, b"v=DKIM1; k=rsa; p=" + base64.b64encode(public)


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

    def send(self, via="plain", password=PASSWORD, service=None, **fields):
        """Posts a request for delivery through the listener named via: a mechanism's port,
        implicit TLS, or a restricted port."""
        if via == "implicit":
            host, port = self.postfix.tls_address, 465
        else:
            port = self.postfix.submission.get(via) or self.postfix.restricted[via]
            host = "127.0.0.1"
        payload = {"from": "Sender <sender@example.com>", "subject": "interop",
                   "message": "<p>hello</p>", "smtphost": host, "smtpport": port,
                   "smtpuser": USER, "smtppassword": password, **fields}
        return (service or self.service).post(payload)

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

    def delivered(self, local_part, sender_domain="example.com", utf8_fields=()):
        """The one message in the mailbox, checked as a strict receiver would: parsed without
        a defect, one Message-ID of the sender's domain right after Date, and every header
        line ASCII (but in utf8_fields) and within 998 octets."""
        (raw,) = self.postfix.messages(local_part)
        # Parsed from text: the bytes parser would not take UTF-8 in header fields.
        msg = email.message_from_string(raw.decode("utf-8"), policy=email.policy.default)
        self.assertEqual(msg.defects, [])
        for part in msg.walk():
            self.assertEqual(part.defects, [], part)
        ids = msg.get_all("Message-ID") or []
        self.assertEqual(len(ids), 1, ids)
        match = MESSAGE_ID.fullmatch(str(ids[0]))
        self.assertTrue(match, ids[0])
        self.assertEqual(match[2], sender_domain)
        fields = [name.lower() for name in msg.keys()]
        self.assertEqual(fields[fields.index("date") + 1], "message-id", fields)
        for field, line in header_lines(raw, msg):
            self.assertLessEqual(len(line), 998, line[:120])
            if field not in utf8_fields:
                self.assertTrue(line.isascii(), line)
        return msg

    def test_each_mechanism_over_starttls_and_implicit_tls(self):
        ids = set()
        for mechanism, logged in (("plain", "PLAIN"), ("login", "LOGIN"),
                                  ("cram-md5", "CRAM-MD5"), ("implicit", "CRAM-MD5")):
            with self.subTest(mechanism):
                self.log_offset = self.postfix.log_size()
                box = f"via-{mechanism}"
                reply = self.send(mechanism, to=[f"{box}@example.com"], subject=f"by {logged}")
                self.assertEqual(reply, {"success": True, "to": f"[{box}@example.com]",
                                         "subject": f"by {logged}"})
                msg = self.delivered(box)
                ids.add(msg["Message-ID"])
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
        self.assertEqual(len(ids), 4, ids)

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
        reply = self.send(**{"from": "sender@bücher.example", "to": ["idn@bücher.example"]})
        self.assertTrue(reply.get("success"), reply)
        msg = self.delivered("idn", sender_domain="xn--bcher-kva.example")
        self.assertEqual(msg["From"].addresses[0].addr_spec, "sender@xn--bcher-kva.example")
        self.assertEqual(msg["Delivered-To"], "idn@xn--bcher-kva.example")
        self.assertEqual(msg["To"].addresses[0].addr_spec, "idn@xn--bcher-kva.example")
        self.dialogue()

    def test_utf8_local_part(self):
        reply = self.send(to=["jörg@example.com"])
        self.assertTrue(reply.get("success"), reply)
        # The address itself is UTF-8, in the service's To and in the lines Postfix adds.
        msg = self.delivered("jörg", utf8_fields=("To", "Delivered-To", "X-Original-To",
                                                  "Received"))
        self.assertEqual(msg["Delivered-To"], "jörg@example.com")
        self.assertEqual(msg["To"].addresses[0].addr_spec, "jörg@example.com")
        self.dialogue()

    def test_attachment_names_read_back_exactly_with_and_without_smtputf8(self):
        rng = random.Random(2231)
        contents = [rng.randbytes(100 + 50 * i) for i in range(len(ATTACHMENT_NAMES))]
        for box, via in (("names-smtputf8", "plain"), ("names-strict-8bit", "strict-8bit")):
            with self.subTest(via):
                self.log_offset = self.postfix.log_size()
                reply = self.send(via, to=[f"{box}@example.com"],
                                  attachments={name: base64.b64encode(content).decode()
                                               for name, content in zip(ATTACHMENT_NAMES,
                                                                        contents)})
                self.assertTrue(reply.get("success"), reply)
                _, *attachments = self.delivered(box).iter_parts()
                # The attachments' order is not defined: each is found by its name.
                sent = dict(zip(ATTACHMENT_NAMES, contents))
                self.assertEqual(sorted(part.get_filename() for part in attachments),
                                 sorted(ATTACHMENT_NAMES))
                for part in attachments:
                    name = part.get_filename()
                    # Some readers take the name from Content-Type alone.
                    self.assertEqual(part["Content-Type"].params.get("name"), name)
                    self.assertEqual(part.get_payload(decode=True), sent[name], name)
                self.dialogue()

    def test_hello_name_is_the_operators(self):
        # Postfix holds its verdict on the hello until RCPT.
        reply = self.send("fqdn-helo", to=["helo@example.com"])
        self.assertEqual(reply, {"error": "Error sending email: failed to send message 1: "
                                          "504 5.5.2 <localhost>: Helo command rejected: "
                                          "need fully-qualified hostname"})
        self.assertTrue(any("reject: RCPT" in line and "helo=<localhost>" in line
                            for line in self.session()))
        with Service("-smtphelo=client.example.com",
                     env={"SSL_CERT_FILE": self.postfix.certs["ca"]}) as named:
            self.log_offset = self.postfix.log_size()
            reply = self.send("fqdn-helo", service=named, to=["helo@example.com"])
            self.assertTrue(reply.get("success"), reply)
            msg = self.delivered("helo")
            # Postfix writes the hello name it was given first in its Received line.
            (received,) = msg.get_all("Received")
            self.assertTrue(received.startswith("from client.example.com ("), received)
            self.dialogue()

    def test_pipelining_delivers_once_and_sends_nothing_after_a_refusal(self):
        with Service("-smtppipelining",
                     env={"SSL_CERT_FILE": self.postfix.certs["ca"]}) as pipelining:
            reply = self.send(service=pipelining, to=["pipe-one@example.com"],
                              cc=["pipe-two@example.com"], subject="Pipelined")
            self.assertTrue(reply.get("success"), reply)
            for box in ("pipe-one", "pipe-two"):
                self.assertEqual(self.delivered(box)["Subject"], "Pipelined")
            lines = self.dialogue()
            self.assertTrue(any("mail=1 rcpt=2 data=1 quit=1" in line for line in lines), lines)
            self.assertFalse(any("improper command pipelining" in line for line in lines), lines)

            # Postfix takes DATA for the one known recipient: the connection is dropped
            # without the message, which would reach that recipient empty.
            self.log_offset = self.postfix.log_size()
            reply = self.send(service=pipelining,
                              to=["pipe-refused@example.com", "nobody@example.com"])
            self.assertTrue(reply.get("error", "").startswith(
                "Error sending email: failed to send message 1: 550 5.1.1 <nobody@example.com>"),
                reply)
            lines = self.session()
            self.assertTrue(any("lost connection after DATA" in line for line in lines), lines)
            # By this session's queue id: the first message's delivery may log late.
            ids = {m.group(1) for line in lines
                   if (m := re.search(r"smtpd\[\d+\]: ([0-9A-F]+): client=", line))}
            self.assertFalse(any(queue_id in line and ("queued as" in line or "status=sent" in line)
                                 for queue_id in ids for line in lines), lines)
            self.assertFalse(any("pipe-refused" in line and "status=sent" in line
                                 for line in lines), lines)

    def test_kept_connections_deliver_each_message_exactly_once(self):
        count = 24
        with Service("-smtppool=4", "-smtppipelining",
                     env={"SSL_CERT_FILE": self.postfix.certs["ca"]}) as pooled:
            with concurrent.futures.ThreadPoolExecutor(4) as senders:
                replies = list(senders.map(
                    lambda i: self.send(service=pooled, to=["pooled@example.com"],
                                        subject=f"pooled {i}"),
                    range(count)))
            for reply in replies:
                self.assertTrue(reply.get("success"), reply)
            # A stop says QUIT on every kept connection: Postfix logs each session's end.
            pooled.proc.terminate()
            self.assertEqual(pooled.proc.wait(10), 0)
        lines = self.postfix.log_since(self.log_offset)
        connects = [line for line in lines if "]: connect from" in line]
        self.assertLess(len(connects), count, "no connection carried a second message")
        deadline = time.monotonic() + 20
        while True:
            raw = self.postfix.messages("pooled")
            ends = [line for line in self.postfix.log_since(self.log_offset)
                    if "disconnect from" in line]
            if len(raw) >= count and len(ends) >= len(connects):
                break
            self.assertLess(time.monotonic(), deadline, (len(raw), len(ends), len(connects)))
            time.sleep(0.1)
        subjects = collections.Counter(
            email.message_from_bytes(m, policy=email.policy.default)["Subject"] for m in raw)
        self.assertEqual(subjects, collections.Counter(f"pooled {i}" for i in range(count)))
        self.assertFalse(any(FAILED_COMMAND.search(line) for line in ends), ends)
        self.assertTrue(all(" quit=1 " in line for line in ends), ends)

    def test_text_alone(self):
        reply = self.send(to=["shape-text@example.com"], message="", text="plain café\n.dot")
        self.assertTrue(reply.get("success"), reply)
        msg = self.delivered("shape-text")
        self.assertEqual(msg.get_content_type(), "text/plain")
        self.assertEqual(crlf_to_lf(msg.get_content()), "plain café\n.dot\n")
        self.dialogue()

    def test_text_and_html_with_reply_to_and_own_headers(self):
        headers = {"List-Unsubscribe": "<mailto:unsubscribe@example.com?subject=stop>, "
                                       "<https://example.com/unsubscribe/" + "x" * 90 + ">",
                   "List-Unsubscribe-Post": "List-Unsubscribe=One-Click",
                   "X-Campaign": "Grüße aus Köln, Été 2026"}
        reply = self.send(to=["shape-alternative@example.com"], text="hello in text",
                          message="<p>hello in <b>HTML</b></p>",
                          replyto=["Støtte Team <help@example.com>", "desk@example.com"],
                          headers=headers)
        self.assertTrue(reply.get("success"), reply)
        msg = self.delivered("shape-alternative")
        self.assertEqual(msg.get_content_type(), "multipart/alternative")
        text, html = msg.iter_parts()
        self.assertEqual((text.get_content_type(), html.get_content_type()),
                         ("text/plain", "text/html"))
        self.assertEqual(text.get_content(), "hello in text")
        self.assertEqual(html.get_content(), "<p>hello in <b>HTML</b></p>")
        self.assertEqual([(a.display_name, a.addr_spec) for a in msg["Reply-To"].addresses],
                         [("Støtte Team", "help@example.com"), ("", "desk@example.com")])
        for name, value in headers.items():
            self.assertEqual(msg.get_all(name), [value], name)
        # Not a recipient: Postfix took one.
        self.assertTrue(any("rcpt=1 data=1" in line for line in self.dialogue()))

    def test_text_html_inline_images_and_attachments_with_a_report(self):
        pdf = random.Random(2387).randbytes(700)
        reply = self.send(to=["shape-whole@example.com"], cc=["shape-whole-copy@example.com"],
                          text="see the logo",
                          message='<p><img src="cid:logo.png@example.com"> and '
                                  '<img src="cid:dot">!</p>',
                          inline={"logo.png@example.com": base64.b64encode(PNG).decode(),
                                  "dot": base64.b64encode(GIF).decode()},
                          attachments={"terms.pdf": base64.b64encode(pdf).decode()},
                          report=True)
        self.assertEqual(reply["recipients"],
                         [{"address": "shape-whole@example.com", "reply": "250 2.1.5 Ok"},
                          {"address": "shape-whole-copy@example.com", "reply": "250 2.1.5 Ok"}])
        queue_id = re.fullmatch(r"250 2\.0\.0 Ok: queued as ([0-9A-Za-z]+)", reply["queued"])
        self.assertTrue(queue_id, reply)
        self.assertEqual(list(reply)[:3], ["success", "to", "subject"])
        msg = self.delivered("shape-whole")
        self.assertEqual(msg.get_content_type(), "multipart/mixed")
        alternative, attachment = msg.iter_parts()
        self.assertEqual(alternative.get_content_type(), "multipart/alternative")
        text, related = alternative.iter_parts()
        self.assertEqual(text.get_content(), "see the logo")
        self.assertEqual(related.get_content_type(), "multipart/related")
        html, *images = related.iter_parts()
        # What a reader shows: the HTML, each cid: it names found among its related parts.
        self.assertIs(msg.get_body(), related)
        self.assertEqual(msg.get_body(preferencelist=("html",)).get_content(), html.get_content())
        self.assertEqual(msg.get_body(preferencelist=("plain",)).get_content(), "see the logo")
        by_id = {part["Content-ID"]: part for part in images}
        for cid, content, media in (("logo.png@example.com", PNG, "image/png"),
                                    ("dot", GIF, "application/octet-stream")):
            self.assertIn(f'src="cid:{cid}"', html.get_content())
            part = by_id[f"<{cid}>"]
            self.assertEqual(part.get_content_disposition(), "inline")
            self.assertEqual(part.get_payload(decode=True), content)
            self.assertEqual(part.get_content_type(), media)
        self.assertEqual(attachment.get_filename(), "terms.pdf")
        self.assertEqual(attachment.get_payload(decode=True), pdf)
        lines = self.dialogue()
        self.assertTrue(any(f"{queue_id[1]}: message-id=" in line for line in lines), lines)

        # Refused: the error as ever, and what was known when it failed.
        self.log_offset = self.postfix.log_size()
        reply = self.send(to=["shape-whole@example.com", "nobody@example.com"], report=True)
        self.assertTrue(reply["error"].startswith("Error sending email: failed to send message 1: "
                                                  "550 5.1.1 <nobody@example.com>"), reply)
        self.assertEqual(list(reply), ["error", "recipients", "queued"])
        self.assertEqual(reply["recipients"][0],
                         {"address": "shape-whole@example.com", "reply": "250 2.1.5 Ok"})
        self.assertEqual(reply["recipients"][1]["address"], "nobody@example.com")
        self.assertTrue(reply["recipients"][1]["reply"].startswith("550 5.1.1"), reply)
        self.assertIsNone(reply["queued"])
        # Its session ends within this test, not in the next one's lines.
        self.assertTrue(any("rcpt=1/2" in line for line in self.dialogue(failed_commands=True)))

    def test_inline_parts_beside_text_alone(self):
        reply = self.send(to=["shape-inline-text@example.com"], message="", text="logo below",
                          inline={"logo.png": base64.b64encode(PNG).decode()})
        self.assertTrue(reply.get("success"), reply)
        msg = self.delivered("shape-inline-text")
        text, image = msg.iter_parts()
        # In a multipart the line break before a delimiter is the delimiter's.
        self.assertEqual(text.get_content(), "logo below")
        self.assertEqual((image["Content-ID"], image.get_payload(decode=True)), ("<logo.png>", PNG))
        self.dialogue()

    def test_refused_header_is_answered_before_any_smtp(self):
        reply = self.send(to=["shape-text@example.com"], headers={"X-Ok": "1", "bcc": "x@example.com"})
        self.assertEqual(reply, {"error": "Error decoding JSON request body: header \"bcc\" is "
                                          "not allowed in headers: the service sets it, or it "
                                          "decides who sends, who receives or what the message "
                                          "is"})
        time.sleep(0.5)
        self.assertFalse(any("]: connect from" in line
                             for line in self.postfix.log_since(self.log_offset)))

    @unittest.skipUnless(shutil.which("spamassassin"), "spamassassin is not installed")
    def test_spamassassin_scores_html_only_but_not_a_text_alternative(self):
        reply = self.send(to=["html-only@example.com"], message="<p>hello there, reader</p>")
        self.assertTrue(reply.get("success"), reply)
        (html_only,) = self.postfix.messages("html-only")
        self.assertIn("MIME_HTML_ONLY", spam_tests(html_only))
        self.dialogue()
        self.log_offset = self.postfix.log_size()
        reply = self.send(to=["with-text@example.com"], text="hello there, reader",
                          message="<p>hello there, reader</p>")
        self.assertTrue(reply.get("success"), reply)
        (raw,) = self.postfix.messages("with-text")
        self.assertNotIn("MIME_HTML_ONLY", spam_tests(raw))
        self.dialogue()

    def assert_dkim_signed(self, box, msg, algorithm, record):
        """The message carries one signature for example.com that a receiver takes."""
        signatures = msg.get_all("DKIM-Signature") or []
        self.assertEqual(len(signatures), 1, signatures)
        tags = dkim.util.parse_tag_value(str(signatures[0]).encode())
        self.assertEqual((tags[b"a"], tags[b"c"], tags[b"d"], tags[b"s"]),
                         (algorithm, b"relaxed/relaxed", b"example.com", b"sel"))
        # A body length would let text added on the way pass.
        self.assertNotIn(b"l", tags)
        fields = re.sub(rb"\s", b"", tags[b"h"]).lower().split(b":")
        # From twice: a From added on the way breaks the signature.
        self.assertEqual(fields.count(b"from"), 2, fields)
        lookup = lambda name, timeout=5: record if name == b"sel._domainkey.example.com." else None
        # As filed, with Postfix's lines above the signature.
        (raw,) = self.postfix.messages(box)
        self.assertEqual(dkim_verdict(raw, lookup), (True, ""))
        tampered = raw.replace(b"\nFrom: ", b"\nFrom: x", 1)
        self.assertFalse(dkim_verdict(tampered, lookup)[0])

    def test_dkim_signature_for_the_domain_and_below_only(self):
        with tempfile.TemporaryDirectory() as folder:
            for key in DKIM_KEYS:
                path, record = dkim_key(folder, key)
                algorithm = b"rsa-sha256" if key == "RSA" else b"ed25519-sha256"
                with Service("-dkimdomain=example.com", "-dkimselector=sel", f"-dkimkey={path}",
                             env={"SSL_CERT_FILE": self.postfix.certs["ca"]}) as signer:
                    for i, (sender, subject, body, attachments, signed) in enumerate(
                            DKIM_MESSAGES):
                        with self.subTest(key=key, sender=sender, body=body):
                            box = f"dkim-{key.lower()}-{i}"
                            reply = self.send(service=signer, subject=subject, message=body,
                                              attachments=attachments,
                                              **{"from": sender,
                                                 "to": [f"Reader <{box}@example.com>"]})
                            self.assertTrue(reply.get("success"), reply)
                            domain = sender.rstrip(">").rsplit("@", 1)[1]
                            msg = self.delivered(box, sender_domain=domain)
                            if signed:
                                self.assert_dkim_signed(box, msg, algorithm, record)
                            else:
                                self.assertIsNone(msg["DKIM-Signature"])


if __name__ == "__main__":
    unittest.main()
