# SPDX-License-Identifier: MIT
"""ostrel_sender --parallel against a server on 127.0.0.1 that serves every connection in a thread of its
own: how many requests are in flight at once, every value delivered once with exact counts, whole
information lines, and what a failure in the middle leaves: no new request, the ones in flight waited
for, the status and the unsent file covering every request that was not acknowledged."""
import json
import os
import re
import socket
import struct
import threading
import time
import unittest

from sender_exchange_test import SENDING_FAILED, TrapperServer, frame, read_request, run
from sender_delivery_test import NOT_SENT, DeliveryCase, lines_of, send

SUCCESS = b'{"response":"success","info":"processed: %d; failed: 0"}'
FAILED = b'{"response":"failed","info":"processed: 0; failed: %d"}'


class ConcurrentServer(TrapperServer):
    """Serves each connection in a thread of its own: answer(server, index, values) gives the answer's
    payload (None: reset the connection) for the index-th request by arrival (from 0) and its values.
    Counts the connections open at once and not yet answered, each of which has a worker of the sender
    waiting for its answer."""

    def __init__(self, answer):
        self.answer = answer
        self.open = self.max_open = 0
        self.threads = []
        super().__init__()
        self.sock.listen(128)

    def handle(self, conn):
        with self.lock:
            self.open += 1
            self.max_open = max(self.max_open, self.open)
            self.arrived.notify_all()
        t = threading.Thread(target=self._exchange, args=(conn,), daemon=True)
        self.threads.append(t)
        t.start()

    def _exchange(self, conn):
        answered = False
        try:
            conn.settimeout(30)
            values = json.loads(read_request(conn)[13:])["data"]
            with self.lock:
                index = len(self.requests)
                self.requests.append(None)
            payload = self.answer(self, index, values)
            with self.lock:
                self.requests[index] = (index, values, payload is not None and b'"success"' in payload)
            # no longer counted once the answer is on its way: its worker may end at once
            self._answered()
            answered = True
            if payload is None:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                conn.sendall(frame(payload))
        except (OSError, ValueError):
            pass
        finally:
            conn.close()
            if not answered:
                self._answered()

    def _answered(self):
        with self.lock:
            self.open -= 1
            self.arrived.notify_all()

    def wait_open(self, count, timeout):
        """Waits until count connections have been open at once (or the time is out)."""
        with self.lock:
            self.arrived.wait_for(lambda: self.max_open >= count, timeout)

    def close(self):
        super().close()
        for t in self.threads:
            t.join(5)


def succeed(server, index, values):
    return SUCCESS % len(values)


def lines(count, stamps=False):
    return ["h%d k%d %s%d.5" % (i % 7, i, "%d " % (1700000000 + i) if stamps else "", i) for i in range(count)]


INFO = re.compile(r'info from server: "processed: (\d+); failed: 0"\n')


