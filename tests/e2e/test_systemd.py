"""End-to-end: where the service listens. The address -listen names; and under systemd's
protocols, with this test playing systemd's side: readiness and stop told on a notify socket,
and a listening socket handed over that outlives each process, so a restart refuses no
caller."""

import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import Service, SmtpSink
from test_stop import PAYLOAD, HeldSink

# Puts the socket at descriptor 3 and names this process in LISTEN_PID, as systemd does
# between fork and exec; the exec keeps the process id.
ACTIVATE = """import os, sys
fd = int(sys.argv[1])
os.dup2(fd, 3)
if fd != 3:
    os.close(fd)
os.environ.update(LISTEN_PID=sys.argv[2] or str(os.getpid()), LISTEN_FDS=sys.argv[3])
os.execv(sys.argv[4], sys.argv[4:])
"""


def held_socket(family=socket.AF_INET, kind=socket.SOCK_STREAM, listen=True):
    """A socket on loopback as ferrypost.socket holds it, bound to a port of the system's
    choice."""
    sock = socket.socket(family, kind)
    sock.bind(("::1" if family == socket.AF_INET6 else "127.0.0.1", 0))
    if listen:
        sock.listen(128)
    return sock


class ActivatedService(Service):
    """The binary started on a socket this test holds, as systemd starts it from a socket
    unit. `pid` overrides LISTEN_PID (another process's), `count` LISTEN_FDS."""

    def __init__(self, sock, *args, pid="", count="1", env=None):
        self.sock = sock
        prefix = (sys.executable, "-c", ACTIVATE, str(sock.fileno()), pid, count)
        super().__init__(*args, env=env, prefix=prefix)

    def _start(self):
        # Only the held socket goes to the child, as the one descriptor it is told of.
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=self.env, pass_fds=(self.sock.fileno(),))
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()


class NotifyListener:
    """systemd's end of the notify protocol: a datagram socket whose path goes in
    NOTIFY_SOCKET; keeps each state sent with the time it came."""

    def __init__(self, abstract):
        self.folder = tempfile.TemporaryDirectory()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        if abstract:
            name = f"ferrypost-test-{os.getpid()}-{id(self)}"
            self.sock.bind("\0" + name)
            self.address = "@" + name
        else:
            self.address = os.path.join(self.folder.name, "notify")
            self.sock.bind(self.address)
        self.sock.settimeout(0.1)
        self.states = []
        self.done = False
        self.thread = threading.Thread(target=self._receive, daemon=True)
        self.thread.start()

    def _receive(self):
        while not self.done:
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            self.states.append(data.decode())

    def wait_for(self, state, timeout=10):
        deadline = time.monotonic() + timeout
        while state not in self.states and time.monotonic() < deadline:
            time.sleep(0.005)
        return state in self.states

    def close(self):
        self.done = True
        self.thread.join(5)
        self.sock.close()
        self.folder.cleanup()


def post(port, payload, timeout=30):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("POST", "/", body=json.dumps(payload))
        response = conn.getresponse()
        return response.status, json.loads(response.read())
    finally:
        conn.close()


def post_bad_json(port, host="127.0.0.1"):
    """A request the service answers at once, without SMTP: its reply shows it serves."""
    conn = http.client.HTTPConnection(host, port, timeout=10)
    try:
        conn.request("POST", "/", body="{")
        return json.loads(conn.getresponse().read())
    finally:
        conn.close()


class Readiness(unittest.TestCase):
    def test_ready_once_listening_and_stopping_while_a_delivery_is_in_flight(self):
        for abstract in (False, True):
            with self.subTest(abstract=abstract):
                self.ready_and_stopping(abstract)

    def ready_and_stopping(self, abstract):
        notify = NotifyListener(abstract)
        try:
            with HeldSink() as recorder:
                service = Service("-smtphost=127.0.0.1", f"-smtpport={recorder.port}",
                                  env={"NOTIFY_SOCKET": notify.address})
                service._start()
                try:
                    self.assertTrue(notify.wait_for("READY=1"), service.log_lines)
                    # Told ready only once the port is open: a connection succeeds at once.
                    line = service.wait_for_log("ferrypost server started")
                    port = int(line.split("listening on port:  ")[1].split()[0])
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    self.assertEqual(notify.states, ["READY=1"])

                    reply = {}
                    caller = threading.Thread(
                        target=lambda: reply.update(r=post(port, PAYLOAD)), daemon=True)
                    caller.start()
                    self.assertTrue(recorder.data_started.wait(10))
                    service.proc.send_signal(signal.SIGTERM)
                    # systemd learns of the stop while the delivery still runs.
                    self.assertTrue(notify.wait_for("STOPPING=1"), service.log_lines)
                    self.assertTrue(caller.is_alive())
                    recorder.release.set()
                    caller.join(20)
                    self.assertEqual(service.proc.wait(20), 0)
                    self.assertEqual(reply["r"][0], 200)
                    self.assertTrue(reply["r"][1]["success"])
                    self.assertEqual(notify.states, ["READY=1", "STOPPING=1"])
                finally:
                    service._end()
                    service._check_sanitizer_reports()
        finally:
            notify.close()


