#!/usr/bin/env python3
"""The agent's three file_log paths on one generated file, one pinned core,
beside the references that bound them, all in one run.

    bench/logpaths/run.py [--build DIR] [--agent PATH] [--bytes N] [--runs 3]
                          [--cpu 2] [--sink-cpu 3] [--set KEY=VALUE ...]

Paths (file_log -> parser -> memory_limiter -> batch -> otlp_http, the
memory limiter as the shipped configuration sets it, every other setting at
its default): raw (no operator), regex (regex_parser with the combined-log
expression), parsed (the same, keeping only the parsed record: the body
removed after parsing, no log.file.name attribute; not in the default
--paths), json (json_parser on the same records as JSON lines). The agent
exports to a server that answers every request with an empty 200
(bench/httpserver's httpserver_noop, on --sink-cpu); the run ends when the
agent's exporter has sent every line (its own tessark_exporter_sent_log_records,
read from its Prometheus endpoint). References (logpaths_refs): read(2) of the
file, RE2 alone (RE2::PartialMatch with every capture) and simdjson alone.

Prints medians over --runs of MB/s (file bytes / wall time), CPU seconds per
GiB (user + system of the process), the ratio of each path's CPU to its
reference's, peak RSS (VmHWM) and peak private memory (RssAnon, the highest
of its samples every 100 ms). The files (2 x --bytes) are made under
/tmp and deleted at the end. --agent runs another agent binary (for example
a build of the previous commit) with the same references.
"""

import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

GIB = 1 << 30
TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def yaml_str(s):
    return "'" + s.replace("'", "''") + "'"


def config(path, operators, expression, sink_port, metrics_port):
    ops = ""
    if operators in ("regex", "parsed"):
        ops = "    operators:\n      - type: regex_parser\n        regex: " + yaml_str(expression) + "\n"
    if operators == "parsed":
        # The parsed record only: the line the attributes came from and the file's name are not sent.
        ops = "    include_file_name: false\n" + ops + "      - type: remove\n        field: body\n"
    elif operators == "json":
        ops = "    operators:\n      - type: json_parser\n"
    return (f"receivers:\n  file_log:\n    include: [{yaml_str(path)}]\n    start_at: beginning\n{ops}"
            # The shipped configuration's memory limiter (configs/default.yaml).
            "processors:\n  memory_limiter:\n    check_interval: 1s\n    limit_mib: 512\n"
            "    spike_limit_mib: 128\n  batch: {}\n"
            f"exporters:\n  otlp_http:\n    endpoint: http://127.0.0.1:{sink_port}\n"
            "service:\n  telemetry:\n    metrics:\n      level: detailed\n      readers:\n"
            f"        - pull: {{exporter: {{prometheus: {{host: 127.0.0.1, port: {metrics_port}}}}}}}\n"
            "  pipelines:\n    logs:\n      receivers: [file_log]\n      processors: [memory_limiter, batch]\n"
            "      exporters: [otlp_http]\n")


def metric(port, name):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=2) as r:
            text = r.read().decode()
    except OSError:
        return None
    total = 0.0
    for line in text.splitlines():
        if line.startswith(name):
            total += float(line.rsplit(" ", 1)[1])
    return total


def proc_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def proc_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        m = re.search(r"VmHWM:\s+(\d+) kB", f.read())
    return int(m.group(1))


def proc_anon_kib(pid):
    """Private (anonymous) memory now; the kernel keeps no peak of it."""
    with open(f"/proc/{pid}/status") as f:
        m = re.search(r"RssAnon:\s+(\d+) kB", f.read())
    return int(m.group(1)) if m else 0


def run_agent(agent, cpu, cfg_path, extra, metrics_port, lines, timeout):
    cmd = ["taskset", "-c", str(cpu), agent, "--config", cfg_path] + [f"--set={s}" for s in extra]
    log = open(cfg_path + ".log", "w")
    start = time.monotonic()
    p = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT)
    try:
        sent = 0.0
        anon = 0
        while True:
            if p.poll() is not None:
                sys.exit(f"agent exited ({p.returncode}); see {cfg_path}.log")
            anon = max(anon, proc_anon_kib(p.pid))
            got = metric(metrics_port, "tessark_exporter_sent_log_records")
            if got is not None and got >= lines:
                break
            sent = got or sent
            if time.monotonic() - start > timeout:
                sys.exit(f"timed out after {timeout} s with {sent:.0f} of {lines} records sent")
            time.sleep(0.1)
        wall = time.monotonic() - start
        return wall, proc_cpu(p.pid), proc_hwm_kib(p.pid), max(anon, proc_anon_kib(p.pid))
    finally:
        p.terminate()
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        log.close()


class CountingSink:
    """--sizes: a server that answers every request with an empty 200 and adds
    up the bytes of the bodies it was sent (as sent: compressed)."""

    def __init__(self):
        counts = self.counts = {"bytes": 0}
        lock = threading.Lock()

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                left = n
                while left > 0:
                    left -= len(self.rfile.read(min(left, 1 << 20)) or b"x" * left)
                with lock:
                    counts["bytes"] += n
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def take(self):
        n, self.counts["bytes"] = self.counts["bytes"], 0
        return n

    def close(self):
        self.server.shutdown()


