"""The Debian packages: a Release tree of the sources configured for /usr and packed with `cpack -G DEB`
gives "ostrel" (programs, manual pages, completion) and "libostrel-dev" (library, headers, pkg-config
file, CMake package). They are installed with dpkg into a throwaway root whose package database is a copy
of this machine's, so that their dependencies are checked for real; the installed sender runs and an
outside program builds against the installed development package. lintian, when present, finds no
error."""
import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import consumers
from sender_exchange_test import TrapperServer, success

SOURCE = os.path.abspath(os.environ.get("OSTREL_SOURCE_DIR", "."))
TOOLS = ["cpack", "dpkg", "dpkg-deb", "dpkg-shlibdeps", "objdump", "file"]


def sh(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=kw.pop("timeout", 300),
                          **kw).stdout


def depends(deb):
    """Package names of the Depends field."""
    field = sh("dpkg-deb", "-f", deb, "Depends").strip()
    return {re.match(r"\s*([^\s(]+)", alt).group(1) for dep in field.split(",") if dep for alt in dep.split("|")}


def owners_of_needed(exe):
    """The packages of this machine that hold the shared libraries the program needs."""
    needed = re.findall(r"^\s*NEEDED\s+(\S+)", sh("objdump", "-p", exe), re.M)
    if not needed:
        return set()  # a static program: ldd only says it is not dynamic
    paths = dict(re.findall(r"^\s*(\S+) => (\S+)", sh("ldd", exe), re.M))
    owners = set()
    for soname in needed:
        path = paths[soname]
        candidates = {path, os.path.realpath(path)}
        candidates |= {p[4:] if p.startswith("/usr/") else "/usr" + p for p in list(candidates)}
        for p in sorted(candidates):
            proc = subprocess.run(["dpkg-query", "-S", p], capture_output=True, text=True, timeout=30)
            if proc.returncode == 0:
                owners.add(proc.stdout.split(":")[0])
                break
        else:
            raise AssertionError("no package holds %s (%s)" % (soname, path))
    return owners


@unittest.skipUnless(all(shutil.which(t) for t in TOOLS), "packaging tools are missing")
class DebianPackages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ostrel-package-")
        build = os.path.join(cls.tmp, "build")
        sh("cmake", "-S", SOURCE, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_INSTALL_PREFIX=/usr")
        sh("cmake", "--build", build, "-j", "4", timeout=600)
        sh("cpack", "-G", "DEB", cwd=build)
        cls.programs = glob.glob(os.path.join(build, "ostrel_*.deb"))
        cls.dev = glob.glob(os.path.join(build, "libostrel-dev_*.deb"))
        cls.build = build
        cls.root = os.path.join(cls.tmp, "root")
        admin = os.path.join(cls.root, "var", "lib", "dpkg")
        for d in ("info", "updates"):
            os.makedirs(os.path.join(admin, d))
        shutil.copy("/var/lib/dpkg/status", os.path.join(admin, "status"))
        cls.installed = subprocess.run(
            ["dpkg", "--instdir=" + cls.root, "--admindir=" + admin, "--force-script-chrootless",
             "--no-triggers", "--install", *cls.programs, *cls.dev],
            capture_output=True, text=True, timeout=120)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def contents(self, deb):
        return sorted(line.split()[-1].lstrip(".") for line in sh("dpkg-deb", "-c", deb).splitlines()
                      if not line.startswith("d"))

    def test_two_packages_with_their_files(self):
        self.assertEqual((len(self.programs), len(self.dev)), (1, 1))
        programs, dev = self.contents(self.programs[0]), self.contents(self.dev[0])
        # a static sender comes with the lintian override that says it is meant so
        static = re.search(r"static(-pie)? linked|statically linked",
                           sh("file", "-L", os.path.join(self.build, "bin", "ostrel_sender")))
        self.assertEqual([f for f in programs if not f.startswith("/usr/share/doc/")], [
            "/usr/bin/ostrel_sender", "/usr/bin/ostrel_trapper",
            "/usr/share/bash-completion/completions/ostrel_sender",
            "/usr/share/bash-completion/completions/ostrel_trapper"] +
            (["/usr/share/lintian/overrides/ostrel"] if static else []) +
            ["/usr/share/man/man1/ostrel_sender.1.gz", "/usr/share/man/man1/ostrel_trapper.1.gz"])
        for deb, files, name in ((self.programs[0], programs, "ostrel"), (self.dev[0], dev, "libostrel-dev")):
            with self.subTest(package=name):
                self.assertEqual(sh("dpkg-deb", "-f", deb, "Package").strip(), name)
                self.assertIn("/usr/share/doc/%s/copyright" % name, files)
                self.assertIn("/usr/share/doc/%s/changelog.gz" % name, files)
        self.assertIn("/usr/include/ostrel/json.h", dev)
        self.assertTrue(any(re.fullmatch(r"/usr/lib/[^/]+/libostrel\.a", f) for f in dev), dev)
        self.assertTrue(any(f.endswith("/pkgconfig/ostrel.pc") for f in dev), dev)
        self.assertTrue(any(f.endswith("/cmake/ostrel/ostrelConfig.cmake") for f in dev), dev)
        self.assertFalse([f for f in dev if f.startswith("/usr/bin/")])

    def test_dependencies_of_the_linked_libraries(self):
        need = set()
        for exe in ("ostrel_sender", "ostrel_trapper"):
            need |= owners_of_needed(os.path.join(self.build, "bin", exe))
        self.assertIn("libc6", need)
        self.assertLessEqual(need, depends(self.programs[0]))

    def test_installed_with_dpkg(self):
        self.assertEqual(self.installed.returncode, 0, self.installed.stderr)
        proc = subprocess.run([os.path.join(self.root, "usr", "bin", "ostrel_sender"), "-V"],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(proc.returncode, 255)
        self.assertRegex(proc.stdout, r"^Ostrel Sender v\d+\.\d+\.\d+ \(revision [^)]+\) \([^)]+\)\n"
                                      r"Compilation time: .+\n$")

    def test_installed_sender_resolves_and_sends(self):
        # the release sender (static where the toolchain allows) finds "localhost" through the system's
        # name service and delivers a value
        self.assertEqual(self.installed.returncode, 0, self.installed.stderr)
        server = TrapperServer(success)
        self.addCleanup(server.close)
        proc = subprocess.run([os.path.join(self.root, "usr", "bin", "ostrel_sender"), "-z", "localhost", "-p",
                               str(server.port), "-s", "web1", "-k", "load", "-o", "1.5"],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.assertTrue(proc.stdout.endswith("sent: 1; skipped: 0; total: 1\n"), proc.stdout)
        self.assertEqual(len(server.requests), 1)

    def test_outside_program_against_the_development_package(self):
        self.assertEqual(self.installed.returncode, 0, self.installed.stderr)
        prefix = os.path.join(self.root, "usr")
        self.assertEqual(consumers.build_with_pkg_config(prefix, self.tmp), consumers.EXPECTED)
        self.assertEqual(consumers.build_with_cmake(prefix, self.tmp), consumers.EXPECTED)

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed")
    def test_lintian_finds_no_error(self):
        proc = subprocess.run(["lintian", "--tag-display-limit", "0", *self.programs, *self.dev],
                              capture_output=True, text=True, timeout=300)
        tags = [line for line in proc.stdout.splitlines() if re.match(r"[EW]: ", line)]
        print("\n".join(tags))
        self.assertEqual([t for t in tags if t.startswith("E: ")], [])
        self.assertEqual(proc.returncode, 0, proc.stderr)


if __name__ == "__main__":
    unittest.main()
