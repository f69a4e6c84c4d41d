#!/usr/bin/env python3
"""Whole-program timing of ostrel_sender against plain C reference programs that do not use the library,
every figure printed as a ratio to its reference measured in the same run.

Usage: bench/sender_throughput.py BIN_DIR REFERENCE_DIR [--rounds N] [--before DIR] [--plain DIR]
  BIN_DIR        bin/ of a Release build (with tool_sink, the TLS sink of bench/tool_sink.cpp)
  REFERENCE_DIR  sources of the reference programs (frame_client, epoll_sink, gen_lines; built here with
                 their build.sh into a temporary directory)
  --rounds N     alternating rounds (default 7)
  --before DIR   bin/ of an older Release build, timed in the same rounds with -z 127.0.0.1 and
                 -z localhost, which shows what a change is worth
  --plain DIR    bin/ of a Release build without TLS (OSTREL_TLS=OFF), whose sender is timed against the
                 floor in the same rounds

Figures, all against epoll_sink on 127.0.0.1 (it serves connections concurrently and is never the
bottleneck):
  - the default mode, 1,000,000 values from a file (gen_lines), against the floor of its design:
    frame_client sending one pre-built request of 250 values of the same size 4,000 times, a forked child
    per exchange, one at a time (its own time of the 4,000 exchanges, without its start and warm-up);
  - time of 1,000,000 values against 100,000 (linear: 10);
  - peak resident memory of the sender, against the 2 MiB it may take, at both sizes;
  - one value from process start to exit, against /bin/true;
  - --parallel 8, where the sender has it, against the default mode;
  - -z localhost (the name resolved once) against -z 127.0.0.1;
  - TLS, where the sender has it: 1,000,000 values in psk and in cert mode against plain TCP, all three
    to tool_sink (one connection at a time; keys and certificates of tests/make_tls_material.sh), and
    one value in each mode from start to exit (cert within 3 ms).
The commands run one after another in each round, so that a slow stretch of a shared machine falls on
all of them alike; the ratios are taken within each round, and their median and spread are printed."""
import argparse
import os
import re
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

ARGS = argparse.ArgumentParser(description=__doc__.split("\n")[0])
ARGS.add_argument("bin_dir")
ARGS.add_argument("reference_dir")
ARGS.add_argument("--rounds", type=int, default=7)
ARGS.add_argument("--before")
ARGS.add_argument("--plain")
ARGS = ARGS.parse_args()
REFERENCE, ROUNDS = ARGS.reference_dir, ARGS.rounds
SENDER = os.path.join(ARGS.bin_dir, "ostrel_sender")
BEFORE = os.path.join(ARGS.before, "ostrel_sender") if ARGS.before else None
PLAIN = os.path.join(ARGS.plain, "ostrel_sender") if ARGS.plain else None
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IDENTITY = "bench"
RSS_LIMIT_KIB = 2048


def build_reference(out):
    subprocess.run(["sh", os.path.join(REFERENCE, "build.sh"), out], check=True, stdout=subprocess.DEVNULL)
    return {name: os.path.join(out, name) for name in ("frame_client", "epoll_sink", "gen_lines")}


