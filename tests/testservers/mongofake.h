// A MongoDB server double for tests, on a free loopback port: it answers a
// client's handshake (OP_QUERY isMaster and hello) and then OP_MSG commands
// from a table of replies written as Extended JSON, and records every
// command it received. The documents are made and read with libbson.
//
//   testservers::MongoFake fake;                       // started, shapes of 7.0
//   fake.SetReply("serverStatus", R"({"ok": 1, "host": "db1:27017"})");
//   fake.SetError("dbStats", 13, "not authorized");
//   fake.SetAggregateCursor("$currentOp", {R"({"opid": 1, ...})"}, 2);   // firstBatch, then getMore
//   ... fake.Commands() ... // {"db", "name", the command as relaxed JSON}
//
// With TLSOptions it speaks TLS only, with test certificates made for it:
// MongoFake fake(MongoFake::TLSOptions{}); cfg.tls.config.ca_file = fake.CAFile();
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/certificates.h"
#include "internal/base/testing/tempdir.h"

typedef struct ssl_ctx_st SSL_CTX;  // NOLINT: the C library's own name

namespace quarnel::testservers {

class MongoFake {
 public:
  struct Command {
    std::string db;
    std::string name;
    std::string json;  // relaxed Extended JSON, as received
  };
  // How the double treats a command: answer, close the connection halfway
  // through the reply, never answer, or answer with bytes that are no
  // message.
  enum class Behaviour { Answer, CloseMidReply, Silent, Garbage };

  struct TLSOptions {
    // subjectAltName of the server's certificate (signed by CAFile()).
    std::string server_names = "IP:127.0.0.1,DNS:localhost";
    bool require_client_cert = false;  // signed by CAFile(); without one the handshake fails
    bool tls12_only = false;           // TLS 1.2 at most
    bool stall = false;                // accepts connections and never answers a handshake
  };

  // maxWireVersion of the handshake: 7 (4.0), 9 (4.4), 21 (7.0).
  explicit MongoFake(int max_wire_version = 21);
  // TLS only; throws when the certificates cannot be made.
  explicit MongoFake(const TLSOptions& tls, int max_wire_version = 21);
  ~MongoFake();
  MongoFake(const MongoFake&) = delete;
  MongoFake& operator=(const MongoFake&) = delete;

  int Port() const { return port_; }
  // TLS: the CA that signed the server's and the client's certificates,
  // another CA that signed nothing, and the client's certificate
  // (subject "CN=quarnel-client") and key.
  std::string CAFile() const { return certs_.CAFile(); }
  std::string OtherCAFile() const { return certs_.OtherCAFile(); }
  std::string ClientCertFile() const { return certs_.ClientCertFile(); }
  std::string ClientKeyFile() const { return certs_.ClientKeyFile(); }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  // The reply to a command by name (its first key), on any database or on
  // one ("db.name" takes precedence). A function reply sees the database
  // and the command's JSON.
  void SetReply(const std::string& name, const std::string& json);
  void SetReplyFn(const std::string& name,
                  std::function<std::string(const std::string& db, const std::string& cmd)> fn);
  void SetError(const std::string& name, int code, const std::string& message);
  // Answers an aggregation whose command JSON holds `marker` ("$currentOp",
  // "system.profile") with a cursor over the documents (JSON objects),
  // batch_size to a batch: the first batch in the reply, the others to
  // getMore; killCursors closes it. Takes precedence over an "aggregate"
  // reply; a "getMore" reply (SetError) takes precedence over its batches.
  void SetAggregateCursor(const std::string& marker, std::vector<std::string> docs, size_t batch_size = 101);
  // Cursors closed by killCursors, and those a client left open.
  int KilledCursors() const;
  int OpenCursors() const;
  void SetBehaviour(const std::string& name, Behaviour b);

  // Replies of a standalone server of version 7.0 ("host" db1:27017): the
  // databases admin, app and local, app's collections users and a view
  // (code 40602 for its index statistics), no replication (code 76, and 26
  // for the oplog), nothing running ($currentOp), the profiler off and an
  // empty global log.
  void SetStandalone70();

  std::vector<Command> Commands() const;
  std::vector<std::string> CommandNames() const;
  void ClearCommands();
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }
  // Closes every open connection (the listener stays).
  void DropConnections();
  // From now on a connection must log in with SCRAM-SHA-256 as user with
  // password (salt and 4096 iterations of the double's own) before any
  // command but the handshake; others get code 13.
  void RequireLogin(const std::string& user, const std::string& password);
  // Logins that succeeded and failed.
  int Logins() const { return logins_.load(); }
  int FailedLogins() const { return failed_logins_.load(); }

 private:
  void Listen();
  void MakeTLSContext(const TLSOptions& tls);
  void Accept();
  void Serve(int fd);
  struct Scram;
  std::string Sasl(Scram& st, const std::string& name, const uint8_t* doc, size_t len);
  std::string Reply(const std::string& db, const std::string& name, const std::string& json, Behaviour& b);

  fstest::TempDir certs_dir_{"quarnel-mongofake"};
  certtest::TestCertificates certs_{certs_dir_.Path()};
  SSL_CTX* tls_ = nullptr;
  bool stall_ = false;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  int max_wire_version_;
  std::atomic<int> connections_{0};
  std::atomic<int> logins_{0};
  std::atomic<int> failed_logins_{0};
  std::string user_, password_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<std::string, std::function<std::string(const std::string&, const std::string&)>> replies_;
  std::map<std::string, Behaviour> behaviours_;
  struct CursorSource {
    std::string marker;
    std::vector<std::string> docs;
    size_t batch_size = 101;
  };
  struct OpenCursor {
    std::string ns;
    std::vector<std::string> docs;  // not yet sent
    size_t batch_size = 101;
  };
  std::vector<CursorSource> cursor_sources_;
  std::map<int64_t, OpenCursor> cursors_;
  int64_t next_cursor_id_ = 1000;
  int killed_cursors_ = 0;
  // The reply of a cursor command ("" when none applies); mu_ held.
  std::string CursorReply(const std::string& db, const std::string& name, const std::string& json);
  std::vector<Command> commands_;
  std::vector<int> open_fds_;
  std::thread acceptor_;
  std::vector<std::thread> servers_;
};

}  // namespace quarnel::testservers
