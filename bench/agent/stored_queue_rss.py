#!/usr/bin/env python3
"""The memory of the durable set-up of docs/durable.md around a full stored
queue, and how fast it drains.

    bench/agent/stored_queue_rss.py [--agent PATH] [--page PATH]
                                    [--lines 120000] [--rate 3000]

The page's configuration (retries every 100 ms to 1 s, so that a drain
starts soon after the backend is back) against a loopback server that
answers 503 while it is down:

  fill     --lines lines written at --rate a second while the server is
           down; the queue fills and file_log waits. Then SIGTERM.
  start    a start on the full queue, the server still down, for
           --start-seconds; then SIGTERM.
  restart  a start on the full queue with the server up: until every
           line arrived (the drain's seconds and lines a second).
  drain    as fill, then the server comes back while the same agent runs:
           until every line arrived.

Each phase prints the agent's peak RssAnon (sampled from /proc every
50 ms) and its seconds. Every line is numbered (seq=N); the server counts
each number it took, and a phase that ends with a line missing or twice is
reported.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from durable_common import GATE, ROOT, Sink, localize, page_config, rss_anon_kb, storage_bytes, write_numbered_lines


class Agent:
    def __init__(self, agent, cfg, log):
        self.log = open(log, "a")
        self.p = subprocess.Popen([agent, "--config=file:" + cfg, GATE], stdout=self.log, stderr=subprocess.STDOUT)
        self.peak = 0
        self.stop_sampling = False
        self.sampler = threading.Thread(target=self._sample, daemon=True)
        self.sampler.start()

    def _sample(self):
        while not self.stop_sampling and self.p.poll() is None:
            self.peak = max(self.peak, rss_anon_kb(self.p.pid))
            time.sleep(0.05)

    def stop(self):
        self.stop_sampling = True
        self.sampler.join()
        self.p.send_signal(signal.SIGTERM)
        rc = self.p.wait(timeout=60)
        self.log.close()
        return rc


def write_lines(path, lines, rate):
    start = time.monotonic()
    with open(path, "a") as f:
        for i in range(1, lines + 1, 100):
            write_numbered_lines(f, i, min(i + 99, lines))
            f.flush()
            wait = start + min(i + 99, lines) / rate - time.monotonic()
            if wait > 0:
                time.sleep(wait)


def fill(a, d, sink, log):
    agent = Agent(a.agent, os.path.join(d, "config.yaml"), log)
    time.sleep(1)
    t0 = time.monotonic()
    write_lines(os.path.join(d, "app.log"), a.lines, a.rate)
    time.sleep(a.settle)
    return agent, time.monotonic() - t0


def wait_all(sink, a, t0):
    while sink.delivered() < a.lines and time.monotonic() - t0 < a.timeout:
        time.sleep(0.05)
    return sink.last - t0


def new_dir(a, sink):
    d = tempfile.mkdtemp(prefix="stored_queue_rss_")
    os.makedirs(os.path.join(d, "storage"))
    open(os.path.join(d, "app.log"), "w").close()
    with open(os.path.join(d, "config.yaml"), "w") as f:
        f.write(localize(page_config(a.page), d, f"http://127.0.0.1:{sink.port}", short_retries=True))
    return d


def storage_mb(d):
    return storage_bytes(d) / 1e6


def report(name, peak_kb, seconds, sink, a, extra=""):
    print(f"{name}: peak RssAnon {peak_kb / 1024:.0f} MB, {seconds:.1f} s{extra}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", default=os.path.join(ROOT, "build/main/quarnel-agent"))
    ap.add_argument("--page", default=os.path.join(ROOT, "docs/durable.md"))
    ap.add_argument("--lines", type=int, default=120000)
    ap.add_argument("--rate", type=int, default=3000)
    ap.add_argument("--settle", type=float, default=3)
    ap.add_argument("--start-seconds", type=float, default=20)
    ap.add_argument("--timeout", type=float, default=300)
    ap.add_argument("--only", nargs="*", default=["restart", "drain"])
    a = ap.parse_args()

    if "restart" in a.only:
        sink = Sink(down=True, tally=True)
        d = new_dir(a, sink)
        log = os.path.join(d, "agent.log")
        agent, secs = fill(a, d, sink, log)
        agent.stop()
        report("fill", agent.peak, secs, sink, a, f", storage {storage_mb(d):.0f} MB")
        agent = Agent(a.agent, os.path.join(d, "config.yaml"), log)
        time.sleep(a.start_seconds)
        agent.stop()
        report("start on the full queue, backend down", agent.peak, a.start_seconds, sink, a)
        sink.down = False
        t0 = time.monotonic()
        agent = Agent(a.agent, os.path.join(d, "config.yaml"), log)
        secs = wait_all(sink, a, t0)
        agent.stop()
        got = sink.delivered()
        report("start on the full queue, backend up", agent.peak, secs, sink, a,
               f", {got} of {a.lines} lines, {sink.twice()} twice, {got / secs:,.0f} lines/s")
        sink.close()
        shutil.rmtree(d, ignore_errors=True) if got == a.lines else print(f"  kept {d}")

    if "drain" in a.only:
        sink = Sink(down=True, tally=True)
        d = new_dir(a, sink)
        log = os.path.join(d, "agent.log")
        agent, secs = fill(a, d, sink, log)
        fill_peak = agent.peak
        report("fill", fill_peak, secs, sink, a)
        agent.peak = 0
        sink.down = False
        t0 = time.monotonic()
        secs = wait_all(sink, a, t0)
        agent.stop()
        got = sink.delivered()
        report("drain without a restart", agent.peak, secs, sink, a,
               f", {got} of {a.lines} lines, {sink.twice()} twice, {got / secs:,.0f} lines/s")
        sink.close()
        shutil.rmtree(d, ignore_errors=True) if got == a.lines else print(f"  kept {d}")


if __name__ == "__main__":
    main()
