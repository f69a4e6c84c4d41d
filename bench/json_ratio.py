#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The JSON benchmarks (bench_json) with their repetitions interleaved, so that a slow stretch of a shared
machine falls on both writers alike, and the writer's time for the sender's request printed as a ratio to
RapidJSON's Writer (target <= 1.0), beside the reader's time for a typical answer.

Usage: bench/json_ratio.py BENCH_JSON [REPETITIONS]"""
import json
import statistics
import subprocess
import sys

BENCH = sys.argv[1]
REPETITIONS = int(sys.argv[2]) if len(sys.argv) > 2 else 15


def main():
    out = subprocess.run([BENCH, "--benchmark_format=json", "--benchmark_repetitions=%d" % REPETITIONS,
                          "--benchmark_enable_random_interleaving=true", "--benchmark_min_time=0.2"],
                         check=True, capture_output=True, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "iteration":
            times.setdefault(b["run_name"], {})[b["repetition_index"]] = b["cpu_time"]
    ours, theirs = times["BM_request_ostrel"], times["BM_request_rapidjson"]
    ratios = [ours[i] / theirs[i] for i in sorted(ours) if i in theirs]
    q = statistics.quantiles(ratios, n=4)
    print("JSON writer, the sender's request of 250 values: %.1f us, RapidJSON's Writer %.1f us" %
          (statistics.median(ours.values()) / 1e3, statistics.median(theirs.values()) / 1e3))
    print("  ratio per repetition: median %.3f (middle half %.3f-%.3f, all %.3f-%.3f)   target <= 1.0" %
          (statistics.median(ratios), q[0], q[2], min(ratios), max(ratios)))
    answer = times["BM_answer_open_and_read"]
    print("JSON reader, a typical answer opened and read: %.2f us" % (statistics.median(answer.values()) / 1e3))


if __name__ == "__main__":
    main()
