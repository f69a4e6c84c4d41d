# SPDX-License-Identifier: MIT
"""ostrel_sender's requests in flight at once on one loop: a retry's back-off holds up no other request, a name
that moves to a new address is looked up once for all of them, a silent name server and TLS peers that stall
or send garbage end every request on time, and 10,000 random values over TLS reach the trapper byte for
byte."""
import json
import os
import random
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from sender_delivery_test import DeliveryCase, send
from sender_exchange_test import SENDER, SENDING_FAILED, frame, read_request
from sender_families_test import CAN_UNSHARE, with_hosts
from sender_parallel_test import SUCCESS, ConcurrentServer, lines
from tls_peers import make_material
from trapper_test import Trapper


class Engine(DeliveryCase):
    def test_a_retry_waits_alone(self):
        """The second request is reset once and waits about a second for its retry; the 60 others are all
        delivered before that back-off ends."""
        arrivals = []

        def second_reset_once(server, index, values):
            arrivals.append((time.monotonic(), values[0]["key"]))
            if "k250" == values[0]["key"] and 1 == sum(1 for _, k in arrivals if "k250" == k):
                return None
            return SUCCESS % len(values)

        server = ConcurrentServer(second_reset_once)
        self.addCleanup(server.close)
        rc, out, err = send("-z", "127.0.0.1", "-p", str(server.port), "--parallel", "8", "--retries", "1", "-i",
                            self.input_file(lines(61 * 250)), backoff_ms=1000)
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.endswith("sent: 15250; skipped: 0; total: 15250\n"))
        retried = [t for t, k in arrivals if "k250" == k]
        others = [t for t, k in arrivals if "k250" != k]
        self.assertEqual((len(retried), len(others)), (2, 60))
        self.assertLess(max(others), retried[1])

    def test_a_request_that_fails_as_it_starts_ends_the_run(self):
        """The server takes the first request and then listens no more: the next connect is refused at
        once, while it starts, and the run ends with the failure instead of waiting for the next event."""
        for extra in ([], ["--parallel", "2"]):
            with self.subTest(extra=extra):
                sock = socket.socket()
                sock.bind(("127.0.0.1", 0))
                sock.listen(1)
                port = sock.getsockname()[1]

                def serve_one():
                    conn, _ = sock.accept()
                    sock.close()
                    read_request(conn)
                    conn.sendall(frame(SUCCESS % 250))
                    conn.close()

                t = threading.Thread(target=serve_one, daemon=True)
                t.start()
                rc, out, err = send(*extra, "-z", "127.0.0.1", "-p", str(port), "-i",
                                    self.input_file(lines(2 * 250)), timeout=30)
                t.join(5)
                self.assertEqual(rc, 255, err)
                self.assertTrue(out.endswith(SENDING_FAILED), out)

    def test_a_name_that_moves_is_looked_up_once_for_all(self):
        if not CAN_UNSHARE:
            self.skipTest("no mount namespace for a private hosts file (needs root and unshare)")
        first = Trapper("-l", "127.0.0.1", output=os.path.join(self.dir, "first"))
        self.addCleanup(first.kill)
        second = Trapper("-l", "127.0.0.2", "-p", str(first.port), output=os.path.join(self.dir, "second"))
        self.addCleanup(second.kill)
        hosts = os.path.join(self.dir, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 moving.test\n")
        trace = os.path.join(self.dir, "trace")
        proc = subprocess.Popen(with_hosts(hosts, ["strace", "-f", "-qq", "-o", trace, "-e",
                                                   "trace=fork,vfork,clone,clone3", SENDER, "-z", "moving.test",
                                                   "-p", str(first.port), "--parallel", "4", "-i", "-"]),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))

        def values_in(t):
            with open(t.output, encoding="utf-8") as f:
                return len(f.read().splitlines())

        def wait_for(t, count):
            deadline = time.monotonic() + 30
            while values_in(t) < count and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertEqual(values_in(t), count)

        try:
            proc.stdin.write("".join("h k%d v\n" % i for i in range(1000)).encode())
            proc.stdin.flush()
            wait_for(first, 1000)
            with open(hosts, "r+") as f:
                f.truncate(0)
                f.write("127.0.0.2 moving.test\n")
            first.kill()
            out, err = proc.communicate("".join("h k%d v\n" % i for i in range(1000, 4000)).encode(), timeout=60)
            wait_for(second, 3000)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        self.assertEqual(proc.returncode, 0, err)
        self.assertTrue(out.decode().endswith("sent: 4000; skipped: 0; total: 4000\n"), out)
        with open(trace) as f:
            children = [line for line in f if re.search(r"\b(fork|vfork|clone3?)\(", line)]
        # the first lookup and the one after the move (requests that failed together share it)
        self.assertLessEqual(len(children), 3, children)

    def test_a_silent_name_server_ends_every_request_on_time(self):
        if not CAN_UNSHARE:
            self.skipTest("no private namespaces (needs root and unshare)")
        source = self.input_file(lines(3 * 250))
        script = os.path.join(self.dir, "silent.py")
        with open(script, "w") as f:
            f.write(SILENT_NAME_SERVER)
        proc = subprocess.run(["unshare", "-m", "-n", sys.executable, script, self.dir, SENDER, "-v", "-z",
                               "stalled.resolver.test", "--parallel", "8", "--timeout", "2", "-i", source],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        if 77 == proc.returncode:
            self.skipTest(proc.stderr.decode())
        result = json.loads(proc.stdout.decode().splitlines()[-1])
        self.assertEqual(result["status"], 255, result)
        self.assertEqual(result["out"], SENDING_FAILED)
        self.assertIn("Warning: timeout while executing operation\n", result["err"])
        self.assertLess(result["seconds"], 5)
        self.assertGreater(result["queries"], 0)


# Run in namespaces of their own: the loopback up, a resolver configuration that sends every lookup to a
# TCP name server on 127.0.0.1:53 that never answers, and the sender; prints what it did as JSON.
SILENT_NAME_SERVER = r'''
import fcntl, json, os, socket, struct, subprocess, sys, time
work, argv = sys.argv[1], sys.argv[2:]
try:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    fcntl.ioctl(s, 0x8914, struct.pack("16sH", b"lo", 0x1 | 0x8 | 0x40))  # SIOCSIFFLAGS: up, loopback, running
    for name, text in (("resolv.conf", "nameserver 127.0.0.1\noptions use-vc attempts:1 timeout:1\n"),
                       ("nsswitch.conf", "hosts: dns\n")):
        path = os.path.join(work, name)
        with open(path, "w") as f:
            f.write(text)
        subprocess.run(["mount", "--bind", path, "/etc/" + name], check=True)
    server = socket.socket()
    server.bind(("127.0.0.1", 53))
    server.listen(16)
except Exception as e:
    print("no silent name server here: %s" % e, file=sys.stderr)
    sys.exit(77)
started = time.monotonic()
proc = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
seconds = time.monotonic() - started
server.setblocking(False)
queries = 0
try:
    while True:
        server.accept()[0].close()
        queries += 1
except OSError:
    pass
print(json.dumps({"status": proc.returncode, "out": proc.stdout.decode(), "err": proc.stderr.decode(),
                  "seconds": seconds, "queries": queries}))
'''


FIRST_INFO = 'info from server: "processed: 250; failed: 0"\n'


class TlsPeersUnderParallel(DeliveryCase):
    @classmethod
    def setUpClass(cls):
        cls.material = make_material()

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.material], check=True)

    def m(self, name):
        return os.path.join(self.material, name)

    def tls_peer(self, later):
        """A peer whose first connection is a real TLS server (Python's ssl module) that answers success, and
        whose later connections do what later(conn) does with the raw socket."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.m("server.crt"), self.m("server.key"))
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        sock.listen(64)
        conns = []
        done = threading.Event()

        def serve():
            first = True
            while not done.is_set():
                try:
                    conn, _ = sock.accept()
                except OSError:
                    return
                conns.append(conn)
                if first:
                    first = False
                    try:
                        tls = ctx.wrap_socket(conn, server_side=True)
                        read_request(tls)
                        tls.sendall(frame(SUCCESS % 250))
                        tls.close()
                    except (OSError, ssl.SSLError):
                        pass
                else:
                    threading.Thread(target=later, args=(conn,), daemon=True).start()

        t = threading.Thread(target=serve, daemon=True)
        t.start()

        def stop():
            done.set()
            sock.close()
            for c in conns:
                c.close()

        self.addCleanup(stop)
        return sock.getsockname()[1]

    def run_against(self, later, timeout):
        port = self.tls_peer(later)
        started = time.monotonic()
        rc, out, err = send("-vv", "-z", "127.0.0.1", "-p", str(port), "--tls", "cert", "--tls-ca", self.m("ca.crt"),
                            "--parallel", "4", "--timeout", str(timeout), "-i", self.input_file(lines(9 * 250)))
        return rc, out, err, time.monotonic() - started

    def test_handshakes_that_stall_end_at_the_deadline(self):
        def stall(conn):
            conn.settimeout(20)
            try:
                conn.recv(4096)  # the client's hello, then nothing
                conn.recv(1)
            except OSError:
                pass

        rc, out, err, seconds = self.run_against(stall, 2)
        self.assertEqual((rc, out), (255, FIRST_INFO + SENDING_FAILED), err)
        self.assertIn("Warning: timeout while executing operation\n", err)
        self.assertLess(seconds, 6)
        self.assertNotIn("Sanitizer", err)

    def test_garbage_after_the_server_hello_fails_the_handshake(self):
        rng = random.Random(5)

        def garbage(conn):
            try:
                conn.recv(4096)
                # a handshake record that starts like a server hello, then noise
                body = bytes([2, 0, 0, 70, 3, 3]) + bytes(rng.randrange(256) for _ in range(300))
                conn.sendall(b"\x16\x03\x03" + len(body).to_bytes(2, "big") + body)
                conn.sendall(bytes(rng.randrange(256) for _ in range(2000)))
                conn.recv(1)
            except OSError:
                pass
            finally:
                conn.close()

        rc, out, err, seconds = self.run_against(garbage, 10)
        self.assertEqual((rc, out), (255, FIRST_INFO + SENDING_FAILED), err)
        self.assertRegex(err, r"DEBUG: send value error: TLS handshake with \[\[127\.0\.0\.1\]:\d+\] failed: ")
        self.assertLess(seconds, 8)
        self.assertNotIn("Sanitizer", err)


def read_token(text, last):
    """One token of the sender's line format from text: (token, rest)."""
    text = text.lstrip(" \t")
    if text.startswith('"'):
        out, i = [], 1
        while text[i] != '"':
            if text[i] == "\\" and text[i + 1] in '"\\n':
                out.append("\n" if text[i + 1] == "n" else text[i + 1])
                i += 2
            else:
                out.append(text[i])
                i += 1
        return "".join(out), text[i + 1:].lstrip(" \t")
    if last:
        return text, ""
    end = min([p for p in (text.find(" "), text.find("\t")) if p >= 0] or [len(text)])
    return text[:end], text[end:].lstrip(" \t")


