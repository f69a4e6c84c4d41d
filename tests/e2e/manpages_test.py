# SPDX-License-Identifier: MIT
"""The manual pages render without warnings and document every option of the programs' help, and the
bash completion, typed in an interactive bash with bash-completion loaded, offers every long option and
completes an option's value, also after "=", and file names as whole words, spaces included."""
import os
import pty
import re
import select
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

SOURCE = os.path.abspath(os.environ.get("OSTREL_SOURCE_DIR", "."))
BIN_DIR = os.environ.get("OSTREL_BIN_DIR", "build/test/bin")
PROGRAMS = ["ostrel_sender", "ostrel_trapper"]
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"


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


class InteractiveBash:
    """An interactive bash on a pseudo-terminal, with bash-completion and the programs' completion loaded:
    readline splits and unquotes a typed line as it does for a user, and a wrapper of each completion
    function writes the candidates it offers to a file."""

    PROMPT = "@ready@ "

    def __init__(self, cwd, work):
        os.makedirs(work)
        self.replies = os.path.join(work, "replies")
        rc = os.path.join(work, "rc")
        with open(rc, "w") as f:
            f.write("source %s\n" % shlex.quote(BASH_COMPLETION))
            for program in PROGRAMS:
                f.write("source %s\n" % shlex.quote(os.path.join(SOURCE, "completion", program)))
                f.write('_record_%s() { _%s; printf "%%s\\n" "${COMPREPLY[@]}" "@end@" >> %s; }\n'
                        % (program, program, shlex.quote(self.replies)))
                f.write("complete -F _record_%s %s\n" % (program, program))
            f.write("PS1=%s\n" % shlex.quote(self.PROMPT))
        env = dict(os.environ, HOME=work, INPUTRC="/dev/null", TERM="dumb", HISTFILE="/dev/null")
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(cwd)
                os.execvpe("bash", ["bash", "--noprofile", "--rcfile", rc, "-i"], env)
            finally:
                os._exit(127)
        self.output = ""
        if not self.wait(lambda: self.PROMPT in self.output):
            raise AssertionError("bash did not start: " + self.output)

    def wait(self, ready, seconds=10):
        """Reads what bash writes until ready() or the time is up."""
        deadline = time.monotonic() + seconds
        while not ready() and time.monotonic() < deadline:
            if select.select([self.fd], [], [], 0.05)[0]:
                try:
                    self.output += os.read(self.fd, 65536).decode(errors="replace")
                except OSError:
                    break
        return ready()

    def records(self):
        if not os.path.exists(self.replies):
            return []
        with open(self.replies) as f:
            return f.read().split("@end@\n")[:-1]

    def complete(self, line):
        """The candidates offered for the line typed up to a Tab; the line is then cleared."""
        before = len(self.records())
        os.write(self.fd, line.encode() + b"\t")
        done = self.wait(lambda: len(self.records()) > before)
        os.write(self.fd, b"\x05\x15")  # end of line, then delete it
        if not done:
            raise AssertionError("no completion for %r: %s" % (line, self.output[-2000:]))
        return [c for c in self.records()[before].split("\n") if c]

    def close(self):
        try:
            os.write(self.fd, b"\x15exit\n")
        except OSError:
            pass
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            self.wait(lambda: False, 0.1)
            if os.waitpid(self.pid, os.WNOHANG)[0] != 0:
                break
        else:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        os.close(self.fd)


@unittest.skipUnless(shutil.which("bash") and os.path.exists(BASH_COMPLETION), "bash-completion is not installed")
class Completion(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.files = os.path.join(cls.work.name, "files")
        os.mkdir(cls.files)
        for name in ("my file.txt", "my notes", "other"):
            open(os.path.join(cls.files, name), "w").close()
        os.mkdir(os.path.join(cls.files, "my dir"))
        cls.bash = {}
        try:
            for name, cwd in (("man", os.path.join(SOURCE, "man")), ("files", cls.files)):
                cls.bash[name] = InteractiveBash(cwd, os.path.join(cls.work.name, "bash-" + name))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for bash in cls.bash.values():
            bash.close()
        cls.work.cleanup()

    def complete(self, line, cwd="man"):
        return self.bash[cwd].complete(line)

    def test_long_options_and_files(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                offered = self.complete(program + " --")
                for option in help_options(program):
                    if option.startswith("--"):
                        self.assertIn(option, offered)
        self.assertIn("ostrel_sender.1", self.complete("ostrel_sender -i ostrel_s"))
        self.assertIn("ostrel_sender.1", self.complete("ostrel_sender --config o"))
        self.assertIn("ostrel_sender.1", self.complete("ostrel_sender --psk-file o"))
        self.assertEqual(["off", "psk", "cert"], self.complete("ostrel_sender --tls "))

    def test_values_after_equals_and_names_with_spaces(self):
        mine = ["my dir", "my file.txt", "my notes"]
        cases = [
            ("ostrel_sender -i my", mine),
            ("ostrel_sender --input-file=my", mine),
            ("ostrel_sender --input-file=", mine + ["other"]),
            ("ostrel_sender -i my\\ f", ["my file.txt"]),
            ("ostrel_sender -c 'my f", ["my file.txt"]),
            ("ostrel_sender --unsent=\"my n", ["my notes"]),
            ("ostrel_sender --tls-ca=my\\ f", ["my file.txt"]),
            ("ostrel_sender -s web1 -k load --psk-file=o", ["other"]),
            ("ostrel_trapper -o my", mine),
            ("ostrel_trapper --output=my\\ f", ["my file.txt"]),
            ("ostrel_trapper --port-file=o", ["other"]),
            ("ostrel_sender --tls=p", ["psk"]),
            ("ostrel_trapper --tls-accept=plain,", ["plain,psk", "plain,cert", "plain,psk,cert"]),
            # values that have no completion, with or without "="
            ("ostrel_sender --port=", []),
            ("ostrel_sender --timeout 1", []),
            ("ostrel_trapper --max-connections=", []),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(sorted(self.complete(line, cwd="files")), sorted(expected))


if __name__ == "__main__":
    unittest.main()
