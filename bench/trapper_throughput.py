#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Whole-program timing of ostrel_trapper, on 127.0.0.1, the values written to a file:
  - one ostrel_sender's 1,000,000 values into the trapper against the same into the reference sink
    (epoll_sink of REFERENCE_DIR, which reads each request and answers without looking at it), in the
    default mode and with --parallel 8: what the trapper costs a sender;
  - 1,000,000 values from 8 ostrel_sender processes at once (125,000 lines each) against the same values
    from one sender.

Usage: bench/trapper_throughput.py [BIN_DIR [REFERENCE_DIR]]   (BIN_DIR of a Release build, default
build-rel/bin; REFERENCE_DIR the reference programs' sources, default /work/shared/bench, built here with
their build.sh into a temporary directory)

ROUNDS=N in the environment sets the number of rounds (default 3). Each round runs every case one after
the other (rounds alternate, since the speed of a shared machine drifts over minutes) and checks that the
trapper wrote every value; the figures are medians of the rounds and each ratio is taken within each
round."""
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time

BIN = sys.argv[1] if len(sys.argv) > 1 else "build-rel/bin"
REFERENCE = sys.argv[2] if len(sys.argv) > 2 else "/work/shared/bench"
VALUES = 1_000_000
SENDERS = 8
ROUNDS = int(os.environ.get("ROUNDS", "3"))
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


def start_sink(tmp):
    """The reference sink, built from its sources; its port."""
    out = os.path.join(tmp, "reference")
    subprocess.run(["sh", os.path.join(REFERENCE, "build.sh"), out], check=True, stdout=subprocess.DEVNULL)
    proc = subprocess.Popen([os.path.join(out, "epoll_sink"), "0", "3600"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = proc.stdout.readline().decode().strip()
    if not line.isdigit():
        proc.kill()
        sys.exit("no port from the reference sink: " + line)
    return proc, line


def timed(port, paths, output, *options):
    """Wall time of senders started together, one per path, until the last ends; the lines they added
    (0 without an output file)."""
    before = count_lines(output) if output else 0
    sender = os.path.join(BIN, "ostrel_sender")
    started = time.monotonic()
    procs = [subprocess.Popen([sender, "-z", "127.0.0.1", "-p", port, *options, "-i", p],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for p in paths]
    for p in procs:
        _, err = p.communicate(timeout=600)
        if p.returncode != 0:
            sys.exit("sender failed (%d): %s" % (p.returncode, err.decode()[-500:]))
    elapsed = time.monotonic() - started
    return elapsed, (count_lines(output) - before) if output else 0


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
        sink, sink_port = start_sink(tmp)
        trapper, port = start_trapper(output)
        try:
            rounds = []
            for _ in range(ROUNDS):
                figures = {}
                for name, options in (("default", ()), ("--parallel 8", ("--parallel", "8"))):
                    figures["sink " + name] = timed(sink_port, [whole], None, *options)[0]
                    seconds, written = timed(port, [whole], output, *options)
                    if written != VALUES:
                        sys.exit("the trapper wrote %d of %d values (%s)" % (written, VALUES, name))
                    figures["trapper " + name] = seconds
                seconds, written = timed(port, parts, output)
                if written != VALUES:
                    sys.exit("the trapper wrote %d of %d values (%d senders)" % (written, VALUES, SENDERS))
                figures["many"] = seconds
                rounds.append(figures)
                # the output file would grow by every round's values
                open(output, "w").close()
        finally:
            trapper.terminate()
            trapper.wait(30)
            sink.terminate()
            sink.wait(30)

    def show(label, key):
        t = median(r[key] for r in rounds)
        print("%s: %.2f s, %.0f values/s" % (label, t, VALUES / t))

    def ratio(label, num, den, limit=None):
        values = [r[num] / r[den] for r in rounds]
        print("%s in each round: %s; median %.2f%s" % (label, " ".join("%.2f" % v for v in values), median(values),
                                                       "" if limit is None else " (at most %.1f)" % limit))

    for name, limit in (("default", 1.5), ("--parallel 8", 2.0)):
        show("1 sender (%s), %d values into the reference sink" % (name, VALUES), "sink " + name)
        show("1 sender (%s), %d values into the trapper" % (name, VALUES), "trapper " + name)
        ratio("trapper / reference sink, 1 sender (%s)" % name, "trapper " + name, "sink " + name, limit)
    show("%d senders at once, %d values into the trapper" % (SENDERS, VALUES), "many")
    ratio("throughput %d senders / 1 sender" % SENDERS, "trapper default", "many")


if __name__ == "__main__":
    main()