class RandomValuesOverTls(unittest.TestCase):
    def test_ten_thousand_values_through_parallel_requests(self):
        material = make_material()
        self.addCleanup(subprocess.run, ["rm", "-rf", material], check=True)
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        rng = random.Random(23)
        alphabet = 'abcXYZ019 "\\\t\u00e9\u4e2d\U0001f600.-_[]{},:'
        # one value in ten is long, so that most requests outgrow what a TLS session holds back at once
        sizes = [rng.randint(1, 40) if i % 10 else rng.randint(2000, 8000) for i in range(10000)]
        values = ["".join(rng.choice(alphabet) for _ in range(size)) for size in sizes]
        source = os.path.join(work.name, "values")
        with open(source, "w", encoding="utf-8") as f:
            for i, v in enumerate(values):
                f.write('h k%d "%s"\n' % (i, v.replace("\\", "\\\\").replace('"', '\\"')))
        output = os.path.join(work.name, "out")
        trapper = Trapper("--tls-accept", "cert", "--tls-cert", os.path.join(material, "server.crt"), "--tls-key",
                          os.path.join(material, "server.key"), output=output)
        self.addCleanup(trapper.kill)
        proc = subprocess.run([SENDER, "-z", "127.0.0.1", "-p", str(trapper.port), "--tls", "cert", "--tls-ca",
                               os.path.join(material, "ca.crt"), "--parallel", "8", "-i", source],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(proc.stdout.decode().endswith("sent: 10000; skipped: 0; total: 10000\n"))
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            with open(output, encoding="utf-8") as f:
                got = f.read().split("\n")[:-1]
            if len(got) >= 10000:
                break
            time.sleep(0.05)
        received = {}
        for line in got:
            host, rest = read_token(line, False)
            key, rest = read_token(rest, False)
            value, _ = read_token(rest, True)
            self.assertEqual(host, "h")
            received[int(key[1:])] = value
        self.assertEqual(len(got), 10000)
        self.assertEqual(received, dict(enumerate(values)))


if __name__ == "__main__":
    unittest.main()
