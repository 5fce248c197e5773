"""The Debian package made from this build by dpkg-buildpackage: what lintian says of it, the
files it holds with their owners and modes, units that systemd accepts and that confine the
service, shipped settings that start the service as the unit would, and an install, upgrade
and purge in a throwaway Debian root."""
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
BUILD_DIR = os.environ.get('FERRYPOST_BUILD_DIR', os.path.join(SOURCE_DIR, 'build', 'release'))
UNIT = 'lib/systemd/system/ferrypost.service'
SOCKET = 'lib/systemd/system/ferrypost.socket'
SETTINGS = 'etc/default/ferrypost'
PASSWORD = 'etc/ferrypost/smtp-password'


def run(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=240,
                          **kwargs).stdout


def read_settings(path):
    """KEY=VALUE lines as systemd's EnvironmentFile reads the simple ones."""
    settings = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith('#'):
                continue
            key, _, value = line.partition('=')
            if len(value) >= 2 and value[0] == value[-1] and value[0] in '"\'':
                value = value[1:-1]
            settings[key] = value
    return settings


def exec_start_argv(unit_path, settings, credentials):
    """ExecStart split into words first, then ${NAME} replaced inside each word, as systemd
    does: an empty or unset value still gives its word; %d is the credentials' folder."""
    with open(unit_path) as f:
        line = next(l for l in f if l.startswith('ExecStart='))
    words = line[len('ExecStart='):].split()
    words = [w.replace('%d', credentials) for w in words]
    return [re.sub(r'\$\{(\w+)\}', lambda m: settings.get(m.group(1), ''), w) for w in words]


def unit_lines(path, key):
    with open(path) as f:
        return [l.strip()[len(key) + 1:] for l in f if l.startswith(key + '=')]


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class ThrowawayRoot:
    """A Debian root for dpkg to install into and change at will: this host's own system seen
    through an overlay whose changes go to a folder of the test's, mounted afresh for each
    command in a mount namespace of its own, so the host never sees them. Needs root."""

    def __init__(self, folder):
        self.folder = folder
        for name in ('upper', 'work', 'merged'):
            os.mkdir(os.path.join(folder, name))

    def path(self, inside):
        """Where a file inside the root is kept once written there."""
        return os.path.join(self.folder, 'upper', inside.lstrip('/'))

    def run(self, command):
        f = self.folder
        script = (f'mount -t overlay overlay -o lowerdir=/,upperdir={f}/upper,workdir={f}/work '
                  f'{f}/merged && mount --rbind /dev {f}/merged/dev && '
                  f'mount -t proc proc {f}/merged/proc && mount -t tmpfs tmpfs {f}/merged/run && '
                  f'exec chroot {f}/merged /bin/sh -c "$0"')
        return subprocess.run(['unshare', '--mount', '--propagation', 'private', '/bin/sh', '-c',
                               script, command], capture_output=True, text=True, timeout=120)

    def exists(self, inside):
        return self.run(f'test -e {inside} || test -L {inside}').returncode == 0


def overlay_root_possible():
    if os.geteuid() != 0 or not shutil.which('unshare'):
        return False
    with tempfile.TemporaryDirectory() as folder:
        return ThrowawayRoot(folder).run('test -x /usr/bin/dpkg').returncode == 0


@unittest.skipUnless(shutil.which('dpkg-buildpackage') and shutil.which('dh'),
                     'dpkg-buildpackage or debhelper is missing: scripts/install-deps.sh')
