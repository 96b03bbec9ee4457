#!/usr/bin/env python3
"""Runs the exporter framework's benchmarks and prints each of ours beside
its reference from the same run, as a ratio of throughputs (ours /
reference: 1.00 is as fast as the reference, lower is slower).

    bench/exporterhelper/ratios.py [--build DIR] [BENCHMARK FLAGS...]

  hand-off      memory sending queue vs mutex + deque (wall clock, requests/s)
  envelope      envelope encode/decode vs libprotobuf on the same batch (CPU time)
  persistent    persistent queue vs raw LMDB writes of the same sizes
                (wall clock, requests/s; fsync 0/1, request body bytes)
"""

import argparse
import json
import os
import subprocess


def run(binary, rest):
    if not os.path.exists(binary):
        print(f"(missing {binary})")
        return []
    out = subprocess.run([binary, "--benchmark_format=json", *rest], check=True, capture_output=True, text=True)
    rows = []
    if not out.stdout.strip():  # the filter matched none of this binary's benchmarks
        return rows
    for b in json.loads(out.stdout)["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        rows.append(b)
    return rows


def per_second(b, clock):
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
    return 1.0 / (b[clock] * unit)


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(root, "build"))
    args, rest = ap.parse_known_args()
    bench = os.path.join(args.build, "bench", "exporterhelper")

    rows = {b["run_name"]: b for b in run(os.path.join(bench, "exporterhelper_bench"), rest)}
    ours, ref = rows.get("BM_MemoryQueueHandOff/real_time"), rows.get("BM_MutexDequeHandOff/real_time")
    if ours and ref:
        o, r = ours["items_per_second"], ref["items_per_second"]
        print(f"hand-off 8 producers / 10 consumers: {o:,.0f} requests/s vs {r:,.0f}: {o / r:.2f}")

    rows = {b["run_name"]: b for b in run(os.path.join(bench, "exporterhelper_envelope_bench"), rest)}
    for signal in ("Logs", "Traces"):
        for op in ("Encode", "Decode"):
            ours, ref = rows.get(f"BM_{signal}_{op}_Envelope"), rows.get(f"BM_{signal}_{op}_Protobuf")
            if ours and ref:
                o, r = per_second(ours, "cpu_time"), per_second(ref, "cpu_time")
                print(f"envelope {signal.lower()} {op.lower()}: {o:,.0f}/s vs libprotobuf {r:,.0f}/s: {o / r:.2f}")

    rows = {b["run_name"]: b for b in run(os.path.join(bench, "exporterhelper_persistent_bench"), rest)}
    for ours_name, ref_name in (("PersistentQueueOffer", "RawLmdbPut"), ("PersistentQueueCycle", "RawLmdbCycle")):
        for name, b in rows.items():
            if not name.startswith(f"BM_{ours_name}/"):
                continue
            ref = rows.get(name.replace(ours_name, ref_name))
            if ref:
                o, r = b["items_per_second"], ref["items_per_second"]
                args_text = name.split("/", 1)[1].replace("/real_time", "")
                print(f"{ours_name} {args_text} (stored {b['stored']:.0f} B): {o:,.1f}/s vs {ref_name} {r:,.1f}/s: "
                      f"{o / r:.2f}")


if __name__ == "__main__":
    main()
