#!/usr/bin/env python3
"""The memory limiter's figure after OTLP/HTTP loads, through the agent binary.

Starts the agent on OTLP/HTTP -> memory_limiter (limit_mib 150, spike_limit_mib
30) -> batch -> otlp_http towards a loopback sink that answers 200 at once,
its own metrics served on a loopback Prometheus endpoint. After each load it
waits 3 s and prints tessark_process_runtime_heap_alloc_bytes (what the
limiter reads) and VmRSS, then sends five small requests and prints how many
were accepted.

Loads: one JSON logs request of 1.0, 5.2 and 15.6 MB in turn; then 1, 8 and
16 clients sending 1 MB logs requests (JSON or protobuf) for 8 s, three rounds
each (a fresh agent per row).

  python3 bench/agent/limiter_heap.py [--agent build/main/quarnel-agent]
"""
import argparse
import http.client
import http.server
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from otlp_wire import field  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]




def json_logs(size):
    """An ExportLogsServiceRequest in JSON of about `size` bytes."""
    rec = {"timeUnixNano": "1700000000000000000", "severityText": "INFO",
           "body": {"stringValue": "x" * 150},
           "attributes": [{"key": "k", "value": {"stringValue": "v"}}]}
    one = len(json.dumps(rec)) + 1
    n = max(1, size // one)
    return json.dumps({"resourceLogs": [{"scopeLogs": [{"logRecords": [rec] * n}]}]}).encode()


def proto_logs(size):
    rec = field(5, field(1, b"x" * 150)) + field(6, field(1, b"k") + field(2, field(1, b"v")))
    rec = field(2, rec)
    n = max(1, size // len(rec))
    return field(1, field(2, rec * n))


class Sink(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(200)
        self.send_header("Content-Type", "application/x-protobuf")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


class Agent:
    def __init__(self, binary, sink_port):
        self.port, self.metrics = free_port(), free_port()
        self.tmp = tempfile.TemporaryDirectory(prefix="limiter_heap")
        self.dir = self.tmp.name
        cfg = f"""receivers:
  otlp:
    protocols:
      http:
        endpoint: 127.0.0.1:{self.port}
processors:
  memory_limiter:
    check_interval: 1s
    limit_mib: 150
    spike_limit_mib: 30
  batch: {{}}
exporters:
  otlp_http:
    endpoint: http://127.0.0.1:{sink_port}
service:
  telemetry:
    metrics:
      level: normal
      readers:
        - pull:
            exporter:
              prometheus:
                host: 127.0.0.1
                port: {self.metrics}
  pipelines:
    logs:
      receivers: [otlp]
      processors: [memory_limiter, batch]
      exporters: [otlp_http]
"""
        path = os.path.join(self.dir, "agent.yaml")
        with open(path, "w") as f:
            f.write(cfg)
        self.log = open(os.path.join(self.dir, "agent.log"), "w")
        self.proc = subprocess.Popen([binary, "--config=file:" + path], stdout=self.log, stderr=self.log)
        for _ in range(200):
            if self.heap() is not None:
                return
            time.sleep(0.05)
        raise SystemExit("agent did not start")

    def heap(self):
        try:
            c = http.client.HTTPConnection("127.0.0.1", self.metrics, timeout=5)
            c.request("GET", "/metrics")
            for line in c.getresponse().read().decode().splitlines():
                if line.startswith("tessark_process_runtime_heap_alloc_bytes"):
                    return float(line.split()[-1])
        except OSError:
            return None
        return None

    def send(self, body, ctype):
        try:
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            c.request("POST", "/v1/logs", body, {"Content-Type": ctype})
            r = c.getresponse()
            r.read()
            return r.status
        except OSError:
            return 0

    def figures(self):
        time.sleep(3)
        return self.heap() / 2**20, status_kb(self.proc.pid, "VmRSS") / 1000

    def accepted_of_five(self):
        small = json_logs(2000)
        return sum(self.send(small, "application/json") == 200 for _ in range(5))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.log.close()
        self.tmp.cleanup()


def burst(agent, clients, seconds, body, ctype):
    codes = {}
    lock = threading.Lock()
    end = time.time() + seconds

    def run():
        while time.time() < end:
            s = agent.send(body, ctype)
            with lock:
                codes[s] = codes.get(s, 0) + 1

    ts = [threading.Thread(target=run) for _ in range(clients)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return codes


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", default="build/main/quarnel-agent")
    ap.add_argument("--seconds", type=float, default=8)
    args = ap.parse_args()
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Sink)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    sink = srv.server_address[1]

    a = Agent(args.agent, sink)
    h, r = a.figures()
    print(f"| idle | {h:.0f} MiB | {r:.0f} MB | |")
    for mb in (1.0, 5.2, 15.6):
        st = a.send(json_logs(int(mb * 1e6)), "application/json")
        h, r = a.figures()
        print(f"| after one {mb} MB JSON request ({st}) | {h:.0f} MiB | {r:.0f} MB | {a.accepted_of_five()} of 5 |")
    a.stop()
    for ctype, make in (("application/json", json_logs), ("application/x-protobuf", proto_logs)):
        body = make(1000000)
        for clients in (1, 8, 16):
            a = Agent(args.agent, sink)
            rows = []
            for _ in range(3):
                codes = burst(a, clients, args.seconds, body, ctype)
                h, r = a.figures()
                rows.append(f"{h:.0f} MiB / {r:.0f} MB / {a.accepted_of_five()} of 5 ({codes.get(200, 0)} ok, "
                            f"{sum(v for k, v in codes.items() if k != 200)} refused)")
            print(f"| {clients} clients x 1 MB {ctype.split('/')[1]} | " + " | ".join(rows) + " |")
            a.stop()
    srv.shutdown()


if __name__ == "__main__":
    sys.exit(main())
