// The `tcp_input` operator: listens on a TCP address (plain or TLS),
// accepts connections, cuts each connection's byte stream into tokens (one
// per line by default) and writes one entry per token to its outputs.
//
// One task serves the listener and every connection (an epoll loop over
// non-blocking sockets), so a connection costs no thread. Memory is
// bounded: a connection holds only the unfinished token it has read so far
// (nothing between tokens), at most `max_log_size` bytes (a client that
// never ends a line fills it and is cut off with "Scanner error"), and all
// connections together hold at most BufferBudget() bytes: a connection
// whose unfinished token no longer fits is closed with the warning
// "Buffer budget spent, closing connection". At most `max_connections`
// connections are admitted, kMaxConnectionsCeiling when it is 0.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "cfgmap/duration.h"
#include "component/telemetry/telemetry.h"
#include "config/configtls/configtls.h"
#include "extension/extensionauth/auth.h"
#include "lumbra/operator/helper/network.h"
#include "lumbra/operator/helper/operator.h"
#include "lumbra/split/split.h"
#include "lumbra/trim/trim.h"

namespace quarnel::input::tcp {

inline constexpr std::string_view kOperatorType = "tcp_input";
inline constexpr int64_t kDefaultMaxLogSize = 1024 * 1024;
inline constexpr int64_t kMinMaxLogSize = 64 * 1024;
// Connections admitted at once when `max_connections` is 0.
inline constexpr int64_t kMaxConnectionsCeiling = 4096;
// The buffer budget of all connections together, in tokens of
// `max_log_size`: BufferBudget() is this many (or `max_connections`, when
// lower) times `max_log_size`, 64 MiB with the defaults.
inline constexpr int64_t kBufferBudgetTokens = 64;
inline constexpr std::string_view kMeterName = "quarnel/lumbra/operator/input/tcp";

// Makes the split function for the chosen encoding.
using SplitFuncBuilder = std::function<Result<split::SplitFunc>(const split::Encoding& enc)>;

// The `multiline` keys.
struct MultilineConfig {
  std::string line_start_pattern{};
  std::string line_end_pattern{};
  bool omit_pattern = false;

  static cfgmap::FieldList<MultilineConfig> Fields() {
    return {cfgmap::Field("line_start_pattern", &MultilineConfig::line_start_pattern)
                .Doc("Regular expression that matches the first line of each record."),
            cfgmap::Field("line_end_pattern", &MultilineConfig::line_end_pattern)
                .Doc("Regular expression that matches the last line of each record."),
            cfgmap::Field("omit_pattern", &MultilineConfig::omit_pattern)
                .Doc("Remove the matched start or end pattern from the record.")};
  }
  split::Config ToSplit() const { return {line_start_pattern, line_end_pattern, omit_pattern}; }
};

struct BaseConfig {
  helper::ByteSize max_log_size{};               // key `max_log_size`; 1 MiB when 0
  std::string listen_address{};                  // key `listen_address`
  std::optional<configtls::ServerConfig> tls{};  // key `tls`
  bool add_attributes = false;                   // key `add_attributes`
  bool one_log_per_packet = false;               // key `one_log_per_packet`
  std::string encoding{"utf-8"};                 // key `encoding`
  MultilineConfig multiline{};                   // key `multiline`
  bool preserve_leading_whitespaces = false;     // key `preserve_leading_whitespaces`
  bool preserve_trailing_whitespaces = false;    // key `preserve_trailing_whitespaces`
  std::optional<helper::AuthConfig> auth{};      // key `auth`
  SplitFuncBuilder split_func_builder{};         // no key; the multiline split when unset
  int64_t max_connections = 0;                   // key `max_connections`
  cfgmap::Duration connection_idle_timeout{0};   // key `connection_idle_timeout`

