"""Messages written by the service, read back by Python's own email package."""

import base64
import email
import email.header
import email.policy
import email.utils
import json
import os
import random
import re
import subprocess
import tempfile
import unittest

COMPOSE = os.environ.get("COMPOSE_BIN", "build/release/tests/compose_message")

ASCII = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 \t.-+!#$%&*/:;<>@[]^_{|}~\"'()"
OTHER = "éüßçñøåÆЖжΩλ中文字😀\u00a0\u2028"


def text(rng, size, allow_other=True):
    alphabet = ASCII + (OTHER if allow_other and rng.random() < 0.5 else "")
    body = "".join(rng.choice(alphabet) for _ in range(size))
    # A reader strips blanks next to the colon, so header texts start and end in a letter.
    return "a" + body + "z"


def body_text(rng):
    pieces = []
    for _ in range(rng.randint(0, 40)):
        pieces.append(text(rng, rng.randint(0, 120)))
        pieces.append(rng.choice(["\n", "\r\n", "\r", " \n", "\t\r\n", ". ", "=", ""]))
    return "".join(pieces)


def recipient(rng):
    local = rng.choice(["user", "jörg", "ünïcödé.中"]) + str(rng.randint(0, 999))
    address = local + rng.choice(["@example.com", "@bücher.example"])
    if rng.random() < 0.5:
        return address
    name = "".join(rng.choice("abcXYZ éü中") for _ in range(rng.randint(1, 30)))
    return f"{name.strip() or 'n'} <{address}>"


def attachment_name(rng):
    alphabet = "abcdefghijklmnopqrstuvwxyz0123456789 .-_\"éü中\n\t"
    return "f" + "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 20))) + ".bin"


def unfold(value):
    return re.sub(r"\r?\n(?=[ \t])", "", value)


def decoded(value):
    return str(email.header.make_header(email.header.decode_header(value)))


def mailbox(value):
    """Display name (decoded) and address, as a reader takes them."""
    name, address = email.utils.parseaddr(value)
    return decoded(name), address


def expected_mailbox(value):
    name, address = email.utils.parseaddr(value)
    local, domain = address.split("@")
    return name, local + "@" + domain.encode("idna").decode()


def normalized_breaks(s):
    return re.sub(r"\r\n|\r|\n", "\r\n", s)


