"""Load and memory benchmarks: the real service against Postfix's smtp-sink on
loopback. Every run is bounded in requests and time and stops by itself.

    make bench          (or: /usr/bin/python3 bench/run.py build/release/ferrypost)
"""

import asyncio
import base64
import json
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import time

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/release/ferrypost"
SINK = shutil.which("smtp-sink") or "/usr/sbin/smtp-sink"
TIME_LIMIT = 120  # seconds for any one load run


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(port):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"nothing listens on {port}")


class Sink:
    def __init__(self, data_delay=0):
        self.port = free_port()
        args = [SINK, "-a", "-c", "-m", "10000", "-u", "nobody"]
        if data_delay:
            args += ["-w", str(data_delay)]
        self.proc = subprocess.Popen(args + [f"127.0.0.1:{self.port}", "10000"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self.port)

    def close(self):
        self.proc.kill()
        self.proc.wait()


class ServiceProcess:
    def __init__(self, sink_port):
        self.port = free_port()
        self.proc = subprocess.Popen([BINARY, f"-port={self.port}", "-smtphost=127.0.0.1",
                                      f"-smtpport={sink_port}"], stderr=subprocess.DEVNULL)
        wait_for(self.port)

    def status(self, field):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def close(self):
        self.proc.kill()
        self.proc.wait()


def request_body(attachment_bytes, i=0):
    return json.dumps({
        "from": "Bench <bench@example.com>", "to": [f"r{i}@example.com"], "subject": f"bench {i}",
        "message": "<p>" + "hello " * 100 + "</p>",
        "attachments": {"data.bin": base64.b64encode(os.urandom(attachment_bytes)).decode()},
    }).encode()


async def client(port, bodies, latencies, failures):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        for body in bodies:
            started = time.monotonic()
            writer.write(b"POST / HTTP/1.1\r\nHost: bench\r\nContent-Length: %d\r\n\r\n"
                         % len(body) + body)
            await writer.drain()
            head = await reader.readuntil(b"\r\n\r\n")
            length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
            reply = await reader.readexactly(length)
            latencies.append(time.monotonic() - started)
            if b'"success": true' not in reply:
                failures.append(reply)
    finally:
        writer.close()


async def load(port, connections, per_connection, attachment_bytes):
    body = request_body(attachment_bytes)
    latencies, failures = [], []
    started = time.monotonic()
    await asyncio.wait_for(asyncio.gather(*(
        client(port, [body] * per_connection, latencies, failures)
        for _ in range(connections))), TIME_LIMIT)
    return time.monotonic() - started, latencies, failures


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def throughput():
    sink = Sink()
    svc = ServiceProcess(sink.port)
    try:
        secs, lat, failed = asyncio.run(load(svc.port, 100, 100, 4096))
        n = len(lat)
        print(f"throughput: {n} requests (100 keep-alive connections, 4 KiB attachment) in "
              f"{secs:.1f} s = {n / secs:.0f} deliveries/s; latency p50 "
              f"{statistics.median(lat) * 1000:.1f} ms, p99 {percentile(lat, 0.99) * 1000:.1f} ms; "
              f"{len(failed)} failed; peak RSS {svc.status('VmHWM') / 1024:.0f} MiB")
    finally:
        svc.close()
        sink.close()


def concurrency(count=3000, delay=2):
    sink = Sink(data_delay=delay)
    svc = ServiceProcess(sink.port)
    try:
        secs, lat, failed = asyncio.run(load(svc.port, count, 1, 1024))
        print(f"concurrency: {count} deliveries at once against a server that waits {delay} s "
              f"before answering DATA: all done in {secs:.1f} s, {len(failed)} failed; "
              f"{svc.status('Threads')} threads; peak RSS {svc.status('VmHWM') / 1024:.0f} MiB "
              f"({svc.status('VmHWM') / count:.0f} KiB a delivery)")
    finally:
        svc.close()
        sink.close()


def memory(size_mib=32):
    sink = Sink()
    svc = ServiceProcess(sink.port)
    try:
        asyncio.run(load(svc.port, 1, 1, 1024))  # warm up: threads, TLS and media tables
        before = svc.status("VmHWM")
        secs, lat, failed = asyncio.run(load(svc.port, 1, 1, size_mib << 20))
        grew = (svc.status("VmHWM") - before) / 1024
        print(f"memory: one request with a {size_mib} MiB attachment ({size_mib * 4 / 3:.0f} MiB "
              f"of Base64) raised peak RSS by {grew:.0f} MiB; delivered in {secs:.1f} s, "
              f"{len(failed)} failed")
    finally:
        svc.close()
        sink.close()


if __name__ == "__main__":
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    throughput()
    concurrency()
    memory()
