"""Speed and memory figures: the real service against Postfix's smtp-sink on loopback, with
Postfix's smtp-source against the same sink as the yardstick for throughput. Every load is
bounded in requests and time and stops by itself.

    make bench [BENCH_ARGS='--vs OLD_BINARY']
    /usr/bin/python3 bench/run.py build/release/ferrypost [--vs OLD_BINARY] [--runs N]

Prints one line per measurement, then a markdown table of medians over the runs, and draws
CPU per request against attachment size (both binaries when --vs is given) as an SVG chart.
`--only cpu` measures only the CPU of requests posted whole, as an outside observer would.
"""

import argparse
import asyncio
import base64
import glob
import json
import os
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from chart import write_chart

SINK = "/usr/sbin/smtp-sink"
SOURCE = "/usr/sbin/smtp-source"
TIME_LIMIT = 120  # seconds for any one load
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
KIB, MIB = 1 << 10, 1 << 20

LATENCY_REQUESTS = 300
THROUGHPUT_CONNECTIONS, THROUGHPUT_REQUESTS = 50, 10_000
RECIPIENTS = 2  # of the small message, and of smtp-source's
CONCURRENT_DELIVERIES, SLOW_SINK_WAIT = 1000, 1
# Sessions to the sink kept open and reused, transactions pipelined: what a small message costs
# once the SMTP connection is not the delivery's own.
REUSED = ["-smtppool=16", "-smtppipelining"]
# Attachment size and how many requests follow the first one alone; each is measured on its
# own, so a handful gives a steady median.
ATTACHMENT_RUNS = [(64 * KIB, 20), (1 * MIB, 20), (4 * MIB, 10), (20 * MIB, 8)]
LARGE = 20 * MIB
# The service counts as idle again once its CPU time grows by less than this in a pause.
IDLE_PAUSE, IDLE_GROWTH = 0.05, 20e-6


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
    raise RuntimeError(f"nothing listens on 127.0.0.1:{port}")


