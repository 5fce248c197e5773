"""Benchmark harness: the smallest HTTP front that hands the load generator's JSON to Python's smtplib, as a yardstick.

Environment: PORT (HTTP, loopback), SMTP_HOST, SMTP_PORT (465: TLS from the first byte),
SMTP_USER, SMTP_PASSWORD, SSL_CERT_FILE (the relay's CA). Takes what bench/relay.py posts
({from, to, subject, message}) and answers {"success": true} or {"error": ...}; one thread
per HTTP connection, keep-alive, a fresh SMTP connection for every message.
"""

import json
import os
import smtplib
import socket
import ssl
from email.message import EmailMessage
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BODY_LIMIT = 1 << 20
SMTP_TIMEOUT = 30
HOST, PORT = os.environ["SMTP_HOST"], int(os.environ["SMTP_PORT"])
USER, PASSWORD = os.environ["SMTP_USER"], os.environ["SMTP_PASSWORD"]
CONTEXT = ssl.create_default_context()


def send(email):
    message = EmailMessage()
    message["From"] = email["from"]
    message["To"] = ", ".join(email["to"])
    message["Subject"] = email["subject"]
    message.set_content(email["message"], subtype="html")
    if PORT == 465:
        smtp = smtplib.SMTP_SSL(HOST, PORT, timeout=SMTP_TIMEOUT, context=CONTEXT)
    else:
        smtp = smtplib.SMTP(HOST, PORT, timeout=SMTP_TIMEOUT)
        smtp.starttls(context=CONTEXT)
    with smtp:
        smtp.login(USER, PASSWORD)
        smtp.send_message(message)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 60
    wbufsize = -1  # head and body leave in one write, flushed after each request

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if not 0 < length <= BODY_LIMIT:
            self.reply(413, {"error": "body missing or too large"})
            self.close_connection = True
            return
        try:
            send(json.loads(self.rfile.read(length)))
            self.reply(200, {"success": True})
        except Exception as error:  # every failure is the caller's answer, not the thread's end
            self.reply(200, {"error": str(error)})

    def reply(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(ThreadingHTTPServer):
    request_queue_size = 128


if __name__ == "__main__":
    Server(("127.0.0.1", int(os.environ["PORT"])), Handler).serve_forever()