class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='ferrypost-deb-')
        cls.deb = run('bash', os.path.join(SOURCE_DIR, 'scripts', 'build-deb.sh'),
                      BUILD_DIR, cls.work).strip()
        cls.root = os.path.join(cls.work, 'root')
        run('dpkg-deb', '-x', cls.deb, cls.root)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def test_holds_the_binary_the_unit_and_root_only_settings(self):
        files = {}
        for line in run('dpkg-deb', '-c', self.deb).splitlines():
            mode, owner, _size, _date, _time, path = line.split(maxsplit=5)
            self.assertEqual(owner, 'root/root', line)
            if not mode.startswith('d'):
                files[path] = mode
        self.assertEqual(files, {
            './usr/bin/ferrypost': '-rwxr-xr-x',
            './' + UNIT: '-rw-r--r--',
            './' + SOCKET: '-rw-r--r--',
            './' + SETTINGS: '-rw-------',
            './' + PASSWORD: '-rw-------',
            './usr/share/man/man8/ferrypost.8.gz': '-rw-r--r--',
            './usr/share/doc/ferrypost/changelog.gz': '-rw-r--r--',
            './usr/share/doc/ferrypost/copyright': '-rw-r--r--',
            './usr/share/lintian/overrides/ferrypost': '-rw-r--r--',
        })

    @unittest.skipUnless(shutil.which('lintian'), 'lintian is missing: scripts/install-deps.sh')
    def test_lintian_finds_nothing_unexplained(self):
        result = subprocess.run(['lintian', '--show-overrides', self.deb], capture_output=True,
                                text=True, timeout=240)
        # N: lines are the overrides' reasons, shown with them.
        tags = [l for l in result.stdout.splitlines() if l.strip() and not l.startswith('N:')]
        # Only the overrides shipped with a reason: the settings files are root's alone.
        self.assertEqual(tags, [
            'O: ferrypost: non-standard-file-perm 0600 != 0644 [etc/default/ferrypost]',
            'O: ferrypost: non-standard-file-perm 0600 != 0644 [etc/ferrypost/smtp-password]',
        ], result.stderr)

    @unittest.skipUnless(shutil.which('lintian'), 'lintian is missing: scripts/install-deps.sh')
    @unittest.skipIf(os.environ.get('FERRYPOST_SANITIZED') == '1',
                     'a sanitized build is not hardened: the release build is what ships')
    def test_binary_is_hardened(self):
        # Informational tags, which the test above does not see: a binary that parses what
        # any caller sends, built without them, lacks what every Debian daemon has.
        tags = ('hardening-no-bindnow', 'hardening-no-fortify-functions', 'hardening-no-relro',
                'hardening-no-pie')
        result = subprocess.run(['lintian', '--tags', ','.join(tags), self.deb],
                                capture_output=True, text=True, timeout=240)
        self.assertEqual(result.stdout, '', result.stderr)

    def test_manual_page_formats_cleanly_and_names_every_option(self):
        page = os.path.join(self.root, 'usr/share/man/man8/ferrypost.8.gz')
        result = subprocess.run(['man', '--warnings', '-l', page], capture_output=True,
                                text=True, timeout=60, env={**os.environ, 'MANWIDTH': '100'})
        self.assertEqual((result.returncode, result.stderr), (0, ''))
        usage = subprocess.run([os.path.join(BUILD_DIR, 'ferrypost'), '-help'],
                               capture_output=True, text=True, timeout=20).stderr
        options = re.findall(r'^  (-\w+)', usage, re.M)
        text = result.stdout.replace('\u2010', '-').replace('\u2212', '-')
        self.assertEqual([o for o in options if not re.search(re.escape(o) + r'\b', text)], [])

    def test_control_fields(self):
        with open(os.path.join(BUILD_DIR, 'CMakeCache.txt')) as f:
            version = re.search(r'^CMAKE_PROJECT_VERSION:STATIC=(.*)$', f.read(), re.M).group(1)
        self.assertEqual(run('dpkg-deb', '-f', self.deb, 'Package').strip(), 'ferrypost')
        self.assertEqual(run('dpkg-deb', '-f', self.deb, 'Version').strip(), version)
        depends = run('dpkg-deb', '-f', self.deb, 'Depends')
        for library in ('libc6', 'libssl3', 'libc-ares2'):
            self.assertIn(library, depends)
        control = os.path.join(self.work, 'control')
        run('dpkg-deb', '-e', self.deb, control)
        with open(os.path.join(control, 'conffiles')) as f:
            self.assertEqual(f.read().split(), ['/' + SETTINGS, '/' + PASSWORD])
        maintainer = run('dpkg-deb', '-f', self.deb, 'Maintainer')
        self.assertNotRegex(maintainer, r'root@|localhost')

    def systemd_analyze(self, *args):
        """systemd-analyze on the unpacked package, beside the host's targets and slices that
        the unit's dependencies name."""
        self.assertTrue(shutil.which('systemd-analyze'),
                        'systemd-analyze is missing: scripts/install-deps.sh installs systemd')
        units = os.path.join(self.root, os.path.dirname(UNIT))
        for name in os.listdir('/lib/systemd/system'):
            if name.endswith(('.target', '.slice')) and not os.path.exists(
                    os.path.join(units, name)):
                shutil.copy(os.path.join('/lib/systemd/system', name), units)
        return subprocess.run(['systemd-analyze', '--root=' + self.root, *args],
                              capture_output=True, text=True, timeout=60)

    def test_systemd_accepts_the_units(self):
        # The manual page they name is in the package, not necessarily on this host.
        result = self.systemd_analyze('verify', '--man=no', os.path.join(self.root, UNIT),
                                      os.path.join(self.root, SOCKET))
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ''))
        unit = os.path.join(self.root, UNIT)
        self.assertEqual(unit_lines(unit, 'Type'), ['notify'])
        self.assertEqual(unit_lines(os.path.join(self.root, SOCKET), 'ListenStream'),
                         ['127.0.0.1:8080'])
        # Above the longest stop: the request timeout (120 s) and 14 s.
        self.assertGreater(int(unit_lines(unit, 'TimeoutStopSec')[0]), 134)

    def test_unit_confines_the_service(self):
        unit = os.path.join(self.root, UNIT)
        # Exposure 1.5 at most, on systemd's scale of 10.
        result = self.systemd_analyze('security', '--offline=yes', '--threshold=15', unit)
        self.assertEqual(result.returncode, 0, result.stdout[-600:] + result.stderr)
        result = self.systemd_analyze('security', '--offline=yes', '--json=short', unit)
        self.assertEqual(result.returncode, 0, result.stderr)
        checks = {c['json_field']: c['set'] for c in json.loads(result.stdout)}
        required = ['UserOrDynamicUser', 'NoNewPrivileges', 'ProtectSystem', 'PrivateTmp',
                    'AmbientCapabilities', 'RestrictAddressFamilies_AF_PACKET',
                    'RestrictAddressFamilies_AF_NETLINK', 'RestrictAddressFamilies_OTHER']
        required += [field for field in checks if field.startswith('CapabilityBoundingSet_')]
        self.assertEqual([field for field in required if not checks[field]], [])
        self.assertIn('strict', next(c['description'] for c in json.loads(result.stdout)
                                     if c['json_field'] == 'ProtectSystem'))
        with open(os.path.join(self.root, UNIT)) as f:
            limit = re.search(r'^LimitNOFILE=(\d+)$', f.read(), re.M)
        self.assertGreaterEqual(int(limit.group(1)), 10000)

    def test_shipped_settings_start_a_service_that_keeps_its_own_smtp_server(self):
        settings = read_settings(os.path.join(self.root, SETTINGS))
        self.assertEqual(sorted(settings), ['BODY_MEMORY', 'DKIM_DOMAIN', 'DKIM_KEY',
                                            'DKIM_SELECTOR', 'IDEMPOTENCY_KEYS', 'LISTEN',
                                            'LOG_FORMAT', 'MAX_DELIVERIES', 'OPS_ADDR', 'PORT',
                                            'REQUEST_TIMEOUT', 'SMTP_FALLBACK', 'SMTP_HELO',
                                            'SMTP_HOST', 'SMTP_OVERRIDE', 'SMTP_PIPELINING',
                                            'SMTP_POOL', 'SMTP_PORT', 'SMTP_USER'])
        self.assertEqual(settings['LISTEN'], '127.0.0.1')
        # An upgrade may keep an edited settings file from before the newer options.
        earlier = {key: settings[key] for key in ('PORT', 'SMTP_HOST', 'SMTP_PORT', 'SMTP_USER',
                                                  'SMTP_OVERRIDE')}
        earlier['SMTP_PASSWORD'] = ''
        for name, values in (('shipped', settings), ('from before the newer options', earlier)):
            with self.subTest(name):
                self.serve_and_refuse_an_override(dict(values))

    def test_a_password_left_in_old_settings_stops_the_start(self):
        # Signing in without it would fail every delivery; the start says why instead.
        credentials = tempfile.mkdtemp(dir=self.work)
        with open(os.path.join(credentials, 'smtp-password'), 'w') as f:
            f.write('new\n')
        settings = read_settings(os.path.join(self.root, SETTINGS))
        settings.update(PORT=str(free_port()), SMTP_PASSWORD='old')
        argv = exec_start_argv(os.path.join(self.root, UNIT), settings, credentials)
        result = subprocess.run([self.root + argv[0]] + argv[1:], capture_output=True,
                                text=True, timeout=20)
        self.assertEqual(result.returncode, 2)
        self.assertIn('flags -smtppassword and -smtppasswordfile exclude each other',
                      result.stderr)

    @unittest.skipUnless(overlay_root_possible(),
                         'no throwaway root: needs root, unshare and overlay mounts')
    def test_install_upgrade_and_purge_in_a_throwaway_root(self):
        """What dpkg and the maintainer scripts leave behind. No systemd runs in the root, so
        they skip starting and stopping (the booted test covers those) but still make and
        remove the enable links."""
        root = ThrowawayRoot(tempfile.mkdtemp(dir=self.work))
        # The same package with a higher version, as the next release would be.
        unpacked = os.path.join(self.work, 'next')
        run('dpkg-deb', '-R', self.deb, unpacked)
        control = os.path.join(unpacked, 'DEBIAN', 'control')
        with open(control) as f:
            text = re.sub(r'^Version: (.*)$', r'Version: \1+next', f.read(), flags=re.M)
        with open(control, 'w') as f:
            f.write(text)
        os.makedirs(root.path('/root'), exist_ok=True)
        shutil.copy(self.deb, root.path('/root/ferrypost.deb'))
        run('dpkg-deb', '--root-owner-group', '-b', unpacked, root.path('/root/next.deb'))
        links = ['/etc/systemd/system/sockets.target.wants/ferrypost.socket',
                 '/etc/systemd/system/multi-user.target.wants/ferrypost.service']

        def dpkg(*args):
            result = root.run('dpkg ' + ' '.join(args))
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

        dpkg('-i', '/root/ferrypost.deb')
        for link in links:
            self.assertEqual(os.readlink(root.path(link)),
                             '/lib/systemd/system/' + os.path.basename(link))
        # The operator's edits survive an upgrade, with no question asked.
        with open(root.path('/' + SETTINGS), 'a') as f:
            f.write("SMTP_HOST=relay.example.org\n")
        with open(root.path('/' + PASSWORD), 'w') as f:
            f.write('s3cret\n')
        dpkg('-i', '/root/next.deb')
        status = root.run("dpkg-query -W -f='${Version} ${Status}' ferrypost").stdout
        self.assertTrue(status.endswith('+next install ok installed'), status)
        with open(root.path('/' + SETTINGS)) as f:
            self.assertIn('SMTP_HOST=relay.example.org', f.read())
        with open(root.path('/' + PASSWORD)) as f:
            self.assertEqual(f.read(), 's3cret\n')
        self.assertEqual(oct(os.stat(root.path('/' + PASSWORD)).st_mode & 0o777), '0o600')
        for link in links:
            self.assertTrue(root.exists(link), link)

        dpkg('--purge', 'ferrypost')
        left = [p for p in ['/usr/bin/ferrypost', '/' + UNIT, '/' + SOCKET, '/' + SETTINGS,
                            '/etc/ferrypost', *links] if root.exists(p)]
        self.assertEqual(left, [])
        dangling = root.run('find /etc/systemd/system /var/lib/systemd -xtype l').stdout.split()
        self.assertEqual(dangling, [])
        state = root.run('grep -rl ferrypost /var/lib/systemd/deb-systemd-helper-enabled '
                         '/var/lib/systemd/deb-systemd-helper-masked').stdout.split()
        self.assertEqual(state, [])

    def serve_and_refuse_an_override(self, settings):
        port = free_port()
        settings['PORT'] = str(port)
        # The shipped password file, as systemd hands it over.
        credentials = tempfile.mkdtemp(dir=self.work)
        shutil.copy(os.path.join(self.root, PASSWORD), credentials)
        argv = exec_start_argv(os.path.join(self.root, UNIT), settings, credentials)
        self.assertEqual(argv[0], '/usr/bin/ferrypost')
        service = subprocess.Popen([self.root + argv[0]] + argv[1:],
                                   stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 20
            while True:
                self.assertIsNone(service.poll(), 'the service ended')
                try:
                    socket.create_connection(('127.0.0.1', port), timeout=1).close()
                    break
                except OSError:
                    self.assertLess(time.monotonic(), deadline, 'the service never listened')
                    time.sleep(0.1)
            # A caller naming its own server is not obeyed: overrides are off.
            conn = http.client.HTTPConnection('127.0.0.1', port, timeout=20)
            conn.request('POST', '/', body='{"from": "a@example.com", "to": ["b@example.com"],'
                                           ' "smtphost": "127.0.0.1", "smtpport": 1}')
            reply = conn.getresponse().read().decode()
            conn.close()
            self.assertEqual(reply.strip(), '{"error": "Missing smtp host data for sending"}')
        finally:
            service.kill()
            service.communicate(timeout=20)


if __name__ == '__main__':
    unittest.main()
