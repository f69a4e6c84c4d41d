"""ostrel_sender's settings that used to go wrong in silence, one table: timestamps that are not whole
numbers (skipped lines, not wrong times), TLS settings without a TLS mode (an error, not clear text), a bad
TLSMode named with its file and line, and --tls-groups against an ostrel_trapper that takes only some
groups. Each row runs the sender against a small recording peer of its own (or that trapper) and checks
the exit status, a line of the output and what the server received."""
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import unittest

from sender_exchange_test import SENDER
from trapper_test import TRAPPER, Trapper

NOT_A_TIME = "'Timestamp' is not a whole number from 0 to 18446744073709551615"
NEEDS_MODE = ("needs a TLS mode: give --tls psk or --tls cert (TLSMode in the configuration file), or --tls off "
              "to send in plain TCP")
BAD_GROUPS = ("a colon-separated list of key-exchange groups that OpenSSL knows is expected, such as "
              "X25519:P-256")
PSK = ["--tls", "psk", "--psk-identity", "sender one", "--psk-file", "{psk}"]
ONE_VALUE = ["-s", "h", "-k", "k", "-o", "v"]
SENT_ONE = "sent: 1; skipped: 0; total: 1"


def warning(text):
    return r"ostrel_sender \[\d+\]: Warning: " + re.escape(text)


def error(text):
    return r"ostrel_sender \[\d+\]: " + re.escape(text)


# name, arguments, configuration file (with an included file), input lines, the server (None: the recording
# peer; else the groups of an ostrel_trapper taking psk), exit status, lines that must appear (patterns,
# each a whole line of the output), values the server received ("host key [clock] value")
ROWS = [
    ("timestamps that are not whole numbers skip their lines",
     ["-v", "-T", "-i", "{input}"], None, None,
     "h k notanumber a\nh k -5 b\nh k 12abc c\nh k +5 d\nh k 18446744073709551616 e\nh k 1700000000 f\n", None,
     0, [warning("[line %d] %s" % (n, NOT_A_TIME)) for n in range(1, 6)] + [re.escape("sent: 1; skipped: 5; total: 6")],
     ["h k 1700000000 f"]),
    ("timestamps above 2147483647 are the number itself, up to the largest clock",
     ["-T", "-i", "{input}"], None, None,
     "h k 2147483648 a\nh k 4294967296 b\nh k 18446744073709551615 c\nh k 0007 d\n", None,
     0, [re.escape("sent: 4; skipped: 0; total: 4")],
     ["h k 2147483648 a", "h k 4294967296 b", "h k 18446744073709551615 c", "h k 7 d"]),
    ("--tls-ca without a TLS mode",
     ["--tls-ca", "/nonexistent/ca.pem", *ONE_VALUE], None, None, None, None,
     1, [error("--tls-ca " + NEEDS_MODE)], []),
    ("--tls-groups without a TLS mode",
     ["--tls-groups", "X25519", *ONE_VALUE], None, None, None, None,
     1, [error("--tls-groups " + NEEDS_MODE)], []),
    ("TLSCert of an included file without a TLS mode",
     ONE_VALUE, "Include={include}\n", "# client certificate\nTLSCert=/nonexistent/client.crt\n", None, None,
     1, [error("TLSCert in config file [{include}], line 2 " + NEEDS_MODE)], []),
    ("--tls off with a TLS setting sends in plain TCP",
     ["--tls", "off", "--psk-identity", "sender one", *ONE_VALUE], None, None, None, None,
     0, [re.escape(SENT_ONE)], ["h k v"]),
    ("TLSMode=off with a TLS setting sends in plain TCP",
     ["--tls-server-name", "other.example", *ONE_VALUE], "TLSMode=off\n", None, None, None,
     0, [re.escape(SENT_ONE)], ["h k v"]),
    ("a bad TLSMode is named with its file and line",
     ONE_VALUE, "Hostname=h\nInclude={include}\n", "\nTLSMode=bogus\n", None, None,
     1, [error('wrong value "bogus" of [TLSMode] in config file [{include}], line 2: off, psk or cert is expected')],
     []),
    ("a bad --tls keeps its message",
     ["--tls", "bogus", *ONE_VALUE], None, None, None, None,
     1, [error('invalid TLS mode "bogus": off, psk or cert is expected')], []),
    ("a bad TLSMode that the command line overrides",
     ["--tls", "off", *ONE_VALUE], "TLSMode=bogus\n", None, None, None,
     0, [re.escape(SENT_ONE)], ["h k v"]),
    ("--tls-groups that OpenSSL does not take",
     [*PSK, "--tls-groups", "X25519:bogus", *ONE_VALUE], None, None, None, None,
     1, [error('invalid --tls-groups "X25519:bogus": ' + BAD_GROUPS)], []),
    ("TLSGroups that OpenSSL does not take",
     ONE_VALUE, "TLSMode=psk\nPSKIdentity=sender one\nPSKFile={psk}\nTLSGroups=nonsense\n", None, None, None,
     1, [error('wrong value "nonsense" of [TLSGroups] in config file [{conf}], line 4: ' + BAD_GROUPS)], []),
    ("groups that the server does not take fail the handshake",
     ["-vv", *PSK, "--tls-groups", "X25519", *ONE_VALUE], None, None, None, "P-256",
     255, [r"ostrel_sender \[\d+\]: DEBUG: send value error: TLS handshake with \[\[127\.0\.0\.1\]:{port}\] failed: .+",
           re.escape("Sending failed. Use option -vv for more detailed output.")], []),
    ("groups that the server takes",
     ONE_VALUE, "TLSMode=psk\nPSKIdentity=sender one\nPSKFile={psk}\nTLSGroups=X25519:P-256\n", None, None, "P-256",
     0, [re.escape(SENT_ONE)], ["h k v"]),
]


