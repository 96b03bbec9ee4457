#!/usr/bin/env python3
"""Log parsing end to end: the agent reading a generated file from the start
(file_log, then regex_parser, json_parser or nothing, then batch, then
otlp_http to a discarding loopback sink) on one pinned core, beside read(2)
of the same file, RE2 alone and simdjson alone on the same lines.

    bench/logparsing/run.py [--build build-bench] [--cpu N] [--size BYTES]
                            [--runs 3] [--dir DIR] [--keep] [--profile DIR]
                            [--set KEY=VALUE ...] [PATH ...]

PATH is any of read, re2, simdjson, raw, regex, json (default: all). The
runs of all paths alternate (read, re2, simdjson, raw, regex, json, then
again), each on core --cpu (taskset), and the table shows the medians, so
the ratios come from one run of the script on a shared machine. The sink
(logparsing_helper sink) runs on the other cores and counts the log records;
an agent run ends when every line has arrived: its time is from the start of
the process to the sink's last request, its CPU time the process's own
(/proc/PID/stat) at that moment. Peak memory: VmHWM, and the largest RssAnon
(the private, anonymous part) seen by sampling /proc/PID/status every 20 ms.

The agent runs with default settings except what the path needs: the file's
include and start_at: beginning, the parser operator, the sink's endpoint,
and the agent's own metrics off (so that no port of its own is bound).
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BASELINES = ("read", "re2", "simdjson")
AGENT_PATHS = ("raw", "regex", "json")
CONFIG = """receivers:
  file_log:
    include: [{file}]
    start_at: beginning
{operators}processors:
  batch: {{}}
exporters:
  otlp_http:
    endpoint: {endpoint}
service:
  telemetry:
    metrics:
      level: none
  pipelines:
    logs:
      receivers: [file_log]
      processors: [batch]
      exporters: [otlp_http]
