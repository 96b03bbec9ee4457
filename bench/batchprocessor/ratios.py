#!/usr/bin/env python3
"""Runs the batch processor hand-off benchmarks and prints batches/s of the
processor against the bounded mutex+deque reference of the same run.

    bench/batchprocessor/ratios.py [--binary PATH ...] [--repetitions N] [BENCHMARK FLAGS...]

Without --binary both builds run, one after the other: the agent's allocator
(batchprocessor_bench) and glibc's malloc (batchprocessor_glibc_bench).
Repetitions are interleaved at random (Google Benchmark's
--benchmark_enable_random_interleaving), so load changes on a shared
machine fall on the processor and the reference alike.

For each pair (handoff/threads:N against reference/threads:N, sharded
against reference/threads:8) the script prints the median batches/s of both,
the ratio of the medians and the range of the ratios of repetitions with the
same index. The load average is printed before and after each binary.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

PAIRS = (
    ("handoff/real_time/threads:1", "reference/real_time/threads:1"),
    ("handoff/real_time/threads:8", "reference/real_time/threads:8"),
    ("sharded/real_time/threads:8", "reference/real_time/threads:8"),
)


def default_binaries():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    d = os.path.join(root, "build", "bench", "batchprocessor")
    return [os.path.join(d, "batchprocessor_bench"), os.path.join(d, "batchprocessor_glibc_bench")]


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run(binary, repetitions, extra):
    cmd = [
        binary,
        "--benchmark_filter=^(handoff|sharded|reference)/",
        "--benchmark_format=json",
        "--benchmark_repetitions=%d" % repetitions,
        "--benchmark_enable_random_interleaving=true",
        "--benchmark_report_aggregates_only=false",
    ] + extra
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    rates = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        rates.setdefault(b["run_name"], []).append(b["items_per_second"])
    return rates


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", action="append")
    ap.add_argument("--repetitions", type=int, default=5)
    args, extra = ap.parse_known_args()
    for binary in args.binary or default_binaries():
        before = load()
        rates = run(binary, args.repetitions, extra)
        after = load()
        print("%s (load %s -> %s)" % (os.path.basename(binary), before, after))
        print("  %-30s %12s %12s %8s %15s" % ("benchmark", "batches/s", "reference", "ratio", "ratio range"))
        for ours, ref in PAIRS:
            if ours not in rates or ref not in rates:
                continue
            a, r = rates[ours], rates[ref]
            ratios = [x / y for x, y in zip(a, r)]
            print("  %-30s %12.0f %12.0f %8.2f %7.2f-%-7.2f" % (ours, statistics.median(a), statistics.median(r),
                                                                 statistics.median(a) / statistics.median(r),
                                                                 min(ratios), max(ratios)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
