// What an export gives back to the system on jemalloc, the agent's
// allocator: the pages of a large encoding it no longer sends, and not the
// other pages freed meanwhile, which the next batch is built in.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "exporter/exporterhelper/exporter.h"
#include "internal/base/allocator.h"
#include "tests/telemetrytest/recording.h"

namespace quarnel::exporterhelper {
namespace {

struct Dummy {
  static cfgmap::FieldList<Dummy> Fields() { return {}; }
};

tlog::Logs MakeLogs(int n) {
  tlog::Logs logs = tlog::NewLogs();
  auto records = logs.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
  for (int i = 0; i < n; ++i) records.AppendEmpty().Body().SetStr("r");
  return logs;
}

// The share of the whole pages inside [p, p + n) that are resident.
double Resident(const void* p, size_t n) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t first = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t last = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
  std::vector<unsigned char> vec((last - first) / page);
  if (mincore(reinterpret_cast<void*>(first), last - first, vec.data()) != 0) return -1;
  size_t in = 0;
  for (unsigned char v : vec) in += v & 1;
  return static_cast<double>(in) / static_cast<double>(vec.size());
}

// Below jemalloc's threshold for blocks of an arena of their own, above the
// size that counts as a large release.
constexpr size_t kBlock = size_t{6} << 20;

// A request encoded into a large block and finished either into other bytes
// (as a compressor does) or into the encoding itself (no compression).
// Inside the finish, another large block is written and freed, as the
// records of a batch are. When the request is sent: a compressed request's
// encoding has no resident page left, the body sent is whole, and the
// other freed block's pages are still resident in either case.
TEST(ExporterPagesTest, OnlyAnEncodingNoLongerSentGivesItsPagesBack) {
  ASSERT_TRUE(allocator::IsJemalloc()) << "this test binary links jemalloc";
  for (const bool compress : {true, false}) {
    SCOPED_TRACE(compress ? "compressed" : "sent as encoded");
    const uint8_t* encoding = nullptr;
    const uint8_t* other = nullptr;
    double encoding_resident = -1;
    double other_resident = -1;
    bool body_whole = false;
    EncodeOnce<tlog::Logs> push;
    push.encode = [&](const tlog::Logs&, size_t) -> Result<SharedBytes> {
      SharedBytes bytes(std::vector<uint8_t>(kBlock, 'e'));
      encoding = bytes.data();
      return bytes;
    };
    push.finish = [&](SharedBytes bytes) -> Result<EncodedBody> {
      {
        auto freed = std::make_unique<uint8_t[]>(kBlock);
        std::memset(freed.get(), 'o', kBlock);
        other = freed.get();
      }
      if (!compress) return EncodedBody{.bytes = std::move(bytes), .content_encoding = ""};
      return EncodedBody{.bytes = SharedBytes(std::vector<uint8_t>(64, 'z')), .content_encoding = "gzip"};
    };
    push.send = [&](const Context&, const EncodedBody& body) {
      encoding_resident = Resident(encoding, kBlock);
      other_resident = Resident(other, kBlock);
      const uint8_t want = compress ? 'z' : 'e';
      body_whole = body.bytes.size() == (compress ? 64 : kBlock);
      for (uint8_t b : body.bytes) body_whole = body_whole && b == want;
      return Error();
    };
    component::CreateSettings set;
    set.id = component::MustNewID("otlp_http");
    set.telemetry.logger = Logger(std::make_shared<ObserverCore>());
    auto exp = NewLogs(Context::Background(), set, component::NewConfig(Dummy{}), push);
    ASSERT_TRUE(exp.ok()) << exp.error().Message();
    ASSERT_FALSE(exp.value()->Start(Context::Background(), nullptr));
    ASSERT_FALSE(exp.value()->ConsumeLogs(Context::Background(), MakeLogs(3)));
    ASSERT_FALSE(exp.value()->Shutdown(Context::Background()));
    EXPECT_TRUE(body_whole);
    if (compress) {
      EXPECT_EQ(encoding_resident, 0.0);
    } else {
      EXPECT_EQ(encoding_resident, 1.0);
    }
    // A few pages may have been taken again by small allocations since.
    EXPECT_GT(other_resident, 0.9);
  }
}

}  // namespace
}  // namespace quarnel::exporterhelper
