# SPDX-License-Identifier: MIT
"""ostrel_trapper on loopback: readiness and the port it tells, the request check and the framed answers,
the value lines, peer admission, the receive time limit against slow and hostile peers, the clean stop,
and its command line."""
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from sender_exchange_test import SENDER, frame, run

BIN_DIR = os.environ.get("OSTREL_BIN_DIR", "build/test/bin")
TRAPPER = os.path.join(BIN_DIR, "ostrel_trapper")

READY = re.compile(r"ostrel_trapper \[\d+\]: listening on ((?:[^,\s]+:\d+,)*[^,\s]+:\d+)\n")
INFO = re.compile(r"processed: (\d+); failed: (\d+); total: (\d+); seconds spent: \d+\.\d{6}$")
HEADER = b"RORI\x01"


def have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


HAVE_IPV6 = have_ipv6_loopback()


class Trapper:
    """A running ostrel_trapper: started on port 0, ready once it has told its address; standard error is
    collected by a thread so that the server never blocks on it."""

    def __init__(self, *args, output=None, preexec_fn=None, program=TRAPPER, cmd=None, stdout=subprocess.PIPE):
        self.output = output
        cmd = (cmd or [program, "-p", "0"]) + list(args)
        if output is not None:
            cmd += ["-o", output]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                                     preexec_fn=preexec_fn)
        self.addresses = []
        self._err = []
        self._err_lock = threading.Lock()
        self._ready = threading.Event()
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()
        if not self._ready.wait(30) or not self.addresses:
            self.kill()
            raise AssertionError("no readiness line: " + self.stderr())
        self.port = self.addresses[0][1]

    def _read_stderr(self):
        for raw in self.proc.stderr:
            line = raw.decode(errors="replace")
            with self._err_lock:
                self._err.append(line)
            m = READY.fullmatch(line)
            if m and not self._ready.is_set():
                for item in m.group(1).split(","):
                    addr, port = item.rsplit(":", 1)
                    self.addresses.append((addr.strip("[]"), int(port)))
                self._ready.set()
        self._ready.set()

    def stderr(self):
        with self._err_lock:
            return "".join(self._err)

    def wait_stderr(self, pattern, timeout=10):
        """Waits, bounded, until standard error holds the pattern."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if re.search(pattern, self.stderr()):
                return True
            time.sleep(0.01)
        return False

    def stop(self, sig=signal.SIGTERM):
        """Stops the server; returns its exit status and its standard output."""
        self.proc.send_signal(sig)
        out, _ = self.proc.communicate(timeout=30)
        self._reader.join(10)
        return self.proc.returncode, (out or b"").decode(errors="replace")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate(timeout=30)
        self._reader.join(10)


def exchange(port, data, source=None, timeout=20):
    """Sends raw bytes and reads until the server closes; returns the bytes received."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                  source_address=(source, 0) if source else None) as s:
        s.sendall(data)
        received = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            received += chunk
        return received


def exchange_rest(s):
    """What the server sends on an open connection until it closes it."""
    received = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return received
        received += chunk


def answer_of(received):
    """The JSON answer of a framed reply, checked against its header."""
    assert received[:5] == HEADER, received
    (length,) = struct.unpack("<Q", received[5:13])
    body = received[13:]
    assert len(body) == length, received
    return json.loads(body)


def request(*values, clock=None):
    doc = {"request": "sender data", "data": list(values)}
    if clock is not None:
        doc["clock"] = clock
    return json.dumps(doc).encode()


class TrapperCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.servers = []

    def tearDown(self):
        for t in self.servers:
            t.kill()
        self.tmp.cleanup()

    def start(self, *args, output=True, name="values.txt"):
        path = os.path.join(self.tmp.name, name) if output else None
        t = Trapper(*args, output=path)
        self.servers.append(t)
        return t

    def lines(self, t):
        with open(t.output, encoding="utf-8") as f:
            return f.read().splitlines()


