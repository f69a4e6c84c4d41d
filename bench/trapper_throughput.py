#!/usr/bin/env python3
"""Whole-program timing of ostrel_trapper: 1,000,000 values from 8 ostrel_sender processes at once (125,000
lines each) against the same values from one sender, on 127.0.0.1, the values written to a file.

Usage: bench/trapper_throughput.py [BIN_DIR]   (BIN_DIR of a Release build, default build-rel/bin)

Each round runs both cases one after the other (rounds alternate, since the speed of a shared machine
drifts over minutes) and checks that the trapper wrote every value; the figures are medians of the rounds
and the ratio is taken within each round."""
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time

BIN = sys.argv[1] if len(sys.argv) > 1 else "build-rel/bin"
VALUES = 1_000_000
SENDERS = 8
ROUNDS = 3
median = statistics.median

KEYS = [
    "system.cpu.util[,user]", "system.cpu.load[all,avg1]", "vm.memory.size[available]",
    "vfs.fs.size[/var/lib/data,pfree]", "net.if.in[eth0,bytes]", "net.if.out[\"eth1\",packets]",
    "proc.num[nginx,www-data]", "web.page.perf[https://example.com/login,,443]", "agent.ping",
    "custom.service.status[backend-api]",
]
TEXTS = ["OK", "service running normally", "degraded: 2 of 5 replicas ready", "\"quoted text value\"",
         "error: timeout after 30s (retry 3/5)"]


def generate(path, lines):
    """Input lines of 1,000 hosts, keys with parameters, numeric and text values."""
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


def start_trapper(output):
    proc = subprocess.Popen([os.path.join(BIN, "ostrel_trapper"), "-p", "0", "-l", "127.0.0.1", "-o", output],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    line = proc.stderr.readline().decode()
    m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
    if not m:
        proc.kill()
        sys.exit("no readiness line: " + line)
    return proc, m.group(1)


def count_lines(path):
    with open(path, "rb") as f:
        return sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))


def timed(port, paths, output):
    """Wall time of senders started together, one per path, until the last ends; the lines they added."""
    before = count_lines(output)
    sender = os.path.join(BIN, "ostrel_sender")
    started = time.monotonic()
    procs = [subprocess.Popen([sender, "-z", "127.0.0.1", "-p", port, "-i", p], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE) for p in paths]
    for p in procs:
        _, err = p.communicate(timeout=600)
        if p.returncode != 0:
            sys.exit("sender failed (%d): %s" % (p.returncode, err.decode()[-500:]))
    elapsed = time.monotonic() - started
    return elapsed, count_lines(output) - before


def main():
    with tempfile.TemporaryDirectory() as tmp:
        whole = os.path.join(tmp, "values.txt")
        generate(whole, VALUES)
        with open(whole) as f:
            lines = f.readlines()
        parts = []
        for i in range(SENDERS):
            parts.append(os.path.join(tmp, "part-%d.txt" % i))
            with open(parts[-1], "w") as f:
                f.writelines(lines[i::SENDERS])
        del lines

        output = os.path.join(tmp, "received.txt")
        open(output, "w").close()
        trapper, port = start_trapper(output)
        try:
            rounds = []
            for _ in range(ROUNDS):
                one = timed(port, [whole], output)
                many = timed(port, parts, output)
                for seconds, written in (one, many):
                    if written != VALUES:
                        sys.exit("the trapper wrote %d of %d values" % (written, VALUES))
                rounds.append((one[0], many[0]))
        finally:
            trapper.terminate()
            trapper.wait(30)

    one = median(r[0] for r in rounds)
    many = median(r[1] for r in rounds)
    print("1 sender, %d values: %.2f s, %.0f values/s" % (VALUES, one, VALUES / one))
    print("%d senders at once, %d values: %.2f s, %.0f values/s" % (SENDERS, VALUES, many, VALUES / many))
    print("throughput %d senders / 1 sender in each round: %s; median %.2f" %
          (SENDERS, " ".join("%.2f" % (r[0] / r[1]) for r in rounds), median(r[0] / r[1] for r in rounds)))


if __name__ == "__main__":
    main()
