"""Starts the real ferrypost binary and real SMTP servers on loopback for tests."""

import email
import email.policy
import http.client
import json
import logging
import os
import re
import socket
import subprocess
import threading
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

BINARY = os.environ.get("FERRYPOST_BIN", "build/release/ferrypost")

# The SMTP server's own log would report every connection a test breaks on purpose.
logging.getLogger("mail.log").setLevel(logging.CRITICAL)

# A sanitized build reports a fault on standard error and may well go on serving, and the
# kill at the end skips its exit status: the report itself has to fail the test.
SANITIZER_REPORT = re.compile(r"(ERROR|WARNING): \w+Sanitizer|: runtime error: ")


_handed_out = set()


def free_port():
    """A port nothing listens on, never the same twice in one run: the system may well hand
    out a port again once it is closed, and two services told one port would share it."""
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in _handed_out:
            _handed_out.add(port)
            return port


def listening_ports(pid):
    """The TCP ports that process pid itself listens on, read from /proc."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table, encoding="ascii") as f:
            for row in f.readlines()[1:]:
                fields = row.split()
                if fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


class Recorder:
    """An aiosmtpd handler that keeps every accepted message and refuses
    recipients whose address starts with "refuse"."""

    def __init__(self):
        self.messages = []
        self.auth_attempts = []

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("refuse"):
            return "550 5.1.1 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        envelope.over_tls = session.ssl is not None
        self.messages.append(envelope)
        return "250 OK queued"

    def authenticator(self, server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode()
        password = auth_data.password.decode()
        self.auth_attempts.append((mechanism, login, password))
        return AuthResult(success=(login, password) == ("operator", "op-secret"))

    def parsed(self, index=-1):
        return email.message_from_bytes(self.messages[index].content, policy=email.policy.default)


class SmtpSink:
    """A real SMTP server on 127.0.0.1 that accepts and records messages."""

    def __init__(self, **kwargs):
        self.recorder = Recorder()
        self.port = free_port()
        self.controller = Controller(self.recorder, hostname="127.0.0.1", port=self.port,
                                     authenticator=self.recorder.authenticator,
                                     auth_require_tls=False, **kwargs)

    def __enter__(self):
        self.controller.start()
        self.recorder.port = self.port
        return self.recorder

    def __exit__(self, *exc):
        self.controller.stop()


def make_certificates(folder):
    """A throwaway CA and a certificate for localhost, from the project's fixture script."""
    script = os.path.join(os.path.dirname(__file__), "..", "fixtures", "make_certs.sh")
    subprocess.run(["bash", script, folder], check=True)
    return {name: os.path.join(folder, name) for name in ("ca.pem", "server.pem", "server.key")}


class Service:
    """The ferrypost binary, started with the given options; its log is kept."""

    def __init__(self, *args, port=None, env=None, prefix=()):
        # Without a port of the test's choosing the system picks one, and the start line
        # says which: no race with other runs for a free port.
        self.port = port
        self.env = {**os.environ, **(env or {})}
        # A prefix that execs the binary in its own process, such as prlimit, keeps its pid.
        self.args = [*prefix, BINARY, f"-port={port if port is not None else 0}", *args]
        self.log_lines = []
        self.proc = None

    def __enter__(self):
        self._start()
        line = self.wait_for_log("ferrypost server started")
        self.port = int(re.search(r"listening on port:  (\d+) ", line).group(1))
        if self._wait_listening():
            return self
        raise AssertionError(f"service on port {self.port} did not listen: {self.log_lines!r}")

    def __exit__(self, *exc):
        self._end()
        self._check_sanitizer_reports()

    def _start(self):
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=self.env)
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()

    def _end(self):
        self.proc.kill()
        self.proc.wait()
        self._reader.join(timeout=5)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def _check_sanitizer_reports(self):
        reports = [i for i, line in enumerate(self.log_lines) if SANITIZER_REPORT.search(line)]
        if reports:
            raise AssertionError("sanitizer report from the service:\n"
                                 + "".join(self.log_lines[reports[0]:reports[0] + 60]))

    def _read_log(self):
        for raw in self.proc.stderr:
            self.log_lines.append(raw.decode("utf-8", "replace"))

    def _wait_listening(self):
        # Whether this process listens, not whether anything does: a service that could not
        # open its port ends, and another program may be listening there.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                if self.port in listening_ports(self.proc.pid):
                    return True
            except OSError:
                pass
            time.sleep(0.02)
        return False

    def wait_for_log(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in list(self.log_lines):
                if text in line:
                    return line
            time.sleep(0.02)
        raise AssertionError(f"no log line with {text!r} in {self.log_lines!r}")

    def messages(self):
        """The log messages, without the date and time prefix."""
        return [line[20:].rstrip("\n") for line in list(self.log_lines)]

    def request(self, body=None, method="POST", path="/", headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        if isinstance(body, dict):
            body = json.dumps(body)
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        data = response.read()
        conn.close()
        return response, data

    def post(self, payload):
        response, data = self.request(payload)
        assert response.status == 200, response.status
        return json.loads(data)
