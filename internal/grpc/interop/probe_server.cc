// Serves the probe services on three listeners (h2c on TCP, TLS on TCP,
// h2c on a Unix socket) and prints, one line each:
//   h2c <host:port>
//   tls <host:port> <CA certificate file>
//   unix <socket path>
// then serves until its standard input closes.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "internal/grpc/interop/probe.h"
#include "internal/httpserver/testing/curl_client.h"

int main() {
  using namespace quarnel;  // NOLINT
  httpserver::testing::TestPKI pki;
  configgrpc::ServerConfig plain = configgrpc::NewDefaultServerConfig();
  plain.net_addr.endpoint = "127.0.0.1:0";
  plain.max_recv_msg_size_mib = 1;

  configgrpc::ServerConfig tls = plain;
  configtls::ServerConfig t;
  t.config.cert_file = pki.server_cert;
  t.config.key_file = pki.server_key;
  tls.tls = configoptional::Optional<configtls::ServerConfig>::Some(t);

  configgrpc::ServerConfig unix_cfg = plain;
  unix_cfg.net_addr.transport = "unix";
  unix_cfg.net_addr.endpoint = (pki.dir / "probe.sock").string();

  auto h2c = grpc::interop::StartProbe(plain);
  auto secure = grpc::interop::StartProbe(tls);
  auto local = grpc::interop::StartProbe(unix_cfg);
  for (const auto* r : {&h2c, &secure, &local}) {
    if (!r->ok()) {
      std::cerr << "probe server: " << r->error().Message() << "\n";
      return 1;
    }
  }
  std::cout << "h2c " << (*h2c)->addr << "\n"
            << "tls " << (*secure)->addr << " " << pki.ca << "\n"
            << "unix " << unix_cfg.net_addr.endpoint << std::endl;
  char c = 0;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