class Sink:
    """smtp-sink on a free loopback port; `wait` delays each DATA reply, `dump` keeps messages."""

    def __init__(self, wait=0, dump=None):
        self.port = free_port()
        args = [SINK, "-a", "-m", "4000"]
        if os.geteuid() == 0:
            args += ["-u", "nobody"]  # it refuses to run as root otherwise
        if wait:
            args += ["-w", str(wait)]
        if dump:
            args += ["-d", dump]
        self.proc = subprocess.Popen(args + [f"127.0.0.1:{self.port}", "4096"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self.port)

    def close(self):
        self.proc.terminate()
        self.proc.wait()


# Fetches the metrics page every second until killed, for an hour at most.
SCRAPER = """
import sys, time, urllib.request
for _ in range(3600):
    time.sleep(1)
    with urllib.request.urlopen(sys.argv[1], timeout=10) as response:
        if b"ferrypost_requests_total" not in response.read():
            sys.exit("a scrape without the request counts")
"""


class Service:
    # Set for the binary under test with --scrape: it runs with -opsaddr, and its /metrics is
    # fetched every second for as long as it runs, as Prometheus would.
    scrape = False

    def __init__(self, binary, sink_port, options=()):
        self.port = free_port()
        args = [binary, f"-port={self.port}", "-smtphost=127.0.0.1", f"-smtpport={sink_port}",
                *options]
        self.scraper = None
        if Service.scrape:
            self.ops_port = free_port()
            args.append(f"-opsaddr=127.0.0.1:{self.ops_port}")
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self.port)
        if Service.scrape:
            wait_for(self.ops_port)
            # A process of its own, as Prometheus is: a thread here would take turns with the
            # load generator for the interpreter's lock and change the load's shape.
            self.scraper = subprocess.Popen(
                [sys.executable, "-c", SCRAPER, f"http://127.0.0.1:{self.ops_port}/metrics"])

    def cpu_seconds(self):
        """User plus system time of every thread the process has run."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rpartition(")")[2].split()
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS

    def run_seconds(self):
        """The same time to the nanosecond: the scheduler's count of every thread's time on a
        CPU, which /proc/PID/stat shows split into user and system and cut to clock ticks."""
        total = 0
        for task in os.listdir(f"/proc/{self.proc.pid}/task"):
            try:
                with open(f"/proc/{self.proc.pid}/task/{task}/schedstat") as f:
                    total += int(f.read().split()[0])
            except FileNotFoundError:
                pass  # a thread that has just ended
        return total / 1e9

    def settle(self):
        """Waits until the process is idle: its CPU time stops growing. Returns that time."""
        deadline = time.monotonic() + TIME_LIMIT
        last = self.run_seconds()
        while time.monotonic() < deadline:
            time.sleep(IDLE_PAUSE)
            now = self.run_seconds()
            if now - last < IDLE_GROWTH:
                return now
            last = now
        raise RuntimeError("the service never fell idle")

    def status(self, field):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise KeyError(field)

    def close(self):
        if self.scraper:
            self.scraper.kill()
            self.scraper.wait()
        self.proc.kill()
        self.proc.wait()


def request(attachment_bytes):
    """One HTTP request: a small HTML message to two recipients, with one attachment of random
    bytes if asked."""
    email = {"from": "Bench <bench@example.com>",
             "to": [f"{i}r@example.com" for i in range(1, RECIPIENTS + 1)], "subject": "bench",
             "message": "<p>" + "hello " * 100 + "</p>"}
    if attachment_bytes:
        email["attachments"] = {"data.bin": base64.b64encode(os.urandom(attachment_bytes)).decode()}
    body = json.dumps(email).encode()
    return b"POST / HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n" \
           b"Content-Length: %d\r\n\r\n%s" % (len(body), body)


class Client(asyncio.Protocol):
    """One keep-alive connection sending the same request `count` times, one after another."""
    reply_limit = 1 << 16

    def __init__(self, request_bytes, count, tally):
        self.request, self.left, self.tally = request_bytes, count, tally
        self.buffer = b""
        self.done = asyncio.get_running_loop().create_future()

    def connection_made(self, transport):
        self.transport = transport
        self.send()

    def send(self):
        self.started = time.perf_counter()
        self.transport.write(self.request)

    def data_received(self, data):
        self.buffer += data
        while (end := self.buffer.find(b"\r\n\r\n")) >= 0:
            head = self.buffer[:end].lower()
            length = int(head.split(b"content-length:")[1].split(b"\r\n")[0])
            if len(self.buffer) < end + 4 + length:
                break
            reply, self.buffer = self.buffer[end + 4:end + 4 + length], self.buffer[end + 4 + length:]
            self.tally.latencies.append(time.perf_counter() - self.started)
            if b'"success": true' not in reply:
                self.tally.failures.append(reply)
            self.left -= 1
            if not self.left:
                self.transport.close()
                return
            self.send()
        if len(self.buffer) > self.reply_limit:
            self.transport.close()

    def connection_lost(self, exc):
        self.tally.failures.extend([b"connection lost"] * self.left)
        self.left = 0
        if not self.done.done():
            self.done.set_result(None)


class Tally:
    def __init__(self):
        self.latencies, self.failures = [], []
        self.seconds = 0.0
        self.peak_threads = 0


async def run_load(port, request_bytes, requests, connections, service=None):
    """Spreads `requests` over `connections` and, given the service, samples its thread count."""
    tally = Tally()
    loop = asyncio.get_running_loop()
    counts = [requests // connections + (i < requests % connections) for i in range(connections)]
    started = time.perf_counter()

    async def one(count):
        _, client = await loop.create_connection(
            lambda: Client(request_bytes, count, tally), "127.0.0.1", port)
        await client.done

    async def watch():
        while True:
            tally.peak_threads = max(tally.peak_threads, service.status("Threads"))
            await asyncio.sleep(0.05)

    watcher = loop.create_task(watch()) if service else None
    try:
        await asyncio.wait_for(asyncio.gather(*(one(c) for c in counts if c)), TIME_LIMIT)
    finally:
        if watcher:
            watcher.cancel()
    tally.seconds = time.perf_counter() - started
    return tally


def load(*args, **kwargs):
    return asyncio.run(run_load(*args, **kwargs))


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def warm_up(service, small):
    load(service.port, small, 20, 2)


def message_body_size(binary, small):
    """Bytes on the wire of the body of the service's small message, so that smtp-source
    can send one of the same size."""
    with tempfile.TemporaryDirectory() as directory:
        os.chmod(directory, 0o777)  # the sink writes as nobody
        sink = Sink(dump=os.path.join(directory, "m."))
        service = Service(binary, sink.port)
        try:
            check(load(service.port, small, 1, 1), "the message size probe")
        finally:
            service.close()
            sink.close()
        with open(glob.glob(os.path.join(directory, "m.*"))[0], "rb") as f:
            body = f.read().split(b"\n\n", 1)[1].removesuffix(b"\n")
    return len(body) + body.count(b"\n")  # each line ends in CRLF on the wire


def check(result, what):
    if result.failures:
        raise RuntimeError(f"{what}: {len(result.failures)} requests failed, e.g. "
                           f"{result.failures[0][:200]!r}")
    return result


def one_at_a_time(service, small, figures, suffix=""):
    cpu = service.settle()
    result = check(load(service.port, small, LATENCY_REQUESTS, 1), "one at a time")
    # The service may still be closing SMTP sessions after its last reply.
    figures["cpu_ms_single" + suffix] = (service.settle() - cpu) / LATENCY_REQUESTS * 1000
    figures["latency_p50_ms" + suffix] = statistics.median(result.latencies) * 1000
    figures["latency_p99_ms" + suffix] = percentile(result.latencies, 0.99) * 1000
    options = " ".join(REUSED) if suffix else "fresh SMTP connections"
    print(f"  one at a time, {options}: {LATENCY_REQUESTS} small deliveries, median "
          f"{figures['latency_p50_ms' + suffix]:.2f} ms, p99 "
          f"{figures['latency_p99_ms' + suffix]:.2f} ms; service CPU "
          f"{figures['cpu_ms_single' + suffix]:.3f} ms a request")


def concurrent(service, small, figures, suffix=""):
    cpu, own = service.settle(), resource.getrusage(resource.RUSAGE_SELF)
    result = check(load(service.port, small, THROUGHPUT_REQUESTS, THROUGHPUT_CONNECTIONS),
                   f"{THROUGHPUT_CONNECTIONS} concurrent")
    cpu = service.settle() - cpu
    own_after = resource.getrusage(resource.RUSAGE_SELF)
    client_cpu = own_after.ru_utime + own_after.ru_stime - own.ru_utime - own.ru_stime
    figures["rps" + suffix] = THROUGHPUT_REQUESTS / result.seconds
    figures["cpu_ms_0" + suffix] = cpu / THROUGHPUT_REQUESTS * 1000
    options = " ".join(REUSED) if suffix else "fresh SMTP connections"
    print(f"  {THROUGHPUT_CONNECTIONS} concurrent, {options}: {THROUGHPUT_REQUESTS} small "
          f"deliveries in {result.seconds:.2f} s = {figures['rps' + suffix]:.0f}/s, latency "
          f"median {statistics.median(result.latencies) * 1000:.1f} ms, p99 "
          f"{percentile(result.latencies, 0.99) * 1000:.1f} ms; service CPU "
          f"{figures['cpu_ms_0' + suffix]:.3f} ms a request (load generator "
          f"{client_cpu / THROUGHPUT_REQUESTS * 1000:.3f} ms)")


def smtp_source(sink, body_size):
    """Seconds and CPU seconds smtp-source takes for as many messages as the service's run, one
    session per message as the service opens one per delivery by default."""
    own = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.perf_counter()
    subprocess.run([SOURCE, "-4", "-s", str(THROUGHPUT_CONNECTIONS),
                    "-m", str(THROUGHPUT_REQUESTS), "-l", str(body_size), "-M", "localhost",
                    "-r", str(RECIPIENTS),
                    "-f", "bench@example.com", "-t", "r@example.com",
                    f"inet:127.0.0.1:{sink.port}"],
                   check=True, timeout=TIME_LIMIT, stdout=subprocess.DEVNULL)
    seconds = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return seconds, after.ru_utime + after.ru_stime - own.ru_utime - own.ru_stime


def small_deliveries(binary, small, body_size, figures):
    sink = Sink()
    # The sink outlives both services, and goes whichever of them fails.
    try:
        service = Service(binary, sink.port)
        try:
            warm_up(service, small)
            one_at_a_time(service, small, figures)
            # smtp-source runs between and around the service's runs, so that a change in
            # other load on the machine weighs on both sides alike.
            source = [smtp_source(sink, body_size)]
            concurrent(service, small, figures)
            source.append(smtp_source(sink, body_size))
        finally:
            service.close()
        service = Service(binary, sink.port, REUSED)
        try:
            warm_up(service, small)
            one_at_a_time(service, small, figures, "_reused")
            concurrent(service, small, figures, "_reused")
            source.append(smtp_source(sink, body_size))
        finally:
            service.close()
    finally:
        sink.close()
    figures["source_rps"] = THROUGHPUT_REQUESTS / statistics.mean(s for s, _ in source)
    figures["source_cpu_ms"] = statistics.mean(c for _, c in source) / THROUGHPUT_REQUESTS * 1000
    for suffix in ("", "_reused"):
        figures["ratio" + suffix] = figures["rps" + suffix] / figures["source_rps"]
    print(f"  smtp-source, same sink, {THROUGHPUT_CONNECTIONS} sessions: "
          f"{THROUGHPUT_REQUESTS} messages of {body_size} bytes, around the service's runs: "
          + " and ".join(f"{THROUGHPUT_REQUESTS / s:.0f}/s" for s, _ in source)
          + f", its own CPU {figures['source_cpu_ms']:.3f} ms a message; the service reaches "
          f"{figures['ratio']:.2f} of their mean, {figures['ratio_reused']:.2f} with "
          + " ".join(REUSED))


def post_whole(port, request_bytes):
    """Sends the request in one go on a fresh connection, as `curl --data-binary @file` does,
    and reads the reply; the connection closes after it."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIME_LIMIT) as s:
        s.sendall(request_bytes)
        reply = b""
        while True:
            data = s.recv(1 << 16)
            if not data:
                raise RuntimeError(f"connection closed before the reply: {reply[:200]!r}")
            reply += data
            head, _, body = reply.partition(b"\r\n\r\n")
            if _ and b"content-length:" in head.lower():
                length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
                if len(body) >= length:
                    if b'"success": true' not in body:
                        raise RuntimeError(f"the request failed: {body[:200]!r}")
                    return


