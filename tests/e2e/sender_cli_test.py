"""ostrel_sender's command line: help, usage and version texts, the parser's messages, the checks of the
server and the port, and their exit statuses, byte for byte on standard output and standard error."""
import os
import re
import subprocess
import unittest

SENDER = os.path.join(os.environ.get("OSTREL_BIN_DIR", "build/test/bin"), "ostrel_sender")

USAGE = "usage: ostrel_sender [-Vhv] {[-zpsI] -ko | [-zpI] -T -i <file> -r} [-c <file>]\n"

HELP_LINES = [
    "Options:",
    "  -c --config <file>                   Absolute path to the configuration file",
    "",
    "  -z --ostrel-server <server>          Hostname or IP address of Ostrel server",
    "  -p --port <server port>              Specify port number of server trapper running on the server. Default is 10051",
    "  -s --host <hostname>                 Specify host name. Host IP address and DNS name will not work",
    "  -I --source-address <IP address>     Specify source IP address",
    "",
    "  -k --key <key>                       Specify item key",
    "  -o --value <key value>               Specify value",
    "",
    "  -i --input-file <input file>         Load values from input file. Specify - for standard input",
    "                                       Each line of file contains whitespace delimited: <hostname> <key> <value>",
    "                                       Specify - in <hostname> to use hostname from configuration file or --host argument",
    "  -T --with-timestamps                 Each line of file contains whitespace delimited: <hostname> <key> <timestamp> <value>",
    "                                       This can be used with --input-file option",
    "                                       Timestamp should be specified in Unix timestamp format",
    "  -r --real-time                       Send metrics one by one as soon as they are received",
    "                                       This can be used when reading from standard input",
    "",
    "  -v --verbose                         Verbose mode, -vv for more details",
    "",
    "Other options:",
    "  -h --help                            Give this help",
    "  -V --version                         Display version number",
]

# the delivery options follow the specified lines
DELIVERY_HELP_LINES = [
    "",
    "Delivery options:",
    "  --timeout <seconds>                  Seconds one request may take, from connecting to the answer (1-600). Default is 60",
    "  --retries <count>                    Send a request again after a network failure, up to count times (0-100). Default is 0",
    "  --unsent <file>                      Append the values that were not sent to file, to be sent later with -T -i <file>",
    "  --parallel <count>                   Keep up to count requests in flight at once (1-64), the server may then store them out of order. Default is 1",
]

# and the TLS options after them
TLS_HELP_LINES = [
    "",
    "TLS options:",
    "  --tls <mode>                         Connect with off (plain TCP, the default), psk or cert",
    "  --tls-ca <file>                      cert: CA certificates that sign the server's. Default is the system's trust store",
    "  --tls-cert <file>                    cert: own certificate, shown to the server (mutual TLS)",
    "  --tls-key <file>                     cert: private key of --tls-cert",
    "  --tls-server-name <name>             cert: name the server's certificate must hold. Default is the --ostrel-server host",
    "  --psk-identity <identity>            psk: identity of the pre-shared key",
    "  --psk-file <file>                    psk: file holding the pre-shared key in hexadecimal digits",
    "  --tls-groups <list>                  Key-exchange groups to offer, in order and colon-separated, such as X25519:P-256. Default is the system's TLS policy",
]

BANNER = re.compile(r"Ostrel Sender v\d+\.\d+\.\d+ \(revision [^)]+\) \([^)]+\)\n")


def run(*args, stdin=subprocess.DEVNULL):
    proc = subprocess.run([SENDER, *args], stdin=stdin, capture_output=True, timeout=30)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def error_line(pid_free_text):
    """An error line with its 'ostrel_sender [pid]: ' head, as a pattern."""
    return re.compile(r"ostrel_sender \[\d+\]: " + re.escape(pid_free_text) + "\n")


