"""End-to-end: two instances behind nginx, configured as docs/deployment.md says, with one
instance restarted by SIGTERM while requests stream in."""

import asyncio
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from collections import Counter

from harness import Recorder, Service, SmtpSink, free_port
from test_systemd import ActivatedService, held_socket

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
DEPLOYMENT = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "deployment.md")
REQUESTS = 160
CLIENTS = 4


def documented_config():
    """The nginx block of the deployment notes, as written."""
    with open(DEPLOYMENT, encoding="utf-8") as f:
        text = f.read()
    blocks = re.findall(r"```nginx\n(.*?)```", text, re.S)
    assert len(blocks) == 1, "expected one nginx block in docs/deployment.md"
    return blocks[0]


class Nginx:
    """nginx with its own prefix, configuration, pid and logs under a temporary folder."""

    def __init__(self, folder, site):
        self.folder = folder
        conf = os.path.join(folder, "nginx.conf")
        temp = {name: os.path.join(folder, name)
                for name in ("body", "proxy", "fastcgi", "uwsgi", "scgi")}
        for path in temp.values():
            os.mkdir(path)
        # As root, workers would otherwise switch to an account that cannot use the folder.
        user = "user root;\n" if os.geteuid() == 0 else ""
        with open(conf, "w", encoding="utf-8") as f:
            f.write(f"""{user}daemon off;
worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
events {{ worker_connections 512; }}
http {{
    access_log {folder}/access.log;
    client_body_temp_path {temp['body']};
    proxy_temp_path {temp['proxy']};
    fastcgi_temp_path {temp['fastcgi']};
    uwsgi_temp_path {temp['uwsgi']};
    scgi_temp_path {temp['scgi']};
{site}
}}
""")
        self.args = [NGINX, "-p", folder, "-c", conf, "-e", os.path.join(folder, "error.log")]
        self.proc = None

    def __enter__(self):
        self.proc = subprocess.Popen(self.args, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        return self

    def __exit__(self, *exc):
        self.proc.send_signal(signal.SIGQUIT)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def error_log(self):
        with open(os.path.join(self.folder, "error.log"), encoding="utf-8") as f:
            return f.read()


class SlowRecorder(Recorder):
    """Takes a moment over each message, so deliveries are in flight at the restart."""

    async def handle_DATA(self, server, session, envelope):
        await asyncio.sleep(0.05)
        return await super().handle_DATA(server, session, envelope)


class DotHeldRecorder(Recorder):
    """Answers the final dot only after a pause longer than the test's proxy_read_timeout."""

    async def handle_DATA(self, server, session, envelope):
        await asyncio.sleep(4)
        return await super().handle_DATA(server, session, envelope)


def keyed_config(one, two, front, read_timeout):
    """The documented configuration with the instances routed by Idempotency-Key (added if
    the notes do not have it yet) and a short proxy_read_timeout."""
    site = (documented_config()
            .replace("127.0.0.1:8081", f"127.0.0.1:{one}")
            .replace("127.0.0.1:8082", f"127.0.0.1:{two}")
            .replace("127.0.0.1:8080", f"127.0.0.1:{front}"))
    if "$http_idempotency_key" not in site:
        # Before keepalive: nginx wants the balancing method first.
        site = site.replace("upstream ferrypost {",
                            "upstream ferrypost {\n    hash $http_idempotency_key consistent;", 1)
    site, count = re.subn(r"proxy_read_timeout\s+\S+;", f"proxy_read_timeout {read_timeout};",
                          site)
    assert count >= 1, "expected proxy_read_timeout in the nginx block"
    return site


def wait_listening(port, proc):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"nginx exited with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("nginx did not start listening")


@unittest.skipUnless(os.path.exists(NGINX), "nginx is not installed")
class SeveralInstancesBehindNginx(unittest.TestCase):
    def test_restart_under_load_loses_and_repeats_nothing(self):
        sink = SmtpSink()
        sink.recorder = SlowRecorder()
        sink.controller.handler = sink.recorder

        with tempfile.TemporaryDirectory() as folder, sink as recorder, \
                Service("-smtphost=127.0.0.1") as one, \
                Service("-smtphost=127.0.0.1") as two:
            front = free_port()
            site = (documented_config()
                    .replace("127.0.0.1:8081", f"127.0.0.1:{one.port}")
                    .replace("127.0.0.1:8082", f"127.0.0.1:{two.port}")
                    .replace("127.0.0.1:8080", f"127.0.0.1:{front}"))
            served_before = []
            successor = []

            def restart():
                one.proc.send_signal(signal.SIGTERM)
                self.assertEqual(one.proc.wait(30), 0)
                served_before.append(sum("Sending email" in line for line in one.messages()))
                successor.append(Service("-smtphost=127.0.0.1", port=one.port).__enter__())

            with Nginx(folder, site) as nginx:
                try:
                    self.restart_under_load(front, restart, recorder, nginx)
                finally:
                    for service in successor:
                        service.__exit__(None, None, None)
            # The restart fell on an instance that was serving.
            self.assertGreater(served_before[0], 0)

    def test_restarts_on_held_sockets_refuse_no_caller(self):
        """Each instance in turn stopped and, after a pause with no process serving its
        port, started again on the socket held for it, as systemd holds ferrypost.socket."""
        sink = SmtpSink()
        sink.recorder = SlowRecorder()
        sink.controller.handler = sink.recorder
        args = ("-smtphost=127.0.0.1",)
        with tempfile.TemporaryDirectory() as folder, sink as recorder, \
                held_socket() as one_sock, held_socket() as two_sock:
            front = free_port()
            site = (documented_config()
                    .replace("127.0.0.1:8081", f"127.0.0.1:{one_sock.getsockname()[1]}")
                    .replace("127.0.0.1:8082", f"127.0.0.1:{two_sock.getsockname()[1]}")
                    .replace("127.0.0.1:8080", f"127.0.0.1:{front}"))
            instances = [ActivatedService(one_sock, *args), ActivatedService(two_sock, *args)]
            for instance in instances:
                instance.__enter__()
            restarted = []

            def restart_each():
                for i, sock in enumerate((one_sock, two_sock)):
                    instances[i].proc.send_signal(signal.SIGTERM)
                    self.assertEqual(instances[i].proc.wait(30), 0)
                    restarted.append(sum("Sending email" in line
                                         for line in instances[i].messages()))
                    instances[i].__exit__(None, None, None)
                    time.sleep(0.3)
                    instances[i] = ActivatedService(sock, *args)
                    instances[i].__enter__()
                    time.sleep(0.3)

            try:
                with Nginx(folder, site) as nginx:
                    self.restart_under_load(front, restart_each, recorder, nginx, 3 * REQUESTS)
                    # Not one connection refused, so nginx never had to move a request on
                    # (and with other settings would never mark an instance failed).
                    self.assertNotIn("refused", nginx.error_log())
            finally:
                for instance in instances:
                    instance.__exit__(None, None, None)
            # Both stopped while serving.
            self.assertEqual(len(restarted), 2)
            self.assertTrue(all(restarted), restarted)

    def restart_under_load(self, front, restart, recorder, nginx, requests=REQUESTS):
        """Streams `requests` requests through nginx from CLIENTS callers; `restart` runs once
        a third of them are answered, and ends before the last. Every reply must be a
        success, every message arrive once."""
        wait_listening(front, nginx.proc)
        replies = {}
        lock = threading.Lock()
        sent = iter(range(requests))

        def client():
            conn = http.client.HTTPConnection("127.0.0.1", front, timeout=60)
            while True:
                with lock:
                    i = next(sent, None)
                if i is None:
                    break
                payload = {"from": "a@example.com", "to": ["b@example.com"],
                           "subject": f"message {i}", "smtpport": recorder.port}
                try:
                    conn.request("POST", "/", body=json.dumps(payload))
                    response = conn.getresponse()
                    reply = (response.status, response.read().decode())
                except OSError as e:
                    reply = ("error", repr(e))
                    conn.close()
                with lock:
                    replies[i] = reply
            conn.close()

        threads = [threading.Thread(target=client, daemon=True) for _ in range(CLIENTS)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 60
        while len(replies) < requests // 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        with lock:
            answered_at_signal = len(replies)
        restart()
        with lock:
            answered_after_restart = len(replies)
        for t in threads:
            t.join(120)

        failed = {i: r for i, r in replies.items() if r[0] != 200}
        self.assertEqual(failed, {}, nginx.error_log())
        self.assertEqual(len(replies), requests)
        self.assertTrue(all(json.loads(body)["success"] for _, body in replies.values()))
        subjects = Counter(recorder.parsed(i)["Subject"]
                           for i in range(len(recorder.messages)))
        self.assertEqual(subjects, Counter(f"message {i}" for i in range(requests)))
        # The restart fell in the middle of the stream.
        self.assertLess(answered_after_restart, requests, f"{answered_at_signal} at its start")


    def test_repeat_after_a_proxy_timeout_gets_the_first_outcome(self):
        sink = SmtpSink()
        sink.recorder = DotHeldRecorder()
        sink.controller.handler = sink.recorder

        with tempfile.TemporaryDirectory() as folder, sink as recorder, \
                Service("-smtphost=127.0.0.1") as one, \
                Service("-smtphost=127.0.0.1") as two:
            front = free_port()
            with Nginx(folder, keyed_config(one.port, two.port, front, "2s")) as nginx:
                wait_listening(front, nginx.proc)
                payload = json.dumps({"from": "a@example.com", "to": ["b@example.com"],
                                      "subject": "once", "smtpport": recorder.port})
                headers = {"Idempotency-Key": "order-4711/attempt"}

                def post():
                    conn = http.client.HTTPConnection("127.0.0.1", front, timeout=30)
                    try:
                        conn.request("POST", "/", body=payload, headers=headers)
                        response = conn.getresponse()
                        return response.status, response.read()
                    finally:
                        conn.close()

                # nginx gives up on the first before the server answers its dot; the
                # instance still completes it.
                status, _ = post()
                self.assertEqual(status, 504, nginx.error_log())
                deadline = time.monotonic() + 10
                while not recorder.messages and time.monotonic() < deadline:
                    time.sleep(0.05)
                time.sleep(1)
                status, body = post()
                # A timeout counts against an instance (max_fails, fail_timeout): if nginx then
                # takes it out of the hash, the repeat goes to the other instance, which does
                # not know the key and sends the message again.
                sent = [sum("Sending email" in line for line in svc.messages())
                        for svc in (one, two)]
                self.assertEqual(sorted(sent), [0, 1], "deliveries begun on each instance")
                self.assertEqual(status, 200, body)
                self.assertTrue(json.loads(body)["success"], body)
                self.assertEqual(len(recorder.messages), 1)


if __name__ == "__main__":
    unittest.main()
