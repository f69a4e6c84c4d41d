"""ostrel_sender's line modes against a recording server on 127.0.0.1: the line format and its rules, the
250-value batches, timestamps, standard input, real time, overlong lines, an unopenable file and a failed
request in the middle of the input."""
import json
import os
import re
import subprocess
import tempfile
import threading
import time
import unittest

from sender_exchange_test import SENDER, SENDING_FAILED, ServerTestCase, answer_with, frame, read_request, run


def values(raw):
    """The request document of one recorded request."""
    return json.loads(raw[13:].decode())


class LineModes(ServerTestCase):
    behaviour = staticmethod(answer_with(b'{"response":"success"}'))

    def write_input(self, data):
        f = tempfile.NamedTemporaryFile(delete=False, suffix=".txt")
        self.addCleanup(os.unlink, f.name)
        f.write(data)
        f.close()
        return f.name

    def send_file(self, data, *extra, server=None):
        server = server or self.start_server()
        rc, out, err = run("-v", "-z", "127.0.0.1", "-p", str(server.port), "-s", "dflt", *extra, "-i",
                           self.write_input(data))
        return server, rc, out, err

    def test_line_rules(self):
        # (line, the value it gives as (host, key, value), or the message of the rule it breaks)
        cases = [
            (b"h1 k1 v1", ("h1", "k1", "v1")),
            (b"h2\tk2\t  two words  and blanks  ", ("h2", "k2", "two words  and blanks  ")),
            (b"- k3 v3", ("dflt", "k3", "v3")),
            (b'"-" k4 v4', ("dflt", "k4", "v4")),
            (b'"host 5" "key[a,\\"b\\"]" "quoted value" dropped words', ("host 5", 'key[a,"b"]', "quoted value")),
            (b'h6 k6 "line\\nfeed"', ("h6", "k6", "line\nfeed")),
            (b'h6 k6 "ends in a line feed\\n"', ("h6", "k6", "ends in a line feed")),
            (b'h7 k7 v7\r', ("h7", "k7", "v7")),
            (b'h8 k8 a"b', ("h8", "k8", 'a"b')),
            (b"", "'Hostname' required"),
            (b"   \t ", "'Hostname' required"),
            (b'"" k v', "'Hostname' required"),
            (b'"h"x k v', "'Hostname' required"),
            (b"lonely", "'Key' required"),
            (b'h ""  v', "'Key' required"),
            (b"h k", "'Key value' required"),
            (b"h k   ", "'Key value' required"),
            (b'h k ""', "'Key value' required"),
            (b'h k "unclosed', "'Key value' required"),
            (b'h k "closed"x', "'Key value' required"),
            (b"h9 k9 \xc3\xa9t\xc3\xa9 \\ / \x01", ("h9", "k9", "\u00e9t\u00e9 \\ / \x01")),
        ]
        data = b"".join(line + b"\n" for line, _ in cases)
        server, rc, out, err = self.send_file(data)
        self.assertEqual(rc, 0, err)
        expected_values = [v for _, v in cases if isinstance(v, tuple)]
        skipped = len(cases) - len(expected_values)
        self.assertEqual(out, "sent: %d; skipped: %d; total: %d\n" % (len(expected_values), skipped, len(cases)))
        for number, (line, expected) in enumerate(cases, 1):
            if isinstance(expected, str):
                self.assertRegex(err, r"Warning: \[line %d\] %s\n" % (number, re.escape(expected)), line)
        self.assertEqual(len(server.requests), 1)
        doc = values(server.requests[0])
        self.assertEqual(list(doc), ["request", "data"])
        self.assertEqual(doc["request"], "sender data")
        self.assertEqual([(d["host"], d["key"], d["value"]) for d in doc["data"]], expected_values)
        self.assertEqual([list(d) for d in doc["data"]], [["host", "key", "value"]] * len(expected_values))

    def test_dash_without_default_host(self):
        server = self.start_server()
        rc, out, err = run("-v", "-z", "127.0.0.1", "-p", str(server.port), "-i",
                           self.write_input(b"- k v\nh k v\n"))
        self.assertEqual(rc, 0)
        self.assertEqual(out, "sent: 1; skipped: 1; total: 2\n")
        self.assertIn("[line 1] '-' encountered as 'Hostname', but no default hostname was specified", err)

    def test_timestamps(self):
        not_a_time = "'Timestamp' is not a whole number from 0 to 18446744073709551615"
        cases = [
            (b"h k 1700000000 v", ("h", "k", "v", 1700000000)),
            (b"h k 18446744073709551615 v", ("h", "k", "v", 18446744073709551615)),
            (b"h k -1 v", not_a_time),
            (b"h k abc v", not_a_time),
            (b"h k 12abc v w", not_a_time),
            (b'h k "99" "v"', ("h", "k", "v", 99)),
            (b"h k 5", "'Key value' required"),
            (b"h k", "'Timestamp' required"),
            (b"h k   ", "'Timestamp' required"),
        ]
        data = b"".join(line + b"\n" for line, _ in cases)
        before = int(time.time())
        server, rc, out, err = self.send_file(data, "-T")
        after = int(time.time())
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, "sent: 3; skipped: 6; total: 9\n")
        for number, (_, expected) in enumerate(cases, 1):
            if isinstance(expected, str):
                self.assertIn("[line %d] %s\n" % (number, expected), err)
        doc = values(server.requests[0])
        self.assertEqual(list(doc), ["request", "data", "clock"])
        self.assertTrue(before <= doc["clock"] <= after)
        self.assertEqual([(d["host"], d["key"], d["value"], d["clock"]) for d in doc["data"]],
                         [v for _, v in cases if isinstance(v, tuple)])
        self.assertIn(b'"clock":18446744073709551615}', server.requests[0])

    def test_batches_of_250(self):
        for count, sizes in [(0, []), (1, [1]), (250, [250]), (251, [250, 1]), (600, [250, 250, 100])]:
            with self.subTest(count=count):
                data = b"".join(b"host%d key[%d] %d\n" % (i, i, i) for i in range(count))
                server, rc, out, err = self.send_file(data)
                self.assertEqual(rc, 0, err)
                self.assertEqual(out, "sent: %d; skipped: 0; total: %d\n" % (count, count))
                docs = [values(r) for r in server.wait_requests(len(sizes))]
                self.assertEqual([len(d["data"]) for d in docs], sizes)
                self.assertEqual([d["value"] for doc in docs for d in doc["data"]], [str(i) for i in range(count)])
                self.assertTrue(all(list(d) == ["request", "data"] for d in docs))

    def test_standard_input(self):
        server = self.start_server()
        rc, out, err = run("-z", "127.0.0.1", "-p", str(server.port), "-i", "-", stdin=b"a b c\nd e f")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, "sent: 2; skipped: 0; total: 2\n")
        self.assertEqual([(d["host"], d["value"]) for d in values(server.requests[0])["data"]],
                         [("a", "c"), ("d", "f")])

    def test_overlong_lines(self):
        # a line longer than 65535 characters is skipped whole; one of exactly 65535 is a value
        fits = b"h k " + b"f" * (65535 - 4)
        cases = [
            (b"h1 k1 v1", ("h1", "k1", "v1")),
            (b"h2 k2 " + b"x" * 70000 + b" h3 k3 v3", "line is too long"),
            (b"long " * 30000, "line is too long"),
            (fits, ("h", "k", "f" * (65535 - 4))),
            (fits + b"\r", ("h", "k", "f" * (65535 - 4))),
            (fits + b"g", "line is too long"),
            (b"h4 k4 v4", ("h4", "k4", "v4")),
        ]
        data = b"".join(line + b"\n" for line, _ in cases)
        server, rc, out, err = self.send_file(data)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, "sent: 4; skipped: 3; total: 7\n")
        for number, (_, expected) in enumerate(cases, 1):
            if isinstance(expected, str):
                self.assertIn("Warning: [line %d] line is too long\n" % number, err)
        self.assertEqual([(d["host"], d["key"], d["value"]) for d in values(server.requests[0])["data"]],
                         [v for _, v in cases if isinstance(v, tuple)])

    def test_unopenable_file(self):
        missing = os.path.join(tempfile.gettempdir(), "ostrel-no-such-input")
        rc, out, err = run("-v", "-z", "127.0.0.1", "-p", "10051", "-i", missing)
        self.assertEqual(rc, 255)
        self.assertEqual(out, "")
        self.assertIn("Warning: cannot open [%s]: [2] No such file or directory\n" % missing, err)

    def test_unreadable_input_is_a_failure(self):
        # a directory opens but cannot be read: that is no empty input
        with tempfile.TemporaryDirectory() as directory:
            rc, out, err = run("-v", "-z", "127.0.0.1", "-p", "10051", "-i", directory)
        self.assertEqual(rc, 255)
        self.assertEqual(out, "sent: 0; skipped: 0; total: 0\n")
        self.assertIn("Warning: cannot read [%s]: [21] Is a directory\n" % directory, err)

    def test_failed_request_stops_reading(self):
        def first_only(server, conn):
            raw = read_request(conn)
            server.record(raw)
            ok = len(server.requests) == 1
            conn.sendall(frame(b'{"response":"%s"}' % (b"success" if ok else b"failed")))

        server = self.start_server(first_only)
        data = b"".join(b"h k %d\n" % i for i in range(1000))
        _, rc, out, err = self.send_file(data, server=server)
        self.assertEqual(rc, 255)
        self.assertEqual(out, SENDING_FAILED)
        self.assertEqual(len(server.requests), 2)
        self.assertIn('incorrect answer from server [{"response":"failed"}]', err)