class ServingTest(TrapperCase):
    def test_default_listen_addresses_are_the_loopbacks(self):
        t = self.start(output=False)
        loopbacks = [("127.0.0.1", t.port)] + ([("::1", t.port)] if HAVE_IPV6 else [])
        self.assertEqual(loopbacks, t.addresses)
        status, out = t.stop()
        self.assertEqual(0, status)
        self.assertEqual("", out)

    def test_values_become_lines_and_the_answer_counts_them(self):
        t = self.start()
        with open(t.output, "w") as f:
            f.write("kept\n")
        values = [
            {"host": "web1", "key": "load", "value": "1.5"},
            {"host": "web 2", "key": "k[\"a\"]", "value": "two words ", "clock": 1700000000},
            {"host": "web1", "key": "no value"},
            {"host": "web1", "key": "multi", "value": "a\nb"},
        ]
        answer = answer_of(exchange(t.port, frame(request(*values, clock=1700000001))))
        self.assertEqual("success", answer["response"])
        self.assertEqual(("3", "1", "4"), INFO.match(answer["info"]).groups())
        self.assertEqual(["kept", "web1 load 1.5", '"web 2" k["a"] 1700000000 two words ',
                          'web1 multi "a\\nb"'], self.lines(t))

        # an unframed request is read as well, and the next connection is served the same way
        answer = answer_of(exchange(t.port, request({"host": "h", "key": "k", "value": "v"})))
        self.assertEqual("processed: 1; failed: 0; total: 1", answer["info"].split("; seconds")[0])
        self.assertEqual("h k v", self.lines(t)[-1])
        self.assertEqual(0, t.stop()[0])

    def test_controls_cannot_forge_lines_or_reach_the_terminal(self):
        # a carriage return, NEL, U+2028, U+2029, ESC, DEL and C1 controls in host, key and value: each value
        # stays one line for any reader that splits lines, with no control byte, and ostrel_sender -T -i
        # reads each line back as one value, the escapes as their text
        values = [
            {"host": "web1", "key": "k", "value": "1\rweb1 system.cpu.load 99", "clock": 1700000000},
            {"host": "web1\r", "key": "a\u0085b", "value": "x\u2028y\u2029z", "clock": 1700000001},
            {"host": "h\x1b[31m", "key": "k\x7f", "value": "\x1b]0;title\x07\x9b2J", "clock": 1700000002},
            {"host": "h", "key": "k", "value": "tab\there\nand a line feed", "clock": 1700000003},
        ]
        t = self.start()
        answer = answer_of(exchange(t.port, frame(request(*values))))
        self.assertEqual(("4", "0", "4"), INFO.match(answer["info"]).groups())
        with open(t.output, "rb") as f:
            written = f.read()
        self.assertEqual([
            b'web1 k 1700000000 "1\\u000dweb1 system.cpu.load 99"',
            b'"web1\\u000d" "a\\u0085b" 1700000001 "x\\u2028y\\u2029z"',
            b'"h\\u001b[31m" "k\\u007f" 1700000002 "\\u001b]0;title\\u0007\\u009b2J"',
            b'h k 1700000003 "tab\there\\nand a line feed"',
        ], written.split(b"\n")[:-1])
        self.assertEqual(4, len(written.decode().splitlines()))
        self.assertFalse(set(written) & (set(range(0x20)) - {0x09, 0x0a} | {0x7f}), written)

        again = self.start(name="again.txt")
        status, out, err = run("-z", "127.0.0.1", "-p", str(again.port), "-T", "-i", t.output)
        self.assertEqual(0, status, err)
        self.assertTrue(out.endswith("sent: 4; skipped: 0; total: 4\n"), out)
        with open(again.output, "rb") as f:
            back = f.read().split(b"\n")[:-1]
        # the escapes come back as text (a backslash and its letters), each value on its line
        self.assertEqual([
            b'web1 k 1700000000 1\\u000dweb1 system.cpu.load 99',
            b'web1\\u000d a\\u0085b 1700000001 x\\u2028y\\u2029z',
            b'h\\u001b[31m k\\u007f 1700000002 \\u001b]0;title\\u0007\\u009b2J',
            b'h k 1700000003 "tab\there\\nand a line feed"',
        ], back)

    def test_standard_output_is_the_default_destination(self):
        t = self.start(output=False)
        exchange(t.port, frame(request({"host": "h", "key": "k", "value": "v"})))
        status, out = t.stop()
        self.assertEqual((0, "h k v\n"), (status, out))

    def test_malformed_requests_are_answered_failed(self):
        t = self.start()
        cases = [
            (b"not json", 'cannot parse request: Can\'t open JSON object "not json"'),
            (b'{"request":"agent data","data":[]}', 'unsupported request "agent data"'),
            (b'{"data":[]}', 'cannot find the "request" tag'),
            (b'{"request":"sender data","data":{}}', 'cannot find the "data" array'),
            (b'{"request":"sender data","data":[', "cannot parse request: Can't open JSON object"),
        ]
        for payload, reason in cases:
            with self.subTest(payload=payload):
                answer = answer_of(exchange(t.port, frame(payload)))
                self.assertEqual("failed", answer["response"])
                self.assertTrue(answer["info"].startswith(reason), answer["info"])
        self.assertEqual([], self.lines(t))
        self.assertEqual("success", answer_of(exchange(t.port, frame(request())))["response"])
        self.assertEqual(0, t.stop()[0])

    def test_two_listen_addresses(self):
        t = self.start("-l", "127.0.0.1,127.0.0.2")
        self.assertEqual(["127.0.0.1", "127.0.0.2"], [a for a, _ in t.addresses])
        for addr, port in t.addresses:
            with socket.create_connection((addr, port), timeout=20) as s:
                s.sendall(frame(request({"host": addr, "key": "k", "value": "v"})))
                s.shutdown(socket.SHUT_WR)
                self.assertIn(b'"response":"success"', s.recv(4096))
        self.assertEqual(["127.0.0.1 k v", "127.0.0.2 k v"], self.lines(t))

    def test_port_file(self):
        path = os.path.join(self.tmp.name, "port")
        t = self.start("-P", path)
        with open(path) as f:
            self.assertEqual("%d\n" % t.port, f.read())


