#!/usr/bin/env python3
"""Lists the agent's own functions that the file_log paths run and start-up
does not (main/startup-functions.txt), one mangled name a line, sorted, into
main/logpath-functions.txt. The agent's link puts them together right after
the start-up code: a log path then touches about 3 MB of the agent's code
instead of 8.6 MB spread over all of it (the kernel maps 64 KiB around each
touched page of a file). Each path of bench/logpaths/run.py (raw, regex,
JSON; its configuration) runs under callgrind on a small generated file until
the exporter has sent every line, to a server that answers every request.
Takes a minute or two. Regenerate after larger changes to what the paths run;
a stale list only loses part of the gain.

    python3 scripts/logpath_functions.py [--build DIR]
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "bench", "logpaths"))
import run  # noqa: E402  bench/logpaths/run.py: the paths' configuration


def unordered_agent(build, work):
    """The same objects linked without the function order: valgrind reads no
    symbols from the grouped sections."""
    link = subprocess.run(["ninja", "-C", build, "-t", "commands", "main/quarnel-agent"], check=True,
                          stdout=subprocess.PIPE, text=True).stdout.strip().splitlines()[-1]
    out = os.path.join(work, "quarnel-agent")
    link = re.sub(r" -Wl,-T,\S*startup-order\.ld", "", link).replace(" -o main/quarnel-agent ", f" -o {out} ")
    subprocess.run(["bash", "-c", link], cwd=build, check=True)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(root, "build"))
    ap.add_argument("--bytes", type=int, default=4 << 20, help="size of each generated file")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    refs = os.path.join(build, "bench", "logpaths", "logpaths_refs")
    noop = os.path.join(build, "bench", "httpserver", "httpserver_noop")
    for b in (refs, noop):
        if not os.access(b, os.X_OK):
            sys.exit(f"{b}: not built")
    with tempfile.TemporaryDirectory(prefix="logpath-functions-") as work:
        agent = unordered_agent(build, work)
        expression = subprocess.run([refs, "expression"], stdout=subprocess.PIPE, check=True,
                                    text=True).stdout.rstrip("\n")
        files = {"combined": os.path.join(work, "combined.log"), "json": os.path.join(work, "json.log")}
        for kind, path in files.items():
            subprocess.run([refs, "gen", kind, path, str(args.bytes)], check=True)
        names = set()
        for name, operators, kind in (("raw", "", "combined"), ("regex", "regex", "combined"), ("json", "json", "json")):
            lines = sum(1 for _ in open(files[kind], "rb"))
            sink_port, metrics_port = run.free_port(), run.free_port()
            sink = subprocess.Popen([noop, f"127.0.0.1:{sink_port}", "1", "1"], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            cfg = os.path.join(work, name + ".yaml")
            with open(cfg, "w") as f:
                f.write(run.config(files[kind], operators, expression, sink_port, metrics_port))
            out = os.path.join(work, name + ".callgrind")
            with open(cfg + ".log", "w") as log:
                p = subprocess.Popen(["valgrind", "--tool=callgrind", "--demangle=no", "--dump-line=no",
                                      f"--callgrind-out-file={out}", agent, "--config", cfg], stdout=log,
                                     stderr=subprocess.STDOUT)
                try:
                    deadline = time.monotonic() + 600
                    while True:
                        if p.poll() is not None:
                            sys.exit(f"{name}: the agent ended early; see {cfg}.log")
                        got = run.metric(metrics_port, "tessark_exporter_sent_log_records")
                        if got is not None and got >= lines:
                            break
                        if time.monotonic() > deadline:
                            sys.exit(f"{name}: timed out with {got} of {lines} lines sent")
                        time.sleep(0.5)
                finally:
                    p.send_signal(signal.SIGTERM)
                    p.wait()
                    sink.terminate()
                    sink.wait()
            listed = subprocess.run([sys.executable, os.path.join(root, "scripts", "callgrind_functions.py"), out,
                                     os.path.realpath(agent)], stdout=subprocess.PIPE, check=True, text=True).stdout
            names.update(listed.split())
        with open(os.path.join(root, "main", "startup-functions.txt")) as f:
            startup = set(f.read().split())
        # A run that saw almost none of the agent (no symbols read) must not
        # replace the list.
        if len(names) < 500:
            sys.exit(f"callgrind saw only {len(names)} functions of the agent; the list is left as it is")
        dest = os.path.join(root, "main", "logpath-functions.txt")
        with open(dest, "w") as f:
            for n in sorted(names - startup):
                f.write(n + "\n")
        print(f"{len(names - startup)} functions in {dest}")


if __name__ == "__main__":
    main()
