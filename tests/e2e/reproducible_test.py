# SPDX-License-Identifier: MIT
"""Two builds of one revision with SOURCE_DATE_EPOCH set give the same sender to the byte, although they
run at different times, in different time zones, from two copies of the tree in different places; -V
shows the compilation time of SOURCE_DATE_EPOCH in UTC. A SOURCE_DATE_EPOCH that is not a number stops
the configuration."""
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.path.abspath(os.environ.get("OSTREL_SOURCE_DIR", "."))
EPOCH = "1700000000"  # Tue Nov 14 22:13:20 2023 UTC


def configure(source, build, env, check=True):
    return subprocess.run(["cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                           "-DOSTREL_REVISION=0123abcd"], env=env, check=check, capture_output=True,
                          text=True, timeout=300)


class Reproducible(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ostrel-reproducible-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_two_builds_are_identical(self):
        copy = os.path.join(self.tmp, "elsewhere", "source")
        shutil.copytree(SOURCE, copy, symlinks=True, ignore=lambda d, names: [n for n in names if d == SOURCE and
                                                                 (n.startswith("build") or n == ".git")])
        senders = []
        for source, tz in ((SOURCE, "UTC"), (copy, "Pacific/Kiritimati")):
            build = os.path.join(self.tmp, "build-%d" % len(senders))
            env = dict(os.environ, SOURCE_DATE_EPOCH=EPOCH, TZ=tz)
            configure(source, build, env)
            subprocess.run(["cmake", "--build", build, "--target", "ostrel_sender", "-j", "4"], env=env,
                           check=True, capture_output=True, timeout=600)
            senders.append(os.path.join(build, "bin", "ostrel_sender"))
        with open(senders[0], "rb") as a, open(senders[1], "rb") as b:
            self.assertTrue(a.read() == b.read(), "the two senders differ")
        out = subprocess.run([senders[0], "-V"], capture_output=True, text=True, timeout=30).stdout
        self.assertEqual(out.splitlines()[1], "Compilation time: Nov 14 2023 22:13:20")

    def test_epoch_must_be_a_number(self):
        env = dict(os.environ, SOURCE_DATE_EPOCH="yesterday")
        proc = configure(SOURCE, os.path.join(self.tmp, "build"), env, check=False)
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("SOURCE_DATE_EPOCH must be a number of seconds", proc.stderr)


if __name__ == "__main__":
    unittest.main()
