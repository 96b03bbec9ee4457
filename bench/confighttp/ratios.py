#!/usr/bin/env python3
"""Runs the request-body decoding benchmarks and prints, per encoding, our
decoding step's CPU time against the codec library's own call.

    bench/confighttp/ratios.py [--binary PATH] [BENCHMARK FLAGS...]

Columns: our time and the library's per 1 MiB body, and ours / library
(1.00: no overhead; higher: our layer costs that much more).
"""

import argparse
import json
import os
import subprocess


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(root, "build", "bench", "confighttp", "confighttp_bench"))
    args, rest = ap.parse_known_args()
    out = subprocess.run([args.binary, "--benchmark_format=json", *rest], check=True, capture_output=True, text=True)
    times = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        _, enc, who = b["run_name"].split("/")
        times[(enc, who)] = b["cpu_time"] / {"ns": 1e6, "us": 1e3, "ms": 1.0}[b["time_unit"]]
    print(f"{'encoding':18} {'ours ms':>9} {'library ms':>11} {'ours/library':>13}")
    for enc in ("gzip", "zlib", "zstd", "snappy", "x-snappy-framed", "lz4"):
        if (enc, "ours") in times and (enc, "library") in times:
            o, l = times[(enc, "ours")], times[(enc, "library")]
            print(f"{enc:18} {o:9.3f} {l:11.3f} {o / l:13.2f}")
    if ("gzip", "libdeflate") in times:
        print(f"{'gzip (libdeflate)':18} {'':9} {times[('gzip', 'libdeflate')]:11.3f}")


if __name__ == "__main__":
    main()
