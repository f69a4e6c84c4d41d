# SPDX-License-Identifier: MIT
"""Programs outside the tree built against an installed library (a prefix or a root that dpkg filled):
with pkg-config, with find_package(ostrel), each header alone and in several orders, and beside
GoogleTest."""
import glob
import os
import subprocess

CONSUMER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "install_consumer")
HEADERS = ["common", "comms", "json", "conf", "log"]
STRICT = ["-std=c++20", "-Wall", "-Wextra", "-Wpedantic", "-Werror"]
EXPECTED = "request=sender data\n"


def pkgconfig_dir(prefix):
    """lib/pkgconfig, or lib/<triplet>/pkgconfig of a Debian layout."""
    found = glob.glob(os.path.join(prefix, "lib", "pkgconfig")) + \
        glob.glob(os.path.join(prefix, "lib*", "*", "pkgconfig"))
    return found[0]


def pkg_config(prefix, *what):
    env = dict(os.environ, PKG_CONFIG_PATH=pkgconfig_dir(prefix))
    return subprocess.run(["pkg-config", *what, "ostrel"], env=env, check=True, capture_output=True,
                          text=True, timeout=30).stdout.split()


def run(exe):
    return subprocess.run([exe], check=True, capture_output=True, text=True, timeout=30).stdout


def build_with_pkg_config(prefix, work, flags=()):
    exe = os.path.join(work, "consumer-pc")
    subprocess.run(["g++", *STRICT, *flags, os.path.join(CONSUMER, "consumer.cpp"), "-o", exe,
                    *pkg_config(prefix, "--cflags", "--libs")], check=True, timeout=120)
    return run(exe)


def build_with_cmake(prefix, work, flags=()):
    build = os.path.join(work, "consumer-build")
    joined = " ".join(flags)
    subprocess.run(["cmake", "-S", CONSUMER, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix,
                    "-DCMAKE_CXX_FLAGS=" + joined, "-DCMAKE_EXE_LINKER_FLAGS=" + joined],
                   check=True, capture_output=True, timeout=120)
    subprocess.run(["cmake", "--build", build], check=True, capture_output=True, timeout=120)
    return run(os.path.join(build, "consumer"))


def header_orders():
    """Each header alone, then all of them rotated both ways: every header comes first once and every
    pair meets in both orders."""
    orders = [[h] for h in HEADERS]
    for i in range(len(HEADERS)):
        rotated = HEADERS[i:] + HEADERS[:i]
        orders += [rotated, rotated[::-1]]
    return orders


def header_failures(prefix):
    """The orders that do not compile with only <prefix>/include on the include path, with the errors."""
    cflags = pkg_config(prefix, "--cflags")
    failures = []
    for order in header_orders():
        source = "".join("#include <ostrel/%s.h>\n" % h for h in order)
        proc = subprocess.run(["g++", *STRICT, "-fsyntax-only", *cflags, "-x", "c++", "-"], input=source,
                              capture_output=True, text=True, timeout=120)
        if proc.returncode != 0:
            failures.append((order, proc.stderr))
    return cflags, failures


def build_beside_gtest(prefix, work, flags=()):
    """with_gtest.cpp in both include orders; returns the programs' exit statuses."""
    statuses = []
    for first in ([], ["-DOSTREL_FIRST"]):
        exe = os.path.join(work, "with-gtest" + ("-first" if first else ""))
        subprocess.run(["g++", *STRICT, *flags, *first, os.path.join(CONSUMER, "with_gtest.cpp"), "-o", exe,
                        *pkg_config(prefix, "--cflags", "--libs"), "-lgtest", "-lgtest_main", "-pthread"],
                       check=True, timeout=120)
        statuses.append(subprocess.run([exe], capture_output=True, timeout=60).returncode)
    return statuses