def run_ref(refs, cpu, what, path):
    out = subprocess.run(["taskset", "-c", str(cpu), refs, what, path], stdout=subprocess.PIPE, check=True, text=True)
    return json.loads(out.stdout)


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(root, "build"), help="build tree with the agent and benchmarks")
    ap.add_argument("--agent", help="agent binary (default: BUILD/main/quarnel-agent)")
    ap.add_argument("--bytes", type=int, default=GIB, help="size of each generated file")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cpu", type=int, default=2, help="the core of the agent and the references")
    ap.add_argument("--sink-cpu", type=int, default=3, help="the core of the receiving server")
    ap.add_argument("--paths", default="raw,regex,json")
    ap.add_argument("--timeout", type=float, default=900, help="seconds per agent run")
    ap.add_argument("--set", action="append", default=[], help="passed to the agent as --set")
    ap.add_argument("--sizes", action="store_true",
                    help="send to a counting server instead and print the bytes sent per byte of file "
                         "(the timings are then the counting server's, not the agent's)")
    args = ap.parse_args()
    agent = args.agent or os.path.join(args.build, "main", "quarnel-agent")
    refs = os.path.join(args.build, "bench", "logpaths", "logpaths_refs")
    noop = os.path.join(args.build, "bench", "httpserver", "httpserver_noop")
    for b in (agent, refs, noop):
        if not os.access(b, os.X_OK):
            sys.exit(f"{b}: not built")

    work = tempfile.mkdtemp(prefix="logpaths-", dir="/tmp")
    sink = None
    try:
        expression = subprocess.run([refs, "expression"], stdout=subprocess.PIPE, check=True,
                                    text=True).stdout.rstrip("\n")
        files = {"combined": os.path.join(work, "combined.log"), "json": os.path.join(work, "json.log")}
        for kind, path in files.items():
            subprocess.run([refs, "gen", kind, path, str(args.bytes)], check=True)
        counting = CountingSink() if args.sizes else None
        if counting is not None:
            sink_port = counting.port
        else:
            sink_port = free_port()
            sink = subprocess.Popen(["taskset", "-c", str(args.sink_cpu), noop, f"127.0.0.1:{sink_port}", "1", "1"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)

        refs_of = {"raw": ("read", "combined"), "regex": ("re2", "combined"), "parsed": ("re2", "combined"),
                   "json": ("simdjson", "json")}
        paths = args.paths.split(",")
        rows = {}
        samples = {}
        # Interleaved: every run measures each path and each reference once.
        for _ in range(args.runs):
            for name in paths:
                what, kind = refs_of[name]
                r = run_ref(refs, args.cpu, what, files[kind])
                samples.setdefault(what, []).append((r["bytes"] / r["wall_s"], r["cpu_s"], 0, 0))
                metrics_port = free_port()
                cfg = os.path.join(work, f"{name}.yaml")
                with open(cfg, "w") as f:
                    f.write(config(files[kind], name, expression, sink_port, metrics_port))
                wall, cpu, hwm, anon = run_agent(agent, args.cpu, cfg, args.set, metrics_port, r["lines"],
                                                 args.timeout)
                samples.setdefault(name, []).append((r["bytes"] / wall, cpu, hwm, anon))
                if counting is not None:
                    time.sleep(0.5)  # the last answers
                    sent = counting.take()
                    samples.setdefault(name + ":sent", []).append(sent / r["bytes"])
                    samples.setdefault(name + ":record", []).append(sent / r["lines"])
                rows[name] = r["bytes"]
                rows[what] = r["bytes"]

        def med(name, i):
            return statistics.median(s[i] for s in samples[name])

        print(f"{time.strftime('%Y-%m-%d %H:%M:%S')}  load {os.getloadavg()[0]:.1f}  core {args.cpu}  "
              f"{args.bytes / GIB:.2f} GiB per file  medians of {args.runs}  agent {agent}")
        print(f"{'path':<10}{'MB/s':>9}{'CPU s/GiB':>11}{'x ref (CPU)':>13}{'peak RSS MB':>13}{'private MB':>12}"
              "  reference")
        for name in paths:
            what, _ = refs_of[name]
            for label, key in ((name, name), ("  " + what, what)):
                mbs = med(key, 0) / 1e6
                cpu_gib = med(key, 1) * GIB / rows[key]
                ratio = med(what, 1) / med(key, 1)
                hwm = med(key, 2) / 1024 if key == name else None
                anon = med(key, 3) / 1024 if key == name else None
                sent = ""
                if key == name and name + ":sent" in samples:
                    sent = (f"  sent {statistics.median(samples[name + ':sent']):.3f} bytes per file byte, "
                            f"{statistics.median(samples[name + ':record']):.1f} per record")
                print(f"{label:<10}{mbs:>9.1f}{cpu_gib:>11.2f}{ratio:>13.2f}"
                      f"{'' if hwm is None else f'{hwm:.1f}':>13}{'' if anon is None else f'{anon:.1f}':>12}"
                      f"  {'' if key != name else what}{sent}")
    finally:
        if sink is not None:
            sink.terminate()
            sink.wait()
        if args.sizes and "counting" in locals() and counting is not None:
            counting.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
