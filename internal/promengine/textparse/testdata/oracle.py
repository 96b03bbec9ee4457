#!/usr/bin/python3
"""The independent reader of exposition pages that the parser tests and the
benchmark compare against: python3-prometheus-client's parsers.

  oracle.py parse text|om FILE     the page's families and samples, canonical
  oracle.py gen text|om            a page written by the client's exposition
  oracle.py fetch URL ACCEPT OUT   GET URL (retrying while nothing listens),
                                   body to OUT, Content-Type to stdout
  oracle.py time text|om FILE N    samples per second of N parses of FILE

Canonical form, the one the tests write for our parser:
  M <family> <type> <help> <unit>     families with a type or help, sorted
  S <name>{<labels>} <value> [@<ms>] [# {<labels>} <value> [@<ms>]]
Labels sorted by name; \\ " and newline escaped; numbers as %.17g.
"""
import sys
import time
import urllib.request


def esc(s):
    return s.replace('\\', '\\\\').replace('"', '\\"').replace('\n', '\\n')


def labels(d):
    return '{' + ','.join('%s="%s"' % (k, esc(v)) for k, v in sorted(d.items())) + '}'


def ms(ts):
    if ts is None:
        return ''
    if hasattr(ts, 'sec'):
        return ' @%d' % (ts.sec * 1000 + ts.nsec // 1000000)
    return ' @%d' % round(ts * 1000)


def parser(kind):
    if kind == 'om':
        from prometheus_client.openmetrics.parser import text_string_to_metric_families
    else:
        from prometheus_client.parser import text_string_to_metric_families
    return text_string_to_metric_families


def parse(kind, text):
    meta, samples = [], []
    for f in parser(kind)(text):
        if f.type not in ('unknown', 'untyped') or f.documentation:
            meta.append('M %s %s %s %s' % (f.name, f.type, esc(f.documentation), f.unit))
        for s in f.samples:
            line = 'S %s%s %s%s' % (s.name, labels(s.labels), '%.17g' % s.value, ms(s.timestamp))
            if s.exemplar is not None:
                line += ' # %s %s%s' % (labels(s.exemplar.labels), '%.17g' % s.exemplar.value,
                                        ms(s.exemplar.timestamp))
            samples.append(line)
    return sorted(meta) + samples


def gen(kind):
    from prometheus_client import CollectorRegistry, Counter, Enum, Gauge, Histogram, Info, Summary
    from prometheus_client import generate_latest
    from prometheus_client.openmetrics.exposition import generate_latest as om_latest
    r = CollectorRegistry()
    c = Counter('http_requests', 'Requests "served"\nby path \\ code.', ['code', 'path'], registry=r)
    c.labels('200', '/a\\b"c\nd').inc(3)
    c.labels('500', '/').inc(2, exemplar={'trace_id': '4bf92f3577b34da6a3ce929d0e0e4736'})
    g = Gauge('queue_length', 'Items waiting.', ['queue'], unit='items', registry=r)
    g.labels('q\u00e9').set(-7.25)
    g.labels('inf').set(float('inf'))
    s = Summary('rpc_duration_seconds', 'RPC latency.', ['method'], registry=r)
    for v in (0.1, 0.25, 3):
        s.labels('get').observe(v)
    h = Histogram('request_size_bytes', 'Request sizes.', buckets=[10, 100, 1000], registry=r)
    h.observe(50, exemplar={'trace_id': 'abc'})
    h.observe(5000)
    Info('build', 'Build facts.', registry=r).info({'version': '1.2.3', 'commit': 'deadbeef'})
    Enum('door', 'Door state.', states=['open', 'closed'], registry=r).state('closed')
    out = om_latest(r) if kind == 'om' else generate_latest(r)
    sys.stdout.buffer.write(out)


def fetch(url, accept, out):
    deadline = time.time() + 20
    while True:
        try:
            req = urllib.request.Request(url, headers={'Accept': accept})
            with urllib.request.urlopen(req, timeout=20) as resp:
                body = resp.read()
                ctype = resp.headers.get('Content-Type', '')
            break
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.1)
    with open(out, 'wb') as f:
        f.write(body)
    print(ctype)


def timing(kind, path, n):
    text = open(path, encoding='utf-8').read()
    p = parser(kind)
    count = 0
    # CPU time of the process, as the benchmark measures its own side.
    start = time.process_time()
    for _ in range(n):
        for f in p(text):
            count += len(f.samples)
    print('%.1f' % (count / (time.process_time() - start)))


def main():
    mode = sys.argv[1]
    if mode == 'parse':
        with open(sys.argv[3], encoding='utf-8') as f:
            text = f.read()
        try:
            lines = parse(sys.argv[2], text)
        except ValueError as e:
            lines = ['ERROR ' + str(e).split('\n')[0]]
        sys.stdout.write(''.join(l + '\n' for l in lines))
    elif mode == 'gen':
        gen(sys.argv[2])
    elif mode == 'fetch':
        fetch(sys.argv[2], sys.argv[3], sys.argv[4])
    elif mode == 'time':
        timing(sys.argv[2], sys.argv[3], int(sys.argv[4]))


if __name__ == '__main__':
    main()
