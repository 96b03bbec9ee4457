/*
 * Receives UDP datagrams, cuts each one into tokens and writes one entry per token. Build resolves
 * the address and prepares the split function; Start binds the socket and launches the tasks.
 * Without async, a single task reads and processes in turn; with it, readers pass datagrams to
 * processors through a bounded queue, and used buffers return to a pool, both guarded by mu_. Stop
 * depends on a strict order: wake the readers, join them, close the queue, join the processors,
 * and only then close the socket.
 */
#include "lumbra/operator/input/udp/udp.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/thread.h"
#include "lumbra/internal/metadata/metadata.h"
#include "lumbra/trim/trim.h"

namespace quarnel::input::udp {
namespace {

// Reads errno, so it must be called before anything else can overwrite it; Start, for example,
// builds its bind error before closing the socket.
Error SysError(std::string_view what) { return Errorf("{}: {}", what, std::strerror(errno)); }

}  // namespace

Error BaseConfig::Validate() const {
  if (auto enc = split::Encoding::Lookup(encoding); !enc.ok()) return cfgmap::AtField("encoding", enc.error());
  return {};
}

Result<operators::OperatorPtr> Config::BuildWithin(const Context& ctx,
                                                   const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Input>();
  if (Error err = op->Init(input, settings)) return err;
  if (base.listen_address.empty()) return Error::New("missing required parameter 'listen_address'");
  // Resolving here makes a bad address fail the build; Start then only binds the stored result.
  auto listen_at = helper::ResolveListenAddress(ctx, base.listen_address, SOCK_DGRAM);
  if (!listen_at.ok()) return Errorf("failed to resolve listen_address: {}", listen_at.error());
  auto enc = split::Encoding::Lookup(base.encoding);
  if (!enc.ok()) return enc.error();
  auto split_func = split::Func(base.multiline.ToSplit(), enc.value(), true, kMaxUDPSize);
  if (!split_func.ok()) return split_func.error();
  trim::Config trim_cfg{base.preserve_leading_whitespaces, base.preserve_trailing_whitespaces};
  op->split_ = trim::WithFunc(std::move(split_func).value(), trim_cfg.Func());
  if (base.add_attributes) op->resolver_ = std::make_unique<helper::IPResolver>();
  if (base.async) {
    // Works on a copy, so the configuration stays as given. Readers and processors below 1 become
    // 1, and a queue length below 1 becomes 100: {0, 4, 0} gives 1 reader, 4 processors and 100
    // slots. A length of 0 would leave ReaderTask waiting forever for room.
    AsyncConfig a = *base.async;
    if (a.readers < 1) a.readers = 1;
    if (a.processors < 1) a.processors = 1;
    if (a.max_queue_length < 1) a.max_queue_length = 100;
    op->async_ = a;
  }
  // The gate is read once, so an operator keeps the same attribute names for its whole life.
  op->stable_attributes_ = lumbra::metadata::UdpUseStableNetworkAttributesGate().IsEnabled();
  op->address_ = base.listen_address;
  op->listen_at_ = *listen_at;
  op->add_attributes_ = base.add_attributes;
  op->one_log_per_packet_ = base.one_log_per_packet;
  op->encoding_ = enc.value();
  return operators::OperatorPtr(op);
}

Input::~Input() {
  (void)Stop();
  // Stop returns early for an input that was never started, before it reaches the resolver, so the
  // resolver is stopped here as well.
  if (resolver_) resolver_->Stop();
}

Error Input::Start(operators::Persister*) {
  int fd = ::socket(listen_at_.first.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("failed to open connection: {}", SysError("socket"));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&listen_at_.first), listen_at_.second) != 0) {
    Error err = SysError("listen udp " + address_);
    ::close(fd);
    return Errorf("failed to open connection: {}", err);
  }
  fd_ = fd;
  started_ = true;
  auto [ctx, cancel] = Context::Background().WithCancel();
  write_ctx_ = ctx;
  cancel_write_ = cancel;
  // One buffer serves every datagram, since the next read starts only after the last one is
  // processed. The task is stored in processors_, so Stop joins it in its second loop.
  if (!async_) {
    processors_.emplace_back([this] {
      NameThisThread("udp-input");
      Datagram d;
      d.buf.resize(kMaxUDPSize);
      while (ReadOne(d)) ProcessDatagram(d);
    });
    return {};
  }
  for (int64_t i = 0; i < async_->readers; ++i)
    readers_.emplace_back([this] {
      NameThisThread("udp-reader");
      ReaderTask();
    });
  for (int64_t i = 0; i < async_->processors; ++i)
    processors_.emplace_back([this] {
      NameThisThread("udp-processor");
      ProcessorTask();
    });
  return {};
}

