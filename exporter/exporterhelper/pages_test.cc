// What an export gives back to the system on jemalloc, the agent's
// allocator, once its body is made: the pages of a large request it let go
// itself, and not those the sending thread let go, which the next batch is
// built in.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "exporter/exporterhelper/exporter.h"
#include "exporter/exporterhelper/logs_testing.h"
#include "internal/base/allocator.h"
#include "tests/telemetrytest/recording.h"

namespace quarnel::exporterhelper {
namespace {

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

// A request encoded into a large block, with another large block written
// and freed beside it, as a batch's records are when it is encoded. What
// is resident when the request is sent: an encoding finished into other
// bytes (as a compressor does) is gone; one sent as it is stays whole, and
// when it was made before the request was queued (on the sending thread,
// which builds the next batch) the other freed pages stay for reuse. One
// encoded by the attempt itself let its records go there: both go.
TEST(ExporterPagesTest, AnExportGivesBackWhatItLetGo) {
  ASSERT_TRUE(allocator::IsJemalloc()) << "this test binary links jemalloc";
  struct Case {
    const char* name;
    bool ahead;     // a memory queue bounding unencoded bytes: encoded before it is queued
    bool compress;  // the body is other bytes
    double encoding_resident;
    bool other_stays;
  };
  const Case cases[] = {
      {"encoded ahead, compressed", true, true, 0.0, false},
      {"encoded ahead, sent as encoded", true, false, 1.0, true},
      {"encoded by the attempt, sent as encoded", false, false, 1.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t* encoding = nullptr;
    const uint8_t* other = nullptr;
    double encoding_resident = -1;
    double other_resident = -1;
    bool body_whole = false;
    EncodeOnce<tlog::Logs> push;
    push.encode = [&](const tlog::Logs&, size_t) -> Result<SharedBytes> {
      SharedBytes bytes(std::vector<uint8_t>(kBlock, 'e'));
      encoding = bytes.data();
      auto freed = std::make_unique<uint8_t[]>(kBlock);
      std::memset(freed.get(), 'o', kBlock);
      other = freed.get();
      return bytes;
    };
    push.finish = [&](SharedBytes bytes) -> Result<EncodedBody> {
      if (!c.compress) return EncodedBody{.bytes = std::move(bytes), .content_encoding = ""};
      return EncodedBody{.bytes = SharedBytes(std::vector<uint8_t>(64, 'z')), .content_encoding = "gzip"};
    };
    push.send = [&](const Context&, const EncodedBody& body) {
      encoding_resident = Resident(encoding, kBlock);
      other_resident = Resident(other, kBlock);
      const uint8_t want = c.compress ? 'z' : 'e';
      body_whole = body.bytes.size() == (c.compress ? 64 : kBlock);
      for (uint8_t b : body.bytes) body_whole = body_whole && b == want;
      return Error();
    };
    component::CreateSettings set;
    set.id = component::MustNewID("otlp_http");
    set.telemetry.logger = Logger(std::make_shared<ObserverCore>());
    Options opts;
    if (c.ahead) {
      queuebatch::Config q = queuebatch::NewDefaultQueueConfig();
      q.num_consumers = 1;
      q.max_unencoded_bytes = int64_t{64} << 20;
      q.batch = configoptional::Optional<queuebatch::BatchConfig>::None();
      opts.queue = configoptional::Optional<queuebatch::Config>::Some(q);
    }
    auto exp = NewLogs(Context::Background(), set, component::NewConfig(Dummy{}), push, opts);
    ASSERT_TRUE(exp.ok()) << exp.error().Message();
    ASSERT_FALSE(exp.value()->Start(Context::Background(), nullptr));
    ASSERT_FALSE(exp.value()->ConsumeLogs(Context::Background(), MakeLogs(3)));
    ASSERT_FALSE(exp.value()->Shutdown(Context::Background()));
    EXPECT_TRUE(body_whole);
    // A few pages may have been taken again by small allocations since.
    if (c.encoding_resident > 0.5) {
      EXPECT_GT(encoding_resident, 0.9);
    } else {
      EXPECT_LT(encoding_resident, 0.1);
    }
    if (c.other_stays) {
      EXPECT_GT(other_resident, 0.9);
    } else {
      EXPECT_LT(other_resident, 0.1);
    }
  }
}

}  // namespace
}  // namespace quarnel::exporterhelper
