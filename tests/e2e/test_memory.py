"""End-to-end: whatever its shape, one request holds at most 4x its body size plus 16 MiB."""

import base64
import json
import os
import unittest

from harness import Service, SmtpSink

MIB = 1 << 20
SIZE = 24 * MIB


def peak_rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


def delivery(port, **fields):
    head = {"from": "a@example.com", "to": ["b@example.com"], "smtpport": port, **fields}
    return json.dumps(head).encode()


@unittest.skipIf(os.environ.get("FERRYPOST_SANITIZED") == "1", "sanitizers change what memory means")
class Memory(unittest.TestCase):
    def shapes(self, port):
        k = SIZE // 8
        yield "empty recipients", b'{"to": [' + b'"",' * (SIZE // 3) + b'""]}'
        yield "empty attachments", (b'{"attachments": {' +
                                    b",".join(b'"%d":""' % i for i in range(k)) + b"}}")
        yield "long non-ASCII subject", ('{"subject": "' + "\u00e9" * (SIZE // 2) + '"}').encode()
        yield "long unknown key", b'{"' + b"k" * SIZE + b'": 1}'
        yield "message of bytes that are not UTF-8", b'{"message": "' + b"\xff" * SIZE + b'"}'
        yield "large message", delivery(port, message="<p>" + "x" * SIZE)
        # Quoted whole in the reply and the log, such a number once held 5x its size.
        yield "long number", b'{"smtpport": ' + b"1" * (60 * MIB) + b"}"
        yield "large attachment", delivery(
            port, attachments={"a.bin": base64.b64encode(b"\x01" * (SIZE * 3 // 4)).decode()})

    def test_peak_memory_is_bounded_by_the_body_size(self):
        with SmtpSink(data_size_limit=None) as sink:
            for name, body in self.shapes(sink.port):
                with self.subTest(name), Service("-smtphost=127.0.0.1") as svc:
                    before = peak_rss(svc.proc.pid)
                    response, _ = svc.request(body)
                    self.assertEqual(response.status, 200)
                    grown = peak_rss(svc.proc.pid) - before
                    print(f"{name}: body {len(body) / MIB:.0f} MiB, peak grew by "
                          f"{grown / MIB:.0f} MiB")
                    self.assertLessEqual(grown, 4 * len(body) + 16 * MIB)


if __name__ == "__main__":
    unittest.main()