class HostilePeerTest(TrapperCase):
    def test_silent_and_slow_peers_are_cut_off(self):
        t = self.start("-t", "1")
        silent = socket.create_connection(("127.0.0.1", t.port), timeout=20)
        slow = socket.create_connection(("127.0.0.1", t.port), timeout=20)
        slow.sendall(frame(b'{"request"', announced=100))
        try:
            # served while the two others still wait for their second to run out
            answer = answer_of(exchange(t.port, frame(request({"host": "h", "key": "k", "value": "v"}))))
            self.assertEqual("success", answer["response"])
            for s in (silent, slow):
                self.assertEqual(b"", s.recv(4096))
        finally:
            silent.close()
            slow.close()
        self.assertTrue(t.wait_stderr(r"closed: no whole request within 1 seconds"), t.stderr())
        self.assertEqual(["h k v"], self.lines(t))

    def test_huge_announced_length_is_refused(self):
        t = self.start()
        received = exchange(t.port, frame(b"{}", announced=1 << 40))
        if received:
            self.assertEqual({"response": "failed", "info": "cannot receive request"}, answer_of(received))
        self.assertTrue(t.wait_stderr(r"Message size 1099511627776 exceeds the maximum size 134217728 bytes"),
                        t.stderr())
        self.assertEqual("success", answer_of(exchange(t.port, frame(request())))["response"])

    def test_peer_text_cannot_forge_log_lines(self):
        t = self.start("-v")
        forged = b"ostrel_trapper [1]: listening on 192.0.2.1:1"
        answer = answer_of(exchange(t.port, frame(b'{"request":"\xff\n' + forged + b'\x1b[2J","data":[]}')))
        self.assertEqual({"response": "failed", "info": 'unsupported request "??%s?[2J"' % forged.decode()}, answer)
        self.assertTrue(t.wait_stderr(r"request from \[127\.0\.0\.1\] failed: "), t.stderr())
        self.assertNotIn("\n" + forged.decode(), t.stderr())
        # the debug line of the request shows its control characters escaped
        self.assertIn('DEBUG: request from [127.0.0.1]: {"request":"\ufffd\\n%s\\x1b[2J","data":[]}\n' % forged.decode(),
                      t.stderr())

    def test_connection_closed_without_request(self):
        t = self.start()
        socket.create_connection(("127.0.0.1", t.port), timeout=20).close()
        self.assertEqual("success", answer_of(exchange(t.port, frame(request())))["response"])


