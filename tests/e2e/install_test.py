"""`cmake --install` into a temporary prefix, then a small program outside the tree built against the
installed library once with pkg-config and once with find_package(ostrel), and run."""
import os
import shutil
import subprocess
import tempfile
import unittest

BIN_DIR = os.environ.get("OSTREL_BIN_DIR", "build/test/bin")
BUILD_DIR = os.path.dirname(os.path.abspath(BIN_DIR))
CONSUMER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "install_consumer")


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
        expected += ["include/ostrel/%s.h" % h for h in ("common", "comms", "json", "conf", "log")]
        if os.path.exists(os.path.join(BIN_DIR, "ostrel_trapper")):
            expected.append("bin/ostrel_trapper")
        for path in expected:
            with self.subTest(path=path):
                self.assertTrue(os.path.exists(os.path.join(self.prefix, path)))

    def test_pkg_config_build(self):
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.prefix, self.libdir, "pkgconfig"))
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "ostrel"], env=env, check=True,
                               capture_output=True, text=True, timeout=30).stdout.split()
        exe = os.path.join(self.tmp, "consumer-pc")
        subprocess.run(["g++", "-std=c++20", *sanitizer_flags(), os.path.join(CONSUMER, "consumer.cpp"),
                        "-o", exe, *flags], check=True, timeout=120)
        out = subprocess.run([exe], check=True, capture_output=True, text=True, timeout=30).stdout
        self.assertEqual(out, "request=sender data\n")

    def test_cmake_package_build(self):
        build = os.path.join(self.tmp, "consumer-build")
        flags = " ".join(sanitizer_flags())
        subprocess.run(["cmake", "-S", CONSUMER, "-B", build, "-DCMAKE_PREFIX_PATH=" + self.prefix,
                        "-DCMAKE_CXX_FLAGS=" + flags, "-DCMAKE_EXE_LINKER_FLAGS=" + flags],
                       check=True, capture_output=True, timeout=120)
        subprocess.run(["cmake", "--build", build], check=True, capture_output=True, timeout=120)
        out = subprocess.run([os.path.join(build, "consumer")], check=True, capture_output=True,
                             text=True, timeout=30).stdout
        self.assertEqual(out, "request=sender data\n")


if __name__ == "__main__":
    unittest.main()
