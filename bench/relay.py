"""Relay figures: the service, and two mail libraries in minimal harnesses of our own, delivering
through a real relay that wants TLS and AUTH (nginx in front of Postfix's smtp-sink), first on
a namespace's own loopback, then across a link with 10 ms of delay each way between two network
namespaces. Needs root (port 465, namespaces, netfilter). Every load is bounded in requests and
time; the namespaces, the relay and every process started here go at the end, also on failure.

    make bench-relay [RELAY_ARGS='--vs OLD_BINARY']
    /usr/bin/python3 bench/relay.py build/release/ferrypost [--vs OLD_BINARY]
        [--variant='-smtppool=16 -smtppipelining' ...] [--no-clients] [--only tls|remote] [--runs N]

Prints one line per measurement, then a markdown table of medians over the runs.
"""

import argparse
import contextlib
import ctypes
import os
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run as base  # noqa: E402  the load generator, smtp-sink and port helpers of `make bench`

NGINX = "/usr/sbin/nginx"
NGINX_MODULES = "/usr/lib/nginx/modules"
NODE = shutil.which("node") or shutil.which("nodejs") or "/usr/bin/node"
NODE_MODULES = os.path.join(
    os.environ.get("FERRYPOST_BENCH_CACHE")
    or os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                    "ferrypost-bench"), "node", "node_modules")
SMTP_USER, SMTP_PASSWORD = "bench", "bench-password"

TLS_CONNECTIONS, TLS_REQUESTS, TLS_WARM_UP = 50, 1000, 20
REMOTE_REQUESTS, REMOTE_WARM_UP, RTT_SAMPLES = 30, 3, 10
DELAY_MS = 10
DELAY_SECONDS_MAX = 900  # the delay program stops itself after this, whatever happens here
POOL_CONNECTIONS = 16
DEFAULT_VARIANTS = ["", "-smtppipelining", f"-smtppool={POOL_CONNECTIONS} -smtppipelining"]

# Our namespaces and the link between them. The addresses are TEST-NET-1 (RFC 5737), never
# routed anywhere; both ends live in namespaces made here, so no packet can leave the machine.
NS_LOCAL, NS_CLIENT, NS_RELAY = "fpbench-local", "fpbench-client", "fpbench-relay"
VETH_CLIENT, VETH_RELAY = "fpb-client", "fpb-relay"
CLIENT_ADDRESS, RELAY_ADDRESS = "192.0.2.1", "192.0.2.2"
LOCAL_RELAY_ADDRESS = "127.0.0.2"  # port 465 is free on a new namespace's loopback
QUEUE = 1

CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL(None, use_errno=True)


def small_request():
    """The small message of bench/run.py, to two recipients."""
    email = ('{"from": "Bench <bench@example.com>", "to": ["r1@example.com", "r2@example.com"], '
             '"subject": "bench", "message": "<p>' + "hello " * 100 + '</p>"}').encode()
    return (b"POST / HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n%s" % (len(email), email))


def sh(*args, check=True):
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=30)
    if check and done.returncode:
        raise RuntimeError(f"{' '.join(args)}: {done.stderr.strip() or done.returncode}")
    return done