class RoundTrip(unittest.TestCase):
    def test_random_messages_decode_back(self):
        rng = random.Random(20261215)
        for case in range(60):
            request = {
                "from": recipient(rng),
                "to": [recipient(rng) for _ in range(rng.randint(0, 6))],
                "cc": [recipient(rng) for _ in range(rng.randint(0, 3))],
                "bcc": [recipient(rng) for _ in range(rng.randint(0, 2))],
                "subject": rng.choice([text(rng, rng.randint(0, 150))] * 5 +
                                      ["w" * rng.randint(990, 1500)]),
                "message": body_text(rng),
                "attachments": {attachment_name(rng): [rng.randrange(256) for _ in
                                                       range(rng.choice([0, 1, 57, 58, 1000]))]
                                for _ in range(rng.randint(0, 3))},
            }
            with self.subTest(case=case):
                self.check(request)

    def test_attachment_names_read_back(self):
        # Past 998 octets a header line breaks servers: 950 + ".pdf" fills the
        # Content-Disposition line exactly, one more must fold.
        names = ["résumé.pdf", "中文 报告 2024.docx", 'naïve "quoted" 😀.txt',
                 'say "hi".txt', "tab\there.txt", "line\nbreak é.txt",
                 "a" * 950 + ".pdf", "b" * 951 + ".pdf", "c" * 1196 + ".pdf",
                 "".join("é中😀 "[i % 4] for i in range(400)) + "a.bin"]
        request = {"from": "a@example.com", "to": ["b@example.com"], "cc": [], "bcc": [],
                   "subject": "names", "message": "m",
                   "attachments": {name: [1, 2, 3] for name in names}}
        raw = subprocess.run([COMPOSE], input=json.dumps(request).encode(),
                             capture_output=True, check=True).stdout
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        self.assertEqual(msg.defects, [])
        parts = msg.get_payload()[1:]
        self.assertEqual(sorted(part.get_filename() for part in parts), sorted(names))
        # The raw text of each attachment part, after its delimiter line.
        raw_parts = raw.split(b"\r\n--" + msg.get_boundary().encode() + b"\r\n")[2:]
        for part, raw_part in zip(parts, raw_parts, strict=True):
            name = part.get_filename()
            with self.subTest(name=name[:40]):
                self.assertEqual(part.defects, [])
                self.assertEqual(part.keys(), ["Content-Disposition", "Content-Transfer-Encoding",
                                               "Content-Type"])
                self.assertEqual(part["Content-Disposition"].defects, ())
                # Readers that look only at the name parameter get the same name.
                self.assertEqual(part["Content-Type"].params["name"], name)
                lines = raw_part[:raw_part.index(b"\r\n\r\n")].split(b"\r\n")
                self.assertTrue(all(32 <= b < 127 for line in lines for b in line))
                self.assertLessEqual(max(len(line) for line in lines), 998)
                if len(lines) > 3:
                    # A media type cannot fold: "Content-Type: T;" is as long as T makes it.
                    self.assertLessEqual(max(len(line) for line in lines
                                             if not line.startswith(b"Content-Type:")), 78)
        compat = email.message_from_bytes(raw, policy=email.policy.compat32)
        self.assertEqual(sorted(p.get_filename() for p in compat.get_payload()[1:]), sorted(names))

    def test_random_texts_reply_to_headers_and_inline_parts_decode_back(self):
        rng = random.Random(2046)
        for case in range(40):
            inline = {f"i{i}.png@example.com": [rng.randrange(256) for _ in
                                               range(rng.choice([0, 1, 57, 300]))]
                      for i in range(rng.choice([0, 0, 1, 3]))}
            attachments = {attachment_name(rng): [rng.randrange(256)]
                           for _ in range(rng.choice([0, 1]))}
            request = {
                "from": recipient(rng), "to": [recipient(rng)], "cc": [], "bcc": [],
                "subject": text(rng, 20), "message": rng.choice(["", body_text(rng)]),
                "text": rng.choice(["", body_text(rng) + "x"]),
                "replyto": [recipient(rng) for _ in range(rng.randint(0, 3))],
                # Values as the reader admits them: no line break; runs too long for a line.
                "headers": {f"X-F{i}": rng.choice([text(rng, rng.randint(0, 300)),
                                                   "w" * rng.randint(990, 1200)])
                            .replace("\n", " ").replace("\r", " ")
                            for i in range(rng.randint(0, 4))},
                "inline": inline, "attachments": attachments,
            }
            with self.subTest(case=case):
                self.check_parts(request)

    def check_parts(self, request):
        raw = subprocess.run([COMPOSE], input=json.dumps(request).encode(),
                             capture_output=True, check=True).stdout
        self.assertNotRegex(raw, rb"(?<!\r)\n|\r(?!\n)", "bare line break")
        self.assertLessEqual(max(len(line) for line in raw.split(b"\r\n")), 998)
        msg = email.message_from_string(raw.decode(), policy=email.policy.compat32)
        if request["replyto"]:
            self.assertEqual([mailbox(item) for item in unfold(msg["Reply-To"]).split(", ")],
                             [expected_mailbox(value) for value in request["replyto"]])
        else:
            self.assertIsNone(msg["Reply-To"])
        for name, value in request["headers"].items():
            self.assertEqual(decoded(unfold(msg[name])), value, name)
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        self.assertEqual(msg.defects, [])
        html, text = request["message"], request["text"]
        leaves = {}
        for part in msg.walk():
            self.assertEqual(part.defects, [])
            if not part.is_multipart():
                leaves.setdefault(part.get_content_type(), []).append(part)
        decoded_text = lambda part: part.get_payload(decode=True).decode()
        if text:
            self.assertEqual([decoded_text(p) for p in leaves["text/plain"]],
                             [normalized_breaks(text)])
        if html or not text:
            self.assertEqual([decoded_text(p) for p in leaves["text/html"]],
                             [normalized_breaks(html)])
        else:
            self.assertNotIn("text/html", leaves)
        # Each inline part found by its Content-ID, typed by its name before the "@".
        by_id = {part["Content-ID"]: part for part in msg.walk() if part["Content-ID"]}
        self.assertEqual(sorted(by_id), sorted(f"<{name}>" for name in request["inline"]))
        for name, content in request["inline"].items():
            part = by_id[f"<{name}>"]
            self.assertEqual((part.get_content_type(), part.get_content_disposition()),
                             ("image/png", "inline"))
            self.assertEqual(list(part.get_payload(decode=True)), content)
        if request["inline"] and (html or not text):
            # Beside the HTML that shows them.
            related = msg.get_body(preferencelist=("related",))
            self.assertEqual(related.get_content_type(), "multipart/related")
            self.assertEqual(len(list(related.iter_parts())), 1 + len(request["inline"]))
        attached = [part for part in msg.walk() if part.get_content_disposition() == "attachment"]
        self.assertEqual(len(attached), len(request["attachments"]))

    def check(self, request):
        done = subprocess.run([COMPOSE], input=json.dumps(request).encode(),
                              capture_output=True, check=True)
        raw = done.stdout
        self.assertNotRegex(raw, rb"(?<!\r)\n|\r(?!\n)", "bare line break")
        self.assertLessEqual(max(len(line) for line in raw.split(b"\r\n")), 998)
        # Addresses may hold raw UTF-8 (RFC 6532).
        msg = email.message_from_string(raw.decode(), policy=email.policy.compat32)
        self.assertEqual(msg.keys()[:3], ["MIME-Version", "Date", "Message-ID"])
        self.assertIsNotNone(email.utils.parsedate_to_datetime(msg["Date"]))
        self.assertEqual(len(msg.get_all("Message-ID")), 1)
        domain = expected_mailbox(request["from"])[1].split("@")[1]
        self.assertRegex(msg["Message-ID"], r"^<[0-9a-f]{32}@" + re.escape(domain) + ">$")
        self.assertIsNone(msg["Bcc"])
        self.assertEqual(decoded(unfold(msg["Subject"])), request["subject"])
        self.assertEqual(mailbox(unfold(msg["From"])), expected_mailbox(request["from"]))
        for name in ("To", "Cc"):
            values = request[name.lower()]
            if name == "Cc" and not values:
                self.assertIsNone(msg[name])
                continue
            raw_value = unfold(msg[name])
            items = raw_value.split(", ") if raw_value else []
            self.assertEqual([mailbox(item) for item in items],
                             [expected_mailbox(value) for value in values])

        # Attachment names as the modern policy reads them.
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        parts = msg.get_payload() if msg.is_multipart() else [msg]
        body = parts[0]
        self.assertEqual(body.get_content_type(), "text/html")
        self.assertEqual(body.get_payload(decode=True).decode(),
                         normalized_breaks(request["message"]))
        attachments = parts[1:]
        self.assertEqual(len(attachments), len(request["attachments"]))
        for part in attachments:
            name = part.get_filename()
            self.assertIn(name, request["attachments"])
            self.assertEqual(list(part.get_payload(decode=True)), request["attachments"][name])