def cpu_of_one(service, request_bytes):
    """Service CPU seconds for one request posted whole: from idle before it to idle after
    its reply, so the closing of its SMTP and HTTP connections counts."""
    before = service.settle()
    post_whole(service.port, request_bytes)
    return service.settle() - before


def attachments(binary, small, bodies, figures):
    """CPU of one request for each attachment size, as an outside observer measures it: in a
    fresh process after a small warm-up, the first request alone, then the median of the
    requests after it, each posted whole and measured on its own. The peak RSS after the first
    request is one request's; after all of them it shows what the allocator keeps."""
    for size, requests in ATTACHMENT_RUNS:
        sink = Sink()
        service = Service(binary, sink.port)
        try:
            warm_up(service, small)
            warm_peak = service.status("VmHWM") / 1024
            first = cpu_of_one(service, bodies[size])
            first_peak = service.status("VmHWM") / 1024
            ticks = service.cpu_seconds()
            steady = [cpu_of_one(service, bodies[size]) for _ in range(requests)]
            ticks = service.cpu_seconds() - ticks
            last_peak = service.status("VmHWM") / 1024
        finally:
            service.close()
            sink.close()
        cpu = statistics.median(steady)
        figures[f"cpu_ms_{size}"] = cpu * 1000
        figures[f"cpu_first_ms_{size}"] = first * 1000
        print(f"  {size_label(size)} attachment: CPU {first * 1000:.1f} ms for the first request "
              f"alone, then a median of {cpu * 1000:.2f} ms ({min(steady) * 1000:.2f}–"
              f"{max(steady) * 1000:.2f}) over {requests} ({size / cpu / 1e6:.0f} MB/s; "
              f"/proc/PID/stat: {ticks / requests * 1000:.1f} ms a request); peak RSS "
              f"{warm_peak:.1f} MiB after the warm-up, {first_peak:.1f} after one, "
              f"{last_peak:.1f} after all")
        if size == LARGE:
            figures["large_mbps"] = size / cpu / 1e6
            figures["large_warm_mib"] = warm_peak
            figures["large_one_added"] = (first_peak - warm_peak) * MIB / size
            figures["large_all_added"] = (last_peak - warm_peak) * MIB / size


