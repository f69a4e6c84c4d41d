# SPDX-License-Identifier: MIT
"""ostrel_sender with --tls against TLS servers that are not ours: stunnel (with a pre-shared key or a
certificate) in front of a recording server, and openssl s_server for handshakes that must fail. Each mode
succeeds with the same request bytes as plain TCP; every way the handshake can fail ends the request like a
transport failure with a reason a user understands; settings that cannot work are configuration errors."""
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from sender_exchange_test import SENDER, SENDING_FAILED, TrapperServer, frame, run, success
from sender_families_test import CAN_UNSHARE, with_hosts
from tls_peers import HAVE_PEERS, SServer, Stunnel, make_material, psk_secrets
from trapper_test import Trapper

IDENTITY = "sender one"
ONE_VALUE = ["-s", "web1", "-k", "load", "-o", "1.5"]
REQUEST = frame(b'{\n\t"request":"sender data",\n\t"data":[\n\t\t{\n\t\t\t"host":"web1",\n'
                b'\t\t\t"key":"load",\n\t\t\t"value":"1.5"}]}')


@unittest.skipUnless(HAVE_PEERS, "stunnel and openssl are needed")
class SenderTls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = make_material()
        with open(os.path.join(cls.dir, "psk.hex")) as f:
            cls.key_text = f.read().strip()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def m(self, name):
        return os.path.join(self.dir, name)

    def recording_server(self):
        server = TrapperServer(success)
        self.addCleanup(server.close)
        return server

    def stunnel(self, connect, *options):
        peer = Stunnel(self.dir, connect, options)
        self.addCleanup(peer.stop)
        return peer

    def psk_stunnel(self, connect):
        return self.stunnel(connect, "ciphers = PSK", "PSKsecrets = " + psk_secrets(self.dir, IDENTITY, self.m("psk.hex")))

    def cert_stunnel(self, connect, cert="server", *options):
        return self.stunnel(connect, "cert = " + self.m(cert + ".crt"), "key = " + self.m(cert + ".key"), *options)

    def s_server(self, *options):
        peer = SServer(*options)
        self.addCleanup(peer.stop)
        return peer

    def psk_args(self, key="psk.hex", identity=IDENTITY):
        return ["--tls", "psk", "--psk-identity", identity, "--psk-file", self.m(key)]

    def send(self, port, *args, host="127.0.0.1"):
        started = time.monotonic()
        rc, out, err = run("-vv", "-z", host, "-p", str(port), *ONE_VALUE, *args, timeout=60)
        self.assertNotIn(self.key_text, out + err)
        return rc, out, err, time.monotonic() - started

    def test_each_mode_delivers_the_plain_request(self):
        server = self.recording_server()
        cases = [
            ("psk", self.psk_stunnel, self.psk_args(), "127.0.0.1"),
            ("cert by address", self.cert_stunnel, ["--tls", "cert", "--tls-ca", self.m("ca.crt")], "127.0.0.1"),
            ("cert by name", self.cert_stunnel, ["--tls", "cert", "--tls-ca", self.m("ca.crt")], "localhost"),
            ("cert with another name asked for", lambda p: self.cert_stunnel(p, "wrong-name"),
             ["--tls", "cert", "--tls-ca", self.m("ca.crt"), "--tls-server-name", "other.example"], "127.0.0.1"),
            ("mutual TLS", lambda p: self.cert_stunnel(p, "server", "CAfile = " + self.m("ca.crt"), "verifyChain = yes"),
             ["--tls", "cert", "--tls-ca", self.m("ca.crt"), "--tls-cert", self.m("client.crt"), "--tls-key",
              self.m("client.key")], "127.0.0.1"),
        ]
        for name, make, args, host in cases:
            with self.subTest(name):
                before = len(server.requests)
                peer = make(server.port)
                rc, out, err, _ = self.send(peer.port, *args, host=host)
                self.assertEqual(rc, 0, err + peer.output())
                self.assertEqual(out, 'info from server: "processed: 1; failed: 0"\nsent: 1; skipped: 0; total: 1\n')
                self.assertEqual(server.wait_requests(before + 1)[before:], [REQUEST])

    def test_failed_handshakes(self):
        plain = Trapper()
        self.addCleanup(plain.kill)
        server = self.recording_server()
        ca = ["--tls", "cert", "--tls-ca", self.m("ca.crt")]
        verify_failed = r"TLS handshake with \[\[127\.0\.0\.1\]:%d\] failed: certificate verify failed: "
        cases = [
            ("wrong key", self.psk_stunnel(server.port), self.psk_args(key="other-psk.hex"),
             r"TLS handshake with .* failed: .*\(the peer refused the pre-shared key\)"),
            ("wrong identity", self.psk_stunnel(server.port), self.psk_args(identity="someone else"),
             r"TLS handshake with .* failed: sslv3 alert handshake failure \(unknown PSK identity"),
            ("untrusted CA", self.cert_stunnel(server.port), ["--tls", "cert", "--tls-ca", self.m("other-ca.crt")],
             verify_failed + "unable to get local issuer certificate"),
            ("system trust store", self.cert_stunnel(server.port), ["--tls", "cert"],
             verify_failed + "unable to get local issuer certificate"),
            ("wrong address", self.cert_stunnel(server.port, "wrong-name"), ca, verify_failed + "IP address mismatch"),
            ("wrong name", self.cert_stunnel(server.port), ca + ["--tls-server-name", "other.example"],
             verify_failed + "hostname mismatch"),
            ("expired", self.cert_stunnel(server.port, "expired"), ca, verify_failed + "certificate has expired"),
            ("psk client, certificate server", self.cert_stunnel(server.port), self.psk_args(),
             verify_failed + "unable to get local issuer certificate"),
            ("TLS version refused", self.s_server("-tls1_2", "-cert", self.m("server.crt"), "-key", self.m("server.key")),
             self.psk_args(), r"TLS handshake with .* failed: .*\(no TLS version in common with the peer\)"),
            ("no client certificate", self.cert_stunnel(server.port, "server", "CAfile = " + self.m("ca.crt"),
                                                        "verifyChain = yes"),
             # TLS 1.3 refuses the client after its last flight: the request may meet the reset first
             ca, r"KVN_TCP_READ\(\) failed: .*certificate required|KVN_TCP_WRITE\(\) failed: .*Connection reset"),
            ("client certificate of another CA",
             self.cert_stunnel(server.port, "server", "CAfile = " + self.m("ca.crt"), "verifyChain = yes"),
             ca + ["--tls-cert", self.m("stranger.crt"), "--tls-key", self.m("stranger.key")],
             r"KVN_TCP_READ\(\) failed: .* \(the peer (does not trust|refused) our certificate\)|"
             r"KVN_TCP_WRITE\(\) failed: .*Connection reset"),
            ("TLS sender, plain server", plain, ca, r"TLS handshake with \[\[127\.0\.0\.1\]:\d+\] failed: "),
            ("plain sender, TLS server", self.cert_stunnel(server.port), [], r"send value error: KVN_TCP_READ\(\) failed"),
        ]
        for name, peer, args, reason in cases:
            with self.subTest(name):
                rc, out, err, elapsed = self.send(peer.port, *args)
                self.assertEqual(rc, 255, err)
                self.assertEqual(out, SENDING_FAILED)
                self.assertRegex(err, r"ostrel_sender \[\d+\]: DEBUG: send value error: .*\n")
                self.assertRegex(err, reason.replace("%d", str(peer.port)))
                self.assertLess(elapsed, 20)
        self.assertEqual(server.requests, [])

    def test_an_address_that_refuses_before_the_first_flight_gives_way_to_the_next(self):
        # The handshake's first flight is written right behind the connect: a connect that is refused shows
        # there, and the next address of the name takes the handshake, once for each mode of the run.
        if not CAN_UNSHARE or not socket.has_ipv6:
            self.skipTest("no mount namespace for a private hosts file, or no IPv6")
        server = self.recording_server()
        peer = self.psk_stunnel(server.port)
        with tempfile.NamedTemporaryFile("w", suffix=".hosts") as hosts:
            # ::1 comes first in the system's order, and nothing listens on its port
            hosts.write("127.0.0.1 both.test\n::1 both.test\n")
            hosts.flush()
            for extra in ([], ["--parallel", "2"]):
                with self.subTest(extra=extra):
                    proc = subprocess.run(with_hosts(hosts.name, [SENDER, "-vv", "-z", "both.test", "-p", str(peer.port),
                                                                  *self.psk_args(), "-i", "-", *extra]),
                                          input=b"web1 load 1.5\n" * 600, capture_output=True, timeout=60)
                    self.assertEqual(0, proc.returncode, proc.stderr)
                    self.assertNotIn(b"error", proc.stderr)
                    self.assertTrue(proc.stdout.endswith(b"sent: 600; skipped: 0; total: 600\n"), proc.stdout)
        self.assertEqual(6, len(server.wait_requests(6)))

    def test_stalled_handshake_ends_with_the_alarm(self):
        def silent(server, conn):
            server.record(b"")
            conn.recv(65536)  # the hello, then nothing: the test's end closes the connection
            server.stopping.wait(30)

        server = TrapperServer(silent)
        self.addCleanup(server.close)
        for args in (self.psk_args(), ["--tls", "cert", "--tls-ca", self.m("ca.crt")]):
            with self.subTest(args[1]):
                rc, out, err, elapsed = self.send(server.port, "--timeout", "1", *args)
                self.assertEqual((rc, out), (255, SENDING_FAILED))
                self.assertRegex(err, r"ostrel_sender \[\d+\]: Warning: timeout while executing operation\n")
                self.assertLess(elapsed, 10)

    def test_abbreviations_keep_their_meaning(self):
        rc, out, err = run("-v", "-z", "127.0.0.1", "--p", "70000", *ONE_VALUE)
        self.assertEqual(rc, 0)
        self.assertIn("Incorrect port number [70000]", err)
        rc, out, err = run("-z", "127.0.0.1", "--tl", "psk", *ONE_VALUE)
        self.assertEqual(rc, 255)
        self.assertIn("unrecognized option `--tl'", err)

    def test_settings_that_cannot_work(self):
        server = self.recording_server()
        readable = self.m("readable.hex")
        shutil.copy(self.m("psk.hex"), readable)
        os.chmod(readable, 0o644)
        cases = [
            (["--tls", "tls"], 'invalid TLS mode "tls": off, psk or cert is expected'),
            (["--tls", "psk", "--psk-identity", IDENTITY], "TLS mode psk needs --psk-identity and --psk-file "
             "(PSKIdentity and PSKFile in the configuration file)"),
            (self.psk_args(key="readable.hex"),
             "PSK file [%s] may be read by every user of the system: remove that permission (chmod o-r)" % readable),
            (self.psk_args(key="missing.hex"),
             "cannot open PSK file [%s]: [2] No such file or directory" % self.m("missing.hex")),
            (self.psk_args(key="client.key"),
             "PSK file [%s] holds something else than hexadecimal digits" % self.m("client.key")),
            (self.psk_args(identity=""), "PSK identity must be 1 to 128 bytes of UTF-8"),
            (["--tls", "cert", "--tls-ca", self.m("psk.hex")], "cannot load CA file [%s]: no certificate or crl found" % self.m("psk.hex")),
            (["--tls", "cert", "--tls-ca", self.dir], "CA file [%s] is not a regular file" % self.dir),
            (["--tls", "cert", "--tls-cert", self.m("client.crt")],
             "a TLS certificate [%s] needs its key file" % self.m("client.crt")),
            (["--tls", "cert", "--tls-cert", self.m("client.crt"), "--tls-key", self.m("server.key")],
             "key file [%s] does not match certificate file [%s]" % (self.m("server.key"), self.m("client.crt"))),
        ]
        for args, message in cases:
            with self.subTest(message):
                rc, out, err, _ = self.send(server.port, *args)
                self.assertEqual((rc, out), (1, ""))
                self.assertRegex(err, r"^ostrel_sender \[\d+\]: " + re.escape(message) + "\n$")
        self.assertEqual(server.requests, [])

    def test_configuration_file(self):
        server = self.recording_server()
        peer = self.psk_stunnel(server.port)
        conf = os.path.join(self.dir, "sender.conf")
        with open(conf, "w") as f:
            f.write("Server=127.0.0.1\nServerPort=%d\nTLSMode=psk\nPSKIdentity=%s\nPSKFile=%s\n"
                    % (peer.port, IDENTITY, self.m("psk.hex")))
        rc, out, err = run("-vv", "-c", conf, *ONE_VALUE)
        self.assertEqual(rc, 0, err)
        # the command line wins: plain TCP to the recording server, and an identity the tunnel does not know
        rc, out, err = run("-vv", "-c", conf, "-p", str(server.port), "--tls", "off", *ONE_VALUE)
        self.assertEqual(rc, 0, err)
        rc, out, err = run("-vv", "-c", conf, "--psk-identity", "someone else", *ONE_VALUE)
        self.assertEqual(rc, 255, err)
        self.assertIn("unknown PSK identity", err)
        with open(conf, "a") as f:
            f.write("TLSMode=cert\nTLSCA=%s\nTLSServerName=other.example\n" % self.m("ca.crt"))
        rc, out, err = run("-vv", "-c", conf, "-p", str(self.cert_stunnel(server.port).port), *ONE_VALUE)
        self.assertEqual(rc, 255, err)
        self.assertIn("certificate verify failed: hostname mismatch", err)
        self.assertEqual(server.wait_requests(2), [REQUEST, REQUEST])


if __name__ == "__main__":
    unittest.main()
