#!/usr/bin/env python3
"""Whole-program timing of ostrel_sender in file mode against a receiving server on 127.0.0.1, compared with
the floor of the one-child-per-request design (bench/tool_floor_client.cpp), with peak resident memory.

Usage: bench/sender_throughput.py [BIN_DIR [BEFORE_BIN_DIR]]   (BIN_DIR of a Release build, default
build-rel/bin; BEFORE_BIN_DIR: the bin directory of an older Release build to compare with, in the same
rounds, for -z 127.0.0.1 and -z localhost, which shows what a change of the connect path is worth)

Generates inputs of 100,000 and 1,000,000 lines (1,000 hosts, keys with parameters, numeric and text
values), starts bench/tool_sink, and times in five rounds, one command after another:
`ostrel_sender -z 127.0.0.1 -p PORT -i FILE` on each input, the floor client sending one 250-value request
4,000 times, and the floor client rebuilding every request from the file's next 250 lines. The ratios are
taken within each round, since the speed of a shared machine drifts over minutes. Targets: sender time at most 1.25 times the floor,
peak RSS under 5 MiB whatever the input size, time linear in the number of lines."""
import os
import random
import subprocess
import sys
import tempfile
import time

BIN = sys.argv[1] if len(sys.argv) > 1 else "build-rel/bin"
BEFORE = sys.argv[2] if len(sys.argv) > 2 else None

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


def main():
    sink = subprocess.Popen([os.path.join(BIN, "tool_sink"), "0"], stdout=subprocess.PIPE)
    try:
        port = sink.stdout.readline().decode().strip()
        with tempfile.TemporaryDirectory() as tmp:
            paths = {}
            for lines in (100_000, 1_000_000):
                paths[lines] = os.path.join(tmp, "values-%d.txt" % lines)
                generate(paths[lines], lines)
            sender = os.path.join(BIN, "ostrel_sender")
            floor_client = os.path.join(BIN, "tool_floor_client")
            commands = [
                [sender, "-z", "127.0.0.1", "-p", port, "-i", paths[100_000]],
                [sender, "-z", "127.0.0.1", "-p", port, "-i", paths[1_000_000]],
                [floor_client, port, paths[1_000_000], "4000"],
                [floor_client, port, paths[1_000_000], "4000", "rebuild"],
            ]
            if BEFORE:
                before = os.path.join(BEFORE, "ostrel_sender")
                commands += [[sender, "-z", "localhost", "-p", port, "-i", paths[1_000_000]],
                             [before, "-z", "127.0.0.1", "-p", port, "-i", paths[1_000_000]],
                             [before, "-z", "localhost", "-p", port, "-i", paths[1_000_000]]]
            results, walls = timed_rounds(commands)
            small, large, floor, rebuilt = results[:4]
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
                for name, now, then in (("127.0.0.1", 1, 5), ("localhost", 4, 6)):
                    print("-z %s, 1M lines: %.2f s, before %.2f s; ratio now/before in each round: %s; median %.3f"
                          % (name, results[now][0], results[then][0],
                             " ".join("%.2f" % (w[now] / w[then]) for w in walls),
                             median(w[now] / w[then] for w in walls)))
    finally:
        sink.kill()
        sink.wait()


if __name__ == "__main__":
    main()