class ConcurrencyTest(TrapperCase):
    def test_idle_and_slow_connections_do_not_delay_a_sender(self):
        t = self.start("-t", "60")
        idle = [socket.create_connection(("127.0.0.1", t.port), timeout=20) for _ in range(100)]
        body = request({"host": "drip", "key": "k", "value": "slow"})
        drip = socket.create_connection(("127.0.0.1", t.port), timeout=20)
        stop = threading.Event()

        def dripping():
            # one byte a second, for as long as the test runs (bounded by the request's length)
            for byte in frame(body)[:-1]:
                if stop.wait(1):
                    return
                drip.send(bytes([byte]))

        dripper = threading.Thread(target=dripping, daemon=True)
        dripper.start()
        try:
            slowest = 0.0
            for i in range(1000):
                started = time.monotonic()
                answer = answer_of(exchange(t.port, frame(request({"host": "h", "key": "k", "value": str(i)}))))
                slowest = max(slowest, time.monotonic() - started)
                self.assertEqual("success", answer["response"])
            self.assertLess(slowest, 0.05)

            # ostrel_sender's requests are answered alike
            path = os.path.join(self.tmp.name, "in.txt")
            with open(path, "w") as f:
                f.write("".join("s k %d\n" % i for i in range(1000)))
            status, out, err = run("-z", "127.0.0.1", "-p", str(t.port), "-i", path)
            self.assertEqual(0, status, err)
            self.assertTrue(out.endswith("sent: 1000; skipped: 0; total: 1000\n"), out)
        finally:
            stop.set()
            dripper.join(5)
            for s in idle + [drip]:
                s.close()
        lines = self.lines(t)
        self.assertEqual(["h k %d" % i for i in range(1000)], lines[:1000])
        self.assertEqual(["s k %d" % i for i in range(1000)], lines[1000:])

    def test_each_connection_has_its_own_time_limit(self):
        t = self.start("-t", "2")
        first = socket.create_connection(("127.0.0.1", t.port), timeout=20)
        time.sleep(1)
        second = socket.create_connection(("127.0.0.1", t.port), timeout=20)
        try:
            started = time.monotonic()
            self.assertEqual(b"", first.recv(1))
            first_closed = time.monotonic() - started
            self.assertEqual(b"", second.recv(1))
            second_closed = time.monotonic() - started
        finally:
            first.close()
            second.close()
        self.assertLess(first_closed, 1.8)
        self.assertGreater(second_closed, 0.6)

    def test_the_limit_counts_from_the_accept_whatever_happens_later(self):
        # A opens, B opens 1.5 s later, A sends one byte 0.5 s after that: A's first byte moves it on, but
        # its limit still counts from its accept, so that it is closed at 4 s, before B
        t = self.start("-t", "4")
        a = socket.create_connection(("127.0.0.1", t.port), timeout=20)
        opened = time.monotonic()
        try:
            time.sleep(1.5)
            b = socket.create_connection(("127.0.0.1", t.port), timeout=20)
            try:
                time.sleep(0.5)
                a.sendall(HEADER[:1])
                self.assertEqual(b"", a.recv(1))
                a_closed = time.monotonic() - opened
                self.assertEqual(b"", b.recv(1))
                b_closed = time.monotonic() - opened
            finally:
                b.close()
        finally:
            a.close()
        self.assertGreater(a_closed, 3.8)
        self.assertLess(a_closed, 4.9)
        self.assertGreater(b_closed, 5.3)

    def test_connections_over_the_limit_are_closed_at_once(self):
        t = self.start("--max-connections", "5")
        idle = [socket.create_connection(("127.0.0.1", t.port), timeout=20) for _ in range(5)]
        try:
            for _ in range(3):
                # served no more: closed without an answer, long before the time limit
                started = time.monotonic()
                self.assertEqual(b"", exchange(t.port, frame(request({"host": "h", "key": "k", "value": "no"}))))
                self.assertLess(time.monotonic() - started, 5)
            self.assertTrue(t.wait_stderr(r"Warning: connection from \[127\.0\.0\.1\] closed at once: 5 connections "
                                          r"are open, the limit; 1 closed so far"), t.stderr())
        finally:
            for s in idle:
                s.close()
        # room again once the idle ones have gone
        deadline = time.monotonic() + 10
        while True:
            received = exchange(t.port, frame(request({"host": "h", "key": "k", "value": "yes"})))
            if received or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual("success", answer_of(received)["response"])
        self.assertEqual(["h k yes"], self.lines(t))