class RecordingPeer:
    """Takes one framed request per connection on 127.0.0.1, records its values as "host key [clock]
    value" and answers success; stops with the test."""

    def __init__(self):
        self.values = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _read(self, conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise OSError("closed after %d of %d bytes" % (len(data), n))
            data += chunk
        return data

    def _serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with conn:
                conn.settimeout(30)
                try:
                    header = self._read(conn, 13)
                    assert header[:5] == b"RORI\x01", header
                    doc = json.loads(self._read(conn, struct.unpack("<Q", header[5:])[0]))
                    with self.lock:
                        self.values += [" ".join(str(d[k]) for k in ("host", "key", "clock", "value") if k in d)
                                        for d in doc["data"]]
                    answer = b'{"response":"success","info":"processed: 1; failed: 0"}'
                    conn.sendall(b"RORI\x01" + struct.pack("<Q", len(answer)) + answer)
                except (OSError, ValueError, AssertionError):
                    pass

    def received(self):
        with self.lock:
            return list(self.values)

    def close(self):
        self.stopping.set()
        self.thread.join(5)
        self.sock.close()


class SettingsFaults(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ostrel-settings-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.psk = self.path("psk.hex")
        with open(self.psk, "w") as f:
            f.write(os.urandom(32).hex() + "\n")
        os.chmod(self.psk, 0o600)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def server(self, groups):
        """The recording peer, or an ostrel_trapper that takes psk with these groups only: its port and a
        function that gives what it received."""
        if groups is None:
            peer = RecordingPeer()
            self.addCleanup(peer.close)
            return peer.port, peer.received
        output = self.path("trapper-values.txt")
        trapper = Trapper("--tls-accept", "psk", "--psk-identity", "sender one", "--psk-file", self.psk,
                          "--tls-groups", groups, output=output)
        self.addCleanup(trapper.kill)

        def received():
            trapper.stop()
            with open(output) as f:
                return f.read().splitlines()

        return trapper.port, received

    def test_rows(self):
        for name, args, conf, include, lines_in, groups, status, lines, received in ROWS:
            with self.subTest(name):
                port, got = self.server(groups)
                places = {"port": str(port), "psk": self.psk, "include": self.path("included.conf"),
                          "conf": self.path("sender.conf"), "input": self.path("input.txt")}
                fill = lambda text: re.sub(r"\{(\w+)\}", lambda m: places[m.group(1)], text)
                argv = ["-z", "127.0.0.1", "-p", str(port)] + [fill(a) for a in args]
                if conf is not None:
                    argv += ["-c", self.write("sender.conf", fill(conf))]
                if include is not None:
                    self.write("included.conf", fill(include))
                if lines_in is not None:
                    self.write("input.txt", lines_in)
                proc = subprocess.run([SENDER, *argv], stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                out = proc.stdout.decode(errors="replace") + proc.stderr.decode(errors="replace")
                self.assertEqual(proc.returncode, status, out)
                for line in lines:
                    # a place may hold characters of a pattern: it is put in as text
                    pattern = re.sub(r"\\\{(\w+)\\\}|\{(\w+)\}",
                                     lambda m: re.escape(places[m.group(1) or m.group(2)]), line)
                    self.assertRegex(out, r"(?m)^" + pattern + r"$")
                self.assertEqual(got(), received, out)

    def test_trapper_refuses_groups_that_openssl_does_not_take(self):
        proc = subprocess.run([TRAPPER, "-p", "0", "--tls-accept", "psk", "--psk-identity", "sender one",
                               "--psk-file", self.psk, "--tls-groups", "bogus"],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        self.assertEqual(proc.returncode, 1)
        self.assertRegex(proc.stderr.decode(), r"^ostrel_trapper \[\d+\]: " +
                         re.escape('invalid --tls-groups "bogus": ' + BAD_GROUPS) + "\n$")


if __name__ == "__main__":
    unittest.main()
