// A gRPC server with one no-op unary method, "/bench.Noop/Call", answering
// an empty message; for the h2load runs of run.sh.
//
//   noop_server ours|reference THREADS
//
// "ours" serves it with our gRPC server on the HTTP server core (THREADS
// I/O threads); "reference" with Debian's gRPC C++ library (a callback
// generic service, THREADS completion-queue pollers). Prints the port, then
// serves until standard input closes.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>

#include "internal/grpc/server.h"

namespace {

void WaitForStdin() {
  char c = 0;
  while (::read(0, &c, 1) > 0) {
  }
}

int Ours(int threads) {
  namespace q = quarnel;
  q::grpc::ServerOptions opts;
  opts.transport.io_threads = threads;
  q::grpc::Server srv(std::move(opts));
  srv.RegisterService({.service_name = "bench.Noop",
                       .methods = {{"Call",
                                    [](const q::Context&, std::span<const uint8_t>) -> q::Result<std::vector<uint8_t>> {
                                      return std::vector<uint8_t>{};
                                    }}},
                       .streams = {}});
  q::Result<q::httpserver::Listener> l = q::httpserver::Listener::Tcp("127.0.0.1:0");
  if (!l.ok()) return 1;
  std::cout << l->Port() << std::endl;
  std::thread serve([&srv, l = std::move(*l)]() mutable { (void)srv.Serve(std::move(l)); });
  WaitForStdin();
  srv.Stop();
  serve.join();
  return 0;
}

// Answers every call with an empty message.
class NoopReactor final : public ::grpc::ServerGenericBidiReactor {
 public:
  NoopReactor() { StartRead(&request_); }
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(::grpc::Status::OK);
      return;
    }
    StartWriteAndFinish(&response_, ::grpc::WriteOptions(), ::grpc::Status::OK);
  }
  void OnDone() override { delete this; }

 private:
  ::grpc::ByteBuffer request_;
  ::grpc::ByteBuffer response_{nullptr, 0};
};

class NoopService final : public ::grpc::CallbackGenericService {
 public:
  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext*) override {
    return new NoopReactor();
  }
};

int Reference(int threads) {
  NoopService service;
  ::grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  b.RegisterCallbackGenericService(&service);
  ::grpc::ResourceQuota quota;
  quota.SetMaxThreads(threads + 1);
  b.SetResourceQuota(quota);
  b.SetSyncServerOption(::grpc::ServerBuilder::SyncServerOption::NUM_CQS, threads);
  std::unique_ptr<::grpc::Server> srv = b.BuildAndStart();
  if (!srv) return 1;
  std::cout << port << std::endl;
  WaitForStdin();
  srv->Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: noop_server ours|reference THREADS\n";
    return 2;
  }
  int threads = std::stoi(argv[2]);
  return std::string(argv[1]) == "ours" ? Ours(threads) : Reference(threads);
}