class HelpAndVersion(unittest.TestCase):
    def test_help_text_exactly(self):
        for args in (["-h"], ["--help"], ["--he"], ["-h", "-x"]):
            with self.subTest(args=args):
                rc, out, err = run(*args)
                self.assertEqual(rc, 255)
                self.assertEqual(err, "")
                banner, rest = out.split("\n", 1)
                self.assertRegex(banner + "\n", BANNER)
                self.assertEqual(rest, "\n" + USAGE + "\n" + "".join(l + "\n" for l in HELP_LINES + DELIVERY_HELP_LINES + TLS_HELP_LINES))

    def test_version(self):
        for args in (["-V"], ["--version"]):
            with self.subTest(args=args):
                rc, out, err = run(*args)
                self.assertEqual(rc, 255)
                self.assertEqual(err, "")
                self.assertRegex(out, BANNER.pattern + r"Compilation time: .+ \d\d:\d\d:\d\d\n$")


class BadOptions(unittest.TestCase):
    CASES = [
        (["-x", "-h"], "illegal option -- x"),
        (["--ver"], "option `--ver' is ambiguous"),
        (["--nosuch=1"], "unrecognized option `--nosuch=1'"),
        (["--verbose=1"], "option `--verbose' doesn't allow an argument"),
        (["-z"], "option requires an argument -- z"),
        (["--key"], "option `--key' requires an argument"),
    ]

    def test_parser_message_then_usage(self):
        for args, message in self.CASES:
            with self.subTest(args=args):
                rc, out, err = run(*args)
                self.assertEqual(rc, 255)
                self.assertEqual(out, USAGE)
                self.assertRegex(err, "^" + error_line(message).pattern + "$")

    def test_no_server_and_no_configuration_file(self):
        for args in ([], ["-k", "key", "-o", "1"], ["-v", "-s", "host"]):
            with self.subTest(args=args):
                self.assertEqual(run(*args), (255, USAGE, ""))


class DeliveryOptionValues(unittest.TestCase):
    def test_bad_numbers_end_the_program(self):
        for args, message in [
            (["--timeout", "0"], 'invalid timeout "0": a number from 1 to 600 is expected'),
            (["--timeout", "601"], 'invalid timeout "601": a number from 1 to 600 is expected'),
            (["--timeout", "5s"], 'invalid timeout "5s": a number from 1 to 600 is expected'),
            (["--timeout= 9"], 'invalid timeout " 9": a number from 1 to 600 is expected'),
            (["--retries", "-1"], 'invalid retries "-1": a number from 0 to 100 is expected'),
            (["--retries", "101"], 'invalid retries "101": a number from 0 to 100 is expected'),
            (["--retries", "0100"], 'invalid retries "0100": a number from 0 to 100 is expected'),
        ]:
            with self.subTest(args=args):
                rc, out, err = run("-z", "127.0.0.1", *args, "-s", "h", "-k", "k", "-o", "v")
                self.assertEqual((rc, out), (1, ""))
                self.assertRegex(err, "^" + error_line(message).pattern + "$")


class PortCheck(unittest.TestCase):
    def test_refused_ports(self):
        for port, shown in (("70000", "70000"), ("-1", "-1"), ("1023", "1023"),
                            ("99999999999", "2147483647"), ("-99999999999", "-2147483648"),
                            (" +2000000", "2000000")):
            with self.subTest(port=port):
                rc, out, err = run("-z", "127.0.0.1", "-p", port, "-v", "-s", "h", "-k", "k", "-o", "v")
                self.assertEqual((rc, out), (0, ""))
                self.assertRegex(err, "^" + error_line(
                    "Warning: Incorrect port number [%s]. Allowed [1024:65535]" % shown).pattern + "$")

    def test_warnings_need_verbose(self):
        rc, out, err = run("-z", "127.0.0.1", "-p", "70000")
        self.assertEqual((rc, out, err), (0, "", ""))
        # -v alternates between warnings and debug: three times is warnings again
        rc, out, err = run("-z", "127.0.0.1", "-p", "70000", "-v", "-v", "-v")
        self.assertEqual(rc, 0)
        self.assertIn("Incorrect port number [70000]", err)
        rc, out, err = run("-z", "127.0.0.1", "--port=70000", "-vv")
        self.assertIn("Incorrect port number [70000]", err)


if __name__ == "__main__":
    unittest.main()
