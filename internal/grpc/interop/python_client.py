"""Calls our gRPC server with Python's grpcio (identity serializers, raw
bytes) over h2c, TLS and a Unix socket.

    python_client.py PROBE_SERVER_BINARY

Starts the probe server, reads its addresses, runs the checks and exits
non-zero on the first failure.
"""
import subprocess
import sys
import threading
import unittest

import grpc

SERVER = None
ADDRS = {}


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def health_request(service):
    data = service.encode()
    return b"\x0a" + varint(len(data)) + data if data else b""


def health_status(resp):
    # HealthCheckResponse: status = 1 (varint); absent means 0.
    return resp[1] if resp[:1] == b"\x08" else 0


def decode_status(data):
    """google.rpc.Status: code = 1, message = 2, details = 3 (Any: type_url = 1, value = 2)."""
    def fields(buf):
        pos = 0
        while pos < len(buf):
            key, pos = read_varint(buf, pos)
            num, wire = key >> 3, key & 7
            if wire == 0:
                val, pos = read_varint(buf, pos)
            elif wire == 2:
                n, pos = read_varint(buf, pos)
                val, pos = buf[pos:pos + n], pos + n
            else:
                raise ValueError("unexpected wire type %d" % wire)
            yield num, val

    def read_varint(buf, pos):
        shift = result = 0
        while True:
            b = buf[pos]
            pos += 1
            result |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return result, pos

    out = {"code": 0, "message": "", "details": []}
    for num, val in fields(data):
        if num == 1:
            out["code"] = val
        elif num == 2:
            out["message"] = val.decode()
        elif num == 3:
            any_ = dict(fields(val))
            out["details"].append((any_.get(1, b"").decode(), any_.get(2, b"")))
    return out


def log_export_request(n):
    # ExportLogsServiceRequest{resource_logs{scope_logs{log_records{body{string_value}}}}}
    records = b""
    for i in range(n):
        text = ("line %d" % i).encode()
        any_value = b"\x0a" + varint(len(text)) + text
        record = b"\x2a" + varint(len(any_value)) + any_value  # LogRecord.body = 5
        records += b"\x12" + varint(len(record)) + record       # ScopeLogs.log_records = 2
    scope_logs = b"\x12" + varint(len(records)) + records       # ResourceLogs.scope_logs = 2
    return b"\x0a" + varint(len(scope_logs)) + scope_logs       # resource_logs = 1


def channel(kind):
    if kind == "h2c":
        return grpc.insecure_channel(ADDRS["h2c"])
    if kind == "unix":
        return grpc.insecure_channel("unix:" + ADDRS["unix"])
    port = ADDRS["tls"][0].rsplit(":", 1)[1]
    with open(ADDRS["tls"][1], "rb") as f:
        creds = grpc.ssl_channel_credentials(root_certificates=f.read())
    return grpc.secure_channel("localhost:" + port, creds)


def unary(ch, method):
    return ch.unary_unary(method, request_serializer=None, response_deserializer=None)


def stream(ch, method):
    return ch.unary_stream(method, request_serializer=None, response_deserializer=None)


