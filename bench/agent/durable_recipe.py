#!/usr/bin/env python3
"""What the durable set-up of docs/durable.md costs against the defaults:
one file of --lines lines read from the start, sent to a loopback server
that answers every request with an empty 200.

    bench/agent/durable_recipe.py [--agent PATH] [--page PATH] [--lines N]
                                  [--runs 3] [--only NAME ...]

Configurations:
  defaults  file_log -> batch -> otlp_http, nothing else set (no stored
            queue, no gate);
  page      the first YAML block of --page (docs/durable.md by default) as
            printed, run with --feature-gates=lumbra.synchronousLogEmitter;
  page+batch_processor, page-queue_batch
            the page's configuration with the batch processor added to the
            logs pipeline, or with `sending_queue::batch` taken out (both
            only when the page's configuration allows it).

For each: requests the server got, seconds from the start of the agent to
the last line's arrival, CPU seconds of the agent (user + system, read from
/proc before the stop) and body bytes as sent (gzip, the exporter's
default), medians over --runs, and the same per 100,000 lines. Each run has
a directory of its own under /tmp (file, storage), removed at the end.
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from durable_common import GATE, ROOT, Sink, localize, page_config, write_numbered_lines

TICK = os.sysconf("SC_CLK_TCK")


def defaults_config():
    return """receivers:
  file_log:
    include: [/var/log/app/*.log]
    start_at: beginning
processors:
  batch:
exporters:
  otlp_http:
    endpoint: https://collector.example.com:4318
service:
  pipelines:
    logs:
      receivers: [file_log]
      processors: [batch]
      exporters: [otlp_http]
"""


def variants(page):
    out = {"defaults": (defaults_config(), []), "page": (page, [GATE])}
    if "processors: [batch]" not in page and "      processors:" not in page:
        with_bp = page.replace("service:\n", "processors:\n  batch:\nservice:\n", 1) if "\nprocessors:" not in page else page
        with_bp = with_bp.replace("      receivers: [file_log]\n", "      receivers: [file_log]\n      processors: [batch]\n")
        out["page+batch_processor"] = (with_bp, [GATE])
    no_qb = re.sub(r"      batch:\n(        .*\n)*", "", page)
    if no_qb != page:
        out["page-queue_batch"] = (no_qb, [GATE])
    return out


def write_lines(path, n):
    with open(path, "w") as f:
        write_numbered_lines(f, 1, n)


def cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def run_one(agent, text, args, lines, src, timeout):
    d = tempfile.mkdtemp(prefix="durable_recipe_")
    sink = Sink()
    try:
        os.makedirs(os.path.join(d, "storage"))
        shutil.copy(src, os.path.join(d, "app.log"))
        cfg = os.path.join(d, "config.yaml")
        with open(cfg, "w") as f:
            f.write(localize(text, d, f"http://127.0.0.1:{sink.port}"))
        log = open(os.path.join(d, "agent.log"), "w")
        start = time.monotonic()
        p = subprocess.Popen([agent, "--config=file:" + cfg] + args, stdout=log, stderr=subprocess.STDOUT)
        while sink.lines < lines and p.poll() is None and time.monotonic() - start < timeout:
            time.sleep(0.01)
        cpu = cpu_s(p.pid) if p.poll() is None else float("nan")
        got = sink.lines
        wall = sink.last - start
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=30)
        log.close()
        if got < lines:
            print(f"  only {got} of {lines} lines arrived; see {d}/agent.log", file=sys.stderr)
            d = None
        return sink.requests, wall, cpu, sink.bytes, got
    finally:
        sink.close()
        if d:
            shutil.rmtree(d, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", default=os.path.join(ROOT, "build/main/quarnel-agent"))
    ap.add_argument("--page", default=os.path.join(ROOT, "docs/durable.md"))
    ap.add_argument("--lines", type=int, default=200000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--only", nargs="*")
    a = ap.parse_args()
    vs = variants(page_config(a.page))
    src = tempfile.mktemp(prefix="durable_recipe_lines_")
    write_lines(src, a.lines)
    try:
        rows = []
        for name, (text, args) in vs.items():
            if a.only and name not in a.only:
                continue
            runs = [run_one(a.agent, text, args, a.lines, src, a.timeout) for _ in range(a.runs)]
            med = [statistics.median(r[i] for r in runs) for i in range(4)]
            rows.append((name, med, runs))
            print(f"{name}: " + "; ".join(f"{r[0]} req {r[1]:.2f} s {r[2]:.2f} cpu {r[3]} B" for r in runs),
                  file=sys.stderr)
        per = 100000 / a.lines
        print(f"| configuration | requests | seconds | CPU-s | bytes | per 100,000 lines: requests, CPU-s, bytes |")
        print("|---|---|---|---|---|---|")
        for name, (req, wall, cpu, by), _ in rows:
            print(f"| {name} | {req:,.0f} | {wall:.1f} | {cpu:.2f} | {by:,.0f} | "
                  f"{req * per:,.1f}, {cpu * per:.2f}, {by * per:,.0f} |")
    finally:
        os.unlink(src)


if __name__ == "__main__":
    main()
