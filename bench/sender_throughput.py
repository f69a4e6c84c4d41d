#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Whole-program timing of ostrel_sender against the project's floor programs (bench/floor_*.cpp, which do
not use the library), every figure a ratio to its floor measured in the same round, printed as one table.

Usage: bench/sender_throughput.py BIN_DIR [--rounds N] [--values N] [--before DIR]
  BIN_DIR       bin/ of a Release build with the floors (OSTREL_BENCH)
  --rounds N    alternating rounds (default 7)
  --values N    values of the main runs (default 1,000,000); the size runs take N/10 and 10 N
  --before DIR  bin/ of an older Release build, whose sender is timed in the same rounds

The floors: floor_sink receives every plain run (one epoll loop, never the bottleneck); floor_client sends
the sender's request of 250 values, built once, N/250 times (seq: one exchange after the other; epoll 8:
eight in flight); floor_parse reads the same file and builds its requests without sending; floor_tls is the
pre-forked OpenSSL server of every TLS run and the in-process client that one TLS 1.3 handshake per
exchange costs (psk, or cert resuming the first session's ticket). The TLS figures are taken once with
OpenSSL's own defaults (OPENSSL_CONF naming an empty file) and once with the system's configuration, on
both ends. The commands run one after another in each round, so that a slow stretch of a shared machine
falls on all of them alike; each ratio is taken within its round, and its median and spread are printed."""
import argparse
import os
import re
import shutil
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
ARGS.add_argument("--rounds", type=int, default=7)
ARGS.add_argument("--values", type=int, default=1_000_000)
ARGS.add_argument("--before")
ARGS = ARGS.parse_args()
if ARGS.rounds < 1 or ARGS.values < 2500:
    sys.exit("--rounds must be at least 1 and --values at least 2500")
BIN = os.path.abspath(ARGS.bin_dir)
SENDER = os.path.join(BIN, "ostrel_sender")
BEFORE = os.path.join(os.path.abspath(ARGS.before), "ostrel_sender") if ARGS.before else None
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROUNDS, VALUES = ARGS.rounds, ARGS.values
SIZES = (VALUES // 10, VALUES, VALUES * 10)
SINGLE_REPEATS = 100 if ROUNDS > 1 else 20
IDENTITY = "bench"
TLS_WORKERS = 10      # the floor server's processes: more than the 8 requests of --parallel 8
RSS_KIB = 2048        # the default mode's peak resident memory
TLS_RSS_KIB = 6144    # the same over TLS
RUN_LIMIT = 1800      # seconds any one command may take
# the floor servers end by themselves after this, should this script be killed
SERVER_SECONDS = str(1800 + ROUNDS * VALUES // 1000)
CONFIGS = ("defaults", "system")
MODES = ("psk", "cert")


def tool(name):
    path = os.path.join(BIN, name)
    if not os.access(path, os.X_OK):
        sys.exit("%s is missing: build with -DOSTREL_BENCH=ON" % path)
    return path


def run(args, env=None, expect=None, rss=True):
    """Wall time (s), peak resident memory (KiB, 0 without rss) and standard output of one run. Standard
    output goes to a file, as from a cron job, so that no reader paces the program. The peak comes from
    /usr/bin/time, whose fork leaves its own size, about 1 MiB, as the lowest a run can show (a child of
    this interpreter would show the interpreter's); without rss the process is started and reaped directly
    (posix_spawn, wait4), with nothing else timed around it."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err, \
            tempfile.NamedTemporaryFile("r", suffix=".time") as peak:
        argv = ["/usr/bin/time", "-f", "%M", "-o", peak.name, *args] if rss else list(args)
        actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
                   (os.POSIX_SPAWN_DUP2, out.fileno(), 1), (os.POSIX_SPAWN_DUP2, err.fileno(), 2)]
        started = time.monotonic()
        pid = os.posix_spawn(argv[0], argv, os.environ if env is None else env, file_actions=actions)
        timer = threading.Timer(RUN_LIMIT, os.kill, (pid, 9))
        timer.start()
        _, status, _ = os.wait4(pid, 0)
        elapsed = time.monotonic() - started
        timer.cancel()
        out.seek(0)
        err.seek(0)
        text, errors = out.read(), err.read()
        kib = int(peak.read().split()[-1]) if rss and os.waitstatus_to_exitcode(status) == 0 else 0
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit("%s failed (%d): %s" % (" ".join(args), code, (errors or text)[-800:]))
    if expect is not None and ("sent: %d;" % expect) not in text:
        sys.exit("%s did not send its %d values: %s" % (" ".join(args), expect, text[-800:]))
    return elapsed, kib, text


def field(text, name):
    m = re.search(r"\b%s=(\S+)" % name, text)
    if not m:
        sys.exit("no %s in: %s" % (name, text))
    return m.group(1)


def capture_first_request(lines_path, env):
    """The sender's first request as a peer receives it, frame header included."""
    with open(lines_path) as f, tempfile.NamedTemporaryFile("w", suffix=".txt") as first:
        for _ in range(250):
            first.write(f.readline())
        first.flush()
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(60)
        got = []

        def serve():
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(60)
                data = b""
                while len(data) < 13 or len(data) < 13 + struct.unpack("<Q", data[5:13])[0]:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                got.append(data)
                body = b'{"response":"success","info":"processed: 250; failed: 0; total: 250"}'
                conn.sendall(b"RORI\x01" + struct.pack("<Q", len(body)) + body)

        server = threading.Thread(target=serve)
        server.start()
        run([SENDER, "-z", "127.0.0.1", "-p", str(listener.getsockname()[1]), "-i", first.name], env, 250)
        server.join(60)
        listener.close()
    if not got:
        sys.exit("the capture received no request")
    return got[0]


CREATION = re.compile(r"^(?:\d+ +)?(?:<\.\.\. )?(clone3?|v?fork)\b.*= (\d+)")


def processes_created(args, env):
    """Processes (not threads) that a run creates, counted by strace; a reason instead when it cannot."""
    strace = shutil.which("strace")
    if strace is None:
        return "strace is not installed"
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as log:
        proc = subprocess.run([strace, "-f", "-qq", "-e", "trace=fork,vfork,clone,clone3", "-o", log.name] + args,
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                              timeout=RUN_LIMIT)
        if proc.returncode != 0:
            return "strace failed: " + (proc.stderr.strip().splitlines() or ["status %d" % proc.returncode])[-1]
        pending, count = {}, 0
        for line in log:
            pid = line.split(" ", 1)[0]
            if "<unfinished ...>" in line:
                pending[pid] = line
                continue
            if "resumed>" in line:
                line = pending.pop(pid, "") + line
            m = CREATION.match(line)
            if m and int(m.group(2)) > 0 and "CLONE_THREAD" not in line:
                count += 1
    return count


def spread(ratios):
    q = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else [ratios[0]] * 3
    return "%.2f (middle half %.2f–%.2f, all %.2f–%.2f)" % (statistics.median(ratios), q[0], q[2], min(ratios),
                                                         max(ratios))


def values_text(n):
    return "{:,}".format(n)


def main():
    tools = {name: tool(name) for name in ("floor_sink", "floor_client", "floor_parse", "floor_tls", "gen_lines")}
    tool(SENDER.rsplit("/", 1)[1])
    cores = os.cpu_count()
    with tempfile.TemporaryDirectory() as tmp:
        paths = {}
        for n in SIZES:
            paths[n] = os.path.join(tmp, "values-%d.txt" % n)
            with open(paths[n], "w") as f:
                subprocess.run([tools["gen_lines"], str(n)], stdout=f, check=True)
        empty_conf = os.path.join(tmp, "empty.cnf")
        open(empty_conf, "w").close()
        envs = {"defaults": dict(os.environ, OPENSSL_CONF=empty_conf),
                "system": {k: v for k, v in os.environ.items() if k != "OPENSSL_CONF"}}
        plain_env = envs["system"]

        # the floors' request against the sender's: the first one byte for byte, the size on average
        dump = os.path.join(tmp, "first.frame")
        parsed = run([tools["floor_parse"], paths[VALUES], dump], plain_env)[2]
        with open(dump, "rb") as f:
            same_first = f.read() == capture_first_request(paths[VALUES], plain_env)
        per_value = round(int(field(parsed, "request_bytes")) / int(field(parsed, "requests")) / 250)
        requests = VALUES // 250

        servers = []

        def start(args, env, log=None):
            err = open(log, "w") if log else subprocess.DEVNULL
            servers.append(subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=err,
                                            stdin=subprocess.DEVNULL))
            port = servers[-1].stdout.readline().decode().strip()
            if not port.isdigit():
                sys.exit("%s gave no port" % args[0])
            return port

        try:
            sink = start([tools["floor_sink"], "0", SERVER_SECONDS], plain_env)
            material = os.path.join(tmp, "tls")
            subprocess.run([os.path.join(SOURCE, "tests", "make_tls_material.sh"), material], check=True,
                           stdout=subprocess.DEVNULL)
            psk_file, ca = os.path.join(material, "psk.hex"), os.path.join(material, "ca.crt")
            server_files = {"psk": [psk_file],
                            "cert": [os.path.join(material, "server.crt"), os.path.join(material, "server.key")]}
            client_file = {"psk": psk_file, "cert": ca}
            tls_args = {"psk": ["--tls", "psk", "--psk-identity", IDENTITY, "--psk-file", psk_file],
                        "cert": ["--tls", "cert", "--tls-ca", ca]}
            tls_port, server_log = {}, {}
            for conf in CONFIGS:
                for mode in MODES:
                    server_log[conf, mode] = os.path.join(tmp, "tls-%s-%s.log" % (conf, mode))
                    tls_port[conf, mode] = start([tools["floor_tls"], "server", "0", mode, str(TLS_WORKERS),
                                                  SERVER_SECONDS] + server_files[mode], envs[conf],
                                                 server_log[conf, mode])

            def send(n, *extra, port=sink, env=plain_env, sender=SENDER):
                return run([sender, "-z", "127.0.0.1", "-p", port, *extra, "-i", paths[n]], env, n)

            def floor(*args):
                return float(field(run([tools["floor_client"], sink, str(requests), str(per_value), *args],
                                       plain_env)[2], "total_s"))

            rounds, floor_groups, floor_bytes = [], {}, None
            for i in range(ROUNDS):
                print("round %d of %d" % (i + 1, ROUNDS), file=sys.stderr, flush=True)
                r = {}
                r["default"] = send(VALUES)
                r["seq"] = floor("seq")
                r["parse"] = float(field(run([tools["floor_parse"], paths[VALUES]], plain_env)[2], "total_s"))
                r["small"] = send(SIZES[0])
                r["large"] = send(SIZES[2])
                r["parallel"] = send(VALUES, "--parallel", "8")
                r["epoll"] = floor("epoll", "8")
                if BEFORE:
                    r["before"] = send(VALUES, sender=BEFORE)
                for conf in CONFIGS:
                    for mode in MODES:
                        port = tls_port[conf, mode]
                        r["tls", conf, mode] = send(VALUES, *tls_args[mode], port=port, env=envs[conf])
                        out = run([tools["floor_tls"], "client", port, mode, str(requests), str(per_value), "1",
                                   client_file[mode]], envs[conf])[2]
                        r["tls_floor", conf, mode] = float(field(out, "total_s"))
                        floor_groups[conf, mode] = field(out, "group")
                        floor_bytes = int(field(out, "request_bytes"))
                        if conf == "defaults":
                            r["tls_parallel", mode] = send(VALUES, *tls_args[mode], "--parallel", "8", port=port,
                                                           env=envs[conf])
                            # what one processor can gain at best from exchanges in flight over TLS
                            out = run([tools["floor_tls"], "client", port, mode, str(requests), str(per_value), "8",
                                       client_file[mode]], envs[conf])[2]
                            r["tls_floor_parallel", mode] = float(field(out, "total_s"))
                rounds.append(r)

            print("one value, %d times" % SINGLE_REPEATS, file=sys.stderr, flush=True)
            one = [SENDER, "-z", "127.0.0.1", "-s", "host1", "-k", "some.key", "-o", "1"]
            starts, single_tls = [], {}
            for _ in range(SINGLE_REPEATS):
                starts.append(run(one + ["-p", sink], plain_env, rss=False)[0] /
                              run(["/bin/true"], plain_env, rss=False)[0])
                for conf in CONFIGS:
                    for mode in MODES:
                        single_tls.setdefault((conf, mode), []).append(
                            run(one + ["-p", tls_port[conf, mode], *tls_args[mode]], envs[conf], rss=False)[0])

            print("processes", file=sys.stderr, flush=True)
            counted = SIZES[0]
            procs = {
                "-z 127.0.0.1": processes_created([SENDER, "-z", "127.0.0.1", "-p", sink, "-i", paths[counted]],
                                                  plain_env),
                "-z localhost": processes_created([SENDER, "-z", "localhost", "-p", sink, "-i", paths[counted]],
                                                  plain_env),
                "TLS psk": processes_created([SENDER, "-z", "127.0.0.1", "-p", tls_port["defaults", "psk"],
                                              *tls_args["psk"], "-i", paths[counted]], envs["defaults"]),
            }
        finally:
            for s in servers:
                s.terminate()
            for s in servers:
                try:
                    s.wait(30)
                except subprocess.TimeoutExpired:
                    s.kill()
                    s.wait()
        server_groups = {}
        for key, log in server_log.items():
            with open(log) as f:
                server_groups[key] = sorted(set(re.findall(r"group=(\S+)", f.read())))

    med = lambda key: statistics.median(r[key][0] for r in rounds)
    rows = []

    def row(figure, against, measured, target, met):
        rows.append((figure, against, measured, target, "" if met is None else ("met" if met else "**missed**")))

    n_text = values_text(VALUES)
    ratios = [r["default"][0] / (r["seq"] + r["parse"]) for r in rounds]
    row("default mode, %s values from a file, %.2f s" % (n_text, med("default")),
        "floor_client seq + floor_parse, %.2f + %.2f s" % (statistics.median(r["seq"] for r in rounds),
                                                           statistics.median(r["parse"] for r in rounds)),
        spread(ratios), "≤ 1.25", statistics.median(ratios) <= 1.25)
    rss = max(r[k][1] for r in rounds for k in ("small", "default", "large"))
    row("peak RSS, default mode (%s, %s, %s values)" % tuple(values_text(n) for n in SIZES), "2 MiB",
        "%d KiB (%.2f)" % (rss, rss / RSS_KIB), "≤ 1", rss <= RSS_KIB)
    per = [med(k) / n * 1e6 for k, n in zip(("small", "default", "large"), SIZES)]
    up = [r["default"][0] / r["small"][0] for r in rounds]
    up10 = [r["large"][0] / r["default"][0] for r in rounds]
    row("%s / %s / %s lines" % tuple(values_text(n) for n in SIZES), "linear: 10 times the lines, 10 times the time",
        "%.3f / %.3f / %.3f µs a value; ×%.2f and ×%.2f" % (per[0], per[1], per[2], statistics.median(up),
                                                             statistics.median(up10)),
        "≤ 11 each", statistics.median(up) <= 11 and statistics.median(up10) <= 11)
    failed = [v for v in procs.values() if isinstance(v, str)]
    if failed:
        row("processes the sender creates in a run", "strace -f", failed[0], "none per request", None)
    else:
        row("processes the sender creates in a run of %s values (%d requests)" % (values_text(counted), counted // 250),
            "strace -f (fork, vfork, clone, clone3; threads not counted)",
            "; ".join("%s: %d" % kv for kv in procs.items()),
            "none per request, ≤ 1 a run (name lookup)", max(procs.values()) <= 1)
    ratios = [r["parallel"][0] / r["epoll"] for r in rounds]
    row("`--parallel 8`, %s values, %.2f s" % (n_text, med("parallel")),
        "floor_client epoll 8, %.2f s" % statistics.median(r["epoll"] for r in rounds), spread(ratios), "≤ 1.3",
        statistics.median(ratios) <= 1.3)
    for conf in CONFIGS:
        for mode in MODES:
            ratios = [r["tls", conf, mode][0] / r["tls_floor", conf, mode] for r in rounds]
            row("TLS %s, default mode, %s values, %.2f s (%s; group %s)" %
                (mode, n_text, statistics.median(r["tls", conf, mode][0] for r in rounds),
                 "OpenSSL's defaults" if conf == "defaults" else "the system's policy",
                 "/".join(server_groups[conf, mode]) or "?"),
                "floor_tls client %s, K=1, %.2f s (group %s)" %
                (mode, statistics.median(r["tls_floor", conf, mode] for r in rounds), floor_groups[conf, mode]),
                spread(ratios), "≤ 1.3", statistics.median(ratios) <= 1.3)
    for mode in MODES:
        ratios = [r["tls", "defaults", mode][0] / r["tls_parallel", mode][0] for r in rounds]
        row("`--parallel 8` over TLS %s, %.2f s (OpenSSL's defaults)" %
            (mode, statistics.median(r["tls_parallel", mode][0] for r in rounds)),
            "TLS %s, default mode" % mode, spread(ratios) + " times faster", "≥ 3", statistics.median(ratios) >= 3)
        floor_gain = [r["tls_floor", "defaults", mode] / r["tls_floor_parallel", mode] for r in rounds]
        row("floor_tls client %s, K=8, %.2f s (one processor, 8 handshakes in flight)" %
            (mode, statistics.median(r["tls_floor_parallel", mode] for r in rounds)),
            "floor_tls client %s, K=1" % mode, spread(floor_gain) + " times faster", "", None)
    tls_rss = max(v[1] for r in rounds for k, v in r.items() if k[0] in ("tls", "tls_parallel"))
    row("peak RSS over TLS", "6 MiB", "%d KiB (%.2f)" % (tls_rss, tls_rss / TLS_RSS_KIB), "≤ 1",
        tls_rss <= TLS_RSS_KIB)
    row("one value plain, start to exit", "/bin/true", spread(starts), "≤ 1.3", statistics.median(starts) <= 1.3)
    row("one value over TLS, start to exit", "",
        "; ".join("%s %s %.2f ms" % (mode, "(defaults)" if conf == "defaults" else "(system)",
                                      statistics.median(single_tls[conf, mode]) * 1e3)
                  for conf in CONFIGS for mode in MODES), "", None)
    if BEFORE:
        ratios = [r["default"][0] / r["before"][0] for r in rounds]
        row("default mode, %s values" % n_text, "the older build's sender", spread(ratios), "", None)

    print("ostrel_sender against its floors: %s values, %d round%s, %d cores; the sender's request %d bytes a value "
          "on average, the floors' %d (%d bytes a request); the first request of the floors %s the sender's" %
          (n_text, ROUNDS, "" if ROUNDS == 1 else "s", cores, per_value, floor_bytes // 250, floor_bytes,
           "byte for byte as" if same_first else "DIFFERENT FROM"))
    print()
    print("| figure | against | measured: median of the rounds' ratios | target | |")
    print("|---|---|---|---|---|")
    for cells in rows:
        print("| " + " | ".join(cells) + " |")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
