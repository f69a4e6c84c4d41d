#!/usr/bin/env python3
"""Whole-program timing of ostrel_sender in file mode against a receiving server on 127.0.0.1, compared with
the floor of the one-child-per-request design (bench/tool_floor_client.cpp), with peak resident memory.

Usage: bench/sender_throughput.py [BIN_DIR]   (BIN_DIR of a Release build, default build-rel/bin)

Generates inputs of 100,000 and 1,000,000 lines (1,000 hosts, keys with parameters, numeric and text
values), starts bench/tool_sink, times (the median of 5 runs) `ostrel_sender -z 127.0.0.1 -p PORT -i FILE` on each, and times the
floor client sending one 250-value request 4,000 times, and once more rebuilding every request from the
file's next 250 lines. Targets: sender time at most 1.25 times the floor,
peak RSS under 5 MiB whatever the input size, time linear in the number of lines."""
import os
import random
import subprocess
import sys
import tempfile
import time

BIN = sys.argv[1] if len(sys.argv) > 1 else "build-rel/bin"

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


def timed(args):
    """Median wall time of RUNS runs and the largest peak RSS (KiB) of the program and its children."""
    runs = [timed_once(args) for _ in range(RUNS)]
    walls = sorted(r[0] for r in runs)
    return walls[len(walls) // 2], max(r[1] for r in runs), runs[-1][2]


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
            results = {}
            for lines in (100_000, 1_000_000):
                path = os.path.join(tmp, "values-%d.txt" % lines)
                generate(path, lines)
                results[lines] = timed([os.path.join(BIN, "ostrel_sender"), "-z", "127.0.0.1", "-p", port, "-i",
                                        path])
                print("sender %9d lines: %7.2f s, peak RSS %5d KiB  (%s)" % (lines, *results[lines]))
            floor = timed([os.path.join(BIN, "tool_floor_client"), port,
                           os.path.join(tmp, "values-1000000.txt"), "4000"])
            print("floor   4000 x 250 values: %7.2f s, peak RSS %5d KiB  (%s)" % floor)
            rebuilt = timed([os.path.join(BIN, "tool_floor_client"), port,
                             os.path.join(tmp, "values-1000000.txt"), "4000", "rebuild"])
            print("floor, each request rebuilt from the file: %7.2f s, peak RSS %5d KiB  (%s)" % rebuilt)
            print("ratio sender/rebuilding floor (1M lines): %.3f" % (results[1_000_000][0] / rebuilt[0]))
            ratio = results[1_000_000][0] / floor[0]
            growth = results[1_000_000][0] / results[100_000][0]
            print("ratio sender/floor (1M lines): %.3f (target <= 1.25)" % ratio)
            print("time 1M / 100k lines: %.2f (linear: 10)" % growth)
            print("peak RSS: %d KiB at 100k, %d KiB at 1M (target < 5120)" % (results[100_000][1],
                                                                            results[1_000_000][1]))
    finally:
        sink.kill()
        sink.wait()


if __name__ == "__main__":
    main()