class Interop(unittest.TestCase):
    def each(self):
        for kind in ("h2c", "tls", "unix"):
            with self.subTest(transport=kind), channel(kind) as ch:
                yield ch

    def test_echo_with_and_without_gzip_and_metadata_both_ways(self):
        for ch in self.each():
            for comp in (grpc.Compression.NoCompression, grpc.Compression.Gzip):
                req = b"p" * 70000
                resp, call = unary(ch, "/quarnel.test.Probe/Echo").with_call(
                    req, compression=comp,
                    metadata=[("x-echo-plain", "v1"), ("x-echo-raw-bin", b"\x00\xfe")])
                self.assertEqual(resp, req)
                self.assertIn(("x-echo-plain", "v1"), call.initial_metadata())
                self.assertIn(("x-echo-raw-bin", b"\x00\xfe"), call.initial_metadata())
                self.assertIn(("x-echo-plain-t", "v1"), call.trailing_metadata())
                self.assertIn(("x-echo-raw-t-bin", b"\x00\xfe"), call.trailing_metadata())

    def test_status_code_message_and_details(self):
        cases = [(grpc.StatusCode.NOT_FOUND, "no such thing"),
                 (grpc.StatusCode.PERMISSION_DENIED, "100% denied, caf\u00e9"),
                 (grpc.StatusCode.INTERNAL, "")]
        for ch in self.each():
            for code, message in cases:
                req = ("%d:%s" % (code.value[0], message)).encode()
                with self.assertRaises(grpc.RpcError) as err:
                    unary(ch, "/quarnel.test.Probe/Fail")(req)
                self.assertEqual(err.exception.code(), code)
                self.assertEqual(err.exception.details(), message)
                bins = [v for k, v in err.exception.trailing_metadata() if k == "grpc-status-details-bin"]
                self.assertEqual(len(bins), 1)
                st = decode_status(bins[0])
                self.assertEqual(st["code"], code.value[0])
                self.assertEqual(st["message"], message)
                self.assertEqual(st["details"], [("type.googleapis.com/quarnel.test.Detail", req)])

    def test_refusals(self):
        cases = [("/quarnel.test.Probe/Nope", b"x", grpc.Compression.NoCompression,
                  grpc.StatusCode.UNIMPLEMENTED),
                 ("/quarnel.test.Probe/Echo", b"a" * ((1 << 20) + 1), grpc.Compression.NoCompression,
                  grpc.StatusCode.RESOURCE_EXHAUSTED),
                 ("/quarnel.test.Probe/Echo", b"\x00" * (2 << 20), grpc.Compression.Gzip,
                  grpc.StatusCode.RESOURCE_EXHAUSTED)]
        for ch in self.each():
            for method, req, comp, code in cases:
                with self.assertRaises(grpc.RpcError) as err:
                    unary(ch, method)(req, compression=comp)
                self.assertEqual(err.exception.code(), code, err.exception.details())

    def test_deadline_reaches_client_and_handler(self):
        for ch in self.each():
            with self.assertRaises(grpc.RpcError) as err:
                unary(ch, "/quarnel.test.Probe/Sleep")(b"", timeout=2)
            self.assertEqual(err.exception.code(), grpc.StatusCode.DEADLINE_EXCEEDED)
            why = unary(ch, "/quarnel.test.Probe/LastSleep")(b"")
            self.assertIn(why, (b"context deadline exceeded", b"context canceled"))

    def test_server_streaming_and_health_watch(self):
        for ch in self.each():
            got = list(stream(ch, "/quarnel.test.Probe/Count")(b"50"))
            self.assertEqual(got, [str(i).encode() for i in range(50)])
            resp = unary(ch, "/grpc.health.v1.Health/Check")(health_request(""))
            self.assertEqual(health_status(resp), 1)
            with self.assertRaises(grpc.RpcError) as err:
                unary(ch, "/grpc.health.v1.Health/Check")(health_request("no.such.Service"))
            self.assertEqual(err.exception.code(), grpc.StatusCode.NOT_FOUND)
            watch = stream(ch, "/grpc.health.v1.Health/Watch")(health_request(""))
            self.assertEqual(health_status(next(watch)), 1)
            watch.cancel()
            with self.assertRaises(grpc.RpcError) as err:
                next(watch)
            self.assertEqual(err.exception.code(), grpc.StatusCode.CANCELLED)

    def test_otlp_logs_export(self):
        for ch in self.each():
            for comp in (grpc.Compression.NoCompression, grpc.Compression.Gzip):
                resp = unary(ch, "/opentelemetry.proto.collector.logs.v1.LogsService/Export")(
                    log_export_request(4), compression=comp)
                # ExportLogsServiceResponse.partial_success (1) { rejected_log_records (1) = 4 }
                self.assertEqual(resp, b"\x0a\x02\x08\x04")


def main():
    global SERVER
    SERVER = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    timer = threading.Timer(60, SERVER.kill)
    timer.start()
    try:
        for _ in range(3):
            parts = SERVER.stdout.readline().split()
            if not parts:
                sys.exit("probe server ended before listing its addresses")
            ADDRS[parts[0]] = parts[1] if len(parts) == 2 else parts[1:]
        result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    finally:
        SERVER.stdin.close()
        SERVER.wait()
        timer.cancel()
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