@contextlib.contextmanager
def inside(namespace):
    """Runs the block, and every process it starts, in a network namespace of ours."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{namespace}", os.O_RDONLY)
    try:
        if libc.setns(target, CLONE_NEWNET):
            raise OSError(ctypes.get_errno(), f"setns {namespace}")
        try:
            yield
        finally:
            if libc.setns(own, CLONE_NEWNET):
                raise OSError(ctypes.get_errno(), "setns back")
    finally:
        os.close(own)
        os.close(target)


def stop(proc, grace=5):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def remove_namespaces():
    """Ends what runs in our namespaces (left by an earlier run that was killed, or by this
    one) and deletes them; the veth pair goes with them."""
    for namespace in (NS_LOCAL, NS_CLIENT, NS_RELAY):
        if not os.path.exists(f"/run/netns/{namespace}"):
            continue
        for pid in sh("ip", "netns", "pids", namespace, check=False).stdout.split():
            with contextlib.suppress(ProcessLookupError):
                os.kill(int(pid), signal.SIGKILL)
        sh("ip", "netns", "del", namespace, check=False)


def add_namespace(name):
    sh("ip", "netns", "add", name)
    sh("ip", "-n", name, "link", "set", "lo", "up")


def make_certificates(folder):
    """A throwaway CA, and a certificate for both relay addresses that it signed."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=folder, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)
    for name in ("ca", "relay"):
        run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
            f"{name}.key")
    run("req", "-x509", "-new", "-key", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
        "/CN=ferrypost bench CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign")
    run("req", "-new", "-key", "relay.key", "-out", "relay.csr", "-subj", "/CN=relay")
    with open(os.path.join(folder, "relay.ext"), "w") as f:
        f.write(f"subjectAltName=IP:{LOCAL_RELAY_ADDRESS},IP:{RELAY_ADDRESS}\n")
    run("x509", "-req", "-in", "relay.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-days", "2", "-out", "relay.pem", "-extfile", "relay.ext")
    return os.path.join(folder, "ca.pem")


def relay_config(folder, address, mail_port, auth_port, sink_port):
    temp = os.path.join(folder, "nginx-temp")
    os.makedirs(temp, exist_ok=True)
    return f"""load_module {NGINX_MODULES}/ngx_stream_module.so;
load_module {NGINX_MODULES}/ngx_mail_module.so;
user root;
daemon off;
worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/nginx-error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    client_body_temp_path {temp};
    proxy_temp_path {temp};
    fastcgi_temp_path {temp};
    uwsgi_temp_path {temp};
    scgi_temp_path {temp};
    # The mail module's authentication service: every user and password pass, to the sink.
    server {{
        listen 127.0.0.1:{auth_port};
        location = /auth {{
            add_header Auth-Status OK;
            add_header Auth-Server 127.0.0.1;
            add_header Auth-Port {sink_port};
            return 204;
        }}
    }}
}}
# TLS ends in the stream module, which sets TCP_NODELAY. Ended in the mail module instead, the
# TLS 1.3 session tickets and the greeting leave in separate small writes on a socket without
# it, and the greeting waits some 40 ms for the client's delayed acknowledgement.
stream {{
    server {{
        listen {address}:465 ssl;
        ssl_certificate {folder}/relay.pem;
        ssl_certificate_key {folder}/relay.key;
        ssl_protocols TLSv1.3;
        ssl_session_cache shared:relay:1m;
        tcp_nodelay on;
        proxy_pass 127.0.0.1:{mail_port};
    }}
}}
# The AUTH gate: smtp-sink answers AUTH with 250 where clients want 235.
mail {{
    auth_http 127.0.0.1:{auth_port}/auth;
    xclient off;
    server {{
        listen 127.0.0.1:{mail_port};
        protocol smtp;
        smtp_auth plain login;
        smtp_capabilities PIPELINING 8BITMIME;
    }}
}}
"""