def outside_cpu(binary, small, bodies, figures):
    """Only what an outside observer measures: CPU per request posted whole, by size, and of a
    small message at 50 concurrent."""
    attachments(binary, small, bodies, figures)
    sink = Sink()
    try:
        for options, suffix in (((), ""), (REUSED, "_reused")):
            service = Service(binary, sink.port, options)
            try:
                warm_up(service, small)
                concurrent(service, small, figures, suffix)
            finally:
                service.close()
    finally:
        sink.close()


def slow_sink(binary, small, figures):
    sink = Sink(wait=SLOW_SINK_WAIT)
    service = Service(binary, sink.port)
    try:
        result = check(load(service.port, small, CONCURRENT_DELIVERIES, CONCURRENT_DELIVERIES,
                            service=service), "slow sink")
        figures["slow_seconds"] = result.seconds
        figures["slow_peak_mib"] = service.status("VmHWM") / 1024
        figures["slow_threads"] = max(result.peak_threads, service.status("Threads"))
    finally:
        service.close()
        sink.close()
    print(f"  {CONCURRENT_DELIVERIES} at once, sink waits {SLOW_SINK_WAIT} s before answering "
          f"DATA: all done in {figures['slow_seconds']:.2f} s, peak RSS "
          f"{figures['slow_peak_mib']:.1f} MiB, {figures['slow_threads']} threads")


