#!/usr/bin/env python3
"""CPU per scrape of the agent's scraping receivers beside the Prometheus
exporters users run instead, on the same servers, one pinned core each.

    bench/exporters/run.py [--build DIR] [--agent PATH] [--baseline PATH] [--runs 3]
                           [--scrapes 120] [--interval 0.1] [--cpu 2] [--sink-cpu 3]
                           [--server-cpus 4,5] [--targets nginx,apache,host_metrics,postgresql]
                           [--threads]

Servers, started on loopback as nobody (pinned to --server-cpus): nginx with
stub_status, Apache (event MPM) with mod_status and ExtendedStatus, and
PostgreSQL 15 with three databases of pgbench tables (4 each) besides
"postgres", under a light pgbench load (2 clients, 20 transactions a second
in all). Then, for each target and each run, one after the other on --cpu:

- the exporter (prometheus-nginx-exporter, prometheus-apache-exporter,
  prometheus-node-exporter with its default collectors,
  prometheus-postgres-exporter with --auto-discover-databases so that it
  covers the same four databases as the receiver), scraped --scrapes times
  every --interval by a client here on one kept connection, sending the
  headers a Prometheus server sends (gzip accepted);
- the agent with that receiver at collection_interval --interval, exporting
  with otlp_http (its defaults) to bench/httpserver's httpserver_noop (on
  --sink-cpu), until the sink has received --scrapes exports (one export per
  scrape: no batch processor).

CPU is the process's time on a CPU, user and system, from the scheduler's
nanosecond count of every thread (/proc/PID/task/*/schedstat), taken after
a warm-up of 5 scrapes and after the last counted one, and divided by the
scrapes in between; the utime+stime ticks of /proc/PID/stat over the same
span are printed beside it (10 ms ticks: coarse for the agent's figures).

Prints the medians over --runs of CPU per scrape of both and the ratio
agent/exporter; --threads also prints, every run, the agent's CPU per scrape
by thread name (where the fixed cost goes). --agent runs another agent
binary against the same exporters; --baseline measures a second one in the
same runs (a build of an earlier commit, say), the two taking turns at
going first.
"""

import argparse
import gzip
import http.client
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

