// A small Redis client speaking RESP2 over one TCP (or Unix) connection,
// optionally inside TLS (config/configtls): it authenticates ("AUTH user
// pass" or "AUTH pass") right after connecting and sends one command at a
// time. Every step is bounded: the dial, each read and each write by their
// time-outs, and all of them by the caller's context (its deadline and
// cancellation). A failed request closes the connection; the next request
// dials again.
//
// Replies: simple strings, errors, integers and bulk strings; arrays are
// refused. A bulk string longer than the reply cap is refused from its
// header, before any of it is read.
//
// Error texts: "redis: reply of %d bytes is over the limit of %d bytes",
// "redis: reply line is over %d bytes", "redis: invalid reply type %q",
// "redis: invalid bulk length %q", "redis: invalid integer reply %q",
// "redis: array replies are not supported", "redis: reply line does not
// end in CRLF", "redis: connection closed by the server", "redis: read
// timeout", "redis: write timeout", "redis: TLS handshake with %s failed:
// %s", "redis: authentication failed: <the server's error>"; an error
// reply is returned as its text ("ERR unknown command ..."). The password
// never appears in an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "config/confignet/confignet.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::configtls {
class TLSContext;
}

namespace quarnel::redisreceiver::resp {

inline constexpr size_t kDefaultMaxReplyBytes = size_t{64} << 20;
inline constexpr size_t kMaxLineBytes = size_t{64} << 10;

enum class ReplyKind : uint8_t { SimpleString, Error, Integer, Bulk, Null };

struct Reply {
  ReplyKind kind = ReplyKind::Null;
  std::string_view text{};  // simple string, error or bulk body (points into the parsed buffer)
  int64_t integer = 0;
};

// What ParseReply found at the start of a buffer.
struct Parsed {
  size_t consumed = 0;  // 0: the reply is not complete yet
  // When not complete: the least number of bytes the buffer must hold for
  // the reply to be complete (known once a bulk header has been read).
  size_t need = 0;
  Reply reply{};
};

// Parses one reply from the start of in. A bulk length above max_reply or a
// line above kMaxLineBytes fails before its bytes have arrived.
Result<Parsed> ParseReply(std::string_view in, size_t max_reply = kDefaultMaxReplyBytes);

// The command as RESP2 sends it: an array of bulk strings.
std::string EncodeCommand(std::span<const std::string_view> args);

struct Options {
  confignet::AddrConfig addr{};  // transport and endpoint
  std::string username{};
  std::string password{};
  std::shared_ptr<const configtls::TLSContext> tls{};  // null: plain text
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds read_timeout{3000};
  std::chrono::milliseconds write_timeout{3000};
  size_t max_reply_bytes = kDefaultMaxReplyBytes;
};

class Client {
 public:
  explicit Client(Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends args as one command and returns the reply's text (a simple or
  // bulk string, an integer in decimal; empty for a null bulk). An error
  // reply fails with its text. Connects (and authenticates) first when no
  // connection is open.
  Result<std::string> Do(const Context& ctx, std::span<const std::string_view> args);
  // Closes the connection; the next Do connects again.
  Error Close();
  bool Connected() const;

 private:
  struct Conn;
  // error_reply: set when the server answered with an error.
  Result<std::string> DoOn(const Context& ctx, std::span<const std::string_view> args, bool* error_reply);
  Error Connect(const Context& ctx);

  Options opts_;
  std::unique_ptr<Conn> conn_;
};

}  // namespace quarnel::redisreceiver::resp
