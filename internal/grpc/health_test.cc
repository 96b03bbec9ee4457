// The health service through the gRPC layer: Check answers, and Watch
// streams the current status and every change until the call ends.

#include "internal/grpc/health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/queue.h"

namespace quarnel::grpc {
namespace {

using namespace std::chrono_literals;

// Builds one uncompressed gRPC message: a zero flag byte, the length in four big-endian bytes,
// then the payload. Five payload bytes give the prefix 00 00 00 00 05.
std::vector<uint8_t> MessageFrame(const std::string& msg) {
  std::string out(5, '\0');
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(msg.size() >> (24 - 8 * i));
  out += msg;
  return {out.begin(), out.end()};
}

HeaderList HealthCallHeaders(const std::string& method) {
  return {{":method", "POST"}, {":path", "/grpc.health.v1.Health/" + method}, {"content-type", "application/grpc"}};
}

// A stream whose response frames arrive in a queue, for a call running on
// another thread.
class QueueStream final : public Stream {
 public:
  QueueStream(HeaderList h, std::vector<uint8_t> body, Context ctx)
      : h_(std::move(h)), body_(std::move(body)), ctx_(std::move(ctx)) {}
  const HeaderList& RequestHeaders() const override { return h_; }
  Reader& RequestBody() override { return body_; }
  Error SendHeaders(const HeaderList& h, bool end) override {
    // Headers that also end the stream carry the status themselves, as for a call that ends
    // without any message. Plain response headers are not queued, so Next sees only messages and
    // the end.
    if (end) Push("end " + Status(h));
    return {};
  }
  Error SendData(std::span<const uint8_t> d) override {
    // One SendData per message: strip the prefix.
    Push(std::string(d.begin() + 5, d.end()));
    return {};
  }
  Error SendTrailers(const HeaderList& t) override {
    Push("end " + Status(t));
    return {};
  }
  Context StreamContext() const override { return ctx_; }
  Peer RemotePeer() const override { return {}; }

  // The next message decoded as a serving status, or the end's status.
  std::string Next() {
    // The limit turns a missing message into the value "timeout", which fails the comparison in
    // the test instead of blocking it.
    std::optional<std::string> m = out_.PopFor(10s);
    if (!m) return "timeout";
    // The marker cannot be mistaken for a message: an encoded response is empty or starts with
    // byte 0x08, not with 'e'.
    if (m->starts_with("end ")) return *m;
    std::optional<ServingStatus> st = DecodeHealthCheckResponse(*m);
    return st ? std::to_string(static_cast<int>(*st)) : "undecodable";
  }

 private:
  static std::string Status(const HeaderList& h) {
    for (const HeaderField& f : h) {
      if (f.name == "grpc-status") return f.value;
    }
    return "?";
  }
  void Push(std::string s) { out_.Push(std::move(s)); }

  HeaderList h_;
  BytesReader body_;
  Context ctx_;
  // Filled by the thread inside HandleStream and emptied by the test's thread, so it is the
  // hand-over point between them.
  BoundedQueue<std::string> out_{64};
};

TEST(HealthTest, Messages) {
  // Hand-written protobuf bytes of the two messages.
  EXPECT_EQ(EncodeHealthCheckRequest("svc"), std::string("\x0a\x03svc"));
  EXPECT_EQ(EncodeHealthCheckRequest(""), "");
  // After the service field comes tag 0x10, field 2 as a varint, with the value 1.
  EXPECT_EQ(DecodeHealthCheckRequest(std::string("\x0a\x03svc\x10\x01", 7)), "svc") << "unknown fields skipped";
  // The length byte promises five bytes but only three follow.
  EXPECT_EQ(DecodeHealthCheckRequest("\x0a\x05svc"), std::nullopt);
  // Tag 0x08 is field 1 as a varint; the string needs 0x0a, field 1 with a length.
  EXPECT_EQ(DecodeHealthCheckRequest("\x08\x01"), std::nullopt) << "service with the wrong wire type";
  EXPECT_EQ(EncodeHealthCheckResponse(ServingStatus::NotServing), "\x08\x02");
  // Zero is the protobuf default and is not written, so an empty message and Unknown stand for
  // each other.
  EXPECT_EQ(EncodeHealthCheckResponse(ServingStatus::Unknown), "");
  EXPECT_EQ(DecodeHealthCheckResponse(""), ServingStatus::Unknown);
  EXPECT_EQ(DecodeHealthCheckResponse("\x08\x03"), ServingStatus::ServiceUnknown);
}

class HealthServerTest : public ::testing::Test {
 protected:
  HealthServerTest() { server_.RegisterService(health_->Desc()); }

