#!/usr/bin/env python3
"""Whole-program timing of ostrel_sender in file mode against a receiving server on 127.0.0.1, compared with
the floor of the one-child-per-request design (bench/tool_floor_client.cpp), with peak resident memory.

Usage: bench/sender_throughput.py [BIN_DIR [BEFORE_BIN_DIR [PLAIN_BIN_DIR]]]   (BIN_DIR of a Release
build, default build-rel/bin; BEFORE_BIN_DIR ("-" for none): the bin directory of an older Release build to
compare with, in the same rounds, for -z 127.0.0.1 and -z localhost, which shows what a change of the
connect path is worth; PLAIN_BIN_DIR: that of a Release build with OSTREL_TLS=OFF, whose plain sender joins
the rounds)

Generates inputs of 100,000 and 1,000,000 lines (1,000 hosts, keys with parameters, numeric and text
values), starts bench/tool_sink, and times in five rounds, one command after another:
`ostrel_sender -z 127.0.0.1 -p PORT -i FILE` on each input, the floor client sending one 250-value request
4,000 times, and the floor client rebuilding every request from the file's next 250 lines. The ratios are
taken within each round, since the speed of a shared machine drifts over minutes. Targets: sender time at most 1.25 times the floor,
peak RSS under 5 MiB whatever the input size, time linear in the number of lines.

TLS: the 1,000,000 lines also go to a psk sink and a cert sink (tool_sink with the keys and certificates of
tests/make_tls_material.sh) in the same rounds. Targets: psk at most 1.5 times the plain time, cert at most
2.0 times; one value in cert mode within 3 ms from process start to exit (median of alternating runs); the
plain ratio against the floor not worse than that of the build without TLS."""
import os
import random
import subprocess
import sys
import tempfile
import time

BIN = sys.argv[1] if len(sys.argv) > 1 else "build-rel/bin"
BEFORE = sys.argv[2] if len(sys.argv) > 2 and "-" != sys.argv[2] else None
PLAIN_BIN = sys.argv[3] if len(sys.argv) > 3 else None
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IDENTITY = "bench"
SINGLE_RUNS = 41

KEYS = [
    "system.cpu.util[,user]", "system.cpu.load[all,avg1]", "vm.memory.size[available]",
    "vfs.fs.size[/var/lib/data,pfree]", "net.if.in[eth0,bytes]", "net.if.out[\"eth1\",packets]",
    "proc.num[nginx,www-data]", "web.page.perf[https://example.com/login,,443]", "agent.ping",
    "custom.service.status[backend-api]",
]
TEXTS = ["OK", "service running normally", "degraded: 2 of 5 replicas ready", "\"quoted text value\"",
         "error: timeout after 30s (retry 3/5)"]


def generate(path, lines):
    rnd = random.Random(42)
    with open(path, "w") as f:
        for i in range(lines):
            host = "host-%03d.example.net" % (i % 1000)
            key = KEYS[rnd.randrange(len(KEYS))]
            r = rnd.random()
            if r < 0.45:
                value = "%.4f" % (rnd.random() * 1000)
            elif r < 0.8:
                value = str(rnd.randrange(10 ** 12))
            else:
                value = TEXTS[rnd.randrange(len(TEXTS))]
            f.write('%s "%s" %s\n' % (host, key.replace('"', '\\"'), value))


RUNS = 5


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def timed_rounds(commands):
    """Runs the commands one after another, RUNS rounds, so that a slow stretch of a shared machine falls on
    all of them alike. Per command: the median wall time, the largest peak RSS (KiB) and the last output
    line; and per round the wall times, for ratios within a round."""
    rounds = [[timed_once(args) for args in commands] for _ in range(RUNS)]
    results = []
    for i in range(len(commands)):
        runs = [r[i] for r in rounds]
        results.append((median(r[0] for r in runs), max(r[1] for r in runs), runs[-1][2]))
    return results, [[run[0] for run in r] for r in rounds]


def timed_once(args):
    """Wall time and the peak RSS (KiB) of the program and its children, measured by /usr/bin/time."""
    # standard output goes to a file, as from a cron job, so that no reader paces the program
    with tempfile.NamedTemporaryFile("r", suffix=".time") as t, tempfile.TemporaryFile("w+") as out:
        started = time.monotonic()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", t.name, *args], stdout=out,
                              stderr=subprocess.PIPE)
        elapsed = time.monotonic() - started
        rss = int(t.read().split()[-1])
        out.seek(0)
        last = out.read().strip().splitlines()[-1]
    if proc.returncode != 0:
        sys.exit("%s failed (%d): %s" % (args[0], proc.returncode, proc.stderr.decode()[-500:]))
    return elapsed, rss, last


def start_sink(*args):
    sink = subprocess.Popen([os.path.join(BIN, "tool_sink"), "0", *args], stdout=subprocess.PIPE)
    return sink, sink.stdout.readline().decode().strip()


def single_values(commands):
    """Median wall times of one-value runs of each command, alternating."""
    times = [[] for _ in commands]
    for _ in range(SINGLE_RUNS):
        for i, args in enumerate(commands):
            started = time.monotonic()
            subprocess.run(args, stdout=subprocess.DEVNULL, check=True)
            times[i].append(time.monotonic() - started)
    return [median(t) for t in times]