def plain_trapper(tmp):
    """A trapper built without the sanitizers, whose shadow memory no address-space limit leaves room for:
    the one under test when it is such a build, else one built here from the same sources."""
    cache = os.path.join(os.path.dirname(os.path.abspath(BIN_DIR)), "CMakeCache.txt")
    with open(cache) as f:
        if not any(line.strip() in ("OSTREL_SANITIZE:BOOL=ON", "OSTREL_SANITIZE:BOOL=1") for line in f):
            return TRAPPER
    source = os.environ.get("OSTREL_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))))
    build = os.path.join(tmp, "plain")
    subprocess.run(["cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DOSTREL_TESTS=OFF",
                    "-DOSTREL_SANITIZE=OFF"], check=True, capture_output=True, timeout=240)
    subprocess.run(["cmake", "--build", build, "--target", "ostrel_trapper", "-j", str(os.cpu_count() or 2)],
                   check=True, capture_output=True, timeout=600)
    return os.path.join(build, "bin", "ostrel_trapper")


class MemoryBoundTest(TrapperCase):
    FRAME = 128 << 20  # the largest frame the transport takes

    def big_request(self, port, results, i, barrier):
        """One 128 MiB request, sent a MiB at a time; its last bytes once every peer has sent the rest (or
        was closed), so that the trapper holds them all at once; what became of it in results[i]."""
        head = b'{"request":"sender data","data":[],"pad":"'
        tail = b'"}'
        chunk = b"y" * (1 << 20)
        rest = self.FRAME - len(head) - len(tail)
        waited = False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
                s.sendall(frame(head, announced=self.FRAME))
                for _ in range(rest // len(chunk)):
                    s.sendall(chunk)
                s.sendall(chunk[:rest % len(chunk)])
                waited = True
                barrier.wait()
                s.sendall(tail)
                received = b""
                while True:
                    data = s.recv(65536)
                    if not data:
                        break
                    received += data
            results[i] = answer_of(received)["response"] if received else "closed"
        except (ConnectionResetError, BrokenPipeError):
            results[i] = "closed"
        finally:
            if not waited:
                barrier.wait()

    def test_peers_cannot_exhaust_the_memory(self):
        # ten peers each sending a 128 MiB frame to a trapper that may take 1 GiB of address space: the
        # requests that would take the buffers past 256 MiB are refused, the others are served, and so is
        # a small request afterwards
        trapper = plain_trapper(self.tmp.name)
        output = os.path.join(self.tmp.name, "values.txt")
        limit = "ulimit -v 1048576 && exec \"$0\" \"$@\""
        t = Trapper(output=output, cmd=["sh", "-c", limit, trapper, "-p", "0", "-t", "120"])
        self.servers.append(t)
        results = [None] * 10
        barrier = threading.Barrier(10, timeout=200)
        threads = [threading.Thread(target=self.big_request, args=(t.port, results, i, barrier), daemon=True)
                   for i in range(10)]
        for th in threads:
            th.start()
        for th in threads:
            th.join(240)
        self.assertIsNone(t.proc.poll(), t.stderr())
        self.assertNotIn("out of memory", t.stderr())
        self.assertIn("success", results, t.stderr())
        self.assertIn("closed", results, t.stderr())
        self.assertEqual(set(), set(results) - {"success", "closed"}, results)
        self.assertRegex(t.stderr(), r"Warning: connection from \[127\.0\.0\.1\] closed: its request would take "
                                     r"the requests being received past 268435456 bytes; 1 closed so far\n")
        answer = answer_of(exchange(t.port, frame(request({"host": "h", "key": "k", "value": "after"}))))
        self.assertEqual("success", answer["response"])
        self.assertEqual(["h k after"], self.lines(t))

    def test_the_bound_is_a_setting(self):
        # a bound below one request refuses it alone; a request within it is served
        t = self.start("--max-buffered", "64K")
        small = answer_of(exchange(t.port, frame(request({"host": "h", "key": "k", "value": "v"}))))
        self.assertEqual("success", small["response"])
        self.assertEqual(b"", exchange(t.port, frame(request({"host": "h", "key": "k", "value": "v" * 70000}))))
        self.assertTrue(t.wait_stderr(r"closed: its request would take the requests being received past 65536 "
                                      r"bytes; 1 closed so far"), t.stderr())
        self.assertEqual(["h k v"], self.lines(t))
        for bad in ("0", "65535", "2T", "1X", ""):
            with self.subTest(bad=bad):
                proc = subprocess.run([TRAPPER, "--max-buffered", bad], capture_output=True, timeout=30)
                self.assertEqual(1, proc.returncode)
                self.assertIn('invalid buffered size "%s": a size from 64K to 1T is expected' % bad,
                              proc.stderr.decode())


class SlowOutputTest(TrapperCase):
    def test_a_stopped_reader_holds_up_no_answer(self):
        # the reader of standard output stops: the lines that the pipe and the trapper's buffer hold wait
        # for it with their requests, further requests are answered "failed" at once, and once the reader
        # goes on every waiting request is answered and its lines are written whole
        path = os.path.join(self.tmp.name, "read.txt")
        with open(path, "wb") as sink:
            reader = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=sink)
        self.addCleanup(reader.wait, 30)
        self.addCleanup(lambda: reader.poll() is None and os.kill(reader.pid, signal.SIGCONT))
        try:
            t = Trapper("-t", "60", stdout=reader.stdin)
        finally:
            reader.stdin.close()
        self.servers.append(t)
        os.kill(reader.pid, signal.SIGSTOP)

        value = "v" * 10000
        waiting, refused = [], None
        try:
            for i in range(80):
                s = socket.create_connection(("127.0.0.1", t.port), timeout=20)
                s.sendall(frame(request(*({"host": "h%d" % i, "key": "k%d" % j, "value": value} for j in range(10)))))
                s.shutdown(socket.SHUT_WR)
                if select.select([s], [], [], 0.5)[0]:
                    refused = answer_of(exchange_rest(s))
                    s.close()
                    break
                waiting.append(s)
            self.assertIsNotNone(refused, "never refused")
            self.assertEqual("failed", refused["response"])
            self.assertRegex(refused["info"], r"^cannot write values: the output is not being read \(\d+ bytes wait\)$")
            self.assertTrue(t.wait_stderr(r"Warning: values of \[127\.0\.0\.1\] refused: the output is not being "
                                          r"read, \d+ bytes wait for it; 1 requests refused so far"), t.stderr())
            # more than the pipe holds waits, at most the buffer
            self.assertGreater(len(waiting), 7)
            self.assertLess(len(waiting), 60)

            os.kill(reader.pid, signal.SIGCONT)
            for s in waiting:
                self.assertEqual("success", answer_of(exchange_rest(s))["response"])
        finally:
            for s in waiting:
                s.close()
        self.assertEqual(0, t.stop()[0])
        reader.wait(30)
        with open(path) as f:
            lines = f.read().splitlines()
        self.assertEqual(["h%d k%d %s" % (i, j, value) for i in range(len(waiting)) for j in range(10)], lines)


class AdmissionTest(TrapperCase):
    def test_only_allowed_peers_are_served(self):
        t = self.start("-a", "127.0.0.2")
        self.assertEqual(b"", exchange(t.port, frame(request({"host": "h", "key": "k", "value": "no"}))))
        self.assertTrue(t.wait_stderr(re.escape(
            "Warning: Connection from [127.0.0.1] rejected. Allowed server is [127.0.0.2].")), t.stderr())

        answer = answer_of(exchange(t.port, frame(request({"host": "h", "key": "k", "value": "yes"})),
                                    source="127.0.0.2"))
        self.assertEqual("success", answer["response"])
        self.assertEqual(["h k yes"], self.lines(t))


    def test_a_silent_name_server_holds_up_no_other_peer(self):
        # the allowed list names a host that only a name server that never answers could resolve: the
        # trapper looks it up in a child, so that a peer of the list's address is served at once, while a
        # peer that only the name could admit waits for the lookup and is refused when it ends
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("no mount namespace for a private resolver configuration (needs root and unshare)")
        dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(dns.close)
        try:
            dns.bind(("127.53.53.53", 53))
        except OSError as e:
            self.skipTest("no port 53 for a silent name server: %s" % e)
        resolv = os.path.join(self.tmp.name, "resolv.conf")
        nsswitch = os.path.join(self.tmp.name, "nsswitch.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.53.53.53\noptions timeout:30 attempts:1\n")
        with open(nsswitch, "w") as f:
            f.write("hosts: dns\n")
        script = 'mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /etc/nsswitch.conf && shift 2 && exec "$@"'
        allowed = "silent.example.test,127.0.0.1"
        t = Trapper("-t", "5", "-a", allowed, output=os.path.join(self.tmp.name, "values.txt"),
                    cmd=["unshare", "-m", "sh", "-c", script, "sh", resolv, nsswitch, TRAPPER, "-p", "0"])
        self.servers.append(t)

        waiting = socket.create_connection(("127.0.0.1", t.port), timeout=20, source_address=("127.0.0.2", 0))
        try:
            waiting.sendall(frame(request({"host": "h", "key": "k", "value": "name"})))
            for i in range(3):
                started = time.monotonic()
                answer = answer_of(exchange(t.port, frame(request({"host": "h", "key": "k", "value": str(i)}))))
                self.assertEqual("success", answer["response"])
                self.assertLess(time.monotonic() - started, 1.0)
            self.assertEqual(b"", waiting.recv(4096))
        finally:
            waiting.close()
        self.assertTrue(t.wait_stderr(re.escape("Warning: Connection from [127.0.0.2] rejected. Allowed server is [%s]."
                                                % allowed) + "|" + re.escape("connection from [127.0.0.2] closed: not "
                                                                             "admitted within 5 seconds")), t.stderr())
        self.assertEqual(["h k 0", "h k 1", "h k 2"], self.lines(t))


class LifecycleTest(TrapperCase):
    def test_stops_cleanly_on_sigint_and_sigterm(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                t = self.start()
                exchange(t.port, frame(request({"host": "h", "key": "k", "value": "v"})))
                self.assertEqual(0, t.stop(sig)[0])
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", t.port), timeout=20)

    def test_port_in_use(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen(1)
            port = busy.getsockname()[1]
            proc = subprocess.run([TRAPPER, "-p", str(port)], capture_output=True, timeout=30)
        self.assertEqual(1, proc.returncode)
        self.assertRegex(proc.stderr.decode(),
                         r"ostrel_trapper \[\d+\]: cannot listen: bind\(\) for \[\[127\.0\.0\.1\]:%d\] failed: " % port)

    def test_command_line(self):
        cases = [
            (["-h"], 255, r"Ostrel Trapper v\d+\.\d+\.\d+ \(revision [^)]+\) \([^)]+\)\n\nusage: ostrel_trapper "),
            (["-V"], 255, r"Ostrel Trapper v[^\n]+\nCompilation time: "),
            (["-x"], 255, r"^usage: ostrel_trapper "),
            (["-p", "70000"], 1, None),
            (["-p", "-1"], 1, None),
            (["-t", "0"], 1, None),
            (["-t", "301"], 1, None),
            (["-l", "localhost", "-p", "0"], 1, None),
            (["-l", "::1::2", "-p", "0"], 1, None),
            (["-m", "0"], 1, None),
            (["--max-connections", "65537"], 1, None),
        ]
        for args, status, out in cases:
            with self.subTest(args=args):
                proc = subprocess.run([TRAPPER, *args], capture_output=True, timeout=30)
                self.assertEqual(status, proc.returncode, proc.stderr)
                if out:
                    self.assertRegex(proc.stdout.decode(), out)
        # a listen address must be one that the system reads as an address: the dotted ones out of range
        # are refused with the listener's reason, not bound as the broadcast address
        for item in ("1.2.3.4.5", "999.1.1.1", "256.256.256.256", "127.0.0.1,1.2.3.256"):
            with self.subTest(listen=item):
                proc = subprocess.run([TRAPPER, "-l", item, "-p", "0"], capture_output=True, timeout=30)
                self.assertEqual(1, proc.returncode, proc.stderr)
                bad = item.split(",")[-1]
                self.assertRegex(proc.stderr.decode(), r"^ostrel_trapper \[\d+\]: cannot listen: incorrect IPv4 "
                                 r"address \[%s\]\n$" % re.escape(bad))
        # the option parser's complaint names the letter
        proc = subprocess.run([TRAPPER, "-x"], capture_output=True, timeout=30)
        self.assertRegex(proc.stderr.decode(), r"^ostrel_trapper \[\d+\]: illegal option -- x\n")
        # the help says where it listens by default
        proc = subprocess.run([TRAPPER, "-h"], capture_output=True, timeout=30)
        self.assertIn("Default is\n                                       127.0.0.1,::1", proc.stdout.decode())


def info_lines(out):
    return re.findall(r'^info from server: "([^"]*)"$', out, re.M)


class SenderTest(TrapperCase):
    """ostrel_sender delivering to ostrel_trapper."""

    def test_single_value(self):
        t = self.start()
        status, out, err = run("-z", "127.0.0.1", "-p", str(t.port), "-s", "web1", "-k", "load", "-o", "1.5")
        self.assertEqual(0, status, err)
        infos = info_lines(out)
        self.assertEqual(1, len(infos), out)
        self.assertEqual(("1", "0", "1"), INFO.match(infos[0]).groups())
        self.assertTrue(out.endswith("sent: 1; skipped: 0; total: 1\n"), out)
        self.assertEqual(["web1 load 1.5"], self.lines(t))

    def test_file_of_1001_lines(self):
        t = self.start()
        lines = ["host%d key.%d[a,b] value %d" % (i % 7, i, i) for i in range(1001)]
        lines[10] = '"two words" k "quoted value"'
        lines[20] = "- k from the default host"
        path = os.path.join(self.tmp.name, "in.txt")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        status, out, err = run("-z", "127.0.0.1", "-p", str(t.port), "-s", "dflt", "-i", path)
        self.assertEqual(0, status, err)
        counts = [INFO.match(i).groups() for i in info_lines(out)]
        self.assertEqual([("250", "0", "250")] * 4 + [("1", "0", "1")], counts)
        self.assertTrue(out.endswith("sent: 1001; skipped: 0; total: 1001\n"), out)

        expected = list(lines)
        expected[10] = '"two words" k quoted value'
        expected[20] = "dflt k from the default host"
        self.assertEqual(expected, self.lines(t))

    def test_rejected_peer(self):
        t = self.start("-a", "127.0.0.2")
        status, out, err = run("-z", "127.0.0.1", "-p", str(t.port), "-s", "h", "-k", "k", "-o", "v")
        self.assertEqual(255, status)
        self.assertEqual("Sending failed. Use option -vv for more detailed output.\n", out)
        self.assertTrue(t.wait_stderr(re.escape(
            "Connection from [127.0.0.1] rejected. Allowed server is [127.0.0.2].")), t.stderr())
        self.assertEqual([], self.lines(t))

        status, out, err = run("-z", "127.0.0.1", "-p", str(t.port), "-I", "127.0.0.2", "-s", "h", "-k", "k",
                                "-o", "v")
        self.assertEqual(0, status, err)
        self.assertEqual(["h k v"], self.lines(t))

    def test_failed_answer_is_a_failed_send(self):
        # the trapper cannot store the values and says so: the sender must not count them as delivered
        t = Trapper(output="/dev/full")
        self.servers.append(t)
        status, out, err = run("-vv", "-z", "127.0.0.1", "-p", str(t.port), "-s", "h", "-k", "k", "-o", "v")
        self.assertEqual(255, status)
        self.assertEqual("Sending failed. Use option -vv for more detailed output.\n", out)
        self.assertRegex(err, r'incorrect answer from server \[\{"response":"failed","info":"cannot write values: ')


if __name__ == "__main__":
    unittest.main()
