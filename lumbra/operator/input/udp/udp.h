// The `udp_input` operator: receives datagrams on one address, cuts each
// into tokens (by default the whole datagram is one token) and writes one
// entry per token. One task reads and processes, or, with `async`, reader
// tasks hand datagrams to processor tasks through a bounded queue.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lumbra/operator/helper/network.h"
#include "lumbra/operator/helper/operator.h"
#include "lumbra/operator/input/tcp/tcp.h"
#include "lumbra/split/split.h"

namespace quarnel::input::udp {

inline constexpr std::string_view kOperatorType = "udp_input";
// The largest datagram, read buffer and token.
inline constexpr size_t kMaxUDPSize = 64 * 1024;
// The default `line_end_pattern`: never matches, so a datagram is one token.
inline constexpr std::string_view kDefaultLineEndPattern = ".^";

struct AsyncConfig {
  int64_t readers = 1;             // key `readers`; below 1 becomes 1
  int64_t processors = 1;          // key `processors`; below 1 becomes 1
  int64_t max_queue_length = 100;  // key `max_queue_length`; below 1 becomes 100

  static cfgmap::FieldList<AsyncConfig> Fields() {
    return {cfgmap::Field("readers", &AsyncConfig::readers).Doc("Threads reading from the socket."),
            cfgmap::Field("processors", &AsyncConfig::processors).Doc("Threads turning packets into records."),
            cfgmap::Field("max_queue_length", &AsyncConfig::max_queue_length)
                .Doc("Most packets waiting between readers and processors.")};
  }
};

struct BaseConfig {
  std::string listen_address{};                                             // key `listen_address`
  bool one_log_per_packet = false;                                          // key `one_log_per_packet`
  bool add_attributes = false;                                              // key `add_attributes`
  std::string encoding{"utf-8"};                                            // key `encoding`
  tcp::MultilineConfig multiline{"", std::string(kDefaultLineEndPattern)};  // key `multiline`
  bool preserve_leading_whitespaces = false;                                // key `preserve_leading_whitespaces`
  bool preserve_trailing_whitespaces = false;                               // key `preserve_trailing_whitespaces`
  std::optional<AsyncConfig> async{};                                       // key `async`

  static cfgmap::FieldList<BaseConfig> Fields() {
    using B = BaseConfig;
    return {cfgmap::Field("listen_address", &B::listen_address).Doc("Address to listen on, host:port.").Required(),
            cfgmap::Field("one_log_per_packet", &B::one_log_per_packet)
                .Doc("Take each datagram as one record, without splitting or trimming."),
            cfgmap::Field("add_attributes", &B::add_attributes)
                .Doc("Add the peer's and the listener's addresses as attributes."),
            cfgmap::Field("encoding", &B::encoding).Doc(split::EncodingDoc("the packets")),
            cfgmap::Field("multiline", &B::multiline).Doc("How records spanning lines are found."),
            cfgmap::Field("preserve_leading_whitespaces", &B::preserve_leading_whitespaces)
                .Doc("Keep white space at the start of each record."),
            cfgmap::Field("preserve_trailing_whitespaces", &B::preserve_trailing_whitespaces)
                .Doc("Keep white space at the end of each record."),
            cfgmap::Field("async", &B::async)
                .Doc("Read and process packets on separate threads; absent, one thread does both.")};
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

  // Corrects the `async` values below 1 in the configuration it builds
  // from. The listen address is looked up here, the wait ended by ctx.
  Result<operators::OperatorPtr> BuildWithin(const Context& ctx,
                                             const component::TelemetrySettings& settings) const override;
  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override {
    return BuildWithin(Context::Background(), settings);
  }
};

class Input final : public helper::InputOperator {
 public:
  ~Input() override;
  Error Start(operators::Persister* persister) override;
  // Runs once; datagrams already queued are processed before it returns.
  Error Stop() override;

  // The bound address (the port chosen for port 0); empty before Start.
  std::string BoundAddress() const;
  const std::optional<AsyncConfig>& Async() const { return async_; }

 private:
  friend struct Config;
  struct Datagram {
    std::vector<char> buf;
    size_t length = 0;
    sockaddr_storage from{};
    socklen_t from_len = 0;
  };

  // False when the read failed (the task ends).
  bool ReadOne(Datagram& d);
  void ProcessDatagram(Datagram& d);
  void HandleToken(std::string_view token, const Datagram& d);
  void ReaderTask();
  void ProcessorTask();

  std::string address_;
  std::pair<sockaddr_storage, socklen_t> listen_at_{};  // address_ looked up
  bool add_attributes_ = false;
  bool stable_attributes_ = false;
  bool one_log_per_packet_ = false;
  std::optional<AsyncConfig> async_;
  split::Encoding encoding_ = split::Encoding::Utf8();
  split::SplitFunc split_;
  std::unique_ptr<helper::IPResolver> resolver_;

  int fd_ = -1;
  // Ends a hand-over that waits for the pipeline when Stop is called.
  Context write_ctx_ = Context::Background();
  Context::CancelFunc cancel_write_;
  std::atomic<bool> stopping_{false};
  bool started_ = false;
  bool stopped_ = false;
  std::vector<std::thread> readers_;
  std::vector<std::thread> processors_;

  // Asynchronous mode: the queue and the pool of buffers.
  std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<std::unique_ptr<Datagram>> queue_;
  bool queue_closed_ = false;
  std::vector<std::unique_ptr<Datagram>> pool_;
};

// Adds "udp_input" to the process-wide operator registry.
void Register();

}  // namespace quarnel::input::udp
