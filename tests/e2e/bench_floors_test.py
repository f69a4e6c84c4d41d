# SPDX-License-Identifier: MIT
"""The benchmark's floor programs do the work they stand for: floor_parse builds the sender's requests byte for
byte as the sender sends them (escapes, quoted tokens, blanks, line ends, lines skipped, 250 values a
request); floor_sink answers every framed request and drops what is not one; floor_client's exchanges in
both modes and floor_tls's in both modes complete against them, cert resuming every handshake after the
first, with the negotiated group printed."""
import os
import re
import socket
import struct
import subprocess
import tempfile
import threading
import unittest

from tls_peers import make_material

BIN = os.path.abspath(os.environ.get("OSTREL_BIN_DIR", "build/bin"))
FLOORS = ("floor_sink", "floor_client", "floor_parse", "floor_tls", "gen_lines")
HAVE_FLOORS = all(os.access(os.path.join(BIN, name), os.X_OK) for name in FLOORS)
WARM_UP = 20  # floor_client's unmeasured exchanges before the timed ones
ANSWER = b'{"response":"success","info":"processed: 250; failed: 0; total: 250; seconds spent: 0.000001"}'

# input lines whose requests must come out as the sender's: the tokens' forms and what the JSON escapes
LINES = [
    b"host1 some.key[param1] 10000.001",
    b'"quoted host" "key with \\"quotes\\" and \\\\" "value \\n with a line feed"',
    b"h/2 k/2 a/b",                                      # slashes are escaped
    b"h3 k3 rest of the line,  inner blanks kept  ",     # the value is the rest of the line
    b"h4\tk4\t\tvalue after tabs\r",                      # tabs between tokens, a carriage return trimmed
    b"h5 k5 \x01\x1f\x7f \xc3\xa9 \\ backslash",          # control bytes as \u00xx, others as they are
    b"h6 k6 \"quoted value\"",
    b"only-host",                                        # skipped: no key
    b"h7 key-without-value",                             # skipped: no value
    b'"unclosed k v',                                    # skipped: the quote is not closed
    b"h8 " + b"k" * 300 + b" " + b"v" * 1000,            # long tokens
]


def run(args, timeout=120):
    proc = subprocess.run(args, capture_output=True, timeout=timeout)
    if proc.returncode != 0:
        raise AssertionError("%s failed (%d): %s" % (args[0], proc.returncode, proc.stderr.decode()))
    return proc.stdout.decode()


def field(text, name):
    m = re.search(r"\b%s=(\S+)" % name, text)
    if not m:
        raise AssertionError("no %s in %r" % (name, text))
    return m.group(1)


