"""An OTLP gRPC client on python3-grpcio, with the messages compiled by
protoc from the OTLP .proto files at run time.

    otlp_client.py PROTO_DIR ADDRESS SIGNAL FILE

FILE holds an export request in protobuf; it is parsed into the compiled
message, sent with the signal's Export method, and the answer printed:
"OK <partial_success set|unset> <rejected count>" or "CODE details".
"""
import importlib
import os
import subprocess
import sys
import tempfile

import grpc

SIGNALS = {
    "logs": ("logs/v1/logs_service", "LogsService", "Logs", "rejected_log_records"),
    "traces": ("trace/v1/trace_service", "TraceService", "Trace", "rejected_spans"),
    "metrics": ("metrics/v1/metrics_service", "MetricsService", "Metrics", "rejected_data_points"),
    "profiles": ("profiles/v1development/profiles_service", "ProfilesService", "Profiles", "rejected_profiles"),
}


def load_module(proto_dir, pkg):
    """Compiles the .proto files into a temporary directory and imports pkg
    (and what it imports) from there before the directory is removed."""
    with tempfile.TemporaryDirectory(prefix="otlp_pb_") as out:
        files = []
        for root, _, names in os.walk(os.path.join(proto_dir, "opentelemetry")):
            files += [os.path.relpath(os.path.join(root, n), proto_dir) for n in names if n.endswith(".proto")]
        subprocess.run(["protoc", "-I", proto_dir, "--python_out=" + out] + sorted(files), check=True)
        sys.path.insert(0, out)
        try:
            return importlib.import_module(pkg)
        finally:
            sys.path.remove(out)


def main():
    proto_dir, addr, signal, path = sys.argv[1:5]
    module, service, name, rejected = SIGNALS[signal]
    pkg = "opentelemetry.proto.collector." + module.replace("/", ".") + "_pb2"
    pb = load_module(proto_dir, pkg)
    request_type = getattr(pb, "Export%sServiceRequest" % name)
    response_type = getattr(pb, "Export%sServiceResponse" % name)
    with open(path, "rb") as f:
        request = request_type.FromString(f.read())
    package = "opentelemetry.proto.collector." + "/".join(module.split("/")[:2]).replace("/", ".")
    method = "/%s.%s/Export" % (package, service)
    channel = grpc.insecure_channel(addr)
    export = channel.unary_unary(method, request_serializer=request_type.SerializeToString,
                                 response_deserializer=response_type.FromString)
    try:
        response = export(request, timeout=30, wait_for_ready=True)
        state = "set" if response.HasField("partial_success") else "unset"
        print("OK", state, getattr(response.partial_success, rejected), flush=True)
    except grpc.RpcError as e:
        print(e.code().name, e.details(), flush=True)


if __name__ == "__main__":
    main()
