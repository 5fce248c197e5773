"""The package under a booted systemd: a container (systemd-nspawn -b) on an overlay of this
host's own Debian system, with a network of its own, where the test installs the package,
delivers over implicit TLS and STARTTLS from the confined unit, restarts the service under
load, stops it with a delivery in flight, upgrades and purges it."""
import ctypes
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'e2e'))
from aiosmtpd.smtp import AuthResult  # noqa: E402
from harness import SmtpSink, make_certificates  # noqa: E402
from test_package import BUILD_DIR, SOURCE_DIR, ThrowawayRoot, overlay_root_possible  # noqa: E402
from test_nginx import Nginx, SlowRecorder, documented_config, wait_listening  # noqa: E402
from test_stop import HeldRecorder  # noqa: E402

CLONE_NEWNET = 0x40000000
BOOT_SECONDS = 90
LOAD_REQUESTS = 300
LOAD_CLIENTS = 6


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=240).stdout


class Container:
    """systemd booted in the throwaway root, to basic.target: the host's own services stay
    down. The test's process joins its network to talk to it over the container's loopback."""

    def __init__(self, root):
        self.root = root
        f = root.folder
        # An empty machine id: systemd makes one, so the journal is not the host's.
        os.makedirs(root.path('/etc'), exist_ok=True)
        open(root.path('/etc/machine-id'), 'w').close()
        script = (f'mount -t overlay overlay -o lowerdir=/,upperdir={f}/upper,workdir={f}/work '
                  f'{f}/merged && exec systemd-nspawn -q -D {f}/merged --register=no '
                  '--link-journal=no --keep-unit --private-network -b systemd.unit=basic.target')
        self.log = open(os.path.join(f, 'boot.log'), 'w')
        self.proc = subprocess.Popen(['unshare', '--mount', '--propagation', 'private', '/bin/sh',
                                      '-c', script], stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.init = None

    def boot(self):
        """The container's systemd once it has started basic.target, or None."""
        deadline = time.monotonic() + BOOT_SECONDS
        while time.monotonic() < deadline and self.proc.poll() is None:
            if self.init is None:
                self.init = self._find_init(self.proc.pid)
            elif self.sh('systemctl is-system-running').stdout.strip() in ('running',
                                                                             'degraded'):
                return self.init
            time.sleep(0.5)
        return None

    @staticmethod
    def _find_init(nspawn):
        """nspawn's child that is process 1 of its own namespace."""
        for pid in filter(str.isdigit, os.listdir('/proc')):
            try:
                with open(f'/proc/{pid}/status') as f:
                    fields = dict(l.split(':', 1) for l in f)
                if int(fields['PPid']) == nspawn and fields['NSpid'].split()[-1] == '1':
                    return int(pid)
            except (OSError, KeyError, ValueError):
                continue
        return None

    def sh(self, command, timeout=120, stdin=None):
        return subprocess.run(['nsenter', '-t', str(self.init), '-m', '-u', '-i', '-n', '-p',
                               '-r', '-w', '/bin/sh', '-c', command], capture_output=True,
                              text=True, timeout=timeout, input=stdin)

    def must(self, command, timeout=120, stdin=None):
        result = self.sh(command, timeout, stdin)
        if result.returncode != 0:
            journal = self.sh('journalctl -q -n 25 --no-pager -u ferrypost.service').stdout
            raise AssertionError(f'{command}: {result.returncode}\n{result.stdout}'
                                 f'{result.stderr}\n{journal}')
        return result.stdout.strip()

    def stop(self):
        if self.proc.poll() is None:
            # nspawn powers the container off on SIGTERM.
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(10)
        self.log.close()


def recording_authenticator(recorder):
    """Notes every sign-in and lets each one through."""
    def authenticate(server, session, envelope, mechanism, auth_data):
        recorder.auth_attempts.append((mechanism, auth_data.login.decode(),
                                       auth_data.password.decode()))
        return AuthResult(success=True)
    return authenticate


def booted_systemd_possible():
    return (overlay_root_possible() and shutil.which('systemd-nspawn') and
            shutil.which('nsenter') and shutil.which('dpkg-buildpackage'))


@unittest.skipIf(os.environ.get('FERRYPOST_SANITIZED') == '1',
                 'no booted systemd for a sanitized build: the release build is what ships')
@unittest.skipUnless(booted_systemd_possible(),
                     'no booted systemd in a container here: needs root, unshare, overlay mounts, '
                     'systemd-nspawn (systemd-container) and nsenter')
class BootedPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='ferrypost-booted-')
        try:
            cls.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls):
        deb = run('bash', os.path.join(SOURCE_DIR, 'scripts', 'build-deb.sh'), BUILD_DIR,
                  os.path.join(cls.work, 'out')).strip()
        os.mkdir(os.path.join(cls.work, 'root'))
        cls.root = ThrowawayRoot(os.path.join(cls.work, 'root'))
        os.makedirs(cls.root.path('/root'))
        shutil.copy(deb, cls.root.path('/root/ferrypost.deb'))
        # The CA of the test's SMTP servers, trusted by the service alone through a drop-in.
        cls.certs = make_certificates(os.path.join(cls.work, 'certs'))
        dropin = cls.root.path('/etc/systemd/system/ferrypost.service.d')
        os.makedirs(dropin)
        os.makedirs(cls.root.path('/etc/ferrypost-test'))
        shutil.copy(cls.certs['ca.pem'], cls.root.path('/etc/ferrypost-test/ca.pem'))
        with open(os.path.join(dropin, 'test.conf'), 'w') as f:
            f.write('[Service]\nEnvironment=SSL_CERT_FILE=/etc/ferrypost-test/ca.pem\n')
        cls.container = Container(cls.root)
        cls.host_net = None
        if cls.container.boot() is None:
            with open(os.path.join(cls.root.folder, 'boot.log')) as f:
                tail = f.read()[-600:]
            raise unittest.SkipTest(f'no booted systemd: it did not boot in a container: {tail}')
        # Threads started from now on (SMTP servers, callers) live in the container's network.
        libc = ctypes.CDLL(None, use_errno=True)
        cls.host_net = os.open('/proc/self/ns/net', os.O_RDONLY)
        container_net = os.open(f'/proc/{cls.container.init}/ns/net', os.O_RDONLY)
        try:
            if libc.setns(container_net, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), 'setns')
        finally:
            os.close(container_net)
        # This host's image forbids maintainer scripts to start services (policy-rc.d, as
        # container images have); a Debian system has none.
        cls.container.must('rm -f /usr/sbin/policy-rc.d && dpkg -i /root/ferrypost.deb')

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, 'host_net', None) is not None:
            ctypes.CDLL(None, use_errno=True).setns(cls.host_net, CLONE_NEWNET)
            os.close(cls.host_net)
        if getattr(cls, 'container', None) is not None:
            cls.container.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def configure(self, port, user="'operator'", password='op-secret\n'):
        """Settings for the SMTP server at localhost:port (`user` as the settings file
        writes it), the password as a credential."""
        c = self.container
        c.must("sed -i -e 's/^SMTP_HOST=.*/SMTP_HOST=localhost/' "
               f"-e 's/^SMTP_PORT=.*/SMTP_PORT={port}/' -e '/^SMTP_USER=/d' "
               '/etc/default/ferrypost')
        c.must('cat >> /etc/default/ferrypost', stdin=f'SMTP_USER={user}\n')
        c.must('cat > /etc/ferrypost/smtp-password', stdin=password)
        # More starts in a row than systemd allows in 10 s by default (5): forget those before.
        c.must('systemctl reset-failed ferrypost.service && systemctl restart ferrypost.service')

    def post(self, subject, timeout=60):
        conn = http.client.HTTPConnection('127.0.0.1', 8080, timeout=timeout)
        try:
            conn.request('POST', '/', body=json.dumps(
                {'from': 'a@example.com', 'to': ['b@example.com'], 'subject': subject}))
            response = conn.getresponse()
            return response.status, json.loads(response.read())
        finally:
            conn.close()

    def show(self, unit, prop):
        return self.container.must(f'systemctl show -P {prop} {unit}')

    def test_1_installed_enabled_and_started(self):
        for unit in ('ferrypost.socket', 'ferrypost.service'):
            self.assertEqual(self.container.sh(f'systemctl is-enabled {unit}').stdout.strip(),
                             'enabled', unit)
            self.assertEqual(self.container.sh(f'systemctl is-active {unit}').stdout.strip(),
                             'active', unit)
        # Ready told, so systemd saw the start through.
        self.assertEqual(self.show('ferrypost.service', 'Type'), 'notify')

    def test_2_delivers_over_implicit_tls_and_starttls_with_the_credential(self):
        server_tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        server_tls.load_cert_chain(self.certs['server.pem'], self.certs['server.key'])
        # aiosmtpd does not mark a session on its implicit TLS port as secured (session.ssl),
        # but nothing else than TLS gets through that port.
        cases = [('implicit TLS', dict(ssl_context=server_tls), 465, False),
                 ('STARTTLS', dict(tls_context=server_tls, require_starttls=True), None, True)]
        for name, kwargs, port, marked in cases:
            with self.subTest(name):
                sink = SmtpSink(**kwargs)
                if port:
                    sink.port = port
                    sink.controller.port = port
                sink.controller.SMTP_kwargs['auth_require_tls'] = marked
                with sink as recorder:
                    self.configure(recorder.port)
                    status, reply = self.post(name)
                    self.assertEqual((status, reply.get('success')), (200, True), reply)
                    self.assertEqual(recorder.auth_attempts,
                                     [('PLAIN', 'operator', 'op-secret')])
                    self.assertEqual(recorder.messages[0].over_tls, marked)

    def test_2_settings_and_password_keep_backslashes_and_blanks(self):
        server_tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        server_tls.load_cert_chain(self.certs['server.pem'], self.certs['server.key'])
        sink = SmtpSink(tls_context=server_tls, require_starttls=True)
        sink.controller.SMTP_kwargs['auth_require_tls'] = True
        sink.controller.SMTP_kwargs['authenticator'] = recording_authenticator(sink.recorder)
        with sink as recorder:
            self.configure(recorder.port, user="' DOMAIN\\mailer  '",
                           password=' p\\a "ss" \n')
            status, reply = self.post('exact')
            self.assertEqual((status, reply.get('success')), (200, True), reply)
            self.assertEqual(recorder.auth_attempts,
                             [('PLAIN', ' DOMAIN\\mailer  ', ' p\\a "ss" ')])

    def test_3_restarts_behind_nginx_refuse_no_caller(self):
        """Two instances behind nginx as docs/deployment.md sets them up, on 8081 and 8082,
        each restarted in turn by systemd under load."""
        c = self.container
        second = ("sed -e 's/ferrypost.socket/ferrypost2.socket/g' "
                  '/lib/systemd/system/ferrypost.service > /etc/systemd/system/ferrypost2.service'
                  " && printf '[Socket]\\nListenStream=127.0.0.1:8082\\n' > "
                  '/etc/systemd/system/ferrypost2.socket && mkdir -p '
                  '/etc/systemd/system/ferrypost.socket.d && printf '
                  "'[Socket]\\nListenStream=\\nListenStream=127.0.0.1:8081\\n' > "
                  '/etc/systemd/system/ferrypost.socket.d/port.conf')
        sink = SmtpSink()
        sink.recorder = SlowRecorder()
        sink.controller.handler = sink.recorder
        with sink as recorder, tempfile.TemporaryDirectory() as folder:
            self.configure(recorder.port, user='')
            c.must(second)
            c.must('systemctl daemon-reload && systemctl stop ferrypost.service ferrypost.socket'
                   ' && systemctl start ferrypost.socket ferrypost2.socket')
            try:
                with Nginx(folder, documented_config()) as nginx:
                    wait_listening(8080, nginx.proc)
                    self.restart_under_load(recorder, nginx)
            finally:
                c.must('systemctl stop ferrypost2.service ferrypost2.socket ferrypost.service '
                       'ferrypost.socket; rm -r /etc/systemd/system/ferrypost2.* '
                       '/etc/systemd/system/ferrypost.socket.d; systemctl daemon-reload && '
                       'systemctl start ferrypost.socket')

    def restart_under_load(self, recorder, nginx):
        replies = {}
        lock = threading.Lock()
        sent = iter(range(LOAD_REQUESTS))

        def client():
            while True:
                with lock:
                    i = next(sent, None)
                if i is None:
                    return
                try:
                    reply = self.post(f'message {i}')
                except OSError as e:
                    reply = ('error', repr(e))
                with lock:
                    replies[i] = reply

        threads = [threading.Thread(target=client, daemon=True) for _ in range(LOAD_CLIENTS)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 30
        while len(replies) < 20 and time.monotonic() < deadline:
            time.sleep(0.01)
        pids = []
        for unit in ('ferrypost.service', 'ferrypost2.service'):
            before = self.show(unit, 'MainPID')
            self.container.must(f'systemctl restart {unit}')
            pids.append((before, self.show(unit, 'MainPID')))
            time.sleep(0.3)
        with lock:
            during = len(replies)
        for t in threads:
            t.join(120)
        # Both were serving, and both came back as new processes.
        self.assertTrue(all(a != '0' and b != '0' and a != b for a, b in pids), pids)
        self.assertLess(during, LOAD_REQUESTS, 'the load ended before the restarts did')
        failed = {i: r for i, r in replies.items() if r[0] != 200 or not r[1]['success']}
        self.assertEqual(failed, {}, nginx.error_log())
        self.assertNotIn('refused', nginx.error_log())
        subjects = Counter(recorder.parsed(i)['Subject'] for i in range(len(recorder.messages)))
        self.assertEqual(subjects, Counter(f'message {i}' for i in range(LOAD_REQUESTS)))

    def test_4_a_stop_waits_for_the_delivery_in_flight(self):
        sink = SmtpSink()
        sink.recorder = HeldRecorder()
        sink.controller.handler = sink.recorder
        with sink as recorder:
            self.configure(recorder.port, user='')
            reply = {}
            caller = threading.Thread(target=lambda: reply.update(r=self.post('held')),
                                      daemon=True)
            caller.start()
            self.assertTrue(recorder.data_started.wait(20))
            stopper = threading.Thread(
                target=lambda: self.container.must('systemctl stop ferrypost.service'),
                daemon=True)
            stopper.start()
            deadline = time.monotonic() + 10
            while self.show('ferrypost.service', 'ActiveState') != 'deactivating' and \
                    time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(self.show('ferrypost.service', 'ActiveState'), 'deactivating')
            recorder.release.set()
            caller.join(30)
            stopper.join(30)
            self.assertEqual(reply['r'][0], 200)
            self.assertTrue(reply['r'][1]['success'])
            self.assertEqual(self.show('ferrypost.service', 'Result'), 'success')
            self.assertEqual(self.show('ferrypost.service', 'ExecMainStatus'), '0')
            # The socket stayed: the next caller starts the service again.
            status, _ = self.post('after the stop')
            self.assertEqual(status, 200)

    def test_5_upgrade_restarts_the_service_not_the_socket_and_purge_leaves_nothing(self):
        c = self.container
        unpacked = os.path.join(self.work, 'next')
        run('dpkg-deb', '-R', self.root.path('/root/ferrypost.deb'), unpacked)
        control = os.path.join(unpacked, 'DEBIAN', 'control')
        with open(control) as f:
            text = f.read().replace('\nVersion: ', '\nVersion: 9:', 1)
        with open(control, 'w') as f:
            f.write(text)
        run('dpkg-deb', '--root-owner-group', '-b', unpacked, self.root.path('/root/next.deb'))
        c.must('systemctl start ferrypost.service')
        service_pid = self.show('ferrypost.service', 'MainPID')
        socket_since = self.show('ferrypost.socket', 'ActiveEnterTimestampMonotonic')
        c.must('dpkg -i /root/next.deb')
        self.assertNotEqual(self.show('ferrypost.service', 'MainPID'), service_pid)
        self.assertEqual(self.show('ferrypost.service', 'ActiveState'), 'active')
        self.assertEqual(self.show('ferrypost.socket', 'ActiveEnterTimestampMonotonic'),
                         socket_since)

        c.must('dpkg --purge ferrypost')
        for unit in ('ferrypost.socket', 'ferrypost.service'):
            self.assertNotEqual(c.sh(f'systemctl is-active {unit}').stdout.strip(), 'active')
        self.assertEqual(c.sh('pgrep -x ferrypost').stdout, '')
        with self.assertRaises(OSError):
            socket.create_connection(('127.0.0.1', 8080), timeout=2).close()
        self.assertEqual(c.must('find /etc/systemd/system -xtype l'), '')
        self.assertEqual(c.sh('ls /etc/ferrypost /etc/default/ferrypost').returncode, 2)


if __name__ == '__main__':
    unittest.main()