def size_label(size):
    if not size:
        return "none"
    return f"{size // MIB} MiB" if size >= MIB else f"{size // KIB} KiB"


def bench(binary, small, body_size, bodies, only=None):
    figures = {}
    if only == "cpu":
        outside_cpu(binary, small, bodies, figures)
        return figures
    small_deliveries(binary, small, body_size, figures)
    attachments(binary, small, bodies, figures)
    slow_sink(binary, small, figures)
    return figures


CHART_SIZES = [0] + [size for size, _ in ATTACHMENT_RUNS]

# Figure key, what it is, how it is shown, the goal.
ROWS = [
    ("latency_p50_ms", "one small delivery at a time: median", "{:.2f} ms", "<= 3 ms"),
    ("latency_p99_ms", "one small delivery at a time: p99", "{:.2f} ms", ""),
    ("rps", "50 concurrent small deliveries: requests/s", "{:,.0f}", ""),
    ("rps_reused", f"... with {' '.join(REUSED)}", "{:,.0f}", ""),
    ("source_rps", "smtp-source, same sink, 50 sessions: messages/s", "{:,.0f}", ""),
    ("ratio", "service / smtp-source", "{:.2f}", ""),
    ("ratio_reused", f"... with {' '.join(REUSED)}", "{:.2f}", ">= 1"),
    ("cpu_ms_single", "CPU per request, small message, one at a time", "{:.3f} ms", "<= 0.20 ms"),
    ("cpu_ms_single_reused", f"... with {' '.join(REUSED)}", "{:.3f} ms", "<= 0.20 ms"),
    ("cpu_ms_0", "CPU per request, small message, 50 concurrent", "{:.3f} ms", ""),
    ("cpu_ms_0_reused", f"... with {' '.join(REUSED)}", "{:.3f} ms", "<= 0.15 ms"),
    ("source_cpu_ms", "smtp-source's own CPU per message, 50 sessions", "{:.3f} ms", ""),
    (f"cpu_first_ms_{64 * KIB}", "CPU, 64 KiB attachment: first request alone", "{:.2f} ms", ""),
    (f"cpu_ms_{64 * KIB}", "CPU, 64 KiB attachment: each request after it", "{:.2f} ms", ""),
    (f"cpu_first_ms_{MIB}", "CPU, 1 MiB attachment: first request alone", "{:.1f} ms", ""),
    (f"cpu_ms_{MIB}", "CPU, 1 MiB attachment: each request after it", "{:.1f} ms", "<= 4 ms"),
    (f"cpu_first_ms_{4 * MIB}", "CPU, 4 MiB attachment: first request alone", "{:.0f} ms", ""),
    (f"cpu_ms_{4 * MIB}", "CPU, 4 MiB attachment: each request after it", "{:.0f} ms", ""),
    (f"cpu_first_ms_{LARGE}", "CPU, 20 MiB attachment: first request alone", "{:.0f} ms", ""),
    (f"cpu_ms_{LARGE}", "CPU, 20 MiB attachment: each request after it", "{:.0f} ms",
     "<= 60 ms"),
    ("large_mbps", "20 MiB attachment: MB/s of attachment per CPU second", "{:.0f}", ">= 250"),
    ("large_warm_mib", "peak RSS after a small warm-up", "{:.1f} MiB", ""),
    ("large_one_added", "20 MiB attachment: peak RSS added by one, / attachment", "{:.2f}x",
     "<= 1.2x"),
    ("large_all_added", f"... added after {ATTACHMENT_RUNS[-1][1] + 1} in a row, / attachment",
     "{:.2f}x", "<= 1.2x"),
    ("slow_seconds", "1,000 at once, sink waits 1 s: wall time", "{:.2f} s", ""),
    ("slow_peak_mib", "1,000 at once: peak RSS", "{:.1f} MiB", "<= 32 MiB"),
    ("slow_threads", "1,000 at once: threads", "{:.0f}", "<= 3"),
]


