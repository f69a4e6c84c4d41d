# SPDX-License-Identifier: MIT
"""scripts/bench runs from a fresh clone with no argument and no folder outside the tree: a clone of the
repository at HEAD, `scripts/bench --quick` there (its own Release tree, 20,000 values, one round), which
must end with status 0 and print every row of the sender's table and the other benchmarks' lines."""
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
LIMIT = 780  # seconds for the clone's build and the quick run; the test's ctest timeout is above it

ROWS = [
    "| default mode, 20,000 values from a file,",
    "| peak RSS, default mode (2,000, 20,000, 200,000 values) | 2 MiB |",
    "| 2,000 / 20,000 / 200,000 lines |",
    "| processes the sender creates in a run",
    "| `--parallel 8`, 20,000 values,",
    "| TLS psk, default mode, 20,000 values, ",
    "| TLS cert, default mode, 20,000 values, ",
    "| `--parallel 8` over TLS psk,",
    "| `--parallel 8` over TLS cert,",
    "| peak RSS over TLS | 6 MiB |",
    "| one value plain, start to exit | /bin/true |",
    "| one value over TLS, start to exit |",
]


def git(*args, cwd=HERE):
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True,
                          timeout=120).stdout.strip()


class BenchFromFreshClone(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ostrel-bench-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_quick_run_prints_the_table(self):
        top, head = git("rev-parse", "--show-toplevel"), git("rev-parse", "HEAD")
        clone = os.path.join(self.tmp, "clone")
        git("clone", "--quiet", "--no-checkout", top, clone)
        git("checkout", "--quiet", "--detach", head, cwd=clone)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ASAN_", "UBSAN_", "OSTREL_"))}
        proc = subprocess.Popen(["scripts/bench", "--quick"], cwd=clone, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                start_new_session=True)
        try:
            out, _ = proc.communicate(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)  # the run's session: its build and its servers
            proc.communicate()
            self.fail("scripts/bench --quick took more than %d s" % LIMIT)
        self.assertEqual(proc.returncode, 0, out[-3000:])
        self.assertIn("byte for byte as the sender's", out)
        self.assertIn("| figure | against | measured", out)
        for conf in ("OpenSSL's defaults", "the system's policy"):
            self.assertEqual(out.count("(%s; group " % conf), 2, conf)
        for row in ROWS:
            self.assertIn(row, out)
        # the other benchmarks ran too: JSON writer, identifier arrays, trapper
        for line in ("JSON writer, the sender's request of 250 values", "BM_Uint64ArrayAdd/100000",
                     "8 senders at once"):
            self.assertIn(line, out)


if __name__ == "__main__":
    unittest.main()
