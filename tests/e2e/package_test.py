# SPDX-License-Identifier: MIT
"""The Debian packages: a copy of the tree, outside the source tree, built with `dpkg-buildpackage -us -uc
-b` gives "ostrel" (programs, manual pages, completion) and "libostrel-dev" (static library, headers,
pkg-config file, CMake package). They are installed with `dpkg --root` into a throwaway root whose package
database is this machine's, so that their dependencies are checked for real (and refused against an empty
one); the installed trapper receives a value from the installed sender, an outside program builds against
the installed development package, and lintian finds nothing to say."""
import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import consumers
from trapper_test import Trapper

SOURCE = os.path.abspath(os.environ.get("OSTREL_SOURCE_DIR", "."))
TOOLS = ["dpkg-buildpackage", "dh", "dpkg", "dpkg-deb", "objdump", "readelf", "lintian"]
PROGRAMS = ["ostrel_sender", "ostrel_trapper"]


def sh(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=kw.pop("timeout", 300),
                          **kw).stdout


def field(deb, name):
    return sh("dpkg-deb", "-f", deb, name).strip()


def depends(deb):
    """Package names of the Depends field."""
    return {re.match(r"\s*([^\s(]+)", alt).group(1) for dep in field(deb, "Depends").split(",") if dep
            for alt in dep.split("|")}


def needed(exe):
    return re.findall(r"^\s*NEEDED\s+(\S+)", sh("objdump", "-p", exe), re.M)


def owners_of_needed(exe):
    """The packages of this machine that hold the shared libraries the program needs."""
    listing = sh("ldd", exe)
    paths = dict(re.findall(r"^\s*(\S+) => (\S+)", listing, re.M))
    # the dynamic loader is listed by its path alone
    paths.update((os.path.basename(p), p) for p in re.findall(r"^\s*(/\S+) \(", listing, re.M))
    owners = set()
    for soname in needed(exe):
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


def copy_tree(dest):
    """The tree as a packager gets it: no build trees, no git files, nothing a package build left."""
    def ignore(d, names):
        top = os.path.abspath(d) == SOURCE
        return [n for n in names if n in ("__pycache__", "compile_commands.json") or
                (top and (n.startswith("build") or n.startswith("obj-") or n == ".git"))]
    shutil.copytree(SOURCE, dest, symlinks=True, ignore=ignore)


def empty_root(path, status=""):
    """A root for `dpkg --root` with the given package database."""
    admin = os.path.join(path, "var", "lib", "dpkg")
    for d in ("info", "updates"):
        os.makedirs(os.path.join(admin, d))
    with open(os.path.join(admin, "status"), "w") as f:
        f.write(status)
    return path


def dpkg_install(root, *debs):
    return subprocess.run(["dpkg", "--root=" + root, "--no-triggers", "--install", *debs],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)


