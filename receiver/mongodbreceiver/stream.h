// The client's connections: a libmongoc stream of our own (mongoc_stream_t)
// over a socket we open, with TLS inside an OpenSSL session made from the
// configtls context, so every `tls` setting acts as it does for the other
// clients (roots, client certificate and its reloading, versions, cipher
// suites, curves, server name, insecure_skip_verify). libmongoc's own TLS
// is never used. The open sockets are known (LiveSockets), so that a call
// whose context is cancelled can be cut short from another thread.
//
// The initiator (given to mongoc_client_set_stream_initiator) connects and
// completes the handshake (with TLS) within the connect timeout; it verifies the
// server's certificate and name (the host as libmongoc names it, or
// `server_name_override`), also sent as SNI, unless insecure_skip_verify.
// Reads and writes then follow libmongoc's timeouts (milliseconds, -1
// without limit, 0 without waiting) on the non-blocking socket.
//
// Error texts (in libmongoc's error of the server): "dial tcp <host:port>:
// ..." (confignet), "TLS handshake with <host:port> timed out after <n>ms",
// "TLS handshake with <host:port> failed: <reason>", the reason of a
// refused certificate being "certificate verify failed: <OpenSSL's text>"
// ("unable to get local issuer certificate", "hostname mismatch" ...).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::configtls {
class TLSContext;
struct Config;
}  // namespace quarnel::configtls

namespace quarnel::mongodbreceiver {

// libmongoc's and libbson's types the initiator sees, declared here as
// client.cc declares the rest of their API: bson_error_t,
// mongoc_host_list_t (mongoc-host-list.h), and opaque URIs and streams.
struct BsonError {
  uint32_t domain;
  uint32_t code;
  char message[504];
};
struct MongocHostList {
  MongocHostList* next;
  char host[256];
  char host_and_port[262];
  uint16_t port;
  int family;
  void* padding[4];
};
struct MongocUri;
struct MongocStream;

// The sockets of a client's open streams. Abort shuts every one down, so
// that the library's waits on them end at once, and refuses new ones until
// Resume.
class LiveSockets {
 public:
  // False (nothing added) while aborted.
  bool Add(int fd);
  void Remove(int fd);
  void Abort();
  void Resume();
  bool Aborted();
  // Ended by Abort: connections being made (their name lookup included)
  // wait under it.
  Context DialContext();

 private:
  std::mutex mu_;
  std::set<int> fds_;
  bool aborted_ = false;
  Context dial_ctx_ = Context::Background();
  Context::CancelFunc cancel_dial_;
};

// What the initiator connects with; outlives the client it is given to.
struct StreamOptions {
  std::shared_ptr<const configtls::TLSContext> tls{};  // none: plain TCP
  std::chrono::milliseconds connect_timeout{10000};    // libmongoc's default connectTimeoutMS
  std::shared_ptr<LiveSockets> live = std::make_shared<LiveSockets>();
};

// mongoc_stream_initiator_t: a connection to host (inside TLS when options,
// a StreamOptions, has a TLS context); null, with error filled, when it
// cannot be made or the client's sockets are aborted.
MongocStream* InitiateStream(const MongocUri* uri, const MongocHostList* host, void* options, BsonError* error);

// The subject of the client certificate (cert_pem, else cert_file's first
// certificate) in RFC 2253 form ("CN=agent,O=example"): the user of
// MONGODB-X509 when no username is configured. Fails with "cannot read the
// client certificate: ..." or "no certificate in the client certificate PEM".
Result<std::string> CertificateSubject(const configtls::Config& cfg);

}  // namespace quarnel::mongodbreceiver