"""


def helper_run(helper, cpu, args):
    out = subprocess.run(["taskset", "-c", str(cpu), helper] + args, check=True, stdout=subprocess.PIPE,
                         text=True).stdout
    return dict(kv.split("=", 1) for kv in out.split())


class Sink:
    def __init__(self, helper, cpus):
        self.proc = subprocess.Popen(["taskset", "-c", cpus, helper, "sink"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("endpoint="):
            sys.exit(f"sink did not start: {line!r}")
        self.endpoint = line.split("=", 1)[1]

    def status(self):
        self.proc.stdin.write("?\n")
        self.proc.stdin.flush()
        fields = dict(kv.split("=", 1) for kv in self.proc.stdout.readline().split())
        return int(fields["records"]), int(fields["last_ns"])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def status_kib(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmHWM", "RssAnon"):
                out[key] = int(rest.split()[0])
    return out


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_agent(agent, cpu, config, lines, sink, workdir, profile, sets):
    before, _ = sink.status()
    log = open(os.path.join(workdir, "agent.log"), "w")
    start = time.monotonic_ns()
    wrap = ["perf", "record", "-q", "-e", "cpu-clock", "-F", "499", "--call-graph", "dwarf,16384", "-o", profile, "--"] if profile else []
    proc = subprocess.Popen(["taskset", "-c", str(cpu)] + wrap + [agent, f"--config=file:{config}"] + [f"--set={s}" for s in sets], stdout=log,
                            stderr=subprocess.STDOUT)
    anon, hwm, cpu_s = 0, 0, 0.0
    seen, progress = before, time.monotonic()
    try:
        while True:
            time.sleep(0.02)
            if proc.poll() is not None:
                sys.exit(f"the agent stopped ({proc.returncode}); see {log.name}")
            mem = status_kib(proc.pid)
            anon = max(anon, mem.get("RssAnon", 0))
            hwm = max(hwm, mem.get("VmHWM", 0))
            cpu_now = cpu_seconds(proc.pid)
            records, last_ns = sink.status()
            if records != seen:
                seen, progress, cpu_s = records, time.monotonic(), cpu_now
            if records - before >= lines:
                break
            if time.monotonic() - progress > 60:
                sys.exit(f"no record arrived for 60 s ({records - before} of {lines}); see {log.name}")
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()
    if seen - before != lines:
        sys.exit(f"{seen - before} records arrived for {lines} lines")
    return {"wall_s": (last_ns - start) / 1e9, "cpu_s": cpu_s, "hwm_kib": hwm, "anon_kib": anon}


def operators(path, regex):
    if path == "regex":
        return f"    operators:\n      - type: regex_parser\n        regex: '{regex}'\n"
    if path == "json":
        return "    operators:\n      - type: json_parser\n"
    return ""


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--agent", help="the agent binary (default: BUILD/main/quarnel-agent)")
    ap.add_argument("--other", metavar="AGENT",
                    help="a second agent binary, run beside the first on each agent path (rows PATH/other; "
                         "the two swap places every other round)")
    ap.add_argument("--cpu", type=int, default=2, help="the core every measured process is pinned to")
    ap.add_argument("--size", type=int, default=1 << 30, help="bytes of combined-log lines to generate")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--dir", default=os.path.join(tempfile.gettempdir(), f"logparsing-{os.getuid()}"),
                    help="where the generated files are kept between runs")
    ap.add_argument("--keep", action="store_true", help="keep the generated files")
    ap.add_argument("--profile", metavar="DIR",
                    help="run the agent under perf record, one PATH-RUN.data in DIR (figures then include perf)")
    ap.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                    help="passed to the agent as --set (e.g. exporters::otlp_http::compression=none)")
    ap.add_argument("paths", nargs="*", default=list(BASELINES + AGENT_PATHS))
    args = ap.parse_args()
    agent = args.agent or os.path.join(args.build, "main", "quarnel-agent")
    helper = os.path.join(args.build, "bench", "logparsing", "logparsing_helper")
    for p in args.paths:
        if p not in BASELINES + AGENT_PATHS:
            sys.exit(f"unknown path {p!r}")

    os.makedirs(args.dir, exist_ok=True)
    files = {"log": os.path.join(args.dir, "access.log"), "json": os.path.join(args.dir, "access.jsonl")}
    stamp = os.path.join(args.dir, "size")
    if not os.path.exists(stamp) or open(stamp).read() != str(args.size):
        subprocess.run([helper, "generate", args.dir, str(args.size)], check=True)
        with open(stamp, "w") as f:
            f.write(str(args.size))
    regex = subprocess.run([helper, "regex"], check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
    lines = sum(1 for _ in open(files["log"], "rb"))
    source = {"read": "log", "re2": "log", "simdjson": "json", "raw": "log", "regex": "log", "json": "json"}
    size = {k: os.path.getsize(v) for k, v in files.items()}

    others = ",".join(str(c) for c in sorted(os.sched_getaffinity(0)) if c != args.cpu)
    sink = Sink(helper, others)
    suffixes = ["", "/other"] if args.other else [""]
    order = [p + suffix for p in args.paths for suffix in (suffixes if p in AGENT_PATHS else [""])]
    for p in order:
        source.setdefault(p, source[p.split("/")[0]])
    results = {p: [] for p in order}
    try:
        with tempfile.TemporaryDirectory(prefix="logparsing-run-") as work:
            for round_ in range(args.runs):
                # The two binaries swap places every other round, so neither
                # always runs second.
                turn = order if round_ % 2 == 0 else [q for p in args.paths for q in reversed(
                    [p + suffix for suffix in (suffixes if p in AGENT_PATHS else [""])])]
                for p in turn:
                    file = files[source[p]]
                    base = p.split("/")[0]
                    if p in BASELINES:
                        r = helper_run(helper, args.cpu, [p, file])
                        results[p].append({"wall_s": float(r["wall_s"]), "cpu_s": float(r["cpu_s"])})
                        continue
                    config = os.path.join(work, f"{base}.yaml")
                    with open(config, "w") as f:
                        f.write(CONFIG.format(file=file, operators=operators(base, regex), endpoint=sink.endpoint))
                    name = p.replace("/", "-")
                    profile = os.path.join(args.profile, f"{name}-{len(results[p])}.data") if args.profile else None
                    binary = args.other if p.endswith("/other") else agent
                    results[p].append(run_agent(binary, args.cpu, config, lines, sink, work, profile, args.set))
    finally:
        sink.close()
        if not args.keep:
            for f in list(files.values()) + [stamp]:
                os.remove(f)

    load = os.getloadavg()
    print(" ".join(f"--set={s}" for s in args.set) or "default settings")
    print(f"{lines:,} lines; {size['log'] / 1e6:,.0f} MB combined log, {size['json'] / 1e6:,.0f} MB JSON lines; "
          f"core {args.cpu}; medians of {args.runs}; load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    med = {}
    for p, rs in results.items():
        med[p] = {k: statistics.median(r[k] for r in rs) for k in rs[0]}
        bytes_ = size[source[p]]
        med[p]["mbs"] = bytes_ / 1e6 / med[p]["wall_s"]
        med[p]["cpu_gib"] = med[p]["cpu_s"] / (bytes_ / (1 << 30))
    reference = {"raw": "read", "regex": "re2", "json": "simdjson"}
    header = ["path", "MB/s", "CPU s/GiB", "ref", "x ref MB/s", "x ref CPU", "VmHWM MiB", "RssAnon MiB"]
    rows = []
    for p in order:
        m = med[p]
        ref = reference.get(p.split("/")[0])
        r = med.get(ref)
        rows.append([p, f"{m['mbs']:,.1f}", f"{m['cpu_gib']:.2f}", ref or "",
                     f"{m['mbs'] / r['mbs']:.3f}" if r else "", f"{r['cpu_gib'] / m['cpu_gib']:.3f}" if r else "",
                     f"{m['hwm_kib'] / 1024:.1f}" if "hwm_kib" in m else "",
                     f"{m['anon_kib'] / 1024:.1f}" if "anon_kib" in m else ""])
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    for r in [header, ["-" * w for w in widths]] + rows:
        print("  ".join(str(c).rjust(w) if i else str(c).ljust(w) for i, (c, w) in enumerate(zip(r, widths))))
    print("x ref: the path's MB/s over its reference's, and the reference's CPU per GiB over the path's "
          "(above 1: the path is the faster)")


if __name__ == "__main__":
    main()
