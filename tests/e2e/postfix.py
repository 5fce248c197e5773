"""A private Postfix instance with Dovecot SASL on loopback, delivering to Maildirs,
for interop tests of the real binary. Needs root and Debian's postfix and dovecot-core."""

import os
import pwd
import random
import shutil
import socket
import subprocess
import tempfile
import time

from harness import free_port, make_certificates

USER = "mailer@example.com"
PASSWORD = "mailer-secret"
# Postfix takes mail for these domains and files it in one Maildir per local part
# of the addresses it is given.
DOMAINS = ("example.com", "xn--bcher-kva.example")

# Each submission port offers one mechanism, so the client's choice is forced.
MECHANISMS = ("plain", "login", "cram-md5")

# Submission ports that each hold the client to one rule more, as strict receivers do.
RESTRICTED = {
    # No SMTPUTF8, and 8-bit bytes in any header refused: cleanup reads the message, not
    # smtpd, so the rule sits on a cleanup service of its own.
    "strict-8bit": ("smtputf8_enable=no", "cleanup_service_name=strict-cleanup"),
    "fqdn-helo": ("smtpd_helo_required=yes",
                  "smtpd_helo_restrictions=reject_non_fqdn_helo_hostname"),
}

SERVICES = """\
postlog   unix-dgram n - n - 1 postlogd
pickup    unix n - n 60 1 pickup
cleanup   unix n - n - 0 cleanup
strict-cleanup unix n - n - 0 cleanup
  -o smtputf8_enable=no
  -o strict_8bitmime=yes
qmgr      unix n - n 300 1 qmgr
tlsmgr    unix - - n 1000? 1 tlsmgr
rewrite   unix - - n - - trivial-rewrite
bounce    unix - - n - 0 bounce
defer     unix - - n - 0 bounce
trace     unix - - n - 0 bounce
verify    unix - - n - 1 verify
flush     unix n - n 1000? 0 flush
proxymap  unix - - n - - proxymap
showq     unix n - n - - showq
error     unix - - n - - error
retry     unix - - n - - error
discard   unix - - n - - discard
anvil     unix - - n - 1 anvil
scache    unix - - n - 1 scache
virtual   unix - n n - - virtual
smtp      unix - - n - - smtp
"""


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise TimeoutError(what)


def listening(address, port):
    """Whether a socket listens on address:port, read from the kernel's table: a test
    connection would leave lines in Postfix's log."""
    wanted = f"{socket.htonl(int.from_bytes(socket.inet_aton(address), 'big')):08X}:{port:04X}"
    with open("/proc/net/tcp") as f:
        return any(fields[1] == wanted and fields[3] == "0A"
                   for fields in (line.split() for line in f))


