"""ostrel_sender against a server on 127.0.0.1 that records the raw bytes of every request and answers as
each case needs: the exact request of one value, the answer check, and every way the exchange can fail
(refused, reset while writing, hostile or broken answers, a worker ended by a signal, the alarm)."""
import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time
import unittest

SENDER = os.path.join(os.environ.get("OSTREL_BIN_DIR", "build/test/bin"), "ostrel_sender")

SENDING_FAILED = "Sending failed. Use option -vv for more detailed output.\n"


def frame(payload, announced=None):
    return b"RORI\x01" + struct.pack("<Q", len(payload) if announced is None else announced) + payload


def recv_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def read_request(conn):
    """One framed request, raw: header and payload."""
    header = recv_exactly(conn, 13)
    if len(header) < 13:
        return header
    (length,) = struct.unpack("<Q", header[5:13])
    return header + recv_exactly(conn, length)


def answer_with(answer, framed=True):
    def behaviour(server, conn):
        server.record(read_request(conn))
        conn.sendall(frame(answer) if framed else answer)

    return behaviour


def success(server, conn):
    server.record(read_request(conn))
    conn.sendall(frame(b'{"response":"success","info":"processed: 1; failed: 0"}'))


class TrapperServer:
    """A server on 127.0.0.1 with a port chosen by the system. Each accepted connection is handed to the
    behaviour (server, connection), which records what it read and answers; the connection is closed
    afterwards. Stops with the test."""

    def __init__(self, behaviour=success):
        self.behaviour = behaviour
        self.requests = []
        self.lock = threading.Lock()
        self.arrived = threading.Condition(self.lock)
        self.stopping = threading.Event()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.handle(conn)

    def handle(self, conn):
        """One connection, served before the next is accepted."""
        conn.settimeout(120)
        try:
            self.behaviour(self, conn)
        except OSError:
            pass
        finally:
            conn.close()

    def record(self, raw):
        with self.lock:
            self.requests.append(raw)
            self.arrived.notify_all()

    def wait_requests(self, count, timeout=20):
        with self.lock:
            self.arrived.wait_for(lambda: len(self.requests) >= count, timeout)
            return list(self.requests)

    def close(self):
        self.stopping.set()
        self.thread.join(5)
        self.sock.close()


def run(*args, stdin=None, timeout=60):
    proc = subprocess.run([SENDER, *args], input=stdin, stdin=None if stdin is not None else subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)
    return proc.returncode, proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace")


class ServerTestCase(unittest.TestCase):
    behaviour = staticmethod(success)

    def start_server(self, behaviour=None):
        server = TrapperServer(behaviour or self.behaviour)
        self.addCleanup(server.close)
        return server


class OneValue(ServerTestCase):
    def test_road_of_one_value(self):
        server = self.start_server()
        rc, out, err = run("-z", "127.0.0.1", "-p", str(server.port), "-s", "web1", "-k", "load", "-o", "1.5")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, 'info from server: "processed: 1; failed: 0"\nsent: 1; skipped: 0; total: 1\n')
        self.assertEqual(err, "")
        text = (b'{\n\t"request":"sender data",\n\t"data":[\n\t\t{\n\t\t\t"host":"web1",\n'
                b'\t\t\t"key":"load",\n\t\t\t"value":"1.5"}]}')
        self.assertEqual(server.requests, [frame(text)])

    def test_missing_setting_sends_nothing(self):
        server = self.start_server()
        cases = [
            (["-k", "load", "-o", "1"], "'Hostname' parameter required"),
            (["-s", "web1", "-o", "1"], "Key required"),
            (["-s", "web1", "-k", "load"], "Key value required"),
        ]
        for args, message in cases:
            with self.subTest(message=message):
                rc, out, err = run("-v", "-z", "127.0.0.1", "-p", str(server.port), *args)
                self.assertEqual(rc, 0)
                self.assertEqual(out, "sent: 0; skipped: 1; total: 1\n")
                self.assertRegex(err, r"ostrel_sender \[\d+\]: Warning: " + re.escape(message) + "\n")
        self.assertEqual(server.requests, [])

    def test_source_address(self):
        peers = []

        def behaviour(server, conn):
            peers.append(conn.getpeername()[0])
            success(server, conn)

        server = self.start_server(behaviour)
        rc, out, _ = run("-z", "127.0.0.1", "-p", str(server.port), "-I", "127.0.0.1", "-s", "h", "-k", "k", "-o", "v")
        self.assertEqual(rc, 0)
        self.assertEqual(peers, ["127.0.0.1"])
        rc, out, err = run("-vv", "-z", "127.0.0.1", "-p", str(server.port), "-I", "192.0.2.1", "-s", "h", "-k", "k",
                           "-o", "v")
        self.assertEqual(rc, 255)
        self.assertEqual(out, SENDING_FAILED)
        self.assertIn("DEBUG: send value error: bind() failed: [", err)


