#!/usr/bin/env python3
"""How fast the durable set-up of docs/durable.md drains a stored backlog,
and the memory it takes doing so.

    bench/agent/stored_queue_drain.py prepare --dir D [--agent PATH]
                                      [--lines 600000] [--queue-size 10000]
    bench/agent/stored_queue_drain.py drain --dir D [--agent PATH]
    bench/agent/stored_queue_drain.py compare --dir D --agent A --agent B
                                      [--runs 5]

prepare: the page's configuration with `queue_size` raised so that the
  whole file fits (a backlog of minutes at a few thousand lines a second),
  a file of --lines numbered lines read from its start while the server
  answers 503; once every line is stored (the storage file stops growing),
  SIGTERM. D keeps the configuration, the file and the storage.
drain: a copy of D started with the server answering 200 to everything:
  seconds from the start to the last line's arrival, lines a second, peak
  RssAnon (sampled every 50 ms); exits 1 unless every line arrived.
compare: drain with each --agent in turn, A B A B ..., and the medians.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from durable_common import GATE, ROOT, Sink, localize, page_config, rss_anon_kb, storage_bytes, write_numbered_lines


def config_text(page, d, endpoint, queue_size):
    text = localize(page_config(page), d, endpoint, short_retries=True)
    return text.replace("    sending_queue:\n", f"    sending_queue:\n      queue_size: {queue_size}\n", 1)


def prepare(a):
    d = os.path.abspath(a.dir)
    os.makedirs(os.path.join(d, "storage"), exist_ok=True)
    with open(os.path.join(d, "app.log"), "w") as f:
        write_numbered_lines(f, 1, a.lines)
    with open(os.path.join(d, "lines"), "w") as f:
        f.write(str(a.lines))
    sink = Sink(down=True)
    # The endpoint stays a mark in the stored configuration; each run fills it in.
    with open(os.path.join(d, "config.yaml"), "w") as f:
        f.write(config_text(a.page, "@DIR@", "@ENDPOINT@", a.queue_size))
    cfg = from_template(d, d, f"http://127.0.0.1:{sink.port}")
    p = subprocess.Popen([a.agent, "--config=file:" + cfg, GATE], stdout=open(os.path.join(d, "prepare.log"), "w"),
                         stderr=subprocess.STDOUT)
    last, still = -1, 0
    while still < 6:  # 3 s without growth
        time.sleep(0.5)
        size = storage_bytes(d)
        still = still + 1 if size == last else 0
        last = size
    p.send_signal(signal.SIGTERM)
    p.wait(timeout=60)
    sink.close()
    os.unlink(cfg)
    print(f"prepared {d}: {a.lines} lines, storage {last / 1e6:.0f} MB")


def from_template(src, d, endpoint):
    text = open(os.path.join(src, "config.yaml")).read().replace("@DIR@", d).replace("@ENDPOINT@", endpoint)
    path = os.path.join(d, "run.yaml")
    with open(path, "w") as f:
        f.write(text)
    return path


def drain_one(agent, src, timeout):
    lines = int(open(os.path.join(src, "lines")).read())
    d = tempfile.mkdtemp(prefix="stored_queue_drain_")
    shutil.copytree(os.path.join(src, "storage"), os.path.join(d, "storage"))
    shutil.copy(os.path.join(src, "app.log"), os.path.join(d, "app.log"))
    sink = Sink(down=False)
    try:
        cfg = from_template(src, d, f"http://127.0.0.1:{sink.port}")
        log = open(os.path.join(d, "agent.log"), "w")
        start = time.monotonic()
        p = subprocess.Popen([agent, "--config=file:" + cfg, GATE], stdout=log, stderr=subprocess.STDOUT)
        peak = 0
        while sink.lines < lines and p.poll() is None and time.monotonic() - start < timeout:
            peak = max(peak, rss_anon_kb(p.pid))
            time.sleep(0.05)
        got = sink.lines
        secs = sink.last - start
        term = time.monotonic()
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=60)
        stop = time.monotonic() - term
        log.close()
        if got != lines:
            print(f"  {got} of {lines} lines arrived; see {d}/agent.log", file=sys.stderr)
            d = None
        return secs, lines / secs if secs > 0 else 0.0, peak / 1024, got == lines, stop
    finally:
        sink.close()
        if d:
            shutil.rmtree(d, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["prepare", "drain", "compare"])
    ap.add_argument("--dir", required=True)
    ap.add_argument("--agent", action="append")
    ap.add_argument("--page", default=os.path.join(ROOT, "docs/durable.md"))
    ap.add_argument("--lines", type=int, default=600000)
    ap.add_argument("--queue-size", type=int, default=10000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--timeout", type=float, default=300)
    a = ap.parse_args()
    agents = a.agent or [os.path.join(ROOT, "build/main/quarnel-agent")]
    if a.what == "prepare":
        a.agent = agents[0]
        prepare(a)
        return
    if a.what == "drain":
        secs, rate, peak, ok, stop = drain_one(agents[0], a.dir, a.timeout)
        print(f"{secs:.2f} s, {rate:,.0f} lines/s, peak RssAnon {peak:.0f} MB, stop {stop:.2f} s")
        sys.exit(0 if ok else 1)
    runs = {ag: [] for ag in agents}
    for _ in range(a.runs):
        for ag in agents:
            runs[ag].append(drain_one(ag, a.dir, a.timeout))
    base = statistics.median(r[1] for r in runs[agents[0]])
    for ag in agents:
        rs = runs[ag]
        rate = statistics.median(r[1] for r in rs)
        print(f"{ag}: median {statistics.median(r[0] for r in rs):.2f} s, {rate:,.0f} lines/s "
              f"({rate / base:.2f} of the first), peak RssAnon median {statistics.median(r[2] for r in rs):.0f} MB, "
              f"stop median {statistics.median(r[4] for r in rs):.2f} s; "
              "rates " + ", ".join(f"{r[1]:,.0f}" for r in rs) + ("" if all(r[3] for r in rs) else "; LINES MISSING"))


if __name__ == "__main__":
    main()