std::string Input::BoundAddress() const {
  // fd_ is -1 both before Start and after Stop. In between, the address comes from the socket
  // itself, so a configured port 0 shows as the port the kernel chose.
  if (fd_ < 0) return {};
  const helper::Endpoint e = helper::LocalEndpoint(fd_);
  return e.ok ? helper::JoinHostPort(e.ip, e.port) : std::string();
}

bool Input::ReadOne(Datagram& d) {
  for (;;) {
    // recvfrom overwrites the length with the sender's actual address size, so it is reset before
    // each attempt, including a retry after EINTR.
    d.from_len = sizeof d.from;
    ssize_t n = ::recvfrom(fd_, d.buf.data(), d.buf.size(), 0, reinterpret_cast<sockaddr*>(&d.from), &d.from_len);
    // Checked before the result, because the shutdown in Stop can end the read with either a value
    // or an error; neither may then be processed or logged.
    if (stopping_.load()) return false;
    // A length of 0 is a valid empty datagram, not an end of stream as it would be on TCP.
    if (n >= 0) {
      d.length = static_cast<size_t>(n);
      return true;
    }
    if (errno == EINTR) continue;
    Logger().Error("Failed reading messages", {ErrorField(SysError("read udp " + address_))});
    return false;
  }
}

void Input::ReaderTask() {
  for (;;) {
    std::unique_ptr<Datagram> d;
    {
      std::lock_guard lock(mu_);
      // A new buffer is made only when the pool is empty, that is, when all the others are queued
      // or in a task's hands. Their number is therefore bounded by the queue length plus the
      // readers and processors.
      if (!pool_.empty()) {
        d = std::move(pool_.back());
        pool_.pop_back();
      }
    }
    if (!d) {
      d = std::make_unique<Datagram>();
      d->buf.resize(kMaxUDPSize);
    }
    if (!ReadOne(*d)) return;
    std::unique_lock lock(mu_);
    // A full queue holds the reader here, so it takes nothing more from the socket. The wait need
    // not look at stopping_: Stop joins the readers while the processors are still running, and
    // these keep making room.
    not_full_.wait(lock, [&] { return queue_.size() < static_cast<size_t>(async_->max_queue_length); });
    queue_.push_back(std::move(d));
    not_empty_.notify_one();
  }
}

void Input::ProcessorTask() {
  for (;;) {
    std::unique_ptr<Datagram> d;
    {
      std::unique_lock lock(mu_);
      not_empty_.wait(lock, [&] { return !queue_.empty() || queue_closed_; });
      // Reached with an empty queue only once it is closed, so datagrams queued before Stop are
      // still taken out first.
      if (queue_.empty()) return;
      d = std::move(queue_.front());
      queue_.pop_front();
      not_full_.notify_one();
    }
    ProcessDatagram(*d);
    std::lock_guard lock(mu_);
    pool_.push_back(std::move(d));
  }
}