def free_tls_address():
    """A loopback address whose port 465 is free: the service takes implicit TLS from
    port 465 alone, and another run may hold 127.0.0.2."""
    for _ in range(20):
        address = f"127.{random.randint(1, 254)}.{random.randint(0, 255)}.{random.randint(1, 254)}"
        with socket.socket() as s:
            try:
                s.bind((address, 465))
                return address
            except OSError:
                continue
    raise RuntimeError("no loopback address with a free port 465")


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class Postfix:
    """Postfix and Dovecot under one temporary folder; both stop on leaving, whatever happened."""

    def __init__(self, mailboxes):
        self.mailboxes = mailboxes
        self.root = None
        self.procs = []
        self.tls_address = None
        self.submission = {}
        self.restricted = {}

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self._stop()
            raise
        return self

    def __exit__(self, *exc):
        self._stop()

    def _start(self):
        self.root = tempfile.mkdtemp(prefix="ferrypost-postfix-")
        # Postfix's daemons run as "postfix" and must reach the queue below this folder.
        os.chmod(self.root, 0o755)
        self.tls_address = free_tls_address()
        self.certs = self._certificates()
        self.submission = {name: free_port() for name in MECHANISMS}
        self.restricted = {name: free_port() for name in RESTRICTED}
        self.maillog = os.path.join(self.root, "maillog")
        self._write_postfix_config()
        self._check_postfix()
        self._start_dovecot()
        self._start_postfix()

    def _path(self, *parts):
        return os.path.join(self.root, *parts)

    def _certificates(self):
        certs = make_certificates(self._path("certs"))
        # The implicit-TLS address needs its own name in the certificate.
        folder = self._path("certs")
        key, csr, ext, cert = (os.path.join(folder, f"postfix.{suffix}")
                               for suffix in ("key", "csr", "ext", "pem"))
        with open(ext, "w") as f:
            f.write(f"subjectAltName=DNS:localhost,IP:127.0.0.1,IP:{self.tls_address}\n")
        run = lambda *args: subprocess.run(args, check=True, capture_output=True)
        run("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-out", key)
        run("openssl", "req", "-new", "-key", key, "-out", csr, "-subj", "/CN=localhost")
        run("openssl", "x509", "-req", "-in", csr, "-CA", certs["ca.pem"], "-CAkey",
            os.path.join(folder, "ca.key"), "-CAcreateserial", "-days", "2", "-out", cert,
            "-extfile", ext)
        return {"ca": certs["ca.pem"], "cert": cert, "key": key}

    def _write_postfix_config(self):
        config, queue, mail = self._path("config"), self._path("queue"), self._path("mail")
        for d in (config, queue, self._path("data"), mail):
            os.mkdir(d)
        nobody, postfix = pwd.getpwnam("nobody"), pwd.getpwnam("postfix")
        os.chown(mail, nobody.pw_uid, nobody.pw_gid)
        os.chown(self._path("data"), postfix.pw_uid, postfix.pw_gid)
        # The virtual agent takes no regular-expression substitutions: one line per address.
        with open(os.path.join(config, "mailboxes"), "w", encoding="utf-8") as f:
            f.writelines(f"{address} {address.split('@')[0]}/\n" for address in self.mailboxes)
        settings = {
            "compatibility_level": "3.6",
            "config_directory": config,
            "queue_directory": queue,
            "data_directory": self._path("data"),
            "maillog_file": self.maillog,
            "maillog_file_prefixes": self.root,
            "myhostname": "mx.example.net",
            "mydestination": "",
            "alias_maps": "",
            "alias_database": "",
            "local_recipient_maps": "",
            # Postfix wants these to be interface addresses; the listener on the second
            # loopback address is named in master.cf instead.
            "inet_interfaces": "127.0.0.1",
            "inet_protocols": "ipv4",
            "mynetworks": "127.0.0.0/8",
            "smtputf8_enable": "yes",
            "message_size_limit": "60000000",
            "virtual_mailbox_limit": "0",
            "virtual_mailbox_domains": ", ".join(DOMAINS),
            "virtual_mailbox_base": mail,
            "virtual_mailbox_maps": "texthash:" + os.path.join(config, "mailboxes"),
            "virtual_uid_maps": f"static:{nobody.pw_uid}",
            "virtual_gid_maps": f"static:{nobody.pw_gid}",
            "smtpd_tls_cert_file": self.certs["cert"],
            "smtpd_tls_key_file": self.certs["key"],
            "smtpd_tls_auth_only": "yes",
            "smtpd_tls_loglevel": "1",
            # No reverse look-ups: the tests need no DNS.
            "smtpd_peername_lookup": "no",
            "smtpd_sasl_type": "dovecot",
            "smtpd_sasl_path": "private/auth",
            "smtpd_relay_restrictions": "permit_sasl_authenticated, reject_unauth_destination",
            "biff": "no",
        }
        with open(os.path.join(config, "main.cf"), "w") as f:
            f.writelines(f"{name} = {value}\n" for name, value in settings.items())
        listeners = []
        for mechanism, port in self.submission.items():
            listeners.append(f"127.0.0.1:{port} inet n - n - - smtpd\n"
                             f"  -o smtpd_tls_security_level=encrypt\n"
                             f"  -o smtpd_sasl_auth_enable=yes\n"
                             f"  -o smtpd_sasl_mechanism_filter={mechanism}\n")
        for name, port in self.restricted.items():
            listeners.append(f"127.0.0.1:{port} inet n - n - - smtpd\n"
                             f"  -o smtpd_tls_security_level=encrypt\n"
                             f"  -o smtpd_sasl_auth_enable=yes\n"
                             + "".join(f"  -o {option}\n" for option in RESTRICTED[name]))
        listeners.append(f"{self.tls_address}:465 inet n - n - - smtpd\n"
                         f"  -o smtpd_tls_wrappermode=yes\n"
                         f"  -o smtpd_sasl_auth_enable=yes\n")
        with open(os.path.join(config, "master.cf"), "w") as f:
            f.write("".join(listeners) + SERVICES)
        self.config = config
        self.mail = mail

    def _start_dovecot(self):
        users = self._path("dovecot-users")
        with open(users, "w") as f:
            f.write(f"{USER}:{{PLAIN}}{PASSWORD}\n")
        postfix = pwd.getpwnam("postfix")
        nobody = pwd.getpwnam("nobody")
        socket_path = self._path("queue", "private", "auth")
        conf = self._path("dovecot.conf")
        self.dovecot_log = self._path("dovecot.log")
        with open(conf, "w") as f:
            f.write(f"""\
base_dir = {self._path("dovecot-run")}
state_dir = {self._path("dovecot-state")}
log_path = {self.dovecot_log}
protocols =
ssl = no
disable_plaintext_auth = no
auth_failure_delay = 0
auth_mechanisms = plain login cram-md5
passdb {{
  driver = passwd-file
  args = {users}
}}
userdb {{
  driver = static
  args = uid={nobody.pw_uid} gid={nobody.pw_gid} home={self.root}
}}
# Repeated failures from one address would otherwise be slowed down more and more.
service anvil {{
  unix_listener anvil-auth-penalty {{
    mode = 0
  }}
}}
service auth {{
  unix_listener {socket_path} {{
    mode = 0660
    user = {postfix.pw_name}
    group = {postfix.pw_name}
  }}
}}
""")
        proc = self._spawn("dovecot", ["dovecot", "-F", "-c", conf])
        self._wait_until(lambda: os.path.exists(socket_path), "Dovecot's auth socket",
                         proc, self.dovecot_log, self._path("dovecot.err"))

    def _check_postfix(self):
        """Makes the queue's folders, the one for Dovecot's socket among them."""
        # Postfix tells why it refuses a configuration only on a terminal.
        check = subprocess.run(["script", "-qec", f"postfix -c {self.config} check", "/dev/null"],
                               capture_output=True, text=True, timeout=30)
        if check.returncode != 0:
            raise RuntimeError(f"postfix check failed:\n{check.stdout}{check.stderr}")

    def _start_postfix(self):
        proc = self._spawn("postfix", ["postfix", "-c", self.config, "start-fg"])
        ports = [("127.0.0.1", p) for p in (*self.submission.values(), *self.restricted.values())]
        ports.append((self.tls_address, 465))
        self._wait_until(lambda: all(listening(a, p) for a, p in ports), "Postfix's ports",
                         proc, self.maillog, self._path("postfix.err"))

    def _spawn(self, name, args):
        with open(self._path(f"{name}.err"), "w") as err:
            proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=err)
        self.procs.append((name, proc))
        return proc

    def _wait_until(self, condition, what, proc, *logs):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and proc.poll() is None:
            if condition():
                return
            time.sleep(0.05)
        text = "".join(f"--- {log}\n{read_text(log)}" for log in logs)
        raise RuntimeError(f"{what} did not come up (exit status {proc.poll()}):\n{text}")

    def _postfix(self, command):
        try:
            subprocess.run(["postfix", "-c", self.config, command], capture_output=True,
                           timeout=15)
        except subprocess.TimeoutExpired:
            pass

    def _stop(self):
        for name, proc in reversed(self.procs):
            if proc.poll() is None:
                if name == "postfix":
                    self._postfix("stop")
                else:
                    proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                # Postfix's master runs below the start script: it has to be told.
                if name == "postfix":
                    self._postfix("abort")
                proc.kill()
                proc.wait()
        self.procs = []
        if self.root:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None

    # What arrived.

    def log_size(self):
        return os.path.getsize(self.maillog) if os.path.exists(self.maillog) else 0

    def log_since(self, offset):
        with open(self.maillog, "rb") as f:
            f.seek(offset)
            return f.read().decode("utf-8", "replace").splitlines()

    def messages(self, local_part, timeout=20):
        """The messages in the Maildir of local_part as filed, once there is one."""
        folder = os.path.join(self.mail, local_part, "new")
        listed = lambda: sorted(os.listdir(folder)) if os.path.isdir(folder) else []
        wait_for(listed, timeout, f"no message for {local_part}; log:\n{read_text(self.maillog)}")
        raw = []
        for name in listed():
            with open(os.path.join(folder, name), "rb") as f:
                raw.append(f.read())
        return raw

    def wait_for_log(self, offset, text, timeout=10):
        wait_for(lambda: any(text in line for line in self.log_since(offset)), timeout,
                 f"no log line with {text!r}:\n" + "\n".join(self.log_since(offset)))