def main():
    sinks = []
    try:
        with tempfile.TemporaryDirectory() as tmp:
            m = os.path.join(tmp, "tls")
            subprocess.run([os.path.join(SOURCE, "tests", "make_tls_material.sh"), m], check=True)
            sink, port = start_sink()
            psk_sink, psk_port = start_sink("psk", IDENTITY, os.path.join(m, "psk.hex"))
            cert_sink, cert_port = start_sink("cert", os.path.join(m, "server.crt"), os.path.join(m, "server.key"))
            sinks += [sink, psk_sink, cert_sink]
            paths = {}
            for lines in (100_000, 1_000_000):
                paths[lines] = os.path.join(tmp, "values-%d.txt" % lines)
                generate(paths[lines], lines)
            sender = os.path.join(BIN, "ostrel_sender")
            floor_client = os.path.join(BIN, "tool_floor_client")
            psk = ["--tls", "psk", "--psk-identity", IDENTITY, "--psk-file", os.path.join(m, "psk.hex")]
            cert = ["--tls", "cert", "--tls-ca", os.path.join(m, "ca.crt")]
            commands = [
                [sender, "-z", "127.0.0.1", "-p", port, "-i", paths[100_000]],
                [sender, "-z", "127.0.0.1", "-p", port, "-i", paths[1_000_000]],
                [floor_client, port, paths[1_000_000], "4000"],
                [floor_client, port, paths[1_000_000], "4000", "rebuild"],
                [sender, "-z", "127.0.0.1", "-p", psk_port, *psk, "-i", paths[1_000_000]],
                [sender, "-z", "127.0.0.1", "-p", cert_port, *cert, "-i", paths[1_000_000]],
            ]
            if BEFORE:
                before = os.path.join(BEFORE, "ostrel_sender")
                commands += [[sender, "-z", "localhost", "-p", port, "-i", paths[1_000_000]],
                             [before, "-z", "127.0.0.1", "-p", port, "-i", paths[1_000_000]],
                             [before, "-z", "localhost", "-p", port, "-i", paths[1_000_000]]]
            plain_at = len(commands)
            if PLAIN_BIN:
                commands.append([os.path.join(PLAIN_BIN, "ostrel_sender"), "-z", "127.0.0.1", "-p", port, "-i",
                                 paths[1_000_000]])
            results, walls = timed_rounds(commands)
            small, large, floor, rebuilt, psk_run, cert_run = results[:6]
            print("sender %9d lines: %7.2f s, peak RSS %5d KiB  (%s)" % (100_000, *small))
            print("sender %9d lines: %7.2f s, peak RSS %5d KiB  (%s)" % (1_000_000, *large))
            print("floor   4000 x 250 values: %7.2f s, peak RSS %5d KiB  (%s)" % floor)
            print("floor, each request rebuilt from the file: %7.2f s, peak RSS %5d KiB  (%s)" % rebuilt)
            print("ratio sender/floor (1M lines) in each round: %s; median %.3f (target <= 1.25)" %
                  (" ".join("%.2f" % (w[1] / w[2]) for w in walls), median(w[1] / w[2] for w in walls)))
            print("ratio sender/rebuilding floor (1M lines), median of the rounds: %.3f" %
                  median(w[1] / w[3] for w in walls))
            print("time 1M / 100k lines, median of the rounds: %.2f (linear: 10)" %
                  median(w[1] / w[0] for w in walls))
            print("peak RSS: %d KiB at 100k, %d KiB at 1M (target < 5120)" % (small[1], large[1]))
            if BEFORE:
                for name, now, then in (("127.0.0.1", 1, 7), ("localhost", 6, 8)):
                    print("-z %s, 1M lines: %.2f s, before %.2f s; ratio now/before in each round: %s; median %.3f"
                          % (name, results[now][0], results[then][0],
                             " ".join("%.2f" % (w[now] / w[then]) for w in walls),
                             median(w[now] / w[then] for w in walls)))
            print("sender psk  %9d lines: %7.2f s, peak RSS %5d KiB  (%s)" % (1_000_000, *psk_run))
            print("sender cert %9d lines: %7.2f s, peak RSS %5d KiB  (%s)" % (1_000_000, *cert_run))
            print("ratio psk/plain (1M lines) in each round: %s; median %.3f (target <= 1.5)" %
                  (" ".join("%.2f" % (w[4] / w[1]) for w in walls), median(w[4] / w[1] for w in walls)))
            print("ratio cert/plain (1M lines) in each round: %s; median %.3f (target <= 2.0)" %
                  (" ".join("%.2f" % (w[5] / w[1]) for w in walls), median(w[5] / w[1] for w in walls)))
            if PLAIN_BIN:
                print("ratio sender/floor, build with TLS: %s; without TLS: %s; medians %.3f and %.3f" %
                      (" ".join("%.2f" % (w[1] / w[2]) for w in walls), " ".join("%.2f" % (w[plain_at] / w[2]) for w in walls),
                       median(w[1] / w[2] for w in walls), median(w[plain_at] / w[2] for w in walls)))
            one = ["-s", "web1", "-k", "load", "-o", "1.5"]
            nothing, plain1, psk1, cert1 = single_values([
                ["/bin/true"],
                [sender, "-z", "127.0.0.1", "-p", port, *one],
                [sender, "-z", "127.0.0.1", "-p", psk_port, *psk, *one],
                [sender, "-z", "127.0.0.1", "-p", cert_port, *cert, *one],
            ])
            print("one value, process start to exit, median of %d: plain %.2f ms, psk %.2f ms, cert %.2f ms "
                  "(target cert <= 3 ms); /bin/true %.2f ms" % (SINGLE_RUNS, plain1 * 1e3, psk1 * 1e3, cert1 * 1e3,
                                                               nothing * 1e3))
    finally:
        for sink in sinks:
            sink.kill()
            sink.wait()


if __name__ == "__main__":
    main()