def run_timed(args):
    """Wall time, peak RSS (KiB) and standard output of one run (standard output to a file, as from a cron
    job, so that no reader paces the program)."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as t, tempfile.TemporaryFile("w+") as out:
        started = time.monotonic()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", t.name, *args], stdout=out,
                              stderr=subprocess.PIPE)
        elapsed = time.monotonic() - started
        rss = int(t.read().split()[-1])
        out.seek(0)
        text = out.read()
    if proc.returncode != 0:
        sys.exit("%s failed (%d): %s" % (" ".join(args), proc.returncode, proc.stderr.decode()[-500:]))
    return elapsed, rss, text


def request_size(lines_path):
    """Bytes of the sender's request for the first 250 lines of the file, taken from the wire."""
    with open(lines_path) as f, tempfile.NamedTemporaryFile("w", suffix=".txt") as first:
        for _ in range(250):
            first.write(f.readline())
        first.flush()
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(30)
        size = []

        def serve():
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(30)
                head = b""
                while len(head) < 13:
                    head += conn.recv(13 - len(head))
                size.append(struct.unpack("<Q", head[5:13])[0])
                left = size[0]
                while left > 0:
                    left -= len(conn.recv(min(left, 65536)))
                body = b'{"response":"success","info":"processed: 250"}'
                conn.sendall(b"RORI\x01" + struct.pack("<Q", len(body)) + body)

        server = threading.Thread(target=serve)
        server.start()
        subprocess.run([SENDER, "-z", "127.0.0.1", "-p", str(listener.getsockname()[1]), "-i", first.name],
                       check=True, stdout=subprocess.DEVNULL, timeout=60)
        server.join(60)
        listener.close()
    return size[0]