  static cfgmap::FieldList<BaseConfig> Fields() {
    using B = BaseConfig;
    return {cfgmap::Field("max_log_size", &B::max_log_size)
                .Doc("Largest record, in bytes, its newline included (0: 1 MiB; at least 64 KiB). A longer record "
                     "ends its connection: it and what follows on the connection are not read, logged as "
                     "\"Scanner error\" (\"bufio.Scanner: token too long\"); the peer may connect again. With "
                     "one_log_per_packet, the bytes beyond it are dropped."),
            cfgmap::Field("listen_address", &B::listen_address).Doc("Address to listen on, host:port.").Required(),
            cfgmap::Field("tls", &B::tls).Doc("TLS of the listener; absent, plain TCP."),
            cfgmap::Field("add_attributes", &B::add_attributes)
                .Doc("Add the peer's and the listener's addresses as attributes."),
            cfgmap::Field("one_log_per_packet", &B::one_log_per_packet)
                .Doc("Take everything a connection sends, up to its end, as one record instead of splitting it."),
            cfgmap::Field("encoding", &B::encoding).Doc(split::EncodingDoc("the stream")),
            cfgmap::Field("multiline", &B::multiline).Doc("How records spanning lines are found."),
            cfgmap::Field("preserve_leading_whitespaces", &B::preserve_leading_whitespaces)
                .Doc("Keep white space at the start of each record."),
            cfgmap::Field("preserve_trailing_whitespaces", &B::preserve_trailing_whitespaces)
                .Doc("Keep white space at the end of each record."),
            cfgmap::Field("auth", &B::auth).Doc("Authentication of connections by an authenticator extension."),
            cfgmap::Field("max_connections", &B::max_connections).Doc("Most connections open at once; 0 is no limit."),
            cfgmap::Field("connection_idle_timeout", &B::connection_idle_timeout)
                .Doc("Close a connection idle for this long; 0 keeps it.")};
  }
  // Refuses an `encoding` that names no encoding, by its key.
  Error Validate() const;
};

struct Config final : helper::InputRecord<Config> {
  helper::InputConfig input = helper::NewInputConfig(std::string(kOperatorType), std::string(kOperatorType));
  BaseConfig base{};

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field(",squash", &Config::input, "InputConfig"),
            cfgmap::Field(",squash", &Config::base, "BaseConfig")};
  }

  // The listen address is looked up here, the wait ended by ctx.
  Result<operators::OperatorPtr> BuildWithin(const Context& ctx,
                                             const component::TelemetrySettings& settings) const override;
  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override {
    return BuildWithin(Context::Background(), settings);
  }
};

class Input final : public helper::InputOperator, public operators::HostSetter {
 public:
  ~Input() override;
  void SetHost(const std::shared_ptr<component::Host>& host) override { host_ = host; }
  Error Start(operators::Persister* persister) override;
  Error Stop() override;

  // The address the listener is bound to (the port chosen for port 0);
  // empty before Start.
  std::string BoundAddress() const;
  int64_t ActiveConnections() const { return active_.load(); }
  // The bytes all connections may hold together, and the bytes they hold.
  int64_t BufferBudget() const { return budget_; }
  int64_t BufferedBytes() const { return buffered_.load(); }

 private:
  friend struct Config;
  struct Conn;
  class Loop;

  void Run();
  void Accept(int fd);
  void StopResolver();

  // Handling a connection's bytes, on the loop's task.
  void OnReadable(Conn& c);
  // Cuts data into tokens and hands them on; the bytes consumed. A split
  // error is stored in *err.
  size_t Scan(Conn& c, std::string_view data, bool at_eof, Error* err);
  // The connection's end: what it holds is handed on (unless stopping), the
  // error (if any) is logged, and it is closed.
  void Finish(Conn& c, const Error& err);
  void Close(Conn& c);
  // Sizes the connection's buffer to what it holds; false when the budget
  // has no room for it.
  bool Fit(Conn& c);
  void HandleToken(Conn& c, std::string_view token);

  std::string address_;
  std::pair<sockaddr_storage, socklen_t> listen_at_{};  // address_ looked up
  int64_t max_log_size_ = kDefaultMaxLogSize;
  bool add_attributes_ = false;
  bool one_log_per_packet_ = false;
  split::Encoding encoding_ = split::Encoding::Utf8();
  split::SplitFunc split_;
  std::unique_ptr<helper::IPResolver> resolver_;
  std::optional<helper::AuthConfig> auth_;
  std::shared_ptr<component::Host> host_;
  std::shared_ptr<extensionauth::Server> auth_server_;
  std::shared_ptr<configtls::TLSContext> tls_;
  int64_t max_connections_ = 0;
  std::chrono::nanoseconds idle_timeout_{0};
  std::shared_ptr<telemetry::UpDownCounter<int64_t>> active_counter_;
  std::shared_ptr<telemetry::Counter<int64_t>> refused_counter_;

  int64_t budget_ = 0;

  int listen_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that ends the loop
  std::unique_ptr<Loop> loop_;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> active_{0};
  std::atomic<int64_t> buffered_{0};
  std::thread task_;
  bool started_ = false;
};

// Adds "tcp_input" to the process-wide operator registry.
void Register();

}  // namespace quarnel::input::tcp
