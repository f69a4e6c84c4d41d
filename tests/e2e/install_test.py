# SPDX-License-Identifier: MIT
"""`cmake --install` into a temporary prefix, then programs outside the tree built against the installed
library: with pkg-config and with find_package(ostrel), every header included as <ostrel/...> alone and
in several orders, and the result codes beside GoogleTest's macros in one translation unit."""
import os
import shutil
import subprocess
import tempfile
import unittest

import consumers

BIN_DIR = os.environ.get("OSTREL_BIN_DIR", "build/test/bin")
BUILD_DIR = os.path.dirname(os.path.abspath(BIN_DIR))


def sanitizer_flags():
    """The library of a sanitizer build needs the same runtime in the program that links it."""
    cache = os.path.join(BUILD_DIR, "CMakeCache.txt")
    with open(cache) as f:
        on = any(line.strip() in ("OSTREL_SANITIZE:BOOL=ON", "OSTREL_SANITIZE:BOOL=1") for line in f)
    return ["-fsanitize=address,undefined"] if on else []


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ostrel-install-")
        cls.prefix = os.path.join(cls.tmp, "prefix")
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix],
                       check=True, capture_output=True, timeout=120)
        cls.libdir = next(d for d in ("lib", "lib64") if os.path.isdir(os.path.join(cls.prefix, d)))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_layout(self):
        expected = ["bin/ostrel_sender", self.libdir + "/libostrel.a",
                    self.libdir + "/pkgconfig/ostrel.pc", self.libdir + "/cmake/ostrel/ostrelConfig.cmake"]
        expected += ["include/ostrel/%s.h" % h for h in consumers.HEADERS]
        if os.path.exists(os.path.join(BIN_DIR, "ostrel_trapper")):
            expected.append("bin/ostrel_trapper")
        for path in expected:
            with self.subTest(path=path):
                self.assertTrue(os.path.exists(os.path.join(self.prefix, path)))
        # only what a user asked for: no test, fuzz or benchmark program
        self.assertEqual(sorted(os.listdir(os.path.join(self.prefix, "bin"))), ["ostrel_sender", "ostrel_trapper"])

    def test_headers_under_their_namespace(self):
        cflags, failures = consumers.header_failures(self.prefix)
        self.assertEqual(cflags, ["-I" + os.path.join(self.prefix, self.libdir, "pkgconfig", "..", "..", "include")])
        self.assertEqual(failures, [])

    def test_pkg_config_build(self):
        self.assertEqual(consumers.build_with_pkg_config(self.prefix, self.tmp, sanitizer_flags()),
                         consumers.EXPECTED)

    def test_cmake_package_build(self):
        self.assertEqual(consumers.build_with_cmake(self.prefix, self.tmp, sanitizer_flags()),
                         consumers.EXPECTED)

    def test_result_codes_beside_gtest(self):
        self.assertEqual(consumers.build_beside_gtest(self.prefix, self.tmp, sanitizer_flags()), [0, 0])


if __name__ == "__main__":
    unittest.main()