def median_figures(runs):
    return {key: statistics.median(run[key] for run in runs) for key in runs[0]}


def markdown(columns):
    """columns: (label, list of per-run figures). Each cell is the median over the runs, with
    the range when there was more than one."""
    lines = ["| figure | " + " | ".join(label for label, _ in columns) + " | goal |",
             "|---|" + "---:|" * len(columns) + "---|"]
    for key, name, fmt, goal in ROWS:
        if key not in columns[0][1][0]:
            continue
        cells = []
        for _, runs in columns:
            values = [run[key] for run in runs]
            cell = fmt.format(statistics.median(values))
            if len(values) > 1:
                cell += f" ({fmt.format(min(values)).split()[0]}–{fmt.format(max(values))})"
            cells.append(cell)
        lines.append(f"| {name} | " + " | ".join(cells) + f" | {goal} |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary", nargs="?", default="build/release/ferrypost")
    parser.add_argument("--vs", metavar="OLD_BINARY", help="also run this binary, as 'before'")
    parser.add_argument("--runs", type=int, default=3, help="runs of everything; medians reported")
    parser.add_argument("--label", default="this build", help="name of the binary's column")
    parser.add_argument("--only", choices=["cpu"],
                        help="cpu: only the CPU per request of requests posted whole")
    parser.add_argument("--scrape", action="store_true",
                        help="run BINARY (not OLD_BINARY) with -opsaddr, its /metrics fetched "
                             "every second")
    parser.add_argument("--chart", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "docs", "cpu-per-request.svg"))
    args = parser.parse_args()
    for tool in (SINK, SOURCE):
        if not os.access(tool, os.X_OK):
            sys.exit(f"{tool} is missing: run scripts/install-bench-deps.sh")

    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    binaries = [("before", args.vs), ("after", args.binary)] if args.vs else [(args.label, args.binary)]
    print(f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} at start; "
          f"{args.runs} run(s) of: " + ", ".join(f"{label} = {path}" for label, path in binaries))

    small = request(0)
    bodies = {size: request(size) for size, _ in ATTACHMENT_RUNS}
    body_size = message_body_size(binaries[-1][1], small) if not args.only else None
    results = {label: [] for label, _ in binaries}
    started = time.monotonic()
    for run in range(args.runs):
        # Alternating binaries within each run spreads other load on the machine over both.
        for label, path in binaries:
            print(f"run {run + 1}, {label}:")
            Service.scrape = args.scrape and label != "before"
            results[label].append(bench(path, small, body_size, bodies, args.only))
    print(f"\n{time.monotonic() - started:.0f} s in all; load average "
          f"{os.getloadavg()[0]:.1f} at the end. Medians of {args.runs} run(s), range in brackets:\n")
    print(markdown([(label, results[label]) for label, _ in binaries]))

    series = [(label, [median_figures(results[label])[f"cpu_ms_{size}"] for size in CHART_SIZES])
              for label, _ in binaries]
    write_chart(args.chart, [size_label(size) for size in CHART_SIZES], series)
    print(f"\nchart: {os.path.normpath(args.chart)}")


if __name__ == "__main__":
    main()