class Relay:
    """smtp-sink behind nginx: implicit TLS 1.3 on ADDRESS:465, then AUTH PLAIN or LOGIN."""

    def __init__(self, folder, address):
        self.address, self.nginx = address, None
        self.sink = base.Sink()
        try:
            mail_port, auth_port = base.free_port(), base.free_port()
            conf = os.path.join(folder, "nginx.conf")
            with open(conf, "w") as f:
                f.write(relay_config(folder, address, mail_port, auth_port, self.sink.port))
            self.nginx = subprocess.Popen(
                [NGINX, "-p", folder, "-c", conf, "-e", os.path.join(folder, "nginx-error.log")],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for port in (mail_port, auth_port):
                base.wait_for(port)
            wait_listening(address, 465)
        except RuntimeError as error:
            self.close()
            with open(os.path.join(folder, "nginx-error.log"), errors="replace") as f:
                raise RuntimeError(f"the relay did not start ({error}); nginx says: "
                                   f"{f.read()[-600:]}") from None
        except BaseException:
            self.close()
            raise

    def cpu_seconds(self):
        """nginx's master and workers and the sink together."""
        with open(f"/proc/{self.nginx.pid}/task/{self.nginx.pid}/children") as f:
            pids = [self.nginx.pid, self.sink.proc.pid, *map(int, f.read().split())]
        return sum(cpu_seconds(pid) for pid in pids)

    def close(self):
        stop(self.nginx)
        self.sink.close()


def wait_listening(address, port):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection((address, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"nothing listens on {address}:{port}")


def cpu_seconds(pid):
    """User plus system time of every thread the process has run."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / base.CLOCK_TICKS


def supported(binary, option):
    """Whether the binary knows an option: its name is among the binary's strings."""
    name = option.lstrip("-").split("=", 1)[0].encode()
    with open(binary, "rb") as f:
        return name + b"\0" in f.read()


class Contestant:
    """Something that takes the load generator's requests over HTTP and delivers them through
    the relay: the service, or one of the harnesses beside this file."""

    def __init__(self, name, options=""):
        self.name, self.options = name, options
        self.proc = None

    def command(self, port, host, ca_file):
        raise NotImplementedError

    def start(self, folder, host, ca_file):
        self.port = base.free_port()
        argv, env = self.command(self.port, host, ca_file)
        log_name = "".join(c if c.isalnum() else "-" for c in f"{self.name} {self.options}")
        self.log = os.path.join(folder, f"{log_name}.log")
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(argv, env={**os.environ, **env}, stdout=log,
                                         stderr=subprocess.STDOUT)
        try:
            base.wait_for(self.port)
        except RuntimeError:
            self.stop()
            raise RuntimeError(f"{self.name} did not start: {self.log_tail()}")

    def stop(self):
        stop(self.proc)

    def cpu_seconds(self):
        return cpu_seconds(self.proc.pid)

    def log_tail(self):
        with open(self.log, "rb") as f:
            return f.read()[-400:].decode(errors="replace")


class Service(Contestant):
    def __init__(self, label, binary, options):
        super().__init__(label, options)
        self.binary = binary

    def command(self, port, host, ca_file):
        return ([self.binary, f"-port={port}", f"-smtphost={host}", "-smtpport=465",
                 f"-smtpuser={SMTP_USER}", f"-smtppassword={SMTP_PASSWORD}",
                 *shlex.split(self.options)], {"SSL_CERT_FILE": ca_file})


class Nodemailer(Contestant):
    def __init__(self, pool):
        super().__init__("nodemailer", f"pool of {POOL_CONNECTIONS}" if pool else "fresh connections")
        self.pool = pool

    def command(self, port, host, ca_file):
        return ([NODE, os.path.join(HERE, "relay_nodemailer.js")],
                {"PORT": str(port), "SMTP_HOST": host, "SMTP_PORT": "465",
                 "SMTP_USER": SMTP_USER, "SMTP_PASSWORD": SMTP_PASSWORD,
                 "POOL": "1" if self.pool else "0", "MAX_CONNECTIONS": str(POOL_CONNECTIONS),
                 "NODE_PATH": NODE_MODULES, "NODE_EXTRA_CA_CERTS": ca_file})


class Smtplib(Contestant):
    def __init__(self):
        super().__init__("smtplib", "fresh connections")

    def command(self, port, host, ca_file):
        return ([sys.executable, os.path.join(HERE, "relay_smtplib.py")],
                {"PORT": str(port), "SMTP_HOST": host, "SMTP_PORT": "465",
                 "SMTP_USER": SMTP_USER, "SMTP_PASSWORD": SMTP_PASSWORD,
                 "SSL_CERT_FILE": ca_file})


def measure(scenario, contestant, folder, host, ca_file, body, what):
    """Starts the contestant, runs `what` on it, and stops it; a failure is noted as the
    scenario's figure and the next contestant runs."""
    try:
        contestant.start(folder, host, ca_file)
    except (RuntimeError, OSError) as error:
        print(f"    {contestant.name} {contestant.options}: {error}")
        return {f"{scenario}_failed": str(error)}
    try:
        return what(contestant, body)
    except (RuntimeError, OSError, TimeoutError) as error:
        print(f"    {contestant.name} {contestant.options}: failed: {error!r}; "
              f"its log ends: {contestant.log_tail()!r}")
        return {f"{scenario}_failed": str(error)}
    finally:
        contestant.stop()


def concurrent(relay):
    def run(contestant, body):
        base.check(base.load(contestant.port, body, TLS_WARM_UP, 2), "warm-up")
        # A stall in the set-up (such as a small write waiting for a delayed acknowledgement)
        # shows here as tens of milliseconds.
        alone = base.check(base.load(contestant.port, body, TLS_WARM_UP, 1), "one at a time")
        cpu, relay_cpu = contestant.cpu_seconds(), relay.cpu_seconds()
        result = base.check(base.load(contestant.port, body, TLS_REQUESTS, TLS_CONNECTIONS),
                            f"{TLS_CONNECTIONS} concurrent")
        time.sleep(0.2)  # sessions may still be closing after the last reply
        figures = {"rps": TLS_REQUESTS / result.seconds,
                   "cpu_ms": (contestant.cpu_seconds() - cpu) / TLS_REQUESTS * 1000,
                   "relay_cpu_ms": (relay.cpu_seconds() - relay_cpu) / TLS_REQUESTS * 1000}
        print(f"    {contestant.name} {contestant.options}: {TLS_REQUESTS} in "
              f"{result.seconds:.2f} s = {figures['rps']:,.0f}/s, latency median "
              f"{statistics.median(result.latencies) * 1000:.1f} ms; CPU "
              f"{figures['cpu_ms']:.3f} ms a delivery (the relay's {figures['relay_cpu_ms']:.3f} "
              f"ms); one at a time before: median "
              f"{statistics.median(alone.latencies) * 1000:.1f} ms")
        return figures
    return run


def tls_scenario(folder, ca_file, contestants, body):
    print(f"  TLS relay on loopback: {TLS_REQUESTS} small deliveries (two recipients) over "
          f"{TLS_CONNECTIONS} connections")
    add_namespace(NS_LOCAL)
    with inside(NS_LOCAL):
        relay = Relay(folder, LOCAL_RELAY_ADDRESS)
        try:
            return [measure("tls", c, folder, LOCAL_RELAY_ADDRESS, ca_file, body,
                            concurrent(relay)) for c in contestants]
        finally:
            relay.close()


def delay_link(folder):
    """10 ms each way on the veth pair, added where each packet comes in: every packet entering
    a namespace from the pair goes through an NFQUEUE held by bench/delay_queue.c, one in each
    namespace. Held on the way in, a packet no longer belongs to the socket that sent it; held
    on the way out (netem on an egress qdisc, or an OUTPUT rule), it still counts against that
    socket's send memory, and the kernel's autocorking holds the socket's next small write until
    it goes: a delay of the sender's own stack that a real link never adds. Returns the
    processes to stop."""
    program = os.path.join(folder, "delay_queue")
    subprocess.run(["gcc", "-O2", "-o", program, os.path.join(HERE, "delay_queue.c"),
                    "-lnetfilter_queue", "-lnfnetlink"], check=True, timeout=120)
    procs = []
    try:
        for ns, dev in ((NS_RELAY, VETH_RELAY), (NS_CLIENT, VETH_CLIENT)):
            sh("ip", "netns", "exec", ns, "iptables", "-A", "INPUT", "-i", dev,
               "-j", "NFQUEUE", "--queue-num", str(QUEUE))
            with inside(ns):
                proc = subprocess.Popen([program, str(QUEUE), str(DELAY_MS * 1000),
                                         str(DELAY_SECONDS_MAX)], stdout=subprocess.PIPE)
            procs.append(proc)
            if proc.stdout.readline().strip() != b"ready":
                raise RuntimeError("the delay program did not start")
    except BaseException:
        for proc in procs:
            stop(proc)
        raise
    return procs, "NFQUEUE on the way in"


def round_trip_time():
    """Median TCP connect time to the relay: one SYN there, one SYN-ACK back."""
    samples = []
    for _ in range(RTT_SAMPLES):
        started = time.perf_counter()
        socket.create_connection((RELAY_ADDRESS, 465), timeout=5).close()
        samples.append(time.perf_counter() - started)
        time.sleep(0.02)
    return statistics.median(samples)


def one_at_a_time(rtt):
    def run(contestant, body):
        base.check(base.load(contestant.port, body, REMOTE_WARM_UP, 1), "warm-up")
        result = base.check(base.load(contestant.port, body, REMOTE_REQUESTS, 1), "one at a time")
        median = statistics.median(result.latencies)
        figures = {"remote_ms": median * 1000, "round_trips": median / rtt}
        print(f"    {contestant.name} {contestant.options}: median {figures['remote_ms']:.1f} ms "
              f"= {figures['round_trips']:.1f} round trips (fastest "
              f"{min(result.latencies) * 1000:.1f}, slowest {max(result.latencies) * 1000:.1f} ms)")
        return figures
    return run


def remote_scenario(folder, ca_file, contestants, body):
    add_namespace(NS_CLIENT)
    add_namespace(NS_RELAY)
    sh("ip", "link", "add", VETH_CLIENT, "netns", NS_CLIENT, "type", "veth",
       "peer", "name", VETH_RELAY, "netns", NS_RELAY)
    for ns, dev, address in ((NS_CLIENT, VETH_CLIENT, CLIENT_ADDRESS),
                             (NS_RELAY, VETH_RELAY, RELAY_ADDRESS)):
        sh("ip", "-n", ns, "addr", "add", f"{address}/30", "dev", dev)
        sh("ip", "-n", ns, "link", "set", dev, "up")
    delay, how = delay_link(folder)
    try:
        with inside(NS_RELAY):
            relay = Relay(folder, RELAY_ADDRESS)
        try:
            with inside(NS_CLIENT):
                rtt = round_trip_time()
                if rtt < 2 * DELAY_MS / 1000 * 0.9:
                    raise RuntimeError(f"round trip {rtt * 1000:.2f} ms: the delay is not in effect")
                print(f"  remote relay, {DELAY_MS} ms each way ({how}), round trip {rtt * 1000:.2f} ms "
                      f"(TCP connect, median of {RTT_SAMPLES}): {REMOTE_REQUESTS} small "
                      f"deliveries one at a time after {REMOTE_WARM_UP}")
                rows = [measure("remote", c, folder, RELAY_ADDRESS, ca_file, body, one_at_a_time(rtt))
                        for c in contestants]
            for row in rows:
                row["rtt_ms"] = rtt * 1000
            return rows
        finally:
            with inside(NS_RELAY):
                relay.close()
    finally:
        for proc in delay:
            stop(proc)


def contestants(args):
    variants = args.variant if args.variant is not None else DEFAULT_VARIANTS
    binaries = ([("before", args.vs)] if args.vs else []) + [(args.label, args.binary)]
    chosen, seen = [], set()
    for label, binary in binaries:
        for variant in variants:
            options = " ".join(o for o in shlex.split(variant) if supported(binary, o))
            if (binary, options) not in seen:  # an older binary may know none of the options
                seen.add((binary, options))
                chosen.append(Service(f"ferrypost, {label}", binary, options))
    if not args.no_clients:
        if os.path.exists(os.path.join(NODE_MODULES, "nodemailer")) and os.access(NODE, os.X_OK):
            chosen += [Nodemailer(pool=False), Nodemailer(pool=True)]
        else:
            print(f"nodemailer is not in {NODE_MODULES}: run scripts/install-bench-deps.sh; "
                  "its rows are left out")
        chosen.append(Smtplib())
    return chosen


# Figure key, its scenario, column title, how it is shown.
COLUMNS = [("rps", "tls", "TLS relay, 50 concurrent: requests/s", "{:,.0f}"),
           ("cpu_ms", "tls", "CPU per delivery", "{:.3f} ms"),
           ("relay_cpu_ms", "tls", "the relay's CPU per delivery", "{:.3f} ms"),
           ("remote_ms", "remote", "remote relay, one at a time: median", "{:.1f} ms"),
           ("round_trips", "remote", "... in round trips", "{:.1f}")]


def markdown(players, runs):
    """One row per contestant; each cell the median over the runs, the range in brackets."""
    lines = ["| client | options | " + " | ".join(title for _, _, title, _ in COLUMNS) + " |",
             "|---|---|" + "---:|" * len(COLUMNS)]
    for index, player in enumerate(players):
        cells = []
        for key, scenario, _, fmt in COLUMNS:
            values = [run[index][key] for run in runs if key in run[index]]
            failures = sum(f"{scenario}_failed" in run[index] for run in runs)
            if not values:
                cells.append("failed" if failures else "")
                continue
            cell = fmt.format(statistics.median(values))
            if len(values) > 1:
                cell += f" ({fmt.format(min(values)).split()[0]}–{fmt.format(max(values))})"
            if failures:
                cell += f", {failures} run(s) failed"
            cells.append(cell)
        lines.append(f"| {player.name} | {player.options or '(defaults)'} | "
                     + " | ".join(cells) + " |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary", nargs="?", default="build/release/ferrypost")
    parser.add_argument("--vs", metavar="OLD_BINARY", help="also run this binary, as 'before'")
    parser.add_argument("--label", default="this build", help="name of the binary's rows")
    parser.add_argument("--variant", action="append", metavar="OPTIONS",
                        help="service options for one set of rows (repeatable; default: "
                        + ", ".join(repr(v) for v in DEFAULT_VARIANTS) + ")")
    parser.add_argument("--no-clients", action="store_true",
                        help="leave out nodemailer and smtplib")
    parser.add_argument("--only", choices=("tls", "remote"))
    parser.add_argument("--runs", type=int, default=1, help="runs of everything; medians reported")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("the relay scenarios need root: port 465, network namespaces, netfilter")
    for tool, package in ((base.SINK, "postfix"), (NGINX, "nginx"),
                          (f"{NGINX_MODULES}/ngx_stream_module.so", "libnginx-mod-stream"),
                          (f"{NGINX_MODULES}/ngx_mail_module.so", "libnginx-mod-mail")):
        if not os.path.exists(tool):
            sys.exit(f"{tool} is missing ({package}): run scripts/install-bench-deps.sh")

    # A stop by signal still runs the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    players = contestants(args)
    body = small_request()
    print(f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} at start; "
          f"{args.runs} run(s) of {len(players)} clients")
    runs = []
    started = time.monotonic()
    remove_namespaces()
    try:
        with tempfile.TemporaryDirectory(prefix="ferrypost-relay-") as folder:
            ca_file = make_certificates(folder)
            for run in range(args.runs):
                print(f"run {run + 1}:")
                rows = [{} for _ in players]
                if args.only in (None, "tls"):
                    for row, figures in zip(rows, tls_scenario(folder, ca_file, players, body)):
                        row.update(figures)
                    remove_namespaces()
                if args.only in (None, "remote"):
                    for row, figures in zip(rows, remote_scenario(folder, ca_file, players, body)):
                        row.update(figures)
                    remove_namespaces()
                runs.append(rows)
    finally:
        remove_namespaces()
    rtts = [row["rtt_ms"] for rows in runs for row in rows if "rtt_ms" in row]
    print(f"\n{time.monotonic() - started:.0f} s in all; load average "
          f"{os.getloadavg()[0]:.1f} at the end"
          + (f"; remote round trip {statistics.median(rtts):.2f} ms" if rtts else "")
          + f". Medians of {args.runs} run(s):\n")
    print(markdown(players, runs))


if __name__ == "__main__":
    main()
