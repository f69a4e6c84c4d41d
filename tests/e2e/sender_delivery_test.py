"""ostrel_sender's delivery options against servers on 127.0.0.1 that fail the way servers do: --timeout
over one exchange, --retries after transport failures only and their back-off, and --unsent, the file of
the values that were not delivered, which "-T -i" reads back byte for byte."""
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from sender_exchange_test import SENDER, SENDING_FAILED, ServerTestCase, frame, read_request, success
from trapper_test import Trapper

# one unit of back-off (a second outside the tests) in milliseconds
BACKOFF_MS = 40


def send(*args, stdin=None, timeout=60, backoff_ms=BACKOFF_MS):
    env = dict(os.environ, OSTREL_SENDER_TEST_BACKOFF_MS=str(backoff_ms))
    proc = subprocess.run([SENDER, *args], input=stdin, stdin=None if stdin is not None else subprocess.DEVNULL,
                          capture_output=True, timeout=timeout, env=env)
    return proc.returncode, proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace")


def free_port():
    """A port on 127.0.0.1 where nothing listens: connections to it are refused."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# What the server does with one connection.
def reset(server, conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def close_after_reading(server, conn):
    server.record(read_request(conn))


def answer(text):
    def behaviour(server, conn):
        server.record(read_request(conn))
        conn.sendall(text)

    return behaviour


def stall(server, conn):
    server.record(read_request(conn))
    conn.settimeout(20)
    try:
        conn.recv(1)  # until the sender gives up and closes
    except OSError:
        pass


def scripted(*steps):
    """A behaviour that plays steps in turn, one per connection (the last one again and again), and notes
    the time of every connection."""
    times = []

    def behaviour(server, conn):
        times.append(time.monotonic())
        steps[min(len(times), len(steps)) - 1](server, conn)

    behaviour.times = times
    return behaviour


RETRY_LINE = re.compile(r"Warning: sending again in (\d+) s \(attempt (\d+) of (\d+)\): (.*)\n")
NOT_SENT = re.compile(r"ostrel_sender \[\d+\]: (\d+) values were not sent; written to \[(.*)\]\n")
INFO = 'info from server: "processed: 1; failed: 0"\n'


def lines_of(path):
    with open(path, "rb") as f:
        return f.read().decode(errors="surrogateescape").splitlines()


class DeliveryCase(ServerTestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.unsent = os.path.join(self.dir, "unsent")

    def input_file(self, lines):
        path = os.path.join(self.dir, "input")
        with open(path, "w") as f:
            f.write("".join(line + "\n" for line in lines))
        return path


class WhatIsSentAgain(DeliveryCase):
    def test_outcomes(self):
        transport = "no answer from the server|cannot send the request"
        cases = [
            # (name, steps, retries, connections, status, reason of the retries or None)
            ("reset twice, then served", [reset, reset, success], 3, 3, 0, transport),
            ("closed after reading, every time", [close_after_reading], 2, 3, 255, "no answer from the server"),
            ("stalls, then served", [stall, success], 1, 2, 0, "timeout while executing operation"),
            ("answered failed", [answer(frame(b'{"response":"failed","info":"no"}'))], 3, 1, 255, None),
            ("answered with text that is no answer", [answer(b"hello")], 3, 1, 255, None),
            ("half an answer, then closed", [answer(b'{"response":"succ')], 3, 1, 255, None),
            ("no retries asked", [close_after_reading], 0, 1, 255, None),
        ]
        for name, steps, retries, connections, status, reason in cases:
            with self.subTest(name):
                if os.path.exists(self.unsent):
                    os.unlink(self.unsent)
                behaviour = scripted(*steps)
                server = self.start_server(behaviour)
                before = int(time.time())
                rc, out, err = send("-v", "-z", "127.0.0.1", "-p", str(server.port), "--timeout", "1", "--retries",
                                    str(retries), "--unsent", self.unsent, "-s", "h", "-k", "k", "-o", "v w")
                after = int(time.time())
                self.assertEqual(rc, status, err)
                self.assertEqual(len(behaviour.times), connections)
                retried = RETRY_LINE.findall(err)
                self.assertEqual([(int(a), int(n)) for _, a, n, _ in retried],
                                 [(i, retries) for i in range(1, connections)])
                for _, _, _, why in retried:
                    self.assertRegex(why, "^(%s)$" % reason)
                if 0 == status:
                    self.assertEqual(out, INFO + "sent: 1; skipped: 0; total: 1\n")
                    self.assertEqual(lines_of(self.unsent), [])
                    self.assertIsNone(NOT_SENT.search(err))
                else:
                    self.assertEqual(out, SENDING_FAILED)
                    [line] = lines_of(self.unsent)
                    host, key, clock, value = line.split(" ", 3)
                    self.assertEqual((host, key, value), ("h", "k", "v w"))
                    self.assertTrue(before <= int(clock) <= after)
                    self.assertEqual(NOT_SENT.findall(err), [("1", self.unsent)])

    def test_refused_connections(self):
        port = free_port()
        rc, out, err = send("-v", "-z", "127.0.0.1", "-p", str(port), "--retries", "2", "-s", "h", "-k", "k", "-o", "v")
        self.assertEqual((rc, out), (255, SENDING_FAILED))
        self.assertEqual(RETRY_LINE.findall(err), [("1", "1", "2", "cannot connect to the server"),
                                                   ("2", "2", "2", "cannot connect to the server")])

    def test_connection_reset_after_the_request_is_sent_again(self):
        def reset_after_reading(server, conn):
            server.record(read_request(conn))
            reset(server, conn)

        behaviour = scripted(reset_after_reading, success)
        server = self.start_server(behaviour)
        rc, out, err = send("-v", "-z", "127.0.0.1", "-p", str(server.port), "--retries", "1", "-s", "h", "-k", "k",
                            "-o", "v", backoff_ms=1)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, INFO + "sent: 1; skipped: 0; total: 1\n")
        self.assertEqual(RETRY_LINE.findall(err), [("1", "1", "1", "no answer from the server")])
        self.assertEqual(len(behaviour.times), 2)

    def test_real_time_reading_waits_for_the_retry(self):
        behaviour = scripted(close_after_reading, close_after_reading, success)
        server = self.start_server(behaviour)
        lines = b"".join(b"h k v%d\n" % i for i in range(300))
        rc, out, err = send("-z", "127.0.0.1", "-p", str(server.port), "-r", "-i", "-", "--retries", "2",
                            stdin=lines)
        self.assertEqual(rc, 0, err)
        delivered = [v for raw in server.requests[2:] for v in re.findall(rb'"value":"(v\d+)"', raw)]
        self.assertEqual(delivered, [b"v%d" % i for i in range(300)])

    def test_back_off_doubles(self):
        unit = 0.1
        behaviour = scripted(close_after_reading, close_after_reading, close_after_reading, close_after_reading,
                             success)
        server = self.start_server(behaviour)
        rc, _, err = send("-v", "-z", "127.0.0.1", "-p", str(server.port), "--retries", "5", "-s", "h", "-k", "k",
                          "-o", "v", backoff_ms=int(unit * 1000))
        self.assertEqual(rc, 0, err)
        self.assertEqual([s for s, _, _, _ in RETRY_LINE.findall(err)], ["1", "2", "4", "8"])
        gaps = [b - a for a, b in zip(behaviour.times, behaviour.times[1:])]
        self.assertEqual(len(gaps), 4)
        for i, gap in enumerate(gaps):
            wait = unit * 2 ** i
            # 20 % of jitter below the wait; above it only the time of one exchange
            self.assertGreater(gap, wait * 0.8 - 0.01, gaps)
            self.assertLess(gap, wait + 0.5, gaps)


class Timeout(DeliveryCase):
    def test_timeout_bounds_the_exchange(self):
        for args, seconds in [(["--timeout", "1", "-c", "CONFIG"], 1), (["-c", "CONFIG"], 3)]:
            with self.subTest(args=args):
                config = os.path.join(self.dir, "sender.conf")
                with open(config, "w") as f:
                    f.write("SenderTimeout=3\n")
                server = self.start_server(stall)
                started = time.monotonic()
                rc, out, err = send("-v", "-z", "127.0.0.1", "-p", str(server.port),
                                    *[config if a == "CONFIG" else a for a in args], "-s", "h", "-k", "k", "-o", "v")
                elapsed = time.monotonic() - started
                self.assertEqual((rc, out), (255, SENDING_FAILED))
                self.assertIn("Warning: timeout while executing operation\n", err)
                self.assertGreater(elapsed, seconds - 0.1)
                self.assertLess(elapsed, seconds + 2)

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_default_is_a_minute(self):
        # the time the exchange waits for at most, seen in the engine's waits rather than by waiting for it
        server = self.start_server()
        for args, limit in [([], 60000), (["--timeout", "600"], 600000)]:
            with self.subTest(args=args):
                proc = subprocess.run(["strace", "-qq", "-e", "trace=epoll_pwait,epoll_wait", "-e", "signal=none",
                                       SENDER, "-z", "127.0.0.1", "-p", str(server.port), *args, "-s", "h", "-k",
                                       "k", "-o", "v"],
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                                      env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
                self.assertEqual(proc.returncode, 0, proc.stderr)
                waits = [int(ms) for ms in re.findall(r"epoll_p?wait\(\d+, .*, \d+, (-?\d+), (?:NULL|\[[^]]*\]), \d+\)",
                                                        proc.stderr.decode())]
                self.assertTrue(waits, proc.stderr)
                self.assertLessEqual(max(waits), limit)
                self.assertGreater(max(waits), limit - 2000)

    def test_retries_and_unsent_file_from_the_configuration_file(self):
        config = os.path.join(self.dir, "sender.conf")
        with open(config, "w") as f:
            f.write("SenderRetries=2\nSenderUnsentFile=%s\n" % self.unsent)
        rc, out, err = send("-v", "-c", config, "-z", "127.0.0.1", "-p", str(free_port()), "-s", "h", "-k", "k",
                            "-o", "v")
        self.assertEqual(rc, 255)
        self.assertEqual(len(RETRY_LINE.findall(err)), 2)
        self.assertEqual(NOT_SENT.findall(err), [("1", self.unsent)])
        # the command line wins
        rc, out, err = send("-v", "-c", config, "--retries", "0", "-z", "127.0.0.1", "-p", str(free_port()), "-s",
                            "h", "-k", "k", "-o", "v")
        self.assertEqual(RETRY_LINE.findall(err), [])


class UnsentFile(DeliveryCase):
    def test_failed_request_and_the_rest_of_the_input(self):
        lines = ["h k%d %d v%d" % (i, 1700000000 + i, i) for i in range(600)]
        lines.insert(10, "h only-a-key")   # malformed lines are not written
        lines.insert(400, "")
        for name, steps, first in [("the first request fails", [close_after_reading], 0),
                                   ("the second request fails", [success, close_after_reading], 250)]:
            with self.subTest(name):
                if os.path.exists(self.unsent):
                    os.unlink(self.unsent)
                server = self.start_server(scripted(*steps))
                rc, out, err = send("-z", "127.0.0.1", "-p", str(server.port), "-T", "-i", self.input_file(lines),
                                    "--unsent", self.unsent)
                self.assertEqual(rc, 255, err)
                self.assertTrue(out.endswith(SENDING_FAILED))
                expected = ["h k%d %d v%d" % (i, 1700000000 + i, i) for i in range(first, 600)]
                self.assertEqual(lines_of(self.unsent), expected)
                self.assertEqual(NOT_SENT.findall(err), [(str(600 - first), self.unsent)])
                self.assertNotIn("Warning", err)

    def test_values_without_timestamps_get_the_time_they_were_read(self):
        before = int(time.time())
        rc, _, err = send("-z", "127.0.0.1", "-p", str(free_port()), "-s", "dflt", "-i", "-", "--unsent",
                          self.unsent, stdin=b"- k1 one two \nh2 \"k 2\" \"quoted \\\" value\"\n")
        after = int(time.time())
        self.assertEqual(rc, 255, err)
        got = lines_of(self.unsent)
        self.assertEqual(len(got), 2)
        stamps = [int(got[0].split(" ")[2]), int(got[1].split(" ")[3])]
        self.assertTrue(all(before <= s <= after for s in stamps))
        self.assertEqual(got, ["dflt k1 %d one two " % stamps[0], 'h2 "k 2" %d quoted " value' % stamps[1]])

    def test_real_time_spools_as_lines_arrive(self):
        server = self.start_server(scripted(success, close_after_reading))
        proc = subprocess.Popen([SENDER, "-z", "127.0.0.1", "-p", str(server.port), "-r", "-i", "-", "--unsent",
                                 self.unsent], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            for count, line in enumerate((b"h k 1\n", b"h k 2\n"), 1):
                proc.stdin.write(line)
                proc.stdin.flush()
                self.assertEqual(len(server.wait_requests(count, timeout=10)), count)
            # after the failure the next line reaches the file while the sender waits for more input
            proc.stdin.write(b"h k 3\n")
            proc.stdin.flush()
            deadline = time.monotonic() + 10
            while len(lines_of(self.unsent)) < 2 and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertEqual([line.split(" ")[3] for line in lines_of(self.unsent)], ["2", "3"])
            self.assertIsNone(proc.poll())
            out, err = proc.communicate(b"h k 4\n", timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(proc.returncode, 255, err)
        self.assertEqual(len(server.requests), 2)
        self.assertEqual([line.split(" ")[3] for line in lines_of(self.unsent)], ["2", "3", "4"])
        self.assertEqual(NOT_SENT.findall(err.decode()), [("3", self.unsent)])

    def test_unusable_file_ends_the_start(self):
        server = self.start_server()
        taken = os.path.join(self.dir, "taken")
        with open(taken, "w") as f:
            f.write("h k 1 v\n")
        cases = [
            (["--unsent", self.dir], "cannot use [%s] for the values that are not sent: [21] Is a directory" % self.dir),
            (["--unsent", "/dev/null"], "cannot use [/dev/null] for the values that are not sent: not a regular file"),
            (["--unsent", self.dir + "/no/such"],
             "cannot use [%s/no/such] for the values that are not sent: [2] No such file or directory" % self.dir),
            (["--unsent", taken, "-T", "-i", taken],
             "[%s] cannot be the input [%s]: the values not sent would be read again" % (taken, taken)),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, out, err = send("-z", "127.0.0.1", "-p", str(server.port), *args, "-s", "h", "-k", "k", "-o", "v")
                self.assertEqual((rc, out), (1, ""))
                self.assertRegex(err, r"^ostrel_sender \[\d+\]: " + re.escape(message) + "\n$")
        self.assertEqual(server.requests, [])
        self.assertEqual(lines_of(taken), ["h k 1 v"])

    def test_a_stop_keeps_the_values(self):
        # SIGTERM in the wait before a retry: no more attempts, the value goes to the file at once
        proc = subprocess.Popen([SENDER, "-v", "-z", "127.0.0.1", "-p", str(free_port()), "--retries", "5",
                                 "--unsent", self.unsent, "-s", "h", "-k", "k", "-o", "v"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=dict(os.environ, OSTREL_SENDER_TEST_BACKOFF_MS="1000"))
        try:
            # the third wait is 4 s less at most 20 %: stopped well before it ends, also on a busy machine
            for waits in ("1", "2", "4"):
                line = proc.stderr.readline().decode()
                self.assertRegex(line, RETRY_LINE)
                self.assertIn("sending again in %s s" % waits, line)
            proc.send_signal(signal.SIGTERM)
            stopped = time.monotonic()
            out, err = proc.communicate(timeout=30)
            self.assertLess(time.monotonic() - stopped, 2.5)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual((proc.returncode, out.decode()), (255, SENDING_FAILED))
        self.assertEqual(NOT_SENT.findall(err.decode()), [("1", self.unsent)])
        self.assertEqual([l.split(" ")[3] for l in lines_of(self.unsent)], ["v"])

        # SIGTERM while real-time input is idle and everything was delivered: a clean end
        server = self.start_server()
        proc = subprocess.Popen([SENDER, "-z", "127.0.0.1", "-p", str(server.port), "-r", "-i", "-", "--unsent",
                                 self.unsent], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            proc.stdin.write(b"h k 1\n")
            proc.stdin.flush()
            self.assertEqual(len(server.wait_requests(1, timeout=10)), 1)
            # wherever the signal finds the sender (waiting for the worker or for input), the end is the same
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual((proc.returncode, err), (0, b""))
        self.assertTrue(out.decode().endswith("sent: 1; skipped: 0; total: 1\n"))
        self.assertEqual(len(lines_of(self.unsent)), 1)

    def test_sigterm_to_the_sender(self):
        """SIGTERM while the sender waits for a silent server ends it at once without an unsent file (the
        default action); with one it stops: nothing more is sent or retried, the value goes to the file, and
        a stop during a retry's back-off starts no other attempt."""
        def hold(server, conn):
            got_request.set()
            stall(server, conn)

        cases = [
            # (what, server behaviour, extra arguments, back-off unit in ms)
            ("the answer, no unsent file", hold, [], 1),
            ("the answer, with an unsent file", hold, ["--retries", "1", "--unsent", self.unsent], 1),
            ("a retry's back-off", "refused", ["--retries", "5", "--unsent", self.unsent], 1000),
        ]
        for what, behaviour, extra, backoff in cases:
            with self.subTest(waiting_for=what):
                got_request = threading.Event()
                if "refused" == behaviour:
                    port = free_port()
                else:
                    port = self.start_server(scripted(behaviour, success)).port
                if os.path.exists(self.unsent):
                    os.unlink(self.unsent)
                proc = subprocess.Popen([SENDER, "-v", "-z", "127.0.0.1", "-p", str(port), "--timeout", "3", *extra,
                                         "-s", "h", "-k", "k", "-o", "v"], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=dict(os.environ, OSTREL_SENDER_TEST_BACKOFF_MS=str(backoff)))
                try:
                    if "refused" == behaviour:
                        # the first attempt failed and the back-off of a second began
                        deadline = time.monotonic() + 20
                        while not os.path.exists(self.unsent) and time.monotonic() < deadline:
                            time.sleep(0.01)
                        time.sleep(0.3)
                    else:
                        self.assertTrue(got_request.wait(20))
                    os.kill(proc.pid, signal.SIGTERM)
                    signalled = time.monotonic()
                    out, err = proc.communicate(timeout=30)
                    self.assertLess(time.monotonic() - signalled, 2)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                if not extra:
                    self.assertEqual(proc.returncode, -signal.SIGTERM)
                    continue
                err = err.decode()
                self.assertEqual(proc.returncode, 255, err)
                self.assertEqual(out.decode(), SENDING_FAILED)
                self.assertEqual(NOT_SENT.findall(err), [("1", self.unsent)])
                self.assertEqual(len(lines_of(self.unsent)), 1)
                self.assertLessEqual(len(RETRY_LINE.findall(err)), 1)

    @unittest.skipUnless(shutil.which("unshare"), "unshare is not installed")
    def test_full_disk_leaves_no_broken_line(self):
        # a file system of 16 KiB of its own, in a mount namespace: the failed request (about 50 KiB) does
        # not fit and is taken back whole; the rest of the input (10 KiB) fits
        mnt = os.path.join(self.dir, "small")
        os.mkdir(mnt)
        unsent = os.path.join(mnt, "unsent")
        source = self.input_file(["h k%d %d %s" % (i, i, "v" * 200) for i in range(300)])
        script = ('mount -t tmpfs -o size=16k none "$1" || exit 99; printf "h k 1 first\\n" > "$2"; '
                  '"$3" -z 127.0.0.1 -p "$4" -T -i "$5" --unsent "$2"; echo "status $?" >&2; cat "$2"')
        proc = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", mnt, unsent, SENDER, str(free_port()),
                               source], stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        if proc.returncode == 99 or b"unshare failed" in proc.stderr:
            self.skipTest("no private mount namespace here: " + proc.stderr.decode())
        err = proc.stderr.decode()
        self.assertIn("status 255\n", err)
        self.assertRegex(err, r"ostrel_sender \[\d+\]: cannot write \[%s\]: \[28\] " % re.escape(unsent))
        self.assertEqual(NOT_SENT.findall(err), [("50", unsent)])
        self.assertIn("]: 250 values were not sent and could not be written to [%s]\n" % unsent, err)
        out = proc.stdout.decode().splitlines()
        self.assertEqual(out, ["Sending failed. Use option -vv for more detailed output.", "h k 1 first"] +
                         ["h k%d %d %s" % (i, i, "v" * 200) for i in range(250, 300)])

    def test_two_senders_share_one_file(self):
        value = "x" * 1000
        inputs = []
        for name in ("a", "b"):
            path = os.path.join(self.dir, name)
            with open(path, "w") as f:
                f.write("".join("%s k%d %d %s\n" % (name, i, i, value) for i in range(4000)))
            inputs.append(path)
        port = str(free_port())
        procs = [subprocess.Popen([SENDER, "-z", "127.0.0.1", "-p", port, "-T", "-i", path, "--unsent", self.unsent],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                 for path in inputs]
        for proc in procs:
            _, err = proc.communicate(timeout=120)
            self.assertEqual(proc.returncode, 255, err)
            self.assertEqual(NOT_SENT.findall(err.decode()), [("4000", self.unsent)])
        got = lines_of(self.unsent)
        self.assertEqual(len(got), 8000)
        self.assertEqual(sorted(got), sorted("%s k%d %d %s" % (n, i, i, value) for n in "ab" for i in range(4000)))


class ConnectionsEndedAnywhere(DeliveryCase):
    def test_connections_reset_at_random_moments(self):
        """A server that resets connections at random moments of the exchange (before the request, after
        it, or closes without an answer), request after request, one at a time and four at once: the sender
        stays sound, sends each request again until it is acknowledged and ends with the whole summary."""
        for extra in ([], ["--parallel", "4"]):
            with self.subTest(extra=extra):
                self.reset_at_random(extra)

    def reset_at_random(self, extra):
        rng = random.Random(7)
        arrived = set()
        ended = [0]

        def behaviour(server, conn):
            how = rng.random()
            if how < 0.15:
                ended[0] += 1
                reset(server, conn)
                return
            raw = read_request(conn)
            server.record(raw)
            if how < 0.3:
                ended[0] += 1
                reset(server, conn)
                return
            if how < 0.4:
                ended[0] += 1
                return
            arrived.update(int(v) for v in re.findall(rb'"value":"(\d+)"', raw))
            time.sleep(rng.random() * 0.002)
            conn.sendall(frame(b'{"response":"success","info":"processed: 1; failed: 0"}'))

        server = self.start_server(behaviour)
        count = 250 * 40
        path = self.input_file(["h k %d" % i for i in range(count)])
        rc, out, err = send(*extra, "-z", "127.0.0.1", "-p", str(server.port), "--retries", "100", "--unsent",
                            self.unsent, "-i", path, backoff_ms=1, timeout=120)
        self.assertEqual(rc, 0, err[-3000:])
        self.assertTrue(out.endswith("sent: %d; skipped: 0; total: %d\n" % (count, count)))
        self.assertGreater(ended[0], 0)
        self.assertNotIn("Sanitizer", err)
        self.assertNotIn("runtime error", err)
        self.assertEqual(set(range(count)), arrived)
        self.assertEqual([], lines_of(self.unsent))


def fill(prefix, pattern, size=65535):
    """A line of exactly size bytes: prefix, then pattern again and again, padded with "v"."""
    room = size - len(prefix.encode())
    n = room // len(pattern.encode())
    return prefix + pattern * n + "v" * (room - n * len(pattern.encode()))


def quoted(text):
    """A token the way a user might quote it: every backslash, quote and line feed escaped."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


class RoundTrip(DeliveryCase):
    def test_ten_thousand_values_through_the_unsent_file(self):
        rnd = random.Random(17)
        pieces = [" ", "  ", "\t", '"', "\\", "\\\\", "\\n", "\n", "\r", "n", "x", "y", "0", "é", "€", "😀", "—"]

        def text(n):
            return "".join(rnd.choice(pieces) for _ in range(n))

        lines = []
        for i in range(10000):
            host, key, value = text(rnd.randint(0, 6)) + "h%d" % i, text(rnd.randint(0, 8)) + "k", text(
                rnd.randint(0, 30)) + "v"
            lines.append("%s %s %d %s" % (quoted(host), quoted(key), 1700000000 + i, quoted(value)))
        # the longest key and the longest value a line can hold
        lines[17] = "h %s 1 v" % ("k" * 2047)
        lines[4242] = fill("h k 1 ", "v\"\\ é")
        lines[4243] = fill(quoted("h h") + " k 1 ", "\\")
        source = os.path.join(self.dir, "values")
        with open(source, "wb") as f:
            f.write("".join(line + "\n" for line in lines).encode())

        def trapped(path):
            output = os.path.join(self.dir, "trapped-" + os.path.basename(path))
            trapper = Trapper(output=output)
            try:
                rc, out, err = send("-z", "127.0.0.1", "-p", str(trapper.port), "-T", "-i", path, timeout=240)
            finally:
                trapper.stop()
            self.assertEqual(rc, 0, err)
            self.assertTrue(out.endswith("sent: 10000; skipped: 0; total: 10000\n"), out[-200:])
            with open(output, "rb") as f:
                return f.read()

        direct = trapped(source)
        rc, _, err = send("-z", "127.0.0.1", "-p", str(free_port()), "-T", "-i", source, "--unsent", self.unsent,
                          timeout=240)
        self.assertEqual(rc, 255)
        self.assertEqual(NOT_SENT.findall(err), [("10000", self.unsent)])
        self.assertNotIn("will not read back", err)
        self.assertEqual(trapped(self.unsent), direct)
        self.assertEqual(direct.count(b"\n"), 10000)


if __name__ == "__main__":
    unittest.main()
