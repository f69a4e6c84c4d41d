# SPDX-License-Identifier: MIT
"""ostrel_trapper with --tls-accept against TLS clients that are not ours (stunnel as a client in front of a
plain port, openssl s_client) and against ostrel_sender: one port serves every admitted kind, told apart
by the first byte; a kind that is not admitted, a failed handshake and a wrong PSK identity are refused
with one log line naming the peer and the reason; a stalled handshake is cut off; settings that cannot
work stop the server before it listens."""
import os
import re
import shutil
import socket
import subprocess
import time
import unittest

from sender_exchange_test import SENDER, SENDING_FAILED, frame, run
from tls_peers import HAVE_PEERS, Stunnel, make_material, psk_secrets
from trapper_test import TRAPPER, Trapper, answer_of, exchange, request

IDENTITY = "sender one"
REFUSED = r"ostrel_trapper \[\d+\]: Warning: connection from \[127\.0\.0\.1\] refused: %s\n"


@unittest.skipUnless(HAVE_PEERS, "stunnel and openssl are needed")
class TrapperTls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = make_material()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def m(self, name):
        return os.path.join(self.dir, name)

    def trapper(self, accept, *more):
        args = ["-v", "--tls-accept", accept, "--tls-cert", self.m("server.crt"), "--tls-key", self.m("server.key"),
                "--psk-identity", IDENTITY, "--psk-file", self.m("psk.hex"), *more]
        t = Trapper(*args, output=os.path.join(self.dir, "values-%d.txt" % len(os.listdir(self.dir))))
        self.addCleanup(t.kill)
        return t

    def lines(self, t):
        with open(t.output) as f:
            return f.read().splitlines()

    def stunnel_client(self, t, *options):
        peer = Stunnel(self.dir, t.port, options, client=True)
        self.addCleanup(peer.stop)
        return peer

    def test_foreign_clients_of_each_kind(self):
        t = self.trapper("psk,cert", "--tls-ca", self.m("ca.crt"))
        psk = self.stunnel_client(t, "ciphers = PSK", "PSKsecrets = " + psk_secrets(self.dir, IDENTITY, self.m("psk.hex")))
        cert = self.stunnel_client(t, "cert = " + self.m("client.crt"), "key = " + self.m("client.key"),
                                   "CAfile = " + self.m("ca.crt"), "verifyChain = yes", "checkHost = localhost")
        for name, port in (("psk", psk.port), ("cert", cert.port)):
            with self.subTest(name):
                answer = answer_of(exchange(port, frame(request({"host": name, "key": "k", "value": "v"}))))
                self.assertEqual("success", answer["response"], t.stderr())
        self.assertEqual(["psk k v", "cert k v"], self.lines(t))
        # a server that takes only the key chooses a suite that fits it whatever the client prefers
        only_psk = self.trapper("psk")
        psk_only_client = self.stunnel_client(only_psk, "ciphers = PSK", "ciphersuites = TLS_AES_256_GCM_SHA384:"
                                              "TLS_AES_128_GCM_SHA256",
                                              "PSKsecrets = " + psk_secrets(self.dir, IDENTITY, self.m("psk.hex")))
        answer = answer_of(exchange(psk_only_client.port, frame(request({"host": "h", "key": "k", "value": "v"}))))
        self.assertEqual("success", answer["response"], only_psk.stderr())
        # (the lines reach the test through a reader of the trapper's standard error: waited for)
        self.assertTrue(t.wait_stderr(r"DEBUG: connection from \[127\.0\.0\.1\]: TLS psk \[sender one\]\n"),
                        t.stderr())
        self.assertTrue(t.wait_stderr(r"DEBUG: connection from \[127\.0\.0\.1\]: TLS cert \[/CN=client\]\n"),
                        t.stderr())

        # a certificate of another CA, and none at all, when the CA is asked for
        stranger = self.stunnel_client(t, "cert = " + self.m("stranger.crt"), "key = " + self.m("stranger.key"),
                                       "CAfile = " + self.m("ca.crt"), "verifyChain = yes")
        nobody = self.stunnel_client(t, "CAfile = " + self.m("ca.crt"), "verifyChain = yes")
        for port, reason in ((stranger.port, "TLS handshake failed: certificate verify failed: unable to get local "
                                             "issuer certificate"),
                             (nobody.port, "TLS handshake failed: peer did not return a certificate (a certificate signed by "
                                           "the trusted CA is required)")):
            exchange(port, frame(request({"host": "x", "key": "k", "value": "v"})))
            self.assertTrue(t.wait_stderr(REFUSED % re.escape(reason)), t.stderr())
        self.assertEqual(["psk k v", "cert k v"], self.lines(t))

    def test_one_port_admits_the_kinds_of_its_list(self):
        psk = ["--tls", "psk", "--psk-identity", IDENTITY, "--psk-file", self.m("psk.hex")]
        cert = ["--tls", "cert", "--tls-ca", self.m("ca.crt")]
        refused_kind = {"plain": "plain connections are not admitted", "psk": "TLS connections are not admitted",
                        "cert": "TLS connections are not admitted"}
        for accept in ("plain", "psk", "cert", "plain,psk", "psk,cert", "plain,psk,cert"):
            t = self.trapper(accept)
            for kind, args in (("plain", []), ("psk", psk), ("cert", cert)):
                with self.subTest(accept=accept, kind=kind):
                    started = time.monotonic()
                    rc, out, err = run("-vv", "-z", "localhost", "-p", str(t.port), "-s", kind, "-k", accept,
                                       "-o", "v", *args)
                    if kind in accept.split(","):
                        self.assertEqual(rc, 0, err + t.stderr())
                        self.assertEqual(kind + " " + accept + " v", self.lines(t)[-1])
                    else:
                        self.assertEqual((rc, out), (255, SENDING_FAILED))
                        self.assertLess(time.monotonic() - started, 10)
                        if "plain" == kind or "plain" == accept:
                            reason = re.escape(refused_kind[kind])
                        else:
                            reason = "TLS handshake failed: .*"
                        self.assertTrue(t.wait_stderr(REFUSED % reason), t.stderr())
            self.assertEqual(0, t.stop()[0])

    def test_wrong_key_and_identity(self):
        t = self.trapper("psk")
        cases = [
            (IDENTITY, "other-psk.hex", r"TLS handshake failed: binder does not verify \(wrong pre-shared key\)"),
            ("someone\nelse", "psk.hex", r"TLS handshake failed: unknown PSK identity \[someone\?else\]"),
        ]
        for identity, key, reason in cases:
            with self.subTest(reason):
                with open(self.m(key)) as f:
                    hex_key = f.read().strip()
                proc = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % t.port, "-tls1_3",
                                       "-psk_identity", identity, "-psk", hex_key], input=b"", capture_output=True,
                                      timeout=30)
                self.assertNotEqual(0, proc.returncode)
                self.assertTrue(t.wait_stderr(REFUSED % reason), t.stderr())
        self.assertNotIn(hex_key, t.stderr())
        self.assertEqual([], self.lines(t))

    def test_stalled_handshake_is_cut_off(self):
        t = self.trapper("plain,psk", "-t", "1")
        started = time.monotonic()
        with socket.create_connection(("127.0.0.1", t.port), timeout=20) as s:
            s.sendall(b"\x16\x03\x01")
            self.assertEqual(b"", s.recv(100))
        self.assertLess(time.monotonic() - started, 5)
        self.assertTrue(t.wait_stderr(r"connection from \[127\.0\.0\.1\] closed: no TLS handshake within 1 seconds\n"),
                        t.stderr())
        # and the next connection is served
        self.assertEqual("success", answer_of(exchange(t.port, frame(request())))["response"])

    def test_settings_that_cannot_work(self):
        readable = self.m("readable.hex")
        shutil.copy(self.m("psk.hex"), readable)
        os.chmod(readable, 0o644)
        cases = [
            (["--tls-accept", "plain,tls"], 'invalid --tls-accept item "tls": plain, psk or cert is expected'),
            (["--tls-accept", "psk"], "--tls-accept psk needs --psk-identity and --psk-file"),
            (["--tls-accept", "cert", "--tls-cert", self.m("server.crt")], "--tls-accept cert needs --tls-cert and "
                                                                             "--tls-key"),
            (["--tls-accept", "psk", "--psk-identity", IDENTITY, "--psk-file", readable],
             "PSK file [%s] may be read by every user of the system: remove that permission (chmod o-r)" % readable),
            (["--tls-accept", "cert", "--tls-cert", self.m("server.crt"), "--tls-key", self.m("client.key")],
             "key file [%s] does not match certificate file [%s]" % (self.m("client.key"), self.m("server.crt"))),
            (["--tls-accept", "cert", "--tls-cert", self.m("server.crt"), "--tls-key", self.m("server.key"),
              "--tls-ca", self.m("psk.hex")], "cannot load CA file [%s]: no certificate or crl found" % self.m("psk.hex")),
        ]
        for args, message in cases:
            with self.subTest(message):
                proc = subprocess.run([TRAPPER, "-p", "0", *args], capture_output=True, text=True, timeout=30)
                self.assertEqual((proc.returncode, proc.stdout), (1, ""))
                self.assertRegex(proc.stderr, r"^ostrel_trapper \[\d+\]: " + re.escape(message) + "\n$")


if __name__ == "__main__":
    unittest.main()