@unittest.skipUnless(all(shutil.which(t) for t in TOOLS), "packaging tools are missing")
class DebianPackages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ostrel-package-")
        out = os.path.join(cls.tmp, "out")
        tree = os.path.join(out, "ostrel")
        copy_tree(tree)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("DEB_", "MAKEFLAGS", "MFLAGS"))}
        env["DEB_BUILD_OPTIONS"] = "parallel=%d" % min(8, os.cpu_count() or 1)
        cls.build = subprocess.run(["dpkg-buildpackage", "-us", "-uc", "-b"], cwd=tree, env=env,
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=900)
        cls.debs = {os.path.basename(p).split("_")[0]: p for p in glob.glob(os.path.join(out, "*.deb"))}
        cls.changes = glob.glob(os.path.join(out, "*.changes"))
        cls.tree = tree
        cls.root = os.path.join(cls.tmp, "root")
        with open("/var/lib/dpkg/status") as f:
            empty_root(cls.root, f.read())
        cls.installed = None
        if cls.build.returncode == 0:
            cls.installed = dpkg_install(cls.root, cls.debs["ostrel"], cls.debs["libostrel-dev"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.assertEqual(self.build.returncode, 0, self.build.stdout[-4000:] + self.build.stderr[-4000:])

    def require_installed(self):
        self.assertEqual(self.installed.returncode, 0, self.installed.stderr)

    def contents(self, deb):
        return sorted(line.split()[-1].lstrip(".") for line in sh("dpkg-deb", "-c", deb).splitlines()
                      if not line.startswith("d"))

    def test_two_packages_with_their_files(self):
        # besides them only the automatic debug symbols of the programs
        self.assertEqual(sorted(self.debs), ["libostrel-dev", "ostrel", "ostrel-dbgsym"])
        self.assertEqual(len(self.changes), 1)
        programs, dev = self.contents(self.debs["ostrel"]), self.contents(self.debs["libostrel-dev"])
        self.assertEqual([f for f in programs if not f.startswith("/usr/share/doc/")], [
            "/usr/bin/ostrel_sender", "/usr/bin/ostrel_trapper",
            "/usr/share/bash-completion/completions/ostrel_sender",
            "/usr/share/bash-completion/completions/ostrel_trapper",
            "/usr/share/man/man1/ostrel_sender.1.gz", "/usr/share/man/man1/ostrel_trapper.1.gz"])
        for name, files in (("ostrel", programs), ("libostrel-dev", dev)):
            with self.subTest(package=name):
                self.assertEqual(field(self.debs[name], "Package"), name)
                self.assertIn("/usr/share/doc/%s/copyright" % name, files)
                self.assertIn("/usr/share/doc/%s/changelog.gz" % name, files)
        lib = [f for f in dev if f.startswith("/usr/lib/")]
        self.assertTrue(lib and all(re.match(r"/usr/lib/[^/]+-linux-[^/]+/", f) for f in lib), lib)
        self.assertTrue(any(f.endswith("/libostrel.a") for f in lib), lib)
        self.assertTrue(any(f.endswith("/pkgconfig/ostrel.pc") for f in lib), lib)
        self.assertTrue(any(f.endswith("/cmake/ostrel/ostrelConfig.cmake") for f in lib), lib)
        self.assertIn("/usr/include/ostrel/json.h", dev)
        self.assertFalse([f for f in dev if f.startswith(("/usr/bin/", "/usr/share/man/"))])

    def test_programs_take_the_shared_libraries_of_the_system(self):
        # OpenSSL is linked shared, so that an update of libssl3 reaches the programs; every library
        # they need is in the Depends field
        deps = depends(self.debs["ostrel"])
        self.assertIn("libssl3", deps)
        self.assertEqual(depends(self.debs["libostrel-dev"]) & {"libssl-dev"}, {"libssl-dev"})
        for exe in PROGRAMS:
            path = os.path.join(self.root, "usr", "bin", exe)
            with self.subTest(program=exe):
                self.require_installed()
                self.assertLessEqual({"libssl.so.3", "libcrypto.so.3", "libc.so.6"}, set(needed(path)))
                self.assertLessEqual(owners_of_needed(path), deps)

    def test_programs_are_hardened(self):
        # what dpkg-buildflags asks for with hardening=+all; lintian reports a missing bindnow only where
        # dpkg's defaults include it, so the programs are read here
        for exe in PROGRAMS:
            path = os.path.join(self.root, "usr", "bin", exe)
            with self.subTest(program=exe):
                self.require_installed()
                headers = sh("readelf", "-W", "--file-header", "--program-headers", "--dynamic", path)
                flags = re.search(r"\(FLAGS_1\)\s+Flags:(.*)", headers)
                self.assertEqual(re.search(r"Type:\s+(\w+)", headers).group(1), "DYN")
                self.assertLessEqual({"PIE", "NOW"}, set(flags.group(1).split()) if flags else set())
                self.assertIn("GNU_RELRO", headers)
                chk = set(re.findall(r"\b__\w+_chk(?:_fail)?\b", sh("readelf", "-W", "--dyn-syms", path)))
                self.assertIn("__stack_chk_fail", chk)
                self.assertTrue(chk - {"__stack_chk_fail"}, "no fortified function")

    def test_dependencies_are_checked(self):
        self.require_installed()
        # the same packages against a database that has none of their dependencies are refused
        bare = empty_root(os.path.join(self.tmp, "bare"))
        for name in ("ostrel", "libostrel-dev"):
            with self.subTest(package=name):
                proc = dpkg_install(bare, self.debs[name])
                self.assertNotEqual(proc.returncode, 0)
                self.assertIn("dependency problems", proc.stderr)
                self.assertIn("libssl", proc.stderr)

    def test_installed_programs_deliver_a_value(self):
        self.require_installed()
        bin_dir = os.path.join(self.root, "usr", "bin")
        proc = subprocess.run([os.path.join(bin_dir, "ostrel_sender"), "-V"], capture_output=True, text=True,
                              timeout=30)
        self.assertEqual(proc.returncode, 255)
        self.assertRegex(proc.stdout, r"^Ostrel Sender v\d+\.\d+\.\d+ \(revision [^)]+\) \([^)]+\)\n"
                                      r"Compilation time: .+\n$")
        # the sender finds "localhost" through the system's name service
        output = os.path.join(self.tmp, "received")
        trapper = Trapper(output=output, program=os.path.join(bin_dir, "ostrel_trapper"))
        self.addCleanup(trapper.kill)
        proc = subprocess.run([os.path.join(bin_dir, "ostrel_sender"), "-z", "localhost", "-p",
                               str(trapper.port), "-s", "web1", "-k", "load", "-o", "1.5"],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        self.assertTrue(proc.stdout.endswith("sent: 1; skipped: 0; total: 1\n"), proc.stdout)
        self.assertEqual(trapper.stop()[0], 0)
        with open(output) as f:
            self.assertEqual(f.read(), "web1 load 1.5\n")

    def test_outside_program_against_the_development_package(self):
        self.require_installed()
        prefix = os.path.join(self.root, "usr")
        self.assertEqual(consumers.build_with_pkg_config(prefix, self.tmp), consumers.EXPECTED)
        self.assertEqual(consumers.build_with_cmake(prefix, self.tmp), consumers.EXPECTED)

    def test_lintian_has_nothing_to_say(self):
        # pedantic and informational tags included; the hardening tags are informational for some features
        proc = subprocess.run(["lintian", "--pedantic", "--info", "--tag-display-limit", "0", *self.changes],
                              capture_output=True, text=True, timeout=300)
        tags = [line for line in proc.stdout.splitlines() if re.match(r"[EWIP]: ", line)]
        self.assertEqual([t for t in tags if re.match(r"[EW]: ", t) or "hardening" in t], [], proc.stdout)
        self.assertEqual(proc.returncode, 0, proc.stderr)


if __name__ == "__main__":
    unittest.main()