def answered(requests):
    """A one-shot recording peer: receives up to `requests` framed requests, answers each with success."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(60)
    got = []

    def serve():
        for _ in range(requests):
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(60)
                data = b""
                while len(data) < 13 or len(data) < 13 + struct.unpack("<Q", data[5:13])[0]:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                got.append(data)
                conn.sendall(b"RORI\x01" + struct.pack("<Q", len(ANSWER)) + ANSWER)
        listener.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    return listener.getsockname()[1], got, thread


class Server:
    """A floor server started for one test: its port from its first line, stopped by its pid."""

    def __init__(self, test, args, env=None):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                     env=env)
        test.addCleanup(self.stop)
        self.port = self.proc.stdout.readline().decode().strip()
        test.assertTrue(self.port.isdigit(), "%s told no port" % args[0])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            _, err = self.proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate()
        return err.decode()


@unittest.skipUnless(HAVE_FLOORS, "the floors are built with OSTREL_BENCH")
class Floors(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="ostrel-floors-")
        self.addCleanup(self.tmp.cleanup)

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def test_parse_builds_the_senders_request(self):
        # 400 lines: 291 values, one full request of 250 and a second one; the dump is the first
        lines = (LINES * 40)[:400]
        with open(self.path("in.txt"), "wb") as f:
            f.write(b"\n".join(lines) + b"\n")
        out = run([os.path.join(BIN, "floor_parse"), self.path("in.txt"), self.path("first")])
        skipped = sum(1 for line in lines if line.startswith((b"only-host", b"h7 ", b'"unclosed')))
        self.assertEqual(int(field(out, "lines")), 400)
        self.assertEqual((int(field(out, "skipped")), int(field(out, "values"))), (skipped, 400 - skipped))
        self.assertEqual(int(field(out, "requests")), 2)

        port, got, thread = answered(2)
        run([os.path.join(BIN, "ostrel_sender"), "-z", "127.0.0.1", "-p", str(port), "-i", self.path("in.txt")])
        thread.join(60)
        with open(self.path("first"), "rb") as f:
            self.assertEqual(f.read(), got[0])
        self.assertEqual(int(field(out, "request_bytes")), sum(len(g) - 13 for g in got))

    def test_parse_of_an_input_without_a_last_line_feed(self):
        with open(self.path("in.txt"), "wb") as f:
            f.write(b"h1 k1 v1\nh2 k2 v2")
        out = run([os.path.join(BIN, "floor_parse"), self.path("in.txt"), self.path("first")])
        self.assertEqual((field(out, "values"), field(out, "requests")), ("2", "1"))
        with open(self.path("first"), "rb") as f:
            self.assertTrue(f.read().endswith(b'"value":"v2"}]}'))

    def test_gen_lines_gives_lines_the_sender_takes(self):
        with open(self.path("in.txt"), "w") as f:
            subprocess.run([os.path.join(BIN, "gen_lines"), "600"], stdout=f, check=True, timeout=60)
        with open(self.path("in.txt")) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 600)
        self.assertTrue(all(re.fullmatch(r"host\d+ some\.key\[param\d+\] \d+\.\d{3}", line) for line in lines))
        out = run([os.path.join(BIN, "floor_parse"), self.path("in.txt")])
        self.assertEqual((field(out, "values"), field(out, "requests")), ("600", "3"))

    def test_sink_answers_requests_and_drops_the_rest(self):
        sink = Server(self, [os.path.join(BIN, "floor_sink"), "0", "120"])
        body = b'{"request":"sender data","data":[]}'
        request = b"RORI\x01" + struct.pack("<Q", len(body)) + body
        cases = [
            ("a request in one write", [request], True),
            ("a request byte by byte", [bytes([b]) for b in request], True),
            ("not a frame", [b"GET / HTTP/1.0\r\n\r\n"], False),
            ("two requests on one connection", [request + request], False),
            ("a length beyond any request", [b"RORI\x01" + struct.pack("<Q", 1 << 40)], False),
        ]
        for name, pieces, answers in cases:
            with self.subTest(name), socket.create_connection(("127.0.0.1", int(sink.port)), timeout=30) as s:
                for piece in pieces:
                    s.sendall(piece)
                data = b""
                while True:
                    try:
                        chunk = s.recv(4096)
                    except ConnectionResetError:
                        break
                    if not chunk:
                        break
                    data += chunk
                expected = b"RORI\x01" + struct.pack("<Q", len(ANSWER)) + ANSWER if answers else b""
                self.assertEqual(data, expected)
        self.assertIn("2 requests answered, 3 connections dropped", sink.stop())

    def test_client_exchanges_in_both_modes(self):
        sink = Server(self, [os.path.join(BIN, "floor_sink"), "0", "120"])
        for mode in (["seq"], ["epoll", "1"], ["epoll", "8"]):
            with self.subTest(mode=mode):
                out = run([os.path.join(BIN, "floor_client"), sink.port, "100", "82", *mode])
                self.assertEqual(field(out, "iterations"), "100")
                self.assertGreater(float(field(out, "total_s")), 0)
        # each run also made its unmeasured warm-up exchanges
        self.assertIn("%d requests answered, 0 connections dropped" % (3 * (100 + WARM_UP)), sink.stop())

    def test_client_request_has_the_size_asked_for(self):
        port, got, thread = answered(WARM_UP + 1)
        run([os.path.join(BIN, "floor_client"), str(port), "1", "120", "seq"], timeout=60)
        thread.join(60)
        self.assertEqual(len(set(got)), 1, "one request, built once")
        body = got[0][13:]
        self.assertEqual(body.count(b'"host":'), 250)
        self.assertAlmostEqual(len(body) / 250, 120, delta=1)
        self.assertTrue(body.startswith(b'{\n\t"request":"sender data",\n\t"data":[\n\t\t{\n\t\t\t"host":"host1",'))

    def test_tls_exchanges_in_both_modes(self):
        material = make_material()
        self.addCleanup(subprocess.run, ["rm", "-rf", material])
        empty = self.path("empty.cnf")
        open(empty, "w").close()
        env = dict(os.environ, OPENSSL_CONF=empty)  # OpenSSL's own defaults: X25519 first
        m = lambda name: os.path.join(material, name)
        server_files = {"psk": [m("psk.hex")], "cert": [m("server.crt"), m("server.key")]}
        client_file = {"psk": m("psk.hex"), "cert": m("ca.crt")}
        for mode in ("psk", "cert"):
            server = Server(self, [os.path.join(BIN, "floor_tls"), "server", "0", mode, "3", "120",
                                   *server_files[mode]], env)
            for k in ("1", "4"):
                with self.subTest(mode=mode, k=k):
                    proc = subprocess.run([os.path.join(BIN, "floor_tls"), "client", server.port, mode, "40", "82", k,
                                           client_file[mode]], capture_output=True, text=True, env=env, timeout=120)
                    self.assertEqual(proc.returncode, 0, proc.stderr)
                    self.assertEqual(field(proc.stdout, "version"), "TLSv1.3")
                    self.assertEqual(field(proc.stdout, "group"), "x25519")
                    if mode == "cert":
                        self.assertEqual(field(proc.stdout, "resumed"), "40")
            self.assertIn("group=x25519", server.stop())

    def test_tls_client_refuses_a_server_it_cannot_trust(self):
        material = make_material()
        self.addCleanup(subprocess.run, ["rm", "-rf", material])
        m = lambda name: os.path.join(material, name)
        server = Server(self, [os.path.join(BIN, "floor_tls"), "server", "0", "cert", "1", "60", m("server.crt"),
                               m("server.key")])
        proc = subprocess.run([os.path.join(BIN, "floor_tls"), "client", server.port, "cert", "5", "82", "1",
                               m("other-ca.crt")], capture_output=True, text=True, timeout=60)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("handshake", proc.stderr)


if __name__ == "__main__":
    unittest.main()
