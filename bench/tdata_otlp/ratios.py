#!/usr/bin/env python3
"""Runs the OTLP codec benchmarks and prints, per request shape and signal,
our figures against libprotobuf's on the same bytes.

    bench/tdata_otlp/ratios.py [--binary PATH] [--cold-runs N] [BENCHMARK FLAGS...]

Benchmark flags pass through to the binary (--benchmark_filter=sdk,
--benchmark_min_time=2, --benchmark_repetitions=5, ...); the filter selects
among the otlp/<shape>/<signal>/<measure> benchmarks (shapes_bench.cc).

The speed table comes from one run of the binary. Each first_requests
benchmark needs a process that has decoded nothing, so it runs alone, in
--cold-runs processes of its own, and the table shows the medians.

Columns:
  decode x   libprotobuf arena parse time / our decode time (higher: we are faster)
  encode x   libprotobuf serialize time / our encode time
  destroy %  freeing a decoded batch, as a share of the decode time (which
             includes the freeing, as the arena parse includes freeing its arena)
  allocs/rec heap allocations of one decode per record (ours, libprotobuf arena)
  size us    the protobuf size of the decoded batch alone (what a byte bound measures)
With repetitions, the median of each benchmark is used.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys

MEASURES = ("decode", "pb_arena_parse", "encode", "pb_serialize", "destroy", "size")
UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def default_binary():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    return os.path.join(root, "build", "bench", "tdata_otlp", "tdata_otlp_bench")


def run(binary, args):
    proc = subprocess.run([binary] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        sys.exit(f"{binary} {' '.join(args)} failed ({proc.returncode}):\n{proc.stderr}")
    return proc.stdout


def list_benchmarks(binary, filt):
    out = run(binary, ["--benchmark_list_tests=true", f"--benchmark_filter={filt}"])
    return [n for n in out.split() if n.startswith("otlp/")]


def exact_filter(names):
    for n in names:
        if not re.fullmatch(r"[\w/:.]+", n):
            sys.exit(f"unexpected benchmark name {n!r}")
    return "^(" + "|".join(n.replace(".", r"\.") for n in names) + ")$"


def parse(name):
    """otlp/<shape>/<signal>/<measure>[/suffix...] -> (shape/signal, measure)."""
    parts = name.split("/")
    return parts[1] + "/" + parts[2], parts[3]


def results(report):
    """run_name -> entry; the median aggregate if any, else the iterations averaged."""
    by_run = {}
    for b in report["benchmarks"]:
        by_run.setdefault(b["run_name"], []).append(b)
    chosen = {}
    for run_name, entries in by_run.items():
        errors = [e for e in entries if e.get("error_occurred")]
        if errors:
            chosen[run_name] = {"error": errors[0].get("error_message", "error")}
            continue
        medians = [e for e in entries if e.get("run_type") == "aggregate" and e.get("aggregate_name") == "median"]
        if medians:
            chosen[run_name] = medians[0]
            continue
        its = [e for e in entries if e.get("run_type", "iteration") == "iteration"]
        merged = dict(its[0])
        for key, value in its[0].items():
            if isinstance(value, (int, float)) and not isinstance(value, bool):
                merged[key] = statistics.fmean(e[key] for e in its)
        chosen[run_name] = merged
    return chosen


def ns(entry):
    return entry["real_time"] * UNIT_NS[entry["time_unit"]]


def fmt(value, digits=1):
    return "-" if value is None else f"{value:,.{digits}f}"


def table(header, rows):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    lines = ["  ".join(str(c).rjust(w) if i else str(c).ljust(w) for i, (c, w) in enumerate(zip(r, widths)))
             for r in [header] + rows]
    lines.insert(1, "  ".join("-" * w for w in widths))
    return "\n".join(lines)


def speed_table(chosen):
    groups = {}
    for run_name, entry in chosen.items():
        key, measure = parse(run_name)
        groups.setdefault(key, {})[measure] = entry
    rows = []
    for key, m in groups.items():
        def t(measure):
            e = m.get(measure)
            if e is None or "error" in e:
                return None
            # destroy's iterations decode too; its counter is the freeing alone
            return e.get("destroy_us") if measure == "destroy" else ns(e) / 1e3

        def ratio(a, b):
            return None if a is None or b is None else a / b

        def counter(measure, name):
            e = m.get(measure)
            return None if e is None or "error" in e else e.get(name)

        errors = [f"{k}: {e['error']}" for k, e in m.items() if "error" in e]
        dec, parse_, enc, ser, des, siz = (t(x) for x in MEASURES)
        records = next((counter(x, "records") for x in MEASURES if counter(x, "records")), None)
        size = next((counter(x, "request_bytes") for x in MEASURES if counter(x, "request_bytes")), None)
        rows.append([key, fmt(records, 0), fmt(None if size is None else size / 1024, 0),
                     fmt(dec), fmt(parse_), fmt(ratio(parse_, dec), 2),
                     fmt(enc), fmt(ser), fmt(ratio(ser, enc), 2),
                     fmt(des), fmt(None if des is None or not dec else 100 * des / dec),
                     fmt(counter("decode", "allocs_per_record"), 2),
                     fmt(counter("pb_arena_parse", "allocs_per_record"), 2), fmt(siz)]
                    + (["; ".join(errors)] if errors else []))
    header = ["shape/signal", "records", "KiB", "decode us", "pb parse us", "decode x",
              "encode us", "pb ser us", "encode x", "destroy us", "destroy %", "allocs/rec", "pb allocs/rec",
              "size us"]
    if any(len(r) > len(header) for r in rows):
        header.append("errors")
        rows = [r + [""] * (len(header) - len(r)) for r in rows]
    return table(header, rows)


def cold_table(binary, names, runs, extra):
    rows = []
    for name in names:
        firsts, means, warms = [], [], []
        for _ in range(runs):
            report = json.loads(run(binary, ["--benchmark_format=json", f"--benchmark_filter={exact_filter([name])}"]
                                    + extra))
            entry = next(iter(results(report).values()))
            if "error" in entry:
                sys.exit(f"{name}: {entry['error']}")
            firsts.append(entry["first_us"])
            means.append(ns(entry) / 1e3)
            warms.append(entry["warm_us"])
        first, mean, warm = statistics.median(firsts), statistics.median(means), statistics.median(warms)
        rows.append([parse(name)[0], fmt(first), fmt(mean), fmt(warm), fmt(first / warm, 2),
                     fmt(min(firsts)), fmt(max(firsts))])
    header = ["shape/signal", "first us", "first-10 mean us", "warm us", "first/warm", "first min", "first max"]
    return table(header, rows)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=default_binary(), help="the tdata_otlp_bench binary")
    ap.add_argument("--cold-runs", type=int, default=5, help="fresh processes per first_requests benchmark (0: none)")
    ap.add_argument("--benchmark_filter", default="^otlp/", help="regular expression over benchmark names")
    args, passthrough = ap.parse_known_args()
    for a in passthrough:
        if a.startswith("--benchmark_format") or a.startswith("--benchmark_out"):
            sys.exit(f"{a}: the script reads the JSON output itself")

    names = list_benchmarks(args.binary, args.benchmark_filter)
    speed = [n for n in names if parse(n)[1] in MEASURES]
    cold = [n for n in names if parse(n)[1] == "first_requests"]
    if not names:
        sys.exit(f"no otlp/ benchmark matches {args.benchmark_filter!r}")

    if speed:
        report = json.loads(run(args.binary, ["--benchmark_format=json", f"--benchmark_filter={exact_filter(speed)}"]
                                + passthrough))
        ctx = report["context"]
        print(f"{ctx.get('date', '')}  {ctx.get('num_cpus', '?')} CPUs  load {ctx.get('load_avg', '?')}  "
              f"benchmark library {ctx.get('library_build_type', '?')}")
        print("times per request (us); decode includes freeing the batch; x = libprotobuf time / ours")
        print(speed_table(results(report)))
    if cold and args.cold_runs > 0:
        cold_args = [a for a in passthrough if not a.startswith("--benchmark_repetitions")
                    and not a.startswith("--benchmark_min_time")]
        print()
        print(f"first requests of a fresh process (decode only; medians over {args.cold_runs} processes; "
              "warm = median of requests 11-60)")
        print(cold_table(args.binary, cold, args.cold_runs, cold_args))


if __name__ == "__main__":
    main()
