# SPDX-License-Identifier: MIT
"""ostrel_sender -c: the server, port, source address and host name taken from a configuration file,
only where the command line left them unset, against a recording trapper."""

import json
import os
import socket
import subprocess
import tempfile
import unittest

from sender_exchange_test import SENDER, TrapperServer, answer_with

RUN_TIMEOUT = 30

ANSWER = b'{"response":"success","info":"processed: 1; failed: 0; total: 1; seconds spent: 0.000010"}'


def closed_port():
    """A loopback port on which nothing listens."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SenderConfigTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.trapper = TrapperServer(answer_with(ANSWER))
        self.addCleanup(self.trapper.close)

    def conf(self, text, name="sender.conf"):
        path = os.path.join(self.tmp.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def run_sender(self, *args, stdin=None):
        res = subprocess.run([SENDER, *args], input=stdin, capture_output=True, text=True,
                             timeout=RUN_TIMEOUT)
        return res

    def sent(self):
        """The request documents the trapper received once the sender has ended."""
        self.trapper.close()
        return [json.loads(raw[13:]) for raw in self.trapper.requests]

    def single_value(self, *args):
        return self.run_sender(*args, "-k", "load", "-o", "1.5")

    def test_first_server_of_a_list(self):
        path = self.conf("Server=127.0.0.1,127.0.0.2,127.0.0.3\nServerPort=%d\n" % self.trapper.port)
        res = self.single_value("-c", path, "-s", "web1")
        requests = self.sent()
        self.assertEqual(0, res.returncode, res.stderr)
        self.assertEqual(1, len(requests))
        self.assertEqual([{"host": "web1", "key": "load", "value": "1.5"}],
                         [{k: d[k] for k in ("host", "key", "value")} for d in requests[0]["data"]])

    def test_command_line_server_wins(self):
        # nothing listens on 127.0.0.2: a request that arrives went to the -z server
        path = self.conf("Server=127.0.0.2\nServerPort=%d\n" % self.trapper.port)
        res = self.single_value("-c", path, "-z", "127.0.0.1", "-s", "web1")
        requests = self.sent()
        self.assertEqual(0, res.returncode, res.stderr)
        self.assertEqual(1, len(requests))

    def test_command_line_port_wins(self):
        path = self.conf("Server=127.0.0.1\nServerPort=%d\n" % closed_port())
        res = self.single_value("-c", path, "-p", str(self.trapper.port), "-s", "web1")
        requests = self.sent()
        self.assertEqual(0, res.returncode, res.stderr)
        self.assertEqual(1, len(requests))

    def test_port_from_file_when_command_line_gives_none(self):
        path = self.conf("Server=127.0.0.1\nServerPort=%d\n" % self.trapper.port)
        results = [self.single_value("-c", path, *port_args, "-s", "web1")
                   for port_args in ([], ["-p", "0"], ["-p", "abc"])]
        requests = self.sent()
        self.assertEqual([0, 0, 0], [res.returncode for res in results])
        self.assertEqual(3, len(requests))

    def test_command_line_port_is_range_tested_not_the_file_port(self):
        path = self.conf("Server=127.0.0.1\nServerPort=30000\n")
        res = self.single_value("-c", path, "-p", "1000", "-s", "web1", "-v")
        self.assertEqual(0, res.returncode)
        self.assertIn("Incorrect port number [1000]. Allowed [1024:65535]", res.stderr)

    def test_file_port_out_of_range_exits_1(self):
        path = self.conf("Server=127.0.0.1\nServerPort=1000\n")
        res = self.single_value("-c", path, "-s", "web1")
        self.assertEqual(1, res.returncode)
        self.assertEqual("", res.stdout)
        self.assertRegex(res.stderr,
                         r"^ostrel_sender \[\d+\]: wrong value of \[ServerPort\] in config file \[%s\], line 2\n$"
                         % path.replace(".", r"\."))

    def test_file_that_cannot_be_opened_exits_1(self):
        path = os.path.join(self.tmp.name, "missing.conf")
        res = self.single_value("-c", path, "-s", "web1")
        self.assertEqual(1, res.returncode)
        self.assertIn("cannot open config file [%s]: [2] " % path, res.stderr)

    def test_hostname_serves_lines_without_host(self):
        path = self.conf("Server=127.0.0.1\nServerPort=%d\nHostname=web1\n" % self.trapper.port)
        res = self.run_sender("-c", path, "-i", "-", stdin="- load 1\nother load 2\n")
        requests = self.sent()
        self.assertEqual(0, res.returncode, res.stderr)
        self.assertEqual(1, len(requests))
        self.assertEqual(["web1", "other"], [d["host"] for d in requests[0]["data"]])

    def test_hostname_serves_single_value_mode(self):
        path = self.conf("Server=127.0.0.1\nServerPort=%d\nHostname=web1\n" % self.trapper.port)
        res = self.single_value("-c", path)
        requests = self.sent()
        self.assertEqual(0, res.returncode, res.stderr)
        self.assertEqual("web1", requests[0]["data"][0]["host"])

    def test_file_of_another_program_without_server(self):
        path = self.conf("# written for another program\nLogFile=/tmp/other.log\nDBName=other\n"
                         "StartPollers=5\nHostname=web1\n")
        res = self.single_value("-c", path)
        self.assertEqual((0, "", ""), (res.returncode, res.stdout, res.stderr))
        res = self.single_value("-c", path, "-v")
        self.assertEqual(0, res.returncode)
        self.assertIn("'Server' parameter required", res.stderr)

    def test_empty_server_is_set_and_fails_later(self):
        path = self.conf("Server=\nServerPort=%d\n" % self.trapper.port)
        res = self.single_value("-c", path, "-s", "web1", "-v")
        self.assertNotIn("'Server' parameter required", res.stderr)
        requests = self.sent()
        self.assertEqual(255, res.returncode)
        self.assertIn("Sending failed. Use option -vv for more detailed output.", res.stdout)
        self.assertEqual([], requests)


if __name__ == "__main__":
    unittest.main()