def spread(ratios):
    q = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else [ratios[0]] * 3
    return "median %.3f (middle half %.3f-%.3f, all %.3f-%.3f)" % (statistics.median(ratios), q[0], q[2],
                                                                   min(ratios), max(ratios))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        ref = build_reference(os.path.join(tmp, "reference"))
        paths = {}
        for lines in (100_000, 1_000_000):
            paths[lines] = os.path.join(tmp, "values-%d.txt" % lines)
            with open(paths[lines], "w") as f:
                subprocess.run([ref["gen_lines"], str(lines)], stdout=f, check=True)
        sender_bytes = request_size(paths[1_000_000])
        per_value = round(sender_bytes / 250)
        help_text = subprocess.run([SENDER, "--help"], capture_output=True, text=True).stdout
        parallel, tls = "--parallel" in help_text, "--tls" in help_text

        sinks = []

        def start_sink(*args):
            sinks.append(subprocess.Popen(list(args), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL))
            return sinks[-1].stdout.readline().decode().strip()

        try:
            port = start_sink(ref["epoll_sink"], "0", "3600")
            if tls:
                m = os.path.join(tmp, "tls")
                subprocess.run([os.path.join(SOURCE, "tests", "make_tls_material.sh"), m], check=True,
                               stdout=subprocess.DEVNULL)
                tool_sink = os.path.join(ARGS.bin_dir, "tool_sink")
                tls_ports = {"plain": start_sink(tool_sink, "0"),
                             "psk": start_sink(tool_sink, "0", "psk", IDENTITY, os.path.join(m, "psk.hex")),
                             "cert": start_sink(tool_sink, "0", "cert", os.path.join(m, "server.crt"),
                                                os.path.join(m, "server.key"))}
                tls_args = {"plain": [],
                            "psk": ["--tls", "psk", "--psk-identity", IDENTITY, "--psk-file",
                                    os.path.join(m, "psk.hex")],
                            "cert": ["--tls", "cert", "--tls-ca", os.path.join(m, "ca.crt")]}
            send = [SENDER, "-z", "127.0.0.1", "-p", port, "-i"]
            floor = [ref["frame_client"], port, "4000", "values", str(per_value), "fork"]
            rounds = []
            for _ in range(ROUNDS):
                r = {}
                r["small"] = run_timed(send + [paths[100_000]])
                r["large"] = run_timed(send + [paths[1_000_000]])
                out = run_timed(floor)[2]
                r["floor"] = float(re.search(r"total_s=([0-9.]+)", out).group(1))
                r["floor_bytes"] = int(re.search(r"payload_bytes=(\d+)", out).group(1))
                if parallel:
                    r["parallel"] = run_timed([SENDER, "--parallel", "8"] + send[1:] + [paths[1_000_000]])
                by_name = [SENDER, "-z", "localhost"] + send[3:] + [paths[1_000_000]]
                r["localhost"] = run_timed(by_name)
                if BEFORE:
                    r["before"] = run_timed([BEFORE] + send[1:] + [paths[1_000_000]])
                    r["before_localhost"] = run_timed([BEFORE] + by_name[1:])
                if PLAIN:
                    r["no_tls"] = run_timed([PLAIN] + send[1:] + [paths[1_000_000]])
                if tls:
                    for mode in ("plain", "psk", "cert"):
                        r["tls_" + mode] = run_timed([SENDER, "-z", "127.0.0.1", "-p", tls_ports[mode],
                                                      *tls_args[mode], "-i", paths[1_000_000]])
                rounds.append(r)

            single = [SENDER, "-z", "127.0.0.1", "-p", port, "-s", "host", "-k", "key", "-o", "1"]
            starts, single_tls = [], {"psk": [], "cert": []}
            for _ in range(100):
                starts.append(run_timed(single)[0] / run_timed(["/bin/true"])[0])
                for mode in single_tls if tls else ():
                    single_tls[mode].append(run_timed([SENDER, "-z", "127.0.0.1", "-p", tls_ports[mode],
                                                       *tls_args[mode]] + single[5:])[0])
        finally:
            for sink in sinks:
                sink.kill()
                sink.wait()

    large = statistics.median(r["large"][0] for r in rounds)
    print("1,000,000 values, default mode: %.2f s (%.0f values/s), median of %d rounds" %
          (large, 1e6 / large, ROUNDS))
    print("  against the floor (frame_client, 4,000 x 250 values of %d bytes; its request %d bytes, the "
          "sender's %d):" % (per_value, rounds[0]["floor_bytes"], sender_bytes))
    print("    " + spread([r["large"][0] / r["floor"] for r in rounds]) + "   target <= 1.10")
    print("  1,000,000 against 100,000 values: " + spread([r["large"][0] / r["small"][0] for r in rounds]) +
          "   linear: 10")
    print("  peak RSS %d KiB at 100,000, %d KiB at 1,000,000 values: %.2f and %.2f of 2 MiB   target <= 1" %
          (max(r["small"][1] for r in rounds), max(r["large"][1] for r in rounds),
           max(r["small"][1] for r in rounds) / RSS_LIMIT_KIB, max(r["large"][1] for r in rounds) / RSS_LIMIT_KIB))
    print("  -z localhost against -z 127.0.0.1: " + spread([r["localhost"][0] / r["large"][0] for r in rounds]))
    if BEFORE:
        print("  against the older build, -z 127.0.0.1: " + spread([r["large"][0] / r["before"][0] for r in rounds]))
        print("  against the older build, -z localhost: " +
              spread([r["localhost"][0] / r["before_localhost"][0] for r in rounds]))
    if PLAIN:
        print("  the build without TLS against the floor: " +
              spread([r["no_tls"][0] / r["floor"] for r in rounds]) + "   (the build with TLS above)")
    print("one value, start to exit, against /bin/true: " + spread(starts) + "   target <= 2")
    if tls:
        for mode, target in (("psk", 1.5), ("cert", 2.0)):
            print("1,000,000 values over TLS, %s, against plain TCP (both to tool_sink): " % mode +
                  spread([r["tls_" + mode][0] / r["tls_plain"][0] for r in rounds]) + "   target <= %.1f" % target)
        print("one value over TLS, start to exit: psk %.2f ms, cert %.2f ms   target cert <= 3 ms" %
              (statistics.median(single_tls["psk"]) * 1e3, statistics.median(single_tls["cert"]) * 1e3))
    if parallel:
        best = statistics.median(r["parallel"][0] for r in rounds)
        print("1,000,000 values, --parallel 8: %.3f s (%.0f values/s)   target <= 0.5 s" % (best, 1e6 / best))
        print("  speed-up against the default mode: " +
              spread([r["large"][0] / r["parallel"][0] for r in rounds]) + "   target >= 4 where 0.5 s is out of reach")


if __name__ == "__main__":
    main()