class Parallel(DeliveryCase):
    def server(self, answer=succeed):
        server = ConcurrentServer(answer)
        self.addCleanup(server.close)
        return server

    def test_every_value_once_with_exact_counts(self):
        values = lines(1001)
        bad = ["h-only", ""]
        for parallel in ("1", "4", "64"):
            with self.subTest(parallel=parallel):
                server = self.server()
                rc, out, err = run("-z", "127.0.0.1", "-p", str(server.port), "--parallel", parallel, "-i",
                                   self.input_file(values[:500] + bad + values[500:]))
                self.assertEqual((rc, err), (0, ""))
                info, summary = out[:out.rindex("sent:")], out[out.rindex("sent:"):]
                self.assertEqual(summary, "sent: 1001; skipped: 2; total: 1003\n")
                # each line whole: nothing but the five lines, in whatever order the answers came
                self.assertEqual(INFO.sub("", info), "")
                self.assertEqual(sorted(int(n) for n in INFO.findall(info)), [1, 250, 250, 250, 250])
                got = sorted(int(v["key"][1:]) for _, request, _ in server.requests for v in request)
                self.assertEqual(got, list(range(1001)))
                self.assertLessEqual(server.max_open, int(parallel))

    def test_requests_in_flight_up_to_the_count(self):
        # the first request goes alone (the addresses it finds serve the others); after it, the answers
        # wait until as many connections are open as the sender may have (at most 10 s), so that the count
        # is reached, and it is never passed; one at a time without the option
        for parallel, expected in ((None, 1), ("3", 3)):
            with self.subTest(parallel=parallel):
                def held(server, index, values, count=expected):
                    if 0 < index:
                        server.wait_open(count, timeout=10)
                    return SUCCESS % len(values)

                server = self.server(held)
                started = time.monotonic()
                rc, out, err = run("-z", "127.0.0.1", "-p", str(server.port), "-i", self.input_file(lines(2000)),
                                   *(["--parallel", parallel] if parallel else []))
                self.assertEqual((rc, err), (0, ""))
                self.assertTrue(out.endswith("sent: 2000; skipped: 0; total: 2000\n"))
                self.assertEqual(server.max_open, expected)
                self.assertLess(time.monotonic() - started, 8)

    def test_a_failure_stops_the_reading_and_the_unsent_file_covers_the_rest(self):
        # the third request by arrival fails at once; the others are answered after a while, so that the
        # sender learns of the failure while they are in flight
        def third_fails(server, index, values):
            if index == 2:
                return FAILED % len(values)
            time.sleep(0.05)
            return SUCCESS % len(values)

        unsent = self.unsent
        values = lines(5000, stamps=True)
        server = self.server(third_fails)
        rc, out, err = send("-z", "127.0.0.1", "-p", str(server.port), "--parallel", "4", "-T", "-i",
                            self.input_file(values), "--unsent", unsent)
        self.assertEqual(rc, 255, err)
        self.assertTrue(out.endswith(SENDING_FAILED), out)
        # no request after the failure was known: the three before it and those in flight with it
        self.assertLessEqual(len(server.requests), 3 + 4)
        acknowledged = {v["key"] for _, request, ok in server.requests if ok for v in request}
        self.assertEqual(len(acknowledged), 250 * (len(server.requests) - 1))
        expected = [line for line in values if line.split(" ")[1] not in acknowledged]
        self.assertEqual(sorted(lines_of(unsent)), sorted(expected))
        self.assertEqual(NOT_SENT.findall(err), [(str(len(expected)), unsent)])

    def test_a_request_is_sent_again_while_the_others_go_on(self):
        tries = []

        def first_reset_once(server, index, values):
            if values[0]["key"] == "k0" and not tries:
                tries.append(index)
                return None
            return SUCCESS % len(values)

        server = self.server(first_reset_once)
        rc, out, err = send("-z", "127.0.0.1", "-p", str(server.port), "--parallel", "4", "--retries", "2", "-i",
                            self.input_file(lines(2000)))
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.endswith("sent: 2000; skipped: 0; total: 2000\n"))
        self.assertEqual(len(server.requests), 9)
        got = sorted(int(v["key"][1:]) for _, request, ok in server.requests if ok for v in request)
        self.assertEqual(got, list(range(2000)))

    def test_the_count_from_the_command_line_or_the_file(self):
        server = self.server()
        config = os.path.join(self.dir, "conf")
        with open(config, "w") as f:
            f.write("Server=127.0.0.1\nServerPort=%d\nSenderParallel=64\n" % server.port)
        for args, status, message in [
            (["--parallel", "0"], 1, 'invalid parallel "0": a number from 1 to 64 is expected'),
            (["--parallel", "65"], 1, 'invalid parallel "65": a number from 1 to 64 is expected'),
            (["--parallel", "two"], 1, 'invalid parallel "two": a number from 1 to 64 is expected'),
            (["-c", config], 0, None),
            (["-c", config, "--parallel", "2"], 0, None),
        ]:
            with self.subTest(args=args):
                rc, out, err = run(*args, "-z", "127.0.0.1", "-p", str(server.port), "-i",
                                   self.input_file(lines(600)))
                self.assertEqual(rc, status, err)
                if message:
                    self.assertRegex(err, r"^ostrel_sender \[\d+\]: " + re.escape(message) + "\n$")
                else:
                    self.assertTrue(out.endswith("sent: 600; skipped: 0; total: 600\n"))


if __name__ == "__main__":
    unittest.main()