class OddNotifySocket(unittest.TestCase):
    def test_serves_and_stops_whatever_notify_socket_names(self):
        folder = tempfile.TemporaryDirectory()
        plain_file = os.path.join(folder.name, "file")
        open(plain_file, "w").close()
        gone = os.path.join(folder.name, "gone")
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as closed:
            closed.bind(gone)
        # A receiver that stops reading: its queue full, a send would wait for room forever.
        full = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        full.bind(os.path.join(folder.name, "full"))
        filler = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        filler.setblocking(False)
        try:
            while True:
                filler.sendto(b"x", full.getsockname())
        except BlockingIOError:
            pass
        cases = [("a full receiver", full.getsockname()), ("a receiver gone", gone),
                 ("a file", plain_file), ("a relative path", "notify"),
                 ("a path too long", "/" + "n" * 200), ("an abstract name no one holds",
                                                        f"@ferrypost-nobody-{os.getpid()}")]
        try:
            for name, address in cases:
                with self.subTest(name), Service(env={"NOTIFY_SOCKET": address}) as service:
                    self.assertIn("error", post_bad_json(service.port))
                    service.proc.send_signal(signal.SIGTERM)
                    self.assertEqual(service.proc.wait(10), 0)
                    service._reader.join(5)
                    self.assertEqual(sum("systemd notification failed" in line
                                         for line in service.log_lines), 1, service.log_lines)
        finally:
            filler.close()
            full.close()
            folder.cleanup()


def reachable(host, port):
    try:
        socket.create_connection((host, port), timeout=2).close()
        return True
    except OSError:
        return False


class ListenAddress(unittest.TestCase):
    def test_listens_on_the_address_named_and_no_other(self):
        # 127.0.0.2 is loopback too: a listener on every address answers there.
        cases = [("", {"127.0.0.1": True, "127.0.0.2": True}),
                 ("127.0.0.1", {"127.0.0.1": True, "127.0.0.2": False, "::1": False}),
                 ("::1", {"::1": True, "127.0.0.1": False})]
        for address, expected in cases:
            with self.subTest(address=address), Service(f"-listen={address}") as service:
                self.assertEqual({host: reachable(host, service.port) for host in expected},
                                 expected)

    def test_an_address_this_host_lacks_ends_the_start(self):
        service = Service("-listen=192.0.2.1")
        service._start()
        try:
            self.assertEqual(service.proc.wait(10), 1)
            service._reader.join(5)
            self.assertIn("listen tcp 192.0.2.1:0: bind: cannot assign requested address",
                          "".join(service.log_lines))
        finally:
            service._end()


class PassedSocket(unittest.TestCase):
    def test_serves_the_passed_socket_and_a_restart_refuses_no_caller(self):
        sock = held_socket()
        port = sock.getsockname()[1]
        with sock, SmtpSink() as recorder:
            # -port and -listen name an address this host cannot bind: the passed socket is
            # served instead.
            args = ("-smtphost=127.0.0.1", f"-smtpport={recorder.port}", "-port=1",
                    "-listen=192.0.2.1")
            first = ActivatedService(sock, *args)
            with first:
                self.assertEqual(first.port, port)
                self.assertEqual(post(port, {**PAYLOAD, "subject": "one"})[0], 200)
                first.proc.send_signal(signal.SIGTERM)
                self.assertEqual(first.proc.wait(20), 0)
            # No process serves now: a caller connects all the same and waits in the
            # socket's queue for the next one.
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            conn.connect()
            conn.request("POST", "/", body=json.dumps({**PAYLOAD, "subject": "two"}))
            with ActivatedService(sock, *args):
                response = conn.getresponse()
                self.assertEqual(response.status, 200)
                self.assertTrue(json.loads(response.read())["success"])
            conn.close()
            self.assertEqual([recorder.parsed(i)["Subject"] for i in range(2)], ["one", "two"])

    def test_ignores_a_socket_meant_for_another_process(self):
        # A parent that was itself socket-activated leaves its variables behind.
        sock = held_socket()
        with sock, ActivatedService(sock, pid="1") as service:
            self.assertNotEqual(service.port, sock.getsockname()[1])

    def test_refuses_what_it_cannot_serve(self):
        cases = [
            ("a datagram socket", lambda: held_socket(kind=socket.SOCK_DGRAM, listen=False), "1",
             "the socket systemd passed is not a listening TCP socket"),
            ("a socket not listening", lambda: held_socket(listen=False), "1",
             "the socket systemd passed is not a listening TCP socket"),
            ("two sockets", held_socket, "2", "systemd passed 2 sockets; one is served"),
        ]
        for name, make, count, message in cases:
            with self.subTest(name), make() as sock:
                service = ActivatedService(sock, count=count)
                service._start()
                try:
                    self.assertEqual(service.proc.wait(10), 2)
                    service._reader.join(5)
                    self.assertIn(message, "".join(service.log_lines))
                finally:
                    service._end()

    def test_serves_an_ipv6_socket(self):
        try:
            sock = held_socket(socket.AF_INET6)
        except OSError as e:
            self.skipTest(f"no IPv6 loopback: {e}")
        with sock, ActivatedService(sock) as service:
            self.assertIn("error", post_bad_json(service.port, "::1"))


if __name__ == "__main__":
    unittest.main()
