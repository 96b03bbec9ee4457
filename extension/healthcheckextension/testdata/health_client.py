"""A grpc.health.v1 client on python3-grpcio, with the messages compiled by
protoc from health.proto at run time.

    health_client.py ADDRESS check SERVICE   prints the status name, or CODE message
    health_client.py ADDRESS list            prints CODE message
    health_client.py ADDRESS watch SERVICE   prints each status as it arrives, then CODE message
"""
import os
import subprocess
import sys
import tempfile

import grpc

HERE = os.path.dirname(os.path.abspath(__file__))


def load_messages():
    """Compiles health.proto into a temporary directory and imports it from
    there before the directory is removed."""
    with tempfile.TemporaryDirectory(prefix="health_pb_") as out:
        subprocess.run(["protoc", "-I", HERE, "--python_out=" + out, "health.proto"], check=True)
        sys.path.insert(0, out)
        try:
            import health_pb2  # noqa: E402  (generated just above)
        finally:
            sys.path.remove(out)
    return health_pb2


def main():
    pb = load_messages()
    addr, cmd = sys.argv[1], sys.argv[2]
    channel = grpc.insecure_channel(addr)
    name = lambda st: pb.HealthCheckResponse.ServingStatus.Name(st)  # noqa: E731
    try:
        if cmd == "check":
            check = channel.unary_unary("/grpc.health.v1.Health/Check",
                                        request_serializer=pb.HealthCheckRequest.SerializeToString,
                                        response_deserializer=pb.HealthCheckResponse.FromString)
            print(name(check(pb.HealthCheckRequest(service=sys.argv[3]), timeout=10).status), flush=True)
        elif cmd == "list":
            lst = channel.unary_unary("/grpc.health.v1.Health/List",
                                      request_serializer=pb.HealthListRequest.SerializeToString,
                                      response_deserializer=pb.HealthListResponse.FromString)
            lst(pb.HealthListRequest(), timeout=10)
            print("OK", flush=True)
        elif cmd == "watch":
            watch = channel.unary_stream("/grpc.health.v1.Health/Watch",
                                         request_serializer=pb.HealthCheckRequest.SerializeToString,
                                         response_deserializer=pb.HealthCheckResponse.FromString)
            for resp in watch(pb.HealthCheckRequest(service=sys.argv[3]), timeout=60):
                print(name(resp.status), flush=True)
            print("OK", flush=True)
    except grpc.RpcError as e:
        print(e.code().name, e.details(), flush=True)


if __name__ == "__main__":
    main()