# A server given as an address is known before the first request, which then goes, like every request to
# known addresses, by a child that shares the sender's memory and leaves the judging of the answer to it; a
# name is looked up by a forked worker, which also judges the answer itself. Both must behave alike.
SERVER_TEXTS = ("127.0.0.1", "localhost")


class Answers(ServerTestCase):
    def send_one(self, behaviour, *extra, server_text="127.0.0.1"):
        server = self.start_server(behaviour)
        return run(*extra, "-z", server_text, "-p", str(server.port), "-s", "h", "-k", "k", "-o", "v")

    def test_answer_decides_the_status(self):
        def close_at_once(server, conn):
            server.record(read_request(conn))

        def half_then_close(server, conn):
            server.record(read_request(conn))
            conn.sendall(b'{"response":"succ')

        cases = [
            # (name, behaviour, status, standard output, warning text or None)
            ("success without info", answer_with(b'{"response":"success"}'), 0, "", None),
            ("unframed answer", answer_with(b'{"response":"success","info":"u"}', framed=False), 0,
             'info from server: "u"\n', None),
            ("escaped info", answer_with(b'{"info":"say \\"hi\\"\\tnow","response":"success"}'), 0,
             'info from server: "say "hi"\\tnow"\n', None),
            ("other members", answer_with(b'{"a":[1,{"b":2}],"response":"success","c":null}'), 0, "", None),
            ("letter case", answer_with(b'{"response":"Success"}'), 255, "",
             'incorrect answer from server [{"response":"Success"}]'),
            ("trailing blank", answer_with(b'{"response":"success "}'), 255, "", "incorrect answer from server ["),
            ("failed", answer_with(b'{"response":"failed","info":"no"}'), 255, "", "incorrect answer from server ["),
            ("null", answer_with(b'{"response":null}'), 255, "", "incorrect answer from server ["),
            ("number", answer_with(b'{"response":1}'), 255, "", "incorrect answer from server ["),
            ("no response", answer_with(b'{"info":"x"}'), 255, "", "incorrect answer from server ["),
            ("not JSON", answer_with(b"hello"), 255, "", "incorrect answer from server [hello]"),
            ("layout compacted", answer_with(b'{ "response" : "failed" }'), 255, "",
             'incorrect answer from server [{"response":"failed"}]'),
            ("NUL inside", answer_with(b'{"response":"success\x00"}'), 255, "", 'incorrect answer from server [{"'),
            ("close without answer", close_at_once, 255, "", "incorrect answer from server []"),
            ("data then close", half_then_close, 255, "", 'incorrect answer from server [{"response":"succ]'),
        ]
        for (name, behaviour, status, info, warning), server_text in ((c, t) for c in cases for t in SERVER_TEXTS):
            with self.subTest(name, server=server_text):
                rc, out, err = self.send_one(behaviour, "-v", server_text=server_text)
                self.assertEqual(rc, status, err)
                self.assertEqual(out, info + ("sent: 1; skipped: 0; total: 1\n" if 0 == status else SENDING_FAILED))
                if warning is None:
                    self.assertEqual(err, "")
                else:
                    self.assertIn(warning, err)
                self.assertNotIn("signal", err)

    def test_hostile_answers_and_lost_output(self):
        """What the server sends can neither reach an internal error, cut a text with an escaped NUL, nor
        reach the terminal raw; output that cannot be written is an error, never a signal."""
        summary = "sent: 1; skipped: 0; total: 1\n"
        hostile = (b'{"response":"success","info":"a\\nforged\r\\u001b[2J\x1b]0;t\x07\\u007f\\t\xc3\xa9 ok"}')
        shown = 'a\\nforged\\r\\x1b[2J\\x1b]0;t\\x07\\x7f\\t\xe9 ok'
        cases = [
            # (name, answer, verbosity, standard output, status, what it shows, messages on standard error)
            ("unknown escapes are dropped", b'{"response":"success","info":"a\\x\\q"}', [], "pipe", 0,
             'info from server: "a"\n' + summary, []),
            ("escaped NUL in the response", b'{"response":"success\\u0000failed"}', ["-v"], "pipe", 255,
             SENDING_FAILED, ['Warning: incorrect answer from server [{"response":"success\\u0000failed"}]']),
            ("escaped NUL in the name", b'{"response\\u0000x":"success"}', [], "pipe", 255, SENDING_FAILED, []),
            ("control characters are shown escaped", hostile, ["-vv"], "pipe", 0,
             'info from server: "%s"\n' % shown + summary,
             ["DEBUG: answer [%s]" % hostile.decode().replace("\r", "\\r").replace("\x1b", "\\x1b")
              .replace("\x07", "\\x07")]),
            ("a warning shows the answer escaped", b'{"response":"failed\x1b[2J\n"}', ["-v"], "pipe", 255,
             SENDING_FAILED, ['Warning: incorrect answer from server [{"response":"failed\\x1b[2J\\n"}]']),
            ("full disk", b'{"response":"success","info":"i"}', ["-v"], "full", 255, None,
             ["write error on standard output: [28] No space left on device"]),
            ("closed pipe", b'{"response":"success","info":"i"}', ["-v"], "closed", 255, None,
             ["write error on standard output: [32] Broken pipe"]),
        ]
        head = re.compile(r"ostrel_sender \[\d+\]: ")
        for name, answer, verbosity, target, status, shows, messages in cases:
            with self.subTest(name):
                server = self.start_server(answer_with(answer))
                args = [SENDER, *verbosity, "-z", "127.0.0.1", "-p", str(server.port), "-s", "h", "-k", "k", "-o", "v"]
                if target == "pipe":
                    proc = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                    out = proc.stdout.decode()
                else:
                    read_end, write_end = os.pipe()
                    if target == "closed":
                        os.close(read_end)
                        stdout = write_end
                    else:
                        os.close(read_end)
                        os.close(write_end)
                        stdout = os.open("/dev/full", os.O_WRONLY)
                    try:
                        proc = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                                              timeout=60)
                    finally:
                        os.close(stdout)
                    out = None
                err = proc.stderr.decode()
                self.assertEqual(proc.returncode, status, err)
                self.assertEqual(out, shows)
                lines = err.splitlines(keepends=True)
                self.assertTrue(all(head.match(line) and line.endswith("\n") for line in lines), err)
                self.assertEqual([head.sub("", line, count=1)[:-1] for line in lines], messages)
                self.assertEqual(len(server.wait_requests(1)), 1)

    def test_long_answers_in_a_run_of_requests(self):
        """Answers longer than the receive buffer's first 2 KiB, request after request: the same lines from
        both kinds of worker, and the request after a long answer is judged on its own answer."""
        sizes = [10, 2040, 2100, 70000, 300000, 10]

        def behaviour(server, conn):
            size = sizes[len(server.requests) % len(sizes)]
            server.record(read_request(conn))
            filler = (b"%d:" % size) + b"x" * size
            conn.sendall(frame(b'{"response":"success","info":"' + filler + b'"}'))

        lines = "".join("h k %d\n" % i for i in range(250 * len(sizes))).encode()
        outputs = []
        for server_text in SERVER_TEXTS:
            with self.subTest(server=server_text):
                server = self.start_server(behaviour)
                proc = subprocess.run([SENDER, "-vv", "-z", server_text, "-p", str(server.port), "-i", "-"],
                                      input=lines, capture_output=True, timeout=60)
                self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])
                out = proc.stdout.decode()
                infos = re.findall(r'info from server: "(\d+):(x*)"\n', out)
                # an info text is cut to the 2047 bytes of the reader's buffer
                self.assertEqual([(str(n), "x" * min(n, 2047 - len(str(n)) - 1)) for n in sizes], infos)
                self.assertTrue(out.endswith("sent: %d; skipped: 0; total: %d\n" % (len(lines.splitlines()),
                                                                                     len(lines.splitlines()))))
                # a debug line is cut to the 64 KiB of the log's buffer ("answer [" and the NUL)
                answers = re.findall(r"DEBUG: answer \[(.*)\n", proc.stderr.decode())
                self.assertEqual([len(a) for a in answers],
                                 [min(len('{"response":"success","info":"%d:"}]' % n) + n, 65536 - 9)
                                  for n in sizes])
                outputs.append(out)
        self.assertEqual(outputs[0], outputs[1])

    def test_length_above_limit_is_refused_before_reading(self):
        # the header announces 128 MiB + 1; nothing of the payload is read
        def behaviour(server, conn):
            server.record(read_request(conn))
            conn.sendall(frame(b"", announced=134217729))

        rc, out, err = self.send_one(behaviour, "-vv")
        self.assertEqual(rc, 255)
        self.assertEqual(out, SENDING_FAILED)
        self.assertIn("Warning: Message size 134217729 exceeds the maximum size 134217728 bytes. Message ignored.", err)

    def test_endless_answers_end_in_failure(self):
        def endless(prefix):
            def behaviour(server, conn):
                server.record(read_request(conn))
                conn.sendall(prefix)
                chunk = b"x" * 65536
                deadline = time.monotonic() + 50
                while time.monotonic() < deadline:
                    conn.sendall(chunk)

            return behaviour

        for name, prefix in [("unframed without a line end", b"{"),
                             ("framed 128 MiB announced", frame(b"", announced=134217728))]:
            with self.subTest(name):
                started = time.monotonic()
                rc, out, _ = self.send_one(endless(prefix))
                self.assertEqual(rc, 255)
                self.assertEqual(out, SENDING_FAILED)
                self.assertLess(time.monotonic() - started, 55)


