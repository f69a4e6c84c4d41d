# SPDX-License-Identifier: MIT
"""TLS peers that are not ours, for the end-to-end tests: stunnel as a server or a client in front of a plain
port, and openssl s_server; and the keys and certificates of tests/make_tls_material.sh. Every peer binds
port 0 on 127.0.0.1, is ready once it has told its port, and stops with the test."""
import os
import re
import shutil
import subprocess
import tempfile
import threading

SOURCE = os.path.abspath(os.environ.get("OSTREL_SOURCE_DIR", "."))
HAVE_PEERS = all(shutil.which(p) for p in ("stunnel", "openssl"))


def make_material():
    """A temporary directory holding the material; the caller removes it."""
    tmp = tempfile.mkdtemp(prefix="ostrel-tls-")
    subprocess.run([os.path.join(SOURCE, "tests", "make_tls_material.sh"), tmp], check=True, timeout=120)
    return tmp


class _Peer:
    """A process whose output is collected by a thread until a line tells the port."""

    def __init__(self, args, port_pattern, cwd=None, stdin=subprocess.DEVNULL):
        self.proc = subprocess.Popen(args, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     cwd=cwd)
        self.port = None
        self._lines = []
        self._lock = threading.Lock()
        self._ready = threading.Event()
        self._pattern = re.compile(port_pattern)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if not self._ready.wait(30) or self.port is None:
            self.stop()
            raise AssertionError("%s did not tell its port: %s" % (args[0], self.output()))

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace")
            with self._lock:
                self._lines.append(line)
            m = self._pattern.search(line)
            if m and self.port is None:
                self.port = int(m.group(1))
                self._ready.set()
        self._ready.set()

    def output(self):
        with self._lock:
            return "".join(self._lines)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(30)
        self._reader.join(10)
        for pipe in (self.proc.stdin, self.proc.stdout):
            if pipe is not None:
                pipe.close()


class Stunnel(_Peer):
    """stunnel with one service: a TLS server on 127.0.0.1:0 in front of the plain port `connect`, or with
    client=True a plain port in front of the TLS server `connect`. `options` are further lines of the
    service ("PSKsecrets = ...", "cert = ...")."""

    def __init__(self, workdir, connect, options, client=False):
        conf = os.path.join(workdir, "stunnel-%d.conf" % id(self))
        with open(conf, "w") as f:
            f.write("foreground = yes\npid =\ndebug = 6\n[service]\n")
            f.write("client = %s\naccept = 127.0.0.1:0\nconnect = 127.0.0.1:%d\n" % ("yes" if client else "no", connect))
            for line in options:
                f.write(line + "\n")
        super().__init__(["stunnel", conf], r"Service \[service\] \(FD=\d+\) bound to 127\.0\.0\.1:(\d+)")


def psk_secrets(workdir, identity, psk_file):
    """stunnel's PSKsecrets file: identity:key, readable by the owner only."""
    with open(psk_file) as f:
        key = f.read().strip()
    path = os.path.join(workdir, "secrets-%s.txt" % re.sub(r"\W", "_", identity))
    with open(path, "w") as f:
        f.write("%s:%s\n" % (identity, key))
    os.chmod(path, 0o600)
    return path


class SServer(_Peer):
    """openssl s_server on 127.0.0.1:0 with the given options; it answers nothing of our protocol, so it
    serves the handshakes that are to fail."""

    def __init__(self, *options):
        super().__init__(["openssl", "s_server", "-accept", "127.0.0.1:0", *options],
                         r"ACCEPT 127\.0\.0\.1:(\d+)", stdin=subprocess.PIPE)
