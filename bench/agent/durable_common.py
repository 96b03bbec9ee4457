"""What the benchmarks of docs/durable.md's set-up share: the page's
configuration made local to a run, a loopback backend that can be down and
counts the numbered lines it took, and the agent's anonymous resident
memory.

    from durable_common import GATE, ROOT, Sink, localize, page_config, rss_anon_kb
"""

import gzip
import os
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

GATE = "--feature-gates=lumbra.synchronousLogEmitter"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SEQ = re.compile(rb"seq=(\d+) ")


class Sink:
    """Answers 503 while `down`, else an empty 200, and counts requests, body
    bytes and the numbered lines ("seq=N ") it took; with `tally`, how often
    it took each number too (delivered(), twice())."""

    def __init__(self, down=False, tally=False):
        self.lock = threading.Lock()
        self.down = down
        self.requests = 0
        self.bytes = 0
        self.lines = 0
        self.seen = {}
        self.last = 0.0
        sink = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if sink.down:
                    self.send_response(503)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                raw = gzip.decompress(body) if self.headers.get("Content-Encoding") == "gzip" else body
                with sink.lock:
                    sink.requests += 1
                    sink.bytes += len(body)
                    if tally:
                        for m in SEQ.finditer(raw):
                            n = int(m.group(1))
                            sink.seen[n] = sink.seen.get(n, 0) + 1
                    sink.lines += raw.count(b"seq=")
                    sink.last = time.monotonic()
                self.send_response(200)
                self.send_header("Content-Type", "application/x-protobuf")
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def delivered(self):
        with self.lock:
            return len(self.seen)

    def twice(self):
        with self.lock:
            return sum(1 for c in self.seen.values() if c > 1)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def page_config(path):
    """The first YAML block of the page at `path`."""
    m = re.search(r"```yaml\n(.*?)```", open(path).read(), re.S)
    if not m:
        sys.exit(f"{path} has no yaml block")
    return m.group(1)


def localize(text, d, endpoint, short_retries=False):
    """The page's configuration for a run in `d` sending to `endpoint`: the
    file `d`/app.log, storage in `d`/storage, the agent's own metrics off;
    with `short_retries`, retries every 100 ms to 1 s, so that a queue
    drains soon after an outage."""
    text = text.replace("/var/log/app/*.log", os.path.join(d, "app.log"))
    text = text.replace("/var/lib/quarnel-agent/storage", os.path.join(d, "storage"))
    text = text.replace("https://collector.example.com:4318", endpoint)
    if short_retries:
        text = text.replace("      max_elapsed_time: 0\n",
                            "      initial_interval: 100ms\n      max_interval: 1s\n      max_elapsed_time: 0\n", 1)
    return text.replace("service:\n", "service:\n  telemetry:\n    metrics:\n      level: none\n", 1)


def rss_anon_kb(pid):
    """The process's RssAnon in KiB (0 once it is gone)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def write_numbered_lines(f, first, last):
    """Lines `first` to `last` ("seq=N ", about 90 bytes each) to the open file `f`."""
    for i in range(first, last + 1):
        f.write(f"2027-01-02T02:00:00.000Z INFO request done seq={i} path=/api/v1/items status=200 took=12ms\n")


def storage_bytes(d):
    """The bytes of the files under `d`/storage."""
    total = 0
    for root, _, files in os.walk(os.path.join(d, "storage")):
        total += sum(os.path.getsize(os.path.join(root, n)) for n in files)
    return total
