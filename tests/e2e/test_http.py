"""End-to-end: the HTTP side of the real binary under clients that send long
fields, stall, vanish or pipeline and leave."""

import os
import socket
import struct
import time
import unittest

from harness import Service

MISSING_HOST = b'{"error": "Missing smtp host data for sending"}'
REQUEST = b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def open_sockets(pid):
    folder = f"/proc/{pid}/fd"
    count = 0
    for name in os.listdir(folder):
        try:
            count += os.readlink(f"{folder}/{name}").startswith("socket:")
        except FileNotFoundError:
            pass
    return count


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS line")


def wait_until(condition, timeout):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=10)


def read_until_closed(sock):
    chunks = []
    while chunk := sock.recv(65536):
        chunks.append(chunk)
    return b"".join(chunks)


class LongFields(unittest.TestCase):
    def test_long_header_and_trailer_fields_are_served(self):
        with Service() as svc:
            response, data = svc.request(body="{}", headers={"X-Long": "v" * 70_000})
            self.assertEqual((response.status, data), (200, MISSING_HOST))
            with connect(svc.port) as s:
                s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                          b"Connection: close\r\n\r\n2\r\n{}\r\n0\r\nX-Long: " + b"v" * 70_000 +
                          b"\r\n\r\n")
                self.assertTrue(read_until_closed(s).endswith(b"\r\n\r\n" + MISSING_HOST))


def load(port):
    """Idle, stalled, half-closed, vanished and pipelining clients at once; the
    service must still answer meanwhile. Returns the clients still open."""
    clients = []
    try:
        for _ in range(200):
            clients.append(connect(port))
        # Half a megabyte of header each, never finished.
        for _ in range(100):
            s = connect(port)
            clients.append(s)
            s.sendall(b"POST / HTTP/1.1\r\nX-Big: " + b"h" * (512 << 10))
        # Half-closed in the middle of a header.
        for _ in range(100):
            s = connect(port)
            clients.append(s)
            s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\n")
            s.shutdown(socket.SHUT_WR)
        # Gone with a reset in the middle of a body.
        for _ in range(100):
            with connect(port) as s:
                s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n{")
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        # Five requests at once, then gone before the replies.
        for _ in range(100):
            with connect(port) as s:
                s.sendall(REQUEST * 5)
    except BaseException:
        for s in clients:
            s.close()
        raise
    return clients


class Resources(unittest.TestCase):
    def test_stalled_vanished_and_pipelining_clients_leave_nothing_behind(self):
        with Service() as svc:
            pid = svc.proc.pid
            for _ in range(3):
                svc.request(body="{}")
            # Only the listener is left once the service has seen the client go.
            self.assertTrue(wait_until(lambda: open_sockets(pid) == 1, 5))
            descriptors, resident = open_descriptors(pid), resident_kib(pid)
            after = []
            for _ in range(2):
                clients = load(svc.port)
                try:
                    # The idle and the stalled ones stay; the others the service ends itself.
                    self.assertTrue(wait_until(lambda: open_sockets(pid) >= 301, 5))
                    response, data = svc.request(body="{}")
                    self.assertEqual((response.status, data), (200, MISSING_HOST))
                finally:
                    for s in clients:
                        s.close()
                self.assertTrue(wait_until(lambda: open_sockets(pid) == 1, 5),
                                f"{open_sockets(pid) - 1} connections left open")
                self.assertLessEqual(open_descriptors(pid), descriptors)
                time.sleep(0.2)
                after.append(resident_kib(pid))
            # The sanitizers' allocator holds freed memory back on purpose.
            if os.environ.get("FERRYPOST_SANITIZED") == "1":
                return
            # The unfinished headers alone held some 50 MiB. The allocator keeps
            # part of what was freed, but a second round must not add to it.
            self.assertLess(after[0], resident + 16 * 1024, (resident, after))
            self.assertLess(after[1], after[0] + 2048, (resident, after))


if __name__ == "__main__":
    unittest.main()
