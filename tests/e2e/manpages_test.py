"""The manual pages render without warnings and document every option of the programs' help, and the
bash completion offers every long option and completes file names after -c and -i."""
import os
import re
import shutil
import subprocess
import unittest

SOURCE = os.path.abspath(os.environ.get("OSTREL_SOURCE_DIR", "."))
BIN_DIR = os.environ.get("OSTREL_BIN_DIR", "build/test/bin")
PROGRAMS = ["ostrel_sender", "ostrel_trapper"]


def help_options(program):
    """Short and long options of the option lines of the program's help ("  -c --config <file> ...", or
    "  --timeout <seconds> ..." for an option without a letter)."""
    out = subprocess.run([os.path.join(BIN_DIR, program), "-h"], capture_output=True, text=True,
                         timeout=30).stdout
    options = set()
    for line in out.splitlines():
        m = re.match(r"^\s+(?:(-[A-Za-z])[ ,]+)?(--[\w-]+)", line)
        if m:
            options.update(o for o in m.groups() if o)
    return sorted(options)


def rendered(page):
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="200")
    proc = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-rLL=200n", page], capture_output=True,
                          env=env, timeout=60)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


@unittest.skipUnless(shutil.which("groff"), "groff is not installed")
class ManualPages(unittest.TestCase):
    def test_every_option_of_the_help_is_documented(self):
        self.assertIn("ostrel_sender", PROGRAMS)
        for program in PROGRAMS:
            page = os.path.join(SOURCE, "man", program + ".1")
            with self.subTest(program=program):
                rc, text, warnings = rendered(page)
                self.assertEqual((rc, warnings), (0, ""))
                text = re.sub(r".\x08", "", text).replace("\u2010", "-").replace("\u2212", "-")
                options = help_options(program)
                self.assertGreaterEqual(len(options), 4)
                for option in options:
                    self.assertRegex(text, r"(?<![\w-])" + re.escape(option) + r"(?![\w-])",
                                     "%s is not in the manual page" % option)
                for section in ("NAME", "SYNOPSIS", "OPTIONS", "EXIT STATUS", "EXAMPLES"):
                    self.assertIn("\n" + section + "\n", text)


@unittest.skipUnless(shutil.which("bash"), "bash is not installed")
class Completion(unittest.TestCase):
    def complete(self, program, words):
        script = os.path.join(SOURCE, "completion", program)
        line = " ".join(words)
        cmd = ('source "%s"; COMP_WORDS=(%s); COMP_CWORD=%d; _%s; printf "%%s\\n" "${COMPREPLY[@]}"'
               % (script, line, len(words) - 1, program))
        return subprocess.run(["bash", "-c", cmd], capture_output=True, text=True, timeout=30,
                              cwd=os.path.join(SOURCE, "man")).stdout.split()

    def test_long_options_and_files(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                offered = self.complete(program, [program, "--"])
                for option in help_options(program):
                    if option.startswith("--"):
                        self.assertIn(option, offered)
        self.assertIn("ostrel_sender.1", self.complete("ostrel_sender", ["ostrel_sender", "-i", "ostrel_s"]))
        self.assertIn("ostrel_sender.1", self.complete("ostrel_sender", ["ostrel_sender", "--config", "o"]))
        self.assertIn("ostrel_sender.1", self.complete("ostrel_sender", ["ostrel_sender", "--psk-file", "o"]))
        self.assertEqual(["off", "psk", "cert"], self.complete("ostrel_sender", ["ostrel_sender", "--tls", "''"]))


if __name__ == "__main__":
    unittest.main()
