#!/usr/bin/env python3
"""Peak resident memory of the agent under hostile receiver loads.

Starts the agent binary on a configuration of its own (the receiver under
test, an otlp_http exporter towards a closed port with queue and retries off,
so what the receiver accepts is dropped at once and only the receiver's own
memory shows), reads VmRSS before the load and VmHWM after it, and prints one
line per load. The loads:

  tcp    1,000 connections each sending 600 kB of a line they never end
  http   16 concurrent OTLP/HTTP gzip requests, each one log record with
         10^6 attributes (about 2.4 MB on the wire, 17 MB decompressed)
  grpc   64 concurrent gRPC Export calls of 3.8 MB (one record with 1.9 * 10^6
         empty attributes), sent by h2load over one connection

  python3 bench/agent/receiver_rss.py [--agent build/main/quarnel-agent] [tcp|http|grpc ...]
"""
import argparse
import concurrent.futures
import gzip
import http.client
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from otlp_wire import field, varint  # noqa: E402




def logs_request(attributes):
    """ExportLogsServiceRequest{resource_logs{scope_logs{log_records{attributes...}}}}."""
    record = b"".join(field(6, a) for a in attributes)
    return field(1, field(2, field(2, record)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


CONFIG = """
receivers:
{receivers}
exporters:
  otlp_http:
    endpoint: http://127.0.0.1:{dead}
    sending_queue:
      enabled: false
    retry_on_failure:
      enabled: false
service:
  pipelines:
    logs:
      receivers: [{name}]
      exporters: [otlp_http]
"""


class Agent:
    def __init__(self, binary, receivers, name, port):
        self.dir = tempfile.TemporaryDirectory()
        cfg = os.path.join(self.dir.name, "agent.yaml")
        with open(cfg, "w") as f:
            f.write(CONFIG.format(receivers=receivers, dead=free_port(), name=name))
        self.stderr = open(os.path.join(self.dir.name, "stderr"), "w+")
        self.proc = subprocess.Popen([binary, f"--config=file:{cfg}"], stderr=self.stderr)
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        time.sleep(1)
        self.before = status_kib(self.proc.pid, "VmRSS")

    def peak(self):
        return status_kib(self.proc.pid, "VmHWM")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.stderr.seek(0)
        log = self.stderr.read()
        self.stderr.close()
        self.dir.cleanup()
        return log


def load_tcp(binary):
    port = free_port()
    agent = Agent(binary, f"  tcp_log:\n    listen_address: 127.0.0.1:{port}\n", "tcp_log", port)
    chunk = b"x" * 600_000
    socks, cut = [], 0
    for _ in range(1000):
        s = socket.create_connection(("127.0.0.1", port))
        try:
            s.sendall(chunk)
        except OSError:
            cut += 1
        socks.append(s)
    time.sleep(3)
    peak = agent.peak()
    for s in socks:
        # Closed by the agent: the read gives the end or a reset at once.
        s.setblocking(False)
        try:
            if s.recv(1) == b"":
                cut += 1
        except BlockingIOError:
            pass
        except OSError:
            cut += 1
        s.close()
    agent.stop()
    return agent.before, peak, f"connections closed by the agent: {cut} of 1000"


def load_http(binary):
    port = free_port()
    receivers = f"  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:{port}\n"
    agent = Agent(binary, receivers, "otlp", port)
    attrs = [field(1, f"k{i}".encode()) + field(2, b"\x18" + varint(i)) for i in range(1_000_000)]
    raw = logs_request(attrs)
    body = gzip.compress(raw)

    def post(_):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        c.request("POST", "/v1/logs", body, {"Content-Type": "application/x-protobuf", "Content-Encoding": "gzip"})
        r = c.getresponse()
        refused = b"memory budget" in r.read()
        c.close()
        return f"{r.status} (budget)" if refused else str(r.status)

    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        statuses = list(pool.map(post, range(16)))
    time.sleep(1)
    peak = agent.peak()
    agent.stop()
    counts = {s: statuses.count(s) for s in sorted(set(statuses))}
    return agent.before, peak, f"{len(body)} bytes gzip ({len(raw)} decompressed), statuses {counts}"


def load_grpc(binary):
    port = free_port()
    receivers = f"  otlp:\n    protocols:\n      grpc:\n        endpoint: 127.0.0.1:{port}\n"
    agent = Agent(binary, receivers, "otlp", port)
    msg = logs_request([b""] * 1_900_000)
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(b"\x00" + len(msg).to_bytes(4, "big") + msg)
        data = f.name
    out = subprocess.run(
        ["h2load", "-n", "64", "-c", "1", "-m", "64", "-d", data, "-H", "content-type: application/grpc",
         "-H", "te: trailers", f"http://127.0.0.1:{port}/opentelemetry.proto.collector.logs.v1.LogsService/Export"],
        capture_output=True, text=True, timeout=300)
    os.unlink(data)
    time.sleep(1)
    peak = agent.peak()
    agent.stop()
    done = [l.strip() for l in out.stdout.splitlines() if l.strip().startswith("requests:")]
    return agent.before, peak, f"{len(msg)} bytes per call; h2load {done[0] if done else out.stdout[-300:]}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", default=os.path.join(os.path.dirname(__file__), "../../build/main/quarnel-agent"))
    ap.add_argument("loads", nargs="*", default=["tcp", "http", "grpc"])
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    for name in args.loads:
        before, peak, note = {"tcp": load_tcp, "http": load_http, "grpc": load_grpc}[name](args.agent)
        print(f"{name}: VmRSS before {before // 1024} MiB, peak (VmHWM) {peak // 1024} MiB; {note}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