void Input::ProcessDatagram(Datagram& d) {
  // Trailing control bytes are dropped before splitting, so "x\r\n" shrinks from 3 bytes to 1. The
  // unsigned cast matters: as a signed char, the last byte of a UTF-8 character would be negative
  // and would be cut off too.
  size_t n = d.length;
  while (n > 0 && static_cast<unsigned char>(d.buf[n - 1]) < 0x20) --n;
  std::string_view data(d.buf.data(), n);
  if (one_log_per_packet_) {
    HandleToken(data, d);
    return;
  }
  while (true) {
    // The splitter is first asked as if more data could follow, then again as if at the end, since
    // a datagram is complete by itself. For "a\nb" with line splitting, the first call yields "a"
    // and advances 2; "b" has no newline and comes from the second call.
    split::Answer a = split_(data, false);
    if (a.Nothing()) a = split_(data, true);
    if (a.err) {
      Logger().Error("Scanner error", {ErrorField(a.err)});
      return;
    }
    // An advance past the end of the data would make remove_prefix undefined, so it ends the
    // datagram.
    if (a.Nothing() || a.advance > data.size()) return;
    data.remove_prefix(a.advance);
    // The token may be a view into d.buf; moving data forward does not touch those bytes, so it
    // stays valid here.
    if (a.token) HandleToken(*a.token, d);
    if (a.advance == 0 && a.token) return;  // a final token that consumed nothing
  }
}

void Input::HandleToken(std::string_view token, const Datagram& d) {
  auto text = encoding_.Decode(token);
  if (!text.ok()) {
    Logger().Error("Failed to decode data", {ErrorField(text.error())});
    return;
  }
  auto made = NewEntry(entry::Value(std::move(text).value()));
  if (!made.ok()) {
    Logger().Error("Failed to create entry", {ErrorField(made.error())});
    return;
  }
  entry::EntryPtr e = std::move(made).value();
  if (add_attributes_) {
    entry::Map& attrs = e->EnsureAttributes();
    attrs.Put(stable_attributes_ ? "network.transport" : "net.transport", stable_attributes_ ? "udp" : "IP.UDP");
    // fd_ can be used from this task because Stop closes it only after joining the processors.
    if (const helper::Endpoint local = helper::LocalEndpoint(fd_); local.ok) {
      attrs.Put(stable_attributes_ ? "network.local.address" : "net.host.ip", local.ip);
      attrs.Put(stable_attributes_ ? "server.port" : "net.host.port", local.port);
      attrs.Put(stable_attributes_ ? "server.address" : "net.host.name", resolver_->GetHostFromIP(local.ip));
    }
    if (const helper::Endpoint peer = helper::DescribeAddress(d.from, d.from_len); peer.ok) {
      attrs.Put(stable_attributes_ ? "network.peer.address" : "net.peer.ip", peer.ip);
      attrs.Put(stable_attributes_ ? "client.port" : "net.peer.port", peer.port);
      attrs.Put(stable_attributes_ ? "client.address" : "net.peer.name", resolver_->GetHostFromIP(peer.ip));
    }
  }
  if (Error err = Write(write_ctx_, std::move(e))) {
    Logger().Error("Failed to write entry", {ErrorField(err)});
  }
}

Error Input::Stop() {
  if (!started_ || stopped_) return {};
  stopped_ = true;
  // Must be set before the shutdown, so that a read woken by it finds the flag and ends quietly
  // instead of logging an error.
  stopping_ = true;
  // Wakes every pending read and hand-over; the socket is closed once no
  // task uses it.
  ::shutdown(fd_, SHUT_RDWR);
  if (resolver_) resolver_->Stop();  // a lookup a reader waits for ends now
  if (cancel_write_) cancel_write_();
  for (auto& t : readers_) t.join();
  {
    std::lock_guard lock(mu_);
    // Set only after the readers are joined, so nothing can be queued behind a processor that has
    // already left. Changing it under mu_ keeps a processor from missing the wake-up between its
    // check and its wait.
    queue_closed_ = true;
  }
  not_empty_.notify_all();
  for (auto& t : processors_) t.join();
  if (::close(fd_) != 0) Logger().Error("failed to close UDP connection", {ErrorField(SysError("close"))});
  fd_ = -1;
  return {};
}

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: udp_input
listen_address: 127.0.0.1:54525
)";

void Register() {
  operators::Register(
      std::string(kOperatorType), [] { return std::make_unique<Config>(); }, kExample);
}

}  // namespace quarnel::input::udp