class RealTime(ServerTestCase):
    def start_sender(self, server, *extra):
        proc = subprocess.Popen([SENDER, "-z", "127.0.0.1", "-p", str(server.port), "-i", "-", "-r", *extra],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        return proc

    def test_slow_input_sends_each_value(self):
        server = self.start_server()
        proc = self.start_sender(server, "-T")
        for i in range(3):
            proc.stdin.write(b"h k %d v%d\n" % (1000 + i, i))
            proc.stdin.flush()
            self.assertEqual(len(server.wait_requests(i + 1)), i + 1)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(out.decode().splitlines()[-1], "sent: 3; skipped: 0; total: 3")
        docs = [values(r) for r in server.requests]
        self.assertEqual([[(d["value"], d["clock"]) for d in doc["data"]] for doc in docs],
                         [[("v0", 1000)], [("v1", 1001)], [("v2", 1002)]])
        self.assertTrue(all("clock" in doc for doc in docs))

    def test_unfinished_line_does_not_hold_back_a_value(self):
        # the value before a line whose end has not arrived yet goes out once the input is idle
        server = self.start_server()
        proc = self.start_sender(server)
        proc.stdin.write(b"h k v0\nh k v")
        proc.stdin.flush()
        self.assertEqual(len(server.wait_requests(1, timeout=10)), 1)
        out, err = proc.communicate(b"1\n", timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(out.decode().splitlines()[-1], "sent: 2; skipped: 0; total: 2")
        self.assertEqual([[d["value"] for d in values(r)["data"]] for r in server.requests], [["v0"], ["v1"]])

    def test_parent_keeps_its_processors(self):
        # each child is started on the parent's processor; the parent itself must not stay narrowed
        def allowed(pid):
            with open("/proc/%d/status" % pid) as f:
                return next(l.split(":", 1)[1].strip() for l in f if l.startswith("Cpus_allowed_list"))

        server = self.start_server()
        proc = self.start_sender(server)
        before = allowed(proc.pid)
        proc.stdin.write(b"h k v0\n")
        proc.stdin.flush()
        self.assertEqual(len(server.wait_requests(1, timeout=10)), 1)
        self.assertEqual(allowed(proc.pid), before)
        out, err = proc.communicate(b"", timeout=30)
        self.assertEqual(proc.returncode, 0, err)

    def test_burst_is_batched(self):
        server = self.start_server()
        proc = self.start_sender(server)
        out, err = proc.communicate(b"".join(b"h k %d\n" % i for i in range(1000)), timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(out.decode().splitlines()[-1], "sent: 1000; skipped: 0; total: 1000")
        sizes = [len(values(r)["data"]) for r in server.requests]
        self.assertEqual(sum(sizes), 1000)
        self.assertLessEqual(max(sizes), 250)
        self.assertLessEqual(len(sizes), 8, sizes)

    def test_steady_input_is_sent_about_once_a_second(self):
        server = self.start_server()
        proc = self.start_sender(server)

        def feed():
            # a value every 0.05 seconds for about 3 seconds: the input is never idle for 0.2 seconds
            for i in range(60):
                proc.stdin.write(b"h k %d\n" % i)
                proc.stdin.flush()
                time.sleep(0.05)

        feeder = threading.Thread(target=feed)
        feeder.start()
        feeder.join(60)
        _, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        sizes = [len(values(r)["data"]) for r in server.requests]
        self.assertEqual(sum(sizes), 60)
        # about one request a second; a busy machine can stall the feeder past the 0.2-second idle test
        # now and then, but one request per value would mean no batching at all
        self.assertTrue(2 <= len(sizes) <= 30, sizes)


if __name__ == "__main__":
    unittest.main()
