# SPDX-License-Identifier: MIT
"""Both programs with a stack of 64 KiB: their log and error lines are formatted off the stack, so that the
sender's debug lines against a peer, its last line about the unsent file and the trapper's start and
answer fit in it, with the same bytes as with any stack."""
import os
import re
import resource
import subprocess
import tempfile
import unittest

from sender_delivery_test import NOT_SENT, free_port
from sender_exchange_test import SENDER, SENDING_FAILED
from trapper_test import Trapper

STACK = 64 * 1024


def small_stack():
    resource.setrlimit(resource.RLIMIT_STACK, (STACK, resource.getrlimit(resource.RLIMIT_STACK)[1]))


def send(*args):
    proc = subprocess.run([SENDER, *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                          preexec_fn=small_stack)
    return proc.returncode, proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace")


class SmallStack(unittest.TestCase):
    def test_sender_and_trapper_in_64_kib(self):
        with tempfile.TemporaryDirectory() as tmp:
            values = os.path.join(tmp, "values")
            trapper = Trapper("-vv", output=values, preexec_fn=small_stack)
            try:
                rc, out, err = send("-vv", "-z", "127.0.0.1", "-p", str(trapper.port), "-s", "h", "-k", "k", "-o",
                                    "v")
                answered = trapper.wait_stderr(r"(?m)^ostrel_trapper \[\d+\]: DEBUG: answer to \[127\.0\.0\.1\]: ")
            finally:
                status, _ = trapper.stop()
            self.assertEqual(rc, 0, err)
            self.assertRegex(out, r'^info from server: "processed: 1; failed: 0; total: 1; seconds spent: '
                                  r'\d+\.\d{6}"\nsent: 1; skipped: 0; total: 1\n$')
            self.assertRegex(err, r'(?m)^ostrel_sender \[\d+\]: DEBUG: answer \[\{\\n\\t"response":"success",')
            self.assertEqual(status, 0, trapper.stderr())
            self.assertTrue(answered, trapper.stderr())
            with open(values) as f:
                self.assertEqual(f.read(), "h k v\n")

            unsent = os.path.join(tmp, "unsent")
            rc, out, err = send("-vv", "-z", "127.0.0.1", "-p", str(free_port()), "--unsent", unsent, "-s", "h",
                                "-k", "k", "-o", "v")
            self.assertEqual((rc, out), (255, SENDING_FAILED), err)
            self.assertRegex(err, r"(?m)^ostrel_sender \[\d+\]: DEBUG: send value error: cannot connect to ")
            self.assertEqual(NOT_SENT.findall(err), [("1", unsent)])
            self.assertTrue(err.endswith("]: 1 values were not sent; written to [%s]\n" % unsent), err)
            with open(unsent) as f:
                self.assertRegex(f.read(), r"^h k \d+ v\n$")


if __name__ == "__main__":
    unittest.main()