  // Runs Check through the server; "<grpc-status> <serving status>".
  std::string Check(const std::string& service) {
    // HandleStream runs on this thread, so the whole answer is in the stream when it returns.
    MemoryStream s(HealthCallHeaders("Check"), MessageFrame(EncodeHealthCheckRequest(service)));
    server_.HandleStream(s);
    std::string status = s.Find("grpc-status");
    if (status != "0") return status;
    // Only a successful call gets here, so a message follows the five-byte prefix.
    std::string body(s.data().begin() + 5, s.data().end());
    auto st = DecodeHealthCheckResponse(body);
    return "0 " + (st ? std::to_string(static_cast<int>(*st)) : "undecodable");
  }

  std::shared_ptr<HealthServer> health_ = std::make_shared<HealthServer>();
  Server server_;
};

TEST_F(HealthServerTest, Check) {
  EXPECT_EQ(Check(""), "0 1") << "the server as a whole starts serving";
  EXPECT_EQ(Check("a.Svc"), "5") << "an unknown service is NotFound";
  health_->SetServingStatus("a.Svc", ServingStatus::NotServing);
  EXPECT_EQ(Check("a.Svc"), "0 2");

  health_->Shutdown();
  EXPECT_EQ(Check(""), "0 2");
  health_->SetServingStatus("a.Svc", ServingStatus::Serving);
  EXPECT_EQ(Check("a.Svc"), "0 2") << "changes are ignored after Shutdown";
  health_->Resume();
  // The service was NotServing before Shutdown, so the 1 shows that Resume sets services to
  // Serving and does not restore their earlier status.
  EXPECT_EQ(Check("a.Svc"), "0 1");

  // Field 1 claims nine bytes and none follow, so decoding the request fails; 13 is Internal.
  MemoryStream bad(HealthCallHeaders("Check"), MessageFrame("\x0a\x09"));
  server_.HandleStream(bad);
  EXPECT_EQ(bad.Find("grpc-status"), "13");
}

TEST_F(HealthServerTest, WatchStreamsChangesUntilCanceled) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  QueueStream s(HealthCallHeaders("Watch"), MessageFrame(EncodeHealthCheckRequest("b.Svc")), ctx);
  // Watch blocks until its call ends, so it needs its own thread. The jthread is declared after
  // the stream and therefore joins before the stream is destroyed.
  std::jthread call([&] { server_.HandleStream(s); });

  // Read before the status is set: otherwise the watch might start after the change and never
  // report ServiceUnknown.
  EXPECT_EQ(s.Next(), "3") << "an unknown service is watched as ServiceUnknown";
  health_->SetServingStatus("b.Svc", ServingStatus::Serving);
  EXPECT_EQ(s.Next(), "1");
  health_->SetServingStatus("other", ServingStatus::NotServing);  // no message for another service
  health_->SetServingStatus("b.Svc", ServingStatus::Serving);     // nor for the same status
  health_->SetServingStatus("b.Svc", ServingStatus::NotServing);
  // Had either of the two silent changes sent a message, it would be read here in place of the 2.
  EXPECT_EQ(s.Next(), "2");
  health_->Resume();
  EXPECT_EQ(s.Next(), "1");
  cancel();
  EXPECT_EQ(s.Next(), "end 1") << "the call ends Canceled";
}

TEST_F(HealthServerTest, WatchEndsAtTheDeadline) {
  // The timeout "50m" means 50 milliseconds. The background context is never canceled, so only
  // this deadline can end the watch, with status 4, DeadlineExceeded.
  QueueStream s({{":method", "POST"},
                 {":path", "/grpc.health.v1.Health/Watch"},
                 {"content-type", "application/grpc"},
                 {"grpc-timeout", "50m"}},
                MessageFrame(EncodeHealthCheckRequest("")), Context::Background());
  std::jthread call([&] { server_.HandleStream(s); });
  EXPECT_EQ(s.Next(), "1");
  EXPECT_EQ(s.Next(), "end 4");
}

}  // namespace
}  // namespace quarnel::grpc