class Failures(ServerTestCase):
    def test_connection_refused(self):
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
        sock.close()
        rc, out, err = run("-vv", "-z", "127.0.0.1", "-p", str(port), "-s", "h", "-k", "k", "-o", "v")
        self.assertEqual(rc, 255)
        self.assertEqual(out, SENDING_FAILED)
        self.assertRegex(err, r"DEBUG: send value error: cannot connect to \[\[127\.0\.0\.1\]:%d\]: \[111\] " % port)

    def test_peer_closing_while_request_is_written(self):
        # a request far larger than the socket buffers; the server reads its header and resets
        def behaviour(server, conn):
            server.record(recv_exactly(conn, 13))
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

        server = self.start_server(behaviour)
        value = "v" * 60000
        lines = "".join("h k%d %s\n" % (i, value) for i in range(250)).encode()
        rc, out, err = run("-vv", "-z", "127.0.0.1", "-p", str(server.port), "-i", "-", stdin=lines)
        self.assertEqual(rc, 255, err)
        self.assertEqual(out, SENDING_FAILED)
        self.assertRegex(err, r"DEBUG: send value error: KVN_TCP_WRITE\(\) failed: \[(32|104)\] ")
        self.assertNotIn("signal", err)

    def test_connection_ends_while_the_answer_is_awaited(self):
        cases = [
            # (how the server ends, the line at -vv): a reset is a failed receive; a close without a byte
            # is no answer
            ("reset", r"DEBUG: send value error: KVN_TCP_READ\(\) failed: \[104\] "),
            ("close", r"Warning: incorrect answer from server \[\]"),
        ]
        for (how, line), server_text in ((c, t) for c in cases for t in SERVER_TEXTS):
            with self.subTest(how=how, server=server_text):
                def behaviour(server, conn):
                    server.record(read_request(conn))
                    time.sleep(0.2)
                    if "reset" == how:
                        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

                server = self.start_server(behaviour)
                rc, out, err = run("-vv", "-z", server_text, "-p", str(server.port), "-s", "h", "-k", "k", "-o", "v")
                self.assertEqual(rc, 255)
                self.assertEqual(out, SENDING_FAILED)
                self.assertRegex(err, line)

    # The alarm over the exchange, shortened with --timeout (the default of 60 seconds is checked in the
    # delivery tests without waiting for it).
    def test_silent_server_times_out(self):
        def silent(server, conn):
            server.record(read_request(conn))
            conn.recv(1)

        server = self.start_server(silent)
        started = time.monotonic()
        rc, out, err = run("-v", "-z", "127.0.0.1", "-p", str(server.port), "--timeout", "2", "-s", "h", "-k", "k",
                           "-o", "v")
        elapsed = time.monotonic() - started
        self.assertEqual(rc, 255)
        self.assertEqual(out, SENDING_FAILED)
        self.assertRegex(err, r"ostrel_sender \[\d+\]: Warning: timeout while executing operation\n")
        self.assertGreater(elapsed, 1.9)
        self.assertLess(elapsed, 10)


if __name__ == "__main__":
    unittest.main()
