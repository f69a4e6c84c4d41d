# SPDX-License-Identifier: MIT
"""ostrel_sender over IPv4 and IPv6 against ostrel_trapper on the loopbacks: literals of both families, names
(a private hosts file in a mount namespace of the test's own gives names with only an AAAA record), source
addresses of each family and a mismatched one, the addresses of a name tried in turn, and the name resolved
once per run and again only when every address it gave has failed. Rows that need the IPv6 loopback are
skipped, saying so, where the machine has none."""
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from sender_exchange_test import SENDER, SENDING_FAILED, run
from trapper_test import HAVE_IPV6, Trapper


def can_unshare():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    proc = subprocess.run(["unshare", "-m", "true"], capture_output=True, timeout=30)
    return proc.returncode == 0


CAN_UNSHARE = can_unshare()
LOOPBACK_INDEX = socket.if_nametoindex("lo")


def with_hosts(hosts_path, argv):
    """argv run in a mount namespace of its own whose /etc/hosts is the given file."""
    return ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', hosts_path, *argv]


class Families(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.trappers = []

    def tearDown(self):
        for t in self.trappers:
            t.kill()

    def trapper(self, *args):
        t = Trapper(*args, output=os.path.join(self.tmp.name, "values-%d.txt" % len(self.trappers)))
        self.trappers.append(t)
        return t

    def lines(self, t):
        with open(t.output, encoding="utf-8") as f:
            return f.read().splitlines()

    def hosts_file(self, text):
        path = os.path.join(self.tmp.name, "hosts")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_servers_and_sources_of_both_families(self):
        t = self.trapper()
        # (server, source, needs IPv6, mismatch text after "send value error: " or None for success)
        cases = [
            ("127.0.0.1", None, False, None),
            ("localhost", None, False, None),
            ("127.0.0.1", "127.0.0.1", False, None),
            ("::1", None, True, None),
            ("::1%%%d" % LOOPBACK_INDEX, None, True, None),
            ("::1", "::1", True, None),
            ("::1", "127.0.0.1", True,
             "cannot connect to [[::1]:%d]: the source address 127.0.0.1 is IPv4, no address of the server is"),
            ("127.0.0.1", "::1", False,
             "cannot connect to [[127.0.0.1]:%d]: the source address ::1 is IPv6, no address of the server is"),
        ]
        for server, source, needs_v6, error in cases:
            with self.subTest(server=server, source=source):
                if needs_v6 and not HAVE_IPV6:
                    self.skipTest("no IPv6 loopback on this machine")
                args = ["-vv", "-z", server, "-p", str(t.port), "-s", "h", "-k", server, "-o", str(source)]
                if source:
                    args += ["-I", source]
                status, out, err = run(*args)
                if error is None:
                    self.assertEqual(0, status, err)
                    self.assertTrue(out.endswith("sent: 1; skipped: 0; total: 1\n"), out)
                    self.assertEqual("h %s %s" % (server, source), self.lines(t)[-1])
                else:
                    self.assertEqual(255, status)
                    self.assertEqual(SENDING_FAILED, out)
                    self.assertIn("DEBUG: send value error: " + error % t.port + "\n", err)

    def test_peers_of_each_family_are_admitted_by_their_entries(self):
        if not HAVE_IPV6:
            self.skipTest("no IPv6 loopback on this machine")
        t = self.trapper("-a", "127.0.0.2,::1")
        for server, source, admitted in [("::1", None, True), ("127.0.0.1", None, False),
                                         ("127.0.0.1", "127.0.0.2", True)]:
            with self.subTest(server=server, source=source):
                args = ["-z", server, "-p", str(t.port), "-s", "h", "-k", "k", "-o", server]
                status, _, err = run(*args, *(["-I", source] if source else []))
                self.assertEqual(0 if admitted else 255, status, err)
        self.assertTrue(t.wait_stderr(r"Connection from \[127\.0\.0\.1\] rejected\. Allowed server is "
                                      r"\[127\.0\.0\.2,::1\]\."), t.stderr())
        self.assertEqual(["h k ::1", "h k 127.0.0.1"], self.lines(t))

    def test_names_from_a_private_hosts_file(self):
        if not CAN_UNSHARE:
            self.skipTest("no mount namespace for a private hosts file (needs root and unshare)")
        if not HAVE_IPV6:
            self.skipTest("no IPv6 loopback on this machine")
        t = self.trapper("-l", "127.0.0.1")
        both = self.trapper("-l", "127.0.0.1,::1")
        hosts = self.hosts_file("::1 v6only.test\n::1 both.test\n127.0.0.1 both.test\n")
        # (name, trapper, line): an AAAA-only name; a name whose first address refuses and whose second serves
        for name, target in [("v6only.test", both), ("both.test", t)]:
            with self.subTest(name=name):
                proc = subprocess.run(with_hosts(hosts, [SENDER, "-z", name, "-p", str(target.port), "-s", "h",
                                                         "-k", "k", "-o", name]),
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                self.assertEqual(0, proc.returncode, proc.stderr)
                self.assertEqual("h k " + name, self.lines(target)[-1])

        # a name that does not resolve fails the first request as it always has
        proc = subprocess.run(with_hosts(hosts, [SENDER, "-vv", "-z", "none.test", "-s", "h", "-k", "k", "-o", "v"]),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(255, proc.returncode)
        self.assertEqual(SENDING_FAILED, proc.stdout.decode())
        self.assertRegex(proc.stderr.decode(), r"DEBUG: send value error: gethostbyname\(\) failed for 'none\.test': "
                                               r"\[\d+\] ")

    def test_name_resolved_once_and_again_when_its_addresses_fail(self):
        if not CAN_UNSHARE:
            self.skipTest("no mount namespace for a private hosts file (needs root and unshare)")
        first = self.trapper("-l", "127.0.0.1")
        second = self.trapper("-l", "127.0.0.2", "-p", str(first.port))
        hosts = self.hosts_file("127.0.0.1 moving.test\n")
        proc = subprocess.Popen(with_hosts(hosts, [SENDER, "-vv", "-z", "moving.test", "-p", str(first.port), "-r",
                                                   "-i", "-"]),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            def send(value, t, count):
                proc.stdin.write(b"h k %s\n" % value.encode())
                proc.stdin.flush()
                deadline = time.monotonic() + 20
                while len(self.lines(t)) < count and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertEqual("h k " + value, self.lines(t)[-1])

            send("one", first, 1)
            # the name now names the second server; the addresses resolved at the start still serve
            with open(hosts, "r+") as f:
                f.truncate(0)
                f.write("127.0.0.2 moving.test\n")
            send("two", first, 2)
            # once they fail, the name is resolved again and the value reaches the new address
            first.stop()
            send("three", second, 1)
            send("four", second, 2)
            out, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        self.assertEqual(0, proc.returncode, err)
        self.assertTrue(out.decode().endswith("sent: 4; skipped: 0; total: 4\n"), out)


if __name__ == "__main__":
    unittest.main()