TICK = os.sysconf("SC_CLK_TCK")
PG_BIN = "/usr/lib/postgresql/15/bin"
NOBODY = ["/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]
PROM_ACCEPT = ("application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
               "text/plain;version=0.0.4;q=0.5,*/*;q=0.1")
EXPORTERS = {
    "nginx": "/usr/bin/prometheus-nginx-exporter",
    "apache": "/usr/bin/prometheus-apache-exporter",
    "host_metrics": "/usr/bin/prometheus-node-exporter",
    "postgresql": "/usr/bin/prometheus-postgres-exporter",
}
# A line every healthy scrape of the exporter has.
EXPORTER_CHECK = {
    "nginx": "nginx_up 1",
    "apache": "apache_up 1",
    "host_metrics": "node_cpu_seconds_total",
    "postgresql": "pg_up 1",
}
# The scrapers of node_exporter's default collectors (cpu, diskstats,
# filesystem, loadavg, meminfo, netdev/netstat, nfs, vmstat, stat/time);
# node_exporter walks no process by default, so "processes" is left out.
HOST_SCRAPERS = ["cpu", "disk", "filesystem", "load", "memory", "network", "nfs", "paging", "system"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=60, proc=None):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def cpu_ns(pid):
    """On-CPU time of every live thread of pid, in ns."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # the thread ended
    return total


def cpu_by_thread(pid):
    """tid -> (name, on-CPU ns) of every live thread of pid."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                out[tid] = (name, int(f.read().split()[0]))
        except OSError:
            pass  # the thread ended
    return out


def by_name(before, after, n):
    """µs per scrape of each thread name (threads alive at both looks), largest first."""
    sums = {}
    for tid, (name, ns) in after.items():
        if tid in before:
            sums[name] = sums.get(name, 0) + (ns - before[tid][1]) / 1e3 / n
    return sorted(sums.items(), key=lambda kv: -kv[1])


def cpu_ticks_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def stop(p):
    if p is None or p.poll() is not None:
        return
    p.terminate()
    try:
        p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


class Servers:
    def __init__(self, work, cpus, targets):
        self.work = work
        self.cpus = cpus
        self.procs = []
        self.pin = ["taskset", "-c", cpus]
        subprocess.run(["chown", "nobody:nogroup", work], check=True)
        if "nginx" in targets:
            self.nginx_port = self.start_nginx()
        if "apache" in targets:
            self.apache_port = self.start_apache()
        if "postgresql" in targets:
            self.pg_port = self.start_postgres()

    def spawn(self, name, cmd, env=None):
        log = open(os.path.join(self.work, name + ".log"), "w")
        p = subprocess.Popen(self.pin + NOBODY + cmd, stdout=log, stderr=subprocess.STDOUT, env=env)
        self.procs.append(p)
        return p

    def dir(self, name):
        d = os.path.join(self.work, name)
        os.makedirs(d)
        return d

    def start_nginx(self):
        d, port = self.dir("nginx"), free_port()
        temps = "".join(f"  {t}_temp_path {d}/tmp_{t};\n" for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(f"daemon off;\nmaster_process on;\nworker_processes 1;\npid {d}/nginx.pid;\n"
                    f"error_log {d}/error.log warn;\nevents {{ worker_connections 64; }}\n"
                    f"http {{\n  access_log off;\n{temps}"
                    f"  server {{\n    listen 127.0.0.1:{port};\n    location = /status {{ stub_status; }}\n  }}\n}}\n")
        subprocess.run(["chown", "-R", "nobody:nogroup", d], check=True)
        p = self.spawn("nginx", ["/usr/sbin/nginx", "-p", d, "-c", os.path.join(d, "nginx.conf")])
        if not wait_port(port, proc=p):
            sys.exit(f"nginx did not start; see {self.work}/nginx.log")
        return port

    def start_apache(self):
        d, port = self.dir("apache"), free_port()
        mods = "/usr/lib/apache2/modules"
        os.makedirs(os.path.join(d, "htdocs"))
        with open(os.path.join(d, "httpd.conf"), "w") as f:
            f.write(f'ServerRoot "{d}"\nServerName 127.0.0.1\nListen 127.0.0.1:{port}\n'
                    f'PidFile "{d}/httpd.pid"\nDefaultRuntimeDir "{d}"\nMutex file:{d} default\n'
                    f'ErrorLog "{d}/error.log"\nLogLevel warn\n'
                    f"LoadModule mpm_event_module {mods}/mod_mpm_event.so\n"
                    f"LoadModule authz_core_module {mods}/mod_authz_core.so\n"
                    f"LoadModule status_module {mods}/mod_status.so\n"
                    "StartServers 1\nServerLimit 2\nThreadsPerChild 5\nMaxRequestWorkers 10\n"
                    f'ExtendedStatus On\nDocumentRoot "{d}/htdocs"\n'
                    '<Location "/server-status">\n  SetHandler server-status\n  Require all granted\n</Location>\n')
        subprocess.run(["chown", "-R", "nobody:nogroup", d], check=True)
        p = self.spawn("apache", ["/usr/sbin/apache2", "-f", os.path.join(d, "httpd.conf"), "-DFOREGROUND"])
        if not wait_port(port, proc=p):
            sys.exit(f"apache did not start; see {self.work}/apache.log")
        return port

    def start_postgres(self):
        d, port = self.dir("pg"), free_port()
        subprocess.run(["chown", "-R", "nobody:nogroup", d], check=True)
        data = os.path.join(d, "data")
        with open(os.path.join(self.work, "initdb.log"), "w") as log:
            subprocess.run(NOBODY + [f"{PG_BIN}/initdb", "-D", data, "-U", "postgres", "--auth=trust", "--no-sync",
                                     "-E", "UTF8"], stdout=log, stderr=subprocess.STDOUT, check=True)
        p = self.spawn("postgres", [f"{PG_BIN}/postgres", "-D", data, "-p", str(port), "-k", d,
                                    "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off"])
        if not wait_port(port, proc=p):
            sys.exit(f"postgres did not start; see {self.work}/postgres.log")
        env = dict(os.environ, PGHOST="127.0.0.1", PGPORT=str(port), PGUSER="postgres")
        for db in ("db1", "db2", "db3"):
            subprocess.run(["createdb", db], env=env, check=True)
            subprocess.run(["pgbench", "-q", "-i", "-s", "1", db], env=env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # A little load: 20 transactions a second on db1, until the end.
        log = open(os.path.join(self.work, "pgbench.log"), "w")
        self.procs.append(subprocess.Popen(self.pin + ["pgbench", "-c", "2", "-R", "20", "-T", "86400", "db1"],
                                           env=env, stdout=log, stderr=subprocess.STDOUT))
        return port

    def close(self):
        for p in reversed(self.procs):
            stop(p)


def exporter_command(target, servers, port):
    listen = f"127.0.0.1:{port}"
    if target == "nginx":
        return [EXPORTERS[target], "-nginx.scrape-uri", f"http://127.0.0.1:{servers.nginx_port}/status",
                "-web.listen-address", listen], None
    if target == "apache":
        return [EXPORTERS[target], f"--scrape_uri=http://127.0.0.1:{servers.apache_port}/server-status?auto",
                f"--telemetry.address={listen}"], None
    if target == "host_metrics":
        return [EXPORTERS[target], f"--web.listen-address={listen}"], None
    env = dict(os.environ,
               DATA_SOURCE_NAME=f"postgresql://postgres:x@127.0.0.1:{servers.pg_port}/postgres?sslmode=disable")
    return [EXPORTERS[target], "--auto-discover-databases", f"--web.listen-address={listen}"], env


def measure_exporter(target, servers, args, work):
    port = free_port()
    cmd, env = exporter_command(target, servers, port)
    log = open(os.path.join(work, f"{target}-exporter.log"), "w")
    p = subprocess.Popen(["taskset", "-c", str(args.cpu)] + cmd, stdout=log, stderr=subprocess.STDOUT, env=env)
    try:
        if not wait_port(port, proc=p):
            sys.exit(f"{cmd[0]} did not start; see {log.name}")
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        headers = {"Accept": PROM_ACCEPT, "Accept-Encoding": "gzip", "X-Prometheus-Scrape-Timeout-Seconds": "10"}

        def scrape():
            conn.request("GET", "/metrics", headers=headers)
            r = conn.getresponse()
            body = r.read()
            if r.status != 200:
                sys.exit(f"{target} exporter answered {r.status}")
            return body

        for _ in range(5):
            scrape()
            time.sleep(args.interval)
        body = scrape()
        if body[:2] == b"\x1f\x8b":
            body = gzip.decompress(body)
        if EXPORTER_CHECK[target].encode() not in body:
            sys.exit(f"{target} exporter's page lacks {EXPORTER_CHECK[target]!r}; see {log.name}")
        c0, t0 = cpu_ns(p.pid), cpu_ticks_s(p.pid)
        next_at = time.monotonic()
        for _ in range(args.scrapes):
            next_at += args.interval
            time.sleep(max(0.0, next_at - time.monotonic()))
            scrape()
        c1, t1 = cpu_ns(p.pid), cpu_ticks_s(p.pid)
        conn.close()
        return (c1 - c0) / 1e3 / args.scrapes, (t1 - t0) * 1e6 / args.scrapes
    finally:
        stop(p)
        log.close()


def agent_config(target, servers, args, sink_port):
    iv = f"{int(args.interval * 1000)}ms"
    if target == "nginx":
        rc = f"  nginx:\n    endpoint: http://127.0.0.1:{servers.nginx_port}/status\n    collection_interval: {iv}\n"
    elif target == "apache":
        rc = (f"  apache:\n    endpoint: http://127.0.0.1:{servers.apache_port}/server-status?auto\n"
              f"    collection_interval: {iv}\n")
    elif target == "host_metrics":
        rc = f"  host_metrics:\n    collection_interval: {iv}\n    scrapers:\n"
        rc += "".join(f"      {s}: {{}}\n" for s in HOST_SCRAPERS)
    else:
        rc = (f"  postgresql:\n    endpoint: 127.0.0.1:{servers.pg_port}\n    username: postgres\n"
              f"    password: x\n    tls:\n      insecure: true\n    collection_interval: {iv}\n")
    # The agent's own metrics as by default (a Prometheus endpoint nobody
    # scrapes here), on a free port instead of 8888.
    telemetry = ("  telemetry:\n    metrics:\n      readers:\n"
                 f"        - pull: {{exporter: {{prometheus: {{host: 127.0.0.1, port: {free_port()}}}}}}}\n")
    return (f"receivers:\n{rc}exporters:\n  otlp_http:\n    endpoint: http://127.0.0.1:{sink_port}\n"
            f"service:\n{telemetry}  pipelines:\n    metrics:\n      receivers: [{target}]\n"
            "      exporters: [otlp_http]\n")


def sink_requests(port):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("GET", "/requests")
    n = int(c.getresponse().read())
    c.close()
    return n


def measure_agent(target, servers, args, work, sink_port, agent):
    cfg = os.path.join(work, f"{target}-agent.yaml")
    with open(cfg, "w") as f:
        f.write(agent_config(target, servers, args, sink_port))
    log = open(cfg + ".log", "w")
    p = subprocess.Popen(["taskset", "-c", str(args.cpu), agent, "--config", cfg], stdout=log,
                         stderr=subprocess.STDOUT)
    try:
        timeout = 60 + 5 * args.scrapes * args.interval

        def wait_exports(n):
            end = time.monotonic() + timeout
            while True:
                if p.poll() is not None:
                    sys.exit(f"agent exited ({p.returncode}); see {log.name}")
                got = sink_requests(sink_port)
                if got >= n:
                    return got
                if time.monotonic() > end:
                    sys.exit(f"{target}: {got} of {n} exports after {timeout:.0f} s; see {log.name}")
                time.sleep(args.interval / 10)

        base = sink_requests(sink_port)
        n0 = wait_exports(base + 5)
        c0, t0, th0 = cpu_ns(p.pid), cpu_ticks_s(p.pid), cpu_by_thread(p.pid)
        n1 = wait_exports(n0 + args.scrapes)
        c1, t1, th1 = cpu_ns(p.pid), cpu_ticks_s(p.pid), cpu_by_thread(p.pid)
        if args.threads:
            parts = ", ".join(f"{name} {us:.0f}" for name, us in by_name(th0, th1, n1 - n0) if us >= 1)
            print(f"  {target} {agent}, µs per scrape by thread: {parts}", file=sys.stderr)
        return (c1 - c0) / 1e3 / (n1 - n0), (t1 - t0) * 1e6 / (n1 - n0)
    finally:
        stop(p)
        log.close()
        with open(cfg + ".log") as f:
            errors = [line for line in f if "\terror\t" in line]
        if errors:
            print(f"  {target} agent: {len(errors)} errors, first: {errors[0].strip()[:200]}", file=sys.stderr)


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(root, "build"), help="build tree with the agent and the sink")
    ap.add_argument("--agent", help="agent binary (default: BUILD/main/quarnel-agent)")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--scrapes", type=int, default=120, help="scrapes counted per measure")
    ap.add_argument("--interval", type=float, default=0.1, help="seconds between scrapes")
    ap.add_argument("--cpu", type=int, default=2, help="the core of the exporter and of the agent")
    ap.add_argument("--sink-cpu", type=int, default=3, help="the core of the sink")
    ap.add_argument("--server-cpus", default="4,5", help="the cores of the servers and pgbench")
    ap.add_argument("--targets", default="nginx,apache,host_metrics,postgresql")
    ap.add_argument("--baseline", help="another agent binary measured in every run beside the first "
                                        "(a build of an earlier commit, say), printed with its ratio; "
                                        "the two take turns at going first, so give an even --runs")
    ap.add_argument("--threads", action="store_true",
                    help="also print the agent's CPU per scrape by thread name, every run")
    args = ap.parse_args()
    args.agent = args.agent or os.path.join(args.build, "main", "quarnel-agent")
    noop = os.path.join(args.build, "bench", "httpserver", "httpserver_noop")
    targets = args.targets.split(",")
    for b in [args.agent, noop] + ([args.baseline] if args.baseline else []) + [EXPORTERS[t] for t in targets]:
        if not os.access(b, os.X_OK):
            sys.exit(f"{b}: not built or not installed (README.md says how)")

    work = tempfile.mkdtemp(prefix="exporters-", dir="/tmp")
    servers = sink = None
    try:
        servers = Servers(work, args.server_cpus, targets)
        sink_port = free_port()
        sink = subprocess.Popen(["taskset", "-c", str(args.sink_cpu), noop, f"127.0.0.1:{sink_port}", "1", "1"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_port(sink_port, proc=sink):
            sys.exit("the sink did not start")
        samples = {}
        # Interleaved: every run measures each exporter and the agent once.
        # With a baseline the two agents take turns at going first: the one
        # measured second came out about 10 % cheaper in either order.
        agents = [("agent", args.agent)] + ([("baseline", args.baseline)] if args.baseline else [])
        for run in range(args.runs):
            for t in targets:
                samples.setdefault((t, "exporter"), []).append(measure_exporter(t, servers, args, work))
                for who, binary in (agents if run % 2 == 0 else agents[::-1]):
                    samples.setdefault((t, who), []).append(measure_agent(t, servers, args, work, sink_port,
                                                                          binary))

        def med(t, who, i):
            return statistics.median(s[i] for s in samples[(t, who)])

        print(f"{time.strftime('%Y-%m-%d %H:%M:%S')}  load {os.getloadavg()[0]:.1f}  core {args.cpu}  "
              f"{args.scrapes} scrapes every {args.interval * 1000:.0f} ms  medians of {args.runs}  agent {args.agent}"
              + (f"  baseline {args.baseline}" if args.baseline else ""))
        print(f"{'target':<14}{'exporter µs':>12}{'agent µs':>10}{'agent/exporter':>16}"
              f"{'(ticks: exporter':>19}{'agent)':>8}  per-run ratios"
              + ("   baseline µs  baseline/exporter" if args.baseline else ""))
        for t in targets:
            e, a = med(t, "exporter", 0), med(t, "agent", 0)
            ratios = " ".join(f"{sa[0] / se[0]:.2f}" for se, sa in zip(samples[(t, "exporter")],
                                                                       samples[(t, "agent")]))
            line = (f"{t:<14}{e:>12.0f}{a:>10.0f}{a / e:>16.2f}{med(t, 'exporter', 1):>19.0f}"
                    f"{med(t, 'agent', 1):>8.0f}  {ratios}")
            if args.baseline:
                b = med(t, "baseline", 0)
                line += f"   {b:>11.0f}  {b / e:>17.2f}"
            print(line)
    finally:
        stop(sink)
        if servers is not None:
            servers.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