def make_key(folder, algorithm):
    """A private key file made by the openssl tool, and the p= value of its DNS record."""
    key = os.path.join(folder, f"{algorithm}.pem")
    args = ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"] if algorithm == "rsa" \
        else ["-algorithm", "ED25519"]
    subprocess.run(["openssl", "genpkey", *args, "-out", key], check=True, capture_output=True)
    der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    # An Ed25519 record carries the bare 32-byte key (RFC 8463), RSA the whole structure.
    public = der[-32:] if algorithm == "ed25519" else der
    return key, base64.b64encode(public).decode()


class Dkim(unittest.TestCase):
    def test_signed_messages_verify_with_an_independent_verifier(self):
        import dkim
        rng = random.Random(6376)
        with tempfile.TemporaryDirectory() as folder:
            for algorithm in ("rsa", "ed25519"):
                key, public = make_key(folder, algorithm)
                record = f"v=DKIM1; k={algorithm}; p={public}".encode()
                dns = lambda name, timeout=5: record if name == b"sel._domainkey.example.com." \
                    else None
                for case in range(15):
                    sender = rng.choice(["a@example.com", "Ab <b@news.EXAMPLE.com>"])
                    request = {
                        "from": sender, "to": [recipient(rng)], "cc": [], "bcc": [],
                        "subject": text(rng, rng.randint(0, 200)),
                        "message": body_text(rng) + rng.choice(["", "\n\n\n", "  \t", "x \r\n"]),
                        "attachments": {attachment_name(rng): [rng.randrange(256) for _ in
                                                               range(rng.choice([0, 58, 3000]))]
                                        for _ in range(rng.randint(0, 2))},
                    }
                    with self.subTest(algorithm=algorithm, case=case):
                        raw = self.compose(request, key)
                        self.assertEqual(raw.count(b"\r\nDKIM-Signature:"), 0)
                        self.assertTrue(raw.startswith(b"DKIM-Signature: v=1; a=" +
                                                       algorithm.encode() + b"-sha256;"))
                        signature = email.message_from_bytes(raw)["DKIM-Signature"]
                        tags = dict(t.strip().split("=", 1) for t in unfold(signature).split(";"))
                        self.assertEqual(re.sub(r"\s", "", tags["h"]).lower().split(":").count("from"), 2)
                        self.assertTrue(dkim.verify(raw, dnsfunc=dns), raw[:2000])
                        head = raw[:raw.index(b"\r\n", raw.index(b" b=")) + 2]
                        self.assertLessEqual(max(map(len, head.split(b"\r\n"))), 78)
                        tampered = raw.replace(b"Subject: ", b"Subject: x", 1)
                        self.assertFalse(dkim.verify(tampered, dnsfunc=dns))
                        # Every signed name is signed once more: none can be added above.
                        for added in (b"Subject: another\r\n", b"To: x@example.net\r\n"):
                            self.assertFalse(dkim.verify(added + raw, dnsfunc=dns), added)
                other = self.compose({"from": "x@example.org", "to": [], "cc": [], "bcc": [],
                                      "subject": "", "message": "hi", "attachments": {}}, key)
                self.assertNotIn(b"DKIM-Signature", other)

    def compose(self, request, key):
        return subprocess.run([COMPOSE, "--dkim", "example.com", "sel", key],
                              input=json.dumps(request).encode(), capture_output=True,
                              check=True).stdout


if __name__ == "__main__":
    unittest.main()
