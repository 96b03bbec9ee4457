#include "exporter/exporterhelper/queuebatch/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "consumer/finalflush.h"
#include "service/internal/sdk/sdk.h"
#include "tests/telemetrytest/recording.h"

namespace quarnel::queuebatch {
namespace {

using exporterhelper::NewLogsRequest;
using exporterhelper::SizerType;

tlog::Logs LogsToQueue(int n) {
  tlog::Logs logs = tlog::NewLogs();
  if (n == 0) return logs;
  auto records = logs.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
  for (int i = 0; i < n; ++i) records.AppendEmpty().Body().SetStr("r");
  return logs;
}

// Counts references taken and given back.
class CountingRefs final : public exporterhelper::ReferenceCounter {
 public:
  void Ref(const exporterhelper::Request&) const override { ++refs; }
  void Unref(const exporterhelper::Request&) const override { ++unrefs; }
  mutable std::atomic<int> refs{0};
  mutable std::atomic<int> unrefs{0};
};

std::shared_ptr<MemoryQueue> NewMemory(int64_t cap, bool block = false, bool wait = false,
                                       const exporterhelper::ReferenceCounter* refs = nullptr) {
  return std::make_shared<MemoryQueue>(QueueSettings{.sizer_type = SizerType::Items(),
                                                     .capacity = cap,
                                                     .wait_for_result = wait,
                                                     .block_on_overflow = block,
                                                     .signal = "logs",
                                                     .reference_counter = refs});
}

TEST(MemoryQueueTest, RoomComesBackOnCompletionNotOnRead) {
  CountingRefs refs;
  auto q = NewMemory(10, false, false, &refs);
  ASSERT_FALSE(q->Offer(Context::Background(), NewLogsRequest(LogsToQueue(10))));
  EXPECT_EQ(q->Size(), 10);
  EXPECT_EQ(q->Offer(Context::Background(), NewLogsRequest(LogsToQueue(1))), ErrQueueIsFull());
  auto item = q->Read(Context::Background());
  ASSERT_TRUE(item);
  EXPECT_EQ(item->req->ItemsCount(), 10);
  EXPECT_EQ(q->Offer(Context::Background(), NewLogsRequest(LogsToQueue(1))), ErrQueueIsFull());
  EXPECT_EQ(q->Size(), 10);  // being consumed still counts
  item->done->OnDone({});
  EXPECT_EQ(q->Size(), 0);
  EXPECT_FALSE(q->Offer(Context::Background(), NewLogsRequest(LogsToQueue(1))));
  // The refused offers gave their references back; the accepted ones keep theirs.
  EXPECT_EQ(refs.refs.load(), 4);
  EXPECT_EQ(refs.unrefs.load(), 2);
}

TEST(MemoryQueueTest, OfferSizeLimits) {
  struct Case {
    std::string name;
    int items;
    bool block;
    Error want;
    int64_t want_size;
  };
  const std::vector<Case> cases = {
      {"larger than the capacity", 11, false, ErrSizeTooLarge(), 0},
      {"larger than the capacity, blocking", 11, true, ErrSizeTooLarge(), 0},
      {"exactly the capacity", 10, false, Error(), 10},
      {"empty request is accepted and not queued", 0, false, Error(), 0},
  };
  for (const Case& c : cases) {
    CountingRefs refs;
    auto q = NewMemory(10, c.block, false, &refs);
    EXPECT_EQ(q->Offer(Context::Background(), NewLogsRequest(LogsToQueue(c.items))), c.want) << c.name;
    EXPECT_EQ(q->Size(), c.want_size) << c.name;
    EXPECT_EQ(refs.refs.load(), c.want_size > 0 ? 1 : 0) << c.name;
  }
}

TEST(MemoryQueueTest, BlockedOfferEndsWithItsContextAndLeavesNoTrace) {
  CountingRefs refs;
  auto q = NewMemory(5, true, false, &refs);
  ASSERT_FALSE(q->Offer(Context::Background(), NewLogsRequest(LogsToQueue(5))));
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto blocked = std::async(std::launch::async,
                            [&, ctx = ctx] { return q->Offer(ctx, NewLogsRequest(LogsToQueue(3))); });
  cancel();
  EXPECT_EQ(blocked.get(), Context::Canceled());
  EXPECT_EQ(q->Size(), 5);
  EXPECT_EQ(refs.refs.load(), 2);
  EXPECT_EQ(refs.unrefs.load(), 1);
}

TEST(MemoryQueueTest, OneCompletionWakesOneBlockedOffer) {
  auto q = NewMemory(2, true);
  ASSERT_FALSE(q->Offer(Context::Background(), NewLogsRequest(LogsToQueue(2))));
  auto [ctx_b, cancel_b] = Context::Background().WithCancel();
  auto [ctx_c, cancel_c] = Context::Background().WithCancel();
  auto b = std::async(std::launch::async, [&, c = ctx_b] { return q->Offer(c, NewLogsRequest(LogsToQueue(1))); });
  auto c = std::async(std::launch::async, [&, c = ctx_c] { return q->Offer(c, NewLogsRequest(LogsToQueue(1))); });
  auto first = q->Read(Context::Background());
  ASSERT_TRUE(first);
  // Both offers wait for room before it comes back.
  while (q->BlockedOffers() != 2) std::this_thread::yield();
  first->done->OnDone({});
  // Room for both, but only one offer is woken; the other waits on until
  // its context ends, although it would fit.
  while (q->Size() != 1) std::this_thread::yield();
  cancel_b();
  cancel_c();
  Error eb = b.get();
  Error ec = c.get();
  EXPECT_NE(eb.ok(), ec.ok());
  EXPECT_EQ(eb.ok() ? ec : eb, Context::Canceled());
  EXPECT_EQ(q->Size(), 1);
}

TEST(MemoryQueueTest, WaitForResultReturnsTheConsumersError) {
  auto q = NewMemory(10, false, true);
  const Error boom = Error::New("export failed");
  auto offer = std::async(std::launch::async,
                          [&] { return q->Offer(Context::Background(), NewLogsRequest(LogsToQueue(1))); });
  auto item = q->Read(Context::Background());
  ASSERT_TRUE(item);
  item->done->OnDone(boom);
  EXPECT_EQ(offer.get(), boom);
  EXPECT_EQ(q->Size(), 0);
}

TEST(MemoryQueueTest, WaitForResultWithCancelledCallerStillExports) {
  auto q = NewMemory(10, false, true);
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto offer = std::async(std::launch::async, [&, c = ctx] { return q->Offer(c, NewLogsRequest(LogsToQueue(1))); });
  auto item = q->Read(Context::Background());
  ASSERT_TRUE(item);
  cancel();
  EXPECT_EQ(offer.get(), Context::Canceled());
  item->done->OnDone({});  // the export still runs and completes
  EXPECT_EQ(q->Size(), 0);
}

TEST(MemoryQueueTest, QueuedRequestOutlivesTheCallersContext) {
  auto q = NewMemory(10);
  auto [ctx, cancel] = Context::Background().WithValue(std::string("origin")).WithCancel();
  ASSERT_FALSE(q->Offer(ctx, NewLogsRequest(LogsToQueue(1))));
  cancel();
  auto item = q->Read(Context::Background());
  ASSERT_TRUE(item);
  EXPECT_FALSE(item->ctx.Done());
  ASSERT_NE(item->ctx.Value<std::string>(), nullptr);
  EXPECT_EQ(*item->ctx.Value<std::string>(), "origin");
}

TEST(MemoryQueueTest, OfferAfterShutdownIsRefused) {
  CountingRefs refs;
  auto q = NewMemory(10, true, true, &refs);
  ASSERT_FALSE(q->Shutdown(Context::Background()));
  EXPECT_EQ(q->Offer(Context::Background(), NewLogsRequest(LogsToQueue(1))), ErrQueueStopped());
  EXPECT_EQ(refs.refs.load(), refs.unrefs.load());
  EXPECT_FALSE(q->Read(Context::Background()));
}

// Many producers against a small blocking queue read by one reader: every
// accepted request comes out exactly once, each producer's requests in the
// order it offered them, and the size never passes the capacity.
TEST(MemoryQueueTest, ConcurrentOffersKeepEachProducersOrderAndTheCapacity) {
  constexpr int kProducers = 6;
  constexpr int kPerProducer = 3000;
  constexpr int64_t kCap = 7;
  auto q = NewMemory(kCap, /*block=*/true);
  // A producer's requests carry (producer + 1) records, and the records'
  // bodies number them, so the reader can tell whose and which it got.
  auto make = [](int producer, int seq) {
    tlog::Logs logs = tlog::NewLogs();
    auto records = logs.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
    for (int i = 0; i <= producer; ++i) records.AppendEmpty().Body().SetInt(seq);
    return NewLogsRequest(std::move(logs));
  };
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_FALSE(q->Offer(Context::Background(), make(p, i)));
    });
  }
  std::vector<int> next(kProducers, 0);
  int64_t max_size = 0;
  for (int n = 0; n < kProducers * kPerProducer; ++n) {
    auto item = q->Read(Context::Background());
    ASSERT_TRUE(item);
    max_size = std::max(max_size, q->Size());
    auto* req = dynamic_cast<exporterhelper::LogsRequest*>(item->req.get());
    ASSERT_NE(req, nullptr);
    const int p = static_cast<int>(req->ItemsCount()) - 1;
    ASSERT_GE(p, 0);
    ASSERT_LT(p, kProducers);
    const auto body = req->Batch().ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0).Body();
    EXPECT_EQ(body.Int(), next[p]) << "producer " << p;
    next[p] = static_cast<int>(body.Int()) + 1;
    item->done->OnDone({});
  }
  for (auto& t : producers) t.join();
  EXPECT_LE(max_size, kCap);
  EXPECT_EQ(q->Size(), 0);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer) << "producer " << p;
}

// A queue dropped with requests still queued frees them; a completion that
// comes after the queue is gone does nothing.
TEST(MemoryQueueTest, DroppedQueueFreesWhatItHeldAndIgnoresLateCompletions) {
  CountingRefs refs;
  auto q = NewMemory(10, false, false, &refs);
  const RequestPtr queued = NewLogsRequest(LogsToQueue(2));
  ASSERT_FALSE(q->Offer(Context::Background(), NewLogsRequest(LogsToQueue(1))));
  ASSERT_FALSE(q->Offer(Context::Background(), queued));
  auto item = q->Read(Context::Background());
  ASSERT_TRUE(item);
  EXPECT_EQ(queued.use_count(), 2);  // here and in the queue
  q.reset();
  EXPECT_EQ(queued.use_count(), 1);
  item->done->OnDone({});
}

// A queue bounded in unencoded bytes only (its room in items is ample).
std::shared_ptr<MemoryQueue> NewBounded(int64_t max_bytes, const exporterhelper::ReferenceCounter* refs = nullptr) {
  return std::make_shared<MemoryQueue>(QueueSettings{.sizer_type = SizerType::Items(),
                                                     .capacity = 1 << 20,
                                                     .max_unencoded_bytes = max_bytes,
                                                     .signal = "logs",
                                                     .reference_counter = refs});
}

int64_t BytesOf(int records) { return NewLogsRequest(LogsToQueue(records))->BytesSize(); }

// What the encoding push does with a request: encodes it and lets its
// records go, then compresses the encoding and keeps the body.
void ReleaseRecords(const ReadableQueue::Item& item) {
  static_cast<exporterhelper::LogsRequest&>(*item.req).ReleaseBatch(std::nullopt);
}
void KeepBody(const ReadableQueue::Item& item) {
  static_cast<exporterhelper::LogsRequest&>(*item.req).SetBody(std::make_shared<const exporterhelper::EncodedBody>(
      exporterhelper::EncodedBody{.bytes = SharedBytes(std::vector<uint8_t>{1, 2}), .content_encoding = ""}));
}
void Encoded(const ReadableQueue::Item& item) {
  ReleaseRecords(item);
  KeepBody(item);
}

// The context of an offer that the test lets go on: its deadline only keeps
// a fault from hanging the test.
Context Unblockable() { return Context::Background().WithTimeout(std::chrono::seconds(60)).first; }

void WaitForBlockedOffers(const MemoryQueue& q, int64_t n) {
  while (q.OffersWaitingForBytes() != n) std::this_thread::yield();
}

// Queued and taken requests count until they hold only their body (records
// let go, encoding compressed); a producer at the bound waits (the queue
// does not block on overflow, yet refuses nothing) and goes on once a
// consumer has made a request's body.
TEST(MemoryQueueUnencodedBytesTest, ProducerWaitsAtTheBoundUntilAConsumerEncodes) {
  const int64_t b = BytesOf(4);
  auto q = NewBounded(2 * b);
  ASSERT_FALSE(q->Offer(Context::Background(), NewLogsRequest(LogsToQueue(4))));
  ASSERT_FALSE(q->Offer(Context::Background(), NewLogsRequest(LogsToQueue(4))));
  EXPECT_EQ(q->UnencodedBytes(), 2 * b);
  auto third = std::async(std::launch::async, [&] { return q->Offer(Unblockable(), NewLogsRequest(LogsToQueue(4))); });
  WaitForBlockedOffers(*q, 1);
  auto first = q->Read(Context::Background());
  ASSERT_TRUE(first);
  // Taken, and then encoded but not yet compressed: still held, the
  // producer still waits.
  EXPECT_EQ(q->UnencodedBytes(), 2 * b);
  ReleaseRecords(*first);
  EXPECT_EQ(q->UnencodedBytes(), 2 * b);
  EXPECT_EQ(q->OffersWaitingForBytes(), 1);
  KeepBody(*first);
  EXPECT_FALSE(third.get());
  EXPECT_EQ(q->UnencodedBytes(), 2 * b);
  EXPECT_EQ(q->Size(), 12) << "room in items comes back on completion, as before";
  // A request's bytes come back once, not again when it is done.
  first->done->OnDone({});
  EXPECT_EQ(q->UnencodedBytes(), 2 * b);
  // A request done without letting its records go gives them back then.
  auto second = q->Read(Context::Background());
  ASSERT_TRUE(second);
  second->done->OnDone(Error::New("export failed"));
  EXPECT_EQ(q->UnencodedBytes(), b);
  EXPECT_EQ(q->Size(), 4);
}

// A request larger than the bound is taken while nothing else is held (it
// would otherwise wait for ever), and then holds the next one back.
TEST(MemoryQueueUnencodedBytesTest, RequestLargerThanTheBoundPassesAlone) {
  auto q = NewBounded(BytesOf(1));
  ASSERT_FALSE(q->Offer(Context::Background(), NewLogsRequest(LogsToQueue(50))));
  EXPECT_EQ(q->UnencodedBytes(), BytesOf(50));
  auto next = std::async(std::launch::async, [&] { return q->Offer(Unblockable(), NewLogsRequest(LogsToQueue(1))); });
  WaitForBlockedOffers(*q, 1);
  auto item = q->Read(Context::Background());
  ASSERT_TRUE(item);
  Encoded(*item);
  EXPECT_FALSE(next.get());
  EXPECT_EQ(q->UnencodedBytes(), BytesOf(1));
}

// A waiting offer ends with its context, and leaves nothing behind: no
// reference, no room in items, no bytes.
TEST(MemoryQueueUnencodedBytesTest, WaitEndsWithTheOffersContext) {
  struct Case {
    std::string name;
    bool deadline;
    Error want;
  };
  const Case cases[] = {
      {"cancelled", false, Context::Canceled()},
      {"deadline", true, Context::DeadlineExceeded()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingRefs refs;
    auto q = NewBounded(BytesOf(4), &refs);
    ASSERT_FALSE(q->Offer(Context::Background(), NewLogsRequest(LogsToQueue(4))));
    auto [ctx, cancel] = c.deadline ? Context::Background().WithTimeout(std::chrono::milliseconds(1))
                                    : Context::Background().WithCancel();
    auto blocked = std::async(std::launch::async,
                              [&, ctx = ctx] { return q->Offer(ctx, NewLogsRequest(LogsToQueue(3))); });
    if (!c.deadline) {
      WaitForBlockedOffers(*q, 1);
      cancel();
    }
    EXPECT_EQ(blocked.get(), c.want);
    EXPECT_EQ(q->OffersWaitingForBytes(), 0);
    EXPECT_EQ(q->UnencodedBytes(), BytesOf(4));
    EXPECT_EQ(q->Size(), 4);
    EXPECT_EQ(refs.refs.load(), 2);
    EXPECT_EQ(refs.unrefs.load(), 1);
    cancel();
  }
}

// Shutdown ends every wait for bytes with the queue's error; what was
// accepted is still drained and gives its bytes back.
TEST(MemoryQueueUnencodedBytesTest, ShutdownEndsTheWaitWithTheQueuesError) {
  CountingRefs refs;
  auto q = NewBounded(BytesOf(2), &refs);
  ASSERT_FALSE(q->Offer(Context::Background(), NewLogsRequest(LogsToQueue(2))));
  std::vector<std::future<Error>> blocked;
  for (int i = 0; i < 2; ++i) {
    blocked.push_back(std::async(std::launch::async,
                                 [&] { return q->Offer(Context::Background(), NewLogsRequest(LogsToQueue(2))); }));
  }
  WaitForBlockedOffers(*q, 2);
  ASSERT_FALSE(q->Shutdown(Context::Background()));
  for (auto& f : blocked) {
    Error err = f.get();
    EXPECT_EQ(err, ErrQueueStopped());
    EXPECT_EQ(err.Message(), "sending queue is stopped");
  }
  auto item = q->Read(Context::Background());
  ASSERT_TRUE(item);
  EXPECT_EQ(item->req->ItemsCount(), 2);
  item->done->OnDone({});
  EXPECT_FALSE(q->Read(Context::Background()));
  EXPECT_EQ(q->UnencodedBytes(), 0);
  EXPECT_EQ(refs.refs.load(), 3);
  EXPECT_EQ(refs.unrefs.load(), 2);  // the accepted one keeps its reference
}

// Producers against a bound of two of the largest requests, consumers that
// encode some requests and complete others without: every record comes out
// once, the bytes held never pass the bound, and all come back.
TEST(MemoryQueueUnencodedBytesTest, NothingIsLostAndTheBoundHolds) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 500;
  constexpr int kConsumers = 3;
  const int64_t bound = 2 * BytesOf(kProducers);
  auto q = NewBounded(bound);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        ASSERT_FALSE(q->Offer(Context::Background(), NewLogsRequest(LogsToQueue(p + 1))));
      }
    });
  }
  std::atomic<int64_t> records{0}, most_held{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      int n = 0;
      while (auto item = q->Read(Context::Background())) {
        int64_t held = q->UnencodedBytes();
        for (int64_t m = most_held.load(); held > m && !most_held.compare_exchange_weak(m, held);) {
        }
        records += item->req->ItemsCount();
        if (++n % 2 == 0) Encoded(*item);
        item->done->OnDone({});
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_FALSE(q->Shutdown(Context::Background()));
  for (auto& t : consumers) t.join();
  EXPECT_EQ(records.load(), int64_t{kPerProducer} * kProducers * (kProducers + 1) / 2);
  EXPECT_LE(most_held.load(), bound);
  EXPECT_GT(most_held.load(), 0);
  EXPECT_EQ(q->UnencodedBytes(), 0);
  EXPECT_EQ(q->Size(), 0);
}

// A queue bounded in queued bytes (and, when given, unencoded bytes), with
// one exporting task.
std::shared_ptr<MemoryQueue> NewQueuedBound(int64_t max_queued, int64_t max_unencoded = 0, bool block = false) {
  return std::make_shared<MemoryQueue>(QueueSettings{.sizer_type = SizerType::Requests(),
                                                     .capacity = 1000,
                                                     .num_consumers = 1,
                                                     .block_on_overflow = block,
                                                     .max_unencoded_bytes = max_unencoded,
                                                     .max_queued_bytes = max_queued,
                                                     .signal = "logs"});
}

// Requests count from acceptance until done, queued or taken, by their
// bytes until their body is made and by the body's size after; an offer
// that would pass the bound is refused, also one larger than the bound
// alone with block_on_overflow.
TEST(MemoryQueueQueuedBytesTest, BoundCountsRequestsUntilDoneAndRefusesWhatPassesIt) {
  const int64_t b = BytesOf(4);
  CountingRefs refs;
  auto q = std::make_shared<MemoryQueue>(QueueSettings{.sizer_type = SizerType::Requests(),
                                                       .capacity = 1000,
                                                       .max_queued_bytes = 2 * b,
                                                       .signal = "logs",
                                                       .reference_counter = &refs});
  ASSERT_FALSE(q->Offer(Context::Background(), NewLogsRequest(LogsToQueue(4))));
  ASSERT_FALSE(q->Offer(Context::Background(), NewLogsRequest(LogsToQueue(4))));
  EXPECT_EQ(q->QueuedBytes(), 2 * b);
  EXPECT_EQ(q->Offer(Context::Background(), NewLogsRequest(LogsToQueue(1))), ErrQueueIsFull());
  EXPECT_EQ(refs.refs.load(), 3);
  EXPECT_EQ(refs.unrefs.load(), 1) << "a refused request keeps no reference";
  EXPECT_EQ(q->Size(), 2);
  // Taken: still held. Encoded into a body of 2 bytes: the body counts.
  auto first = q->Read(Context::Background());
  ASSERT_TRUE(first);
  EXPECT_EQ(q->Offer(Context::Background(), NewLogsRequest(LogsToQueue(1))), ErrQueueIsFull());
  Encoded(*first);
  EXPECT_EQ(q->QueuedBytes(), b + 2);
  ASSERT_FALSE(q->Offer(Context::Background(), NewLogsRequest(LogsToQueue(1))));
  EXPECT_EQ(q->QueuedBytes(), b + 2 + BytesOf(1));
  first->done->OnDone({});
  EXPECT_EQ(q->QueuedBytes(), b + BytesOf(1));
  for (int i = 0; i < 2; ++i) {
    auto item = q->Read(Context::Background());
    ASSERT_TRUE(item);
    item->done->OnDone(Error::New("export failed"));
  }
  EXPECT_EQ(q->QueuedBytes(), 0);

  auto blocking = NewQueuedBound(b, 0, /*block=*/true);
  EXPECT_EQ(blocking->Offer(Context::Background(), NewLogsRequest(LogsToQueue(5))), ErrQueueIsFull());
  EXPECT_EQ(blocking->QueuedBytes(), 0);
}

// With block_on_overflow an offer waits for queued bytes to come back,
// until its context ends or the queue stops.
TEST(MemoryQueueQueuedBytesTest, BlockingOfferWaitsForBytesToComeBack) {
  const int64_t b = BytesOf(4);
  auto q = NewQueuedBound(b, 0, /*block=*/true);
  ASSERT_FALSE(q->Offer(Context::Background(), NewLogsRequest(LogsToQueue(4))));
  auto waiting = std::async(std::launch::async,
                            [&] { return q->Offer(Unblockable(), NewLogsRequest(LogsToQueue(4))); });
  WaitForBlockedOffers(*q, 1);
  auto item = q->Read(Context::Background());
  ASSERT_TRUE(item);
  item->done->OnDone({});
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(q->QueuedBytes(), b);
  auto stopped = std::async(std::launch::async,
                            [&] { return q->Offer(Context::Background(), NewLogsRequest(LogsToQueue(4))); });
  WaitForBlockedOffers(*q, 1);
  ASSERT_FALSE(q->Shutdown(Context::Background()));
  EXPECT_EQ(stopped.get(), ErrQueueStopped());
  EXPECT_EQ(q->QueuedBytes(), b);
}

// A queue bounded in unencoded bytes whose waits stall after `stall`.
std::shared_ptr<MemoryQueue> NewStalling(int64_t max_bytes, std::chrono::nanoseconds stall, bool block = false) {
  return std::make_shared<MemoryQueue>(QueueSettings{.sizer_type = SizerType::Requests(),
                                                     .capacity = 1000,
                                                     .block_on_overflow = block,
                                                     .max_unencoded_bytes = max_bytes,
                                                     .bytes_stall = stall,
                                                     .signal = "logs"});
}

// Every exporting task stuck on a peer: no bytes come back. A wait for
// unencoded bytes ends as a full queue once nothing came back for the
// stall time, and the next is refused without a wait; once a request gives
// bytes back, offers wait, and get in, again. With block_on_overflow the
// caller chose to wait: it waits past the stall until bytes come back.
TEST(MemoryQueueUnencodedBytesTest, WaitDuringWhichNothingComesBackEndsAsAFullQueue) {
  const int64_t b = BytesOf(4);
  {
    SCOPED_TRACE("refusing");
    auto q = NewStalling(b, std::chrono::milliseconds(20));
    ASSERT_FALSE(q->Offer(Context::Background(), NewLogsRequest(LogsToQueue(4))));
    EXPECT_EQ(q->Offer(Unblockable(), NewLogsRequest(LogsToQueue(4))), ErrQueueIsFull());
    // The stall time is a whole hour for this offer's context: refused
    // without waiting, as nothing came back since.
    EXPECT_EQ(q->Offer(Context::Background().WithTimeout(std::chrono::hours(1)).first, NewLogsRequest(LogsToQueue(4))),
              ErrQueueIsFull());
    EXPECT_EQ(q->Size(), 1);
    EXPECT_EQ(q->UnencodedBytes(), b);
    auto first = q->Read(Context::Background());
    ASSERT_TRUE(first);
    Encoded(*first);
    EXPECT_FALSE(q->Offer(Unblockable(), NewLogsRequest(LogsToQueue(4))));
    // The next one waits again, and gets in when bytes come back.
    auto waiting = std::async(std::launch::async,
                              [&] { return q->Offer(Unblockable(), NewLogsRequest(LogsToQueue(4))); });
    WaitForBlockedOffers(*q, 1);
    auto second = q->Read(Context::Background());
    ASSERT_TRUE(second);
    Encoded(*second);
    EXPECT_FALSE(waiting.get());
    EXPECT_EQ(q->Size(), 3);
  }
  {
    SCOPED_TRACE("block_on_overflow");
    auto q = NewStalling(b, std::chrono::milliseconds(1), /*block=*/true);
    ASSERT_FALSE(q->Offer(Context::Background(), NewLogsRequest(LogsToQueue(4))));
    auto waiting = std::async(std::launch::async,
                              [&] { return q->Offer(Unblockable(), NewLogsRequest(LogsToQueue(4))); });
    WaitForBlockedOffers(*q, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(q->OffersWaitingForBytes(), 1) << "still waiting past the stall";
    auto first = q->Read(Context::Background());
    ASSERT_TRUE(first);
    Encoded(*first);
    EXPECT_FALSE(waiting.get());
  }
}

// A queue on which an offer waits, and how many offers wait on it: for
// room (a queue of one request) or for bytes (a queue of 1000 requests
// bounded in unencoded or queued bytes).
struct WaitingOn {
  std::string name;
  QueueSettings set;
  std::function<int64_t(const MemoryQueue&)> waiting;
};

WaitingOn Room(std::string name, bool block, bool wait_for_result = false) {
  return {std::move(name),
          {.sizer_type = SizerType::Requests(),
           .capacity = 1,
           .wait_for_result = wait_for_result,
           .block_on_overflow = block,
           .signal = "logs"},
          [](const MemoryQueue& q) { return q.BlockedOffers(); }};
}

WaitingOn UnencodedBytes(int64_t max, std::chrono::nanoseconds stall = {}) {
  return {"unencoded bytes",
          {.sizer_type = SizerType::Requests(),
           .capacity = 1000,
           .max_unencoded_bytes = max,
           .bytes_stall = stall,
           .signal = "logs"},
          [](const MemoryQueue& q) { return q.OffersWaitingForBytes(); }};
}

WaitingOn QueuedBytes(int64_t max, bool block) {
  return {"queued bytes",
          {.sizer_type = SizerType::Requests(),
           .capacity = 1000,
           .block_on_overflow = block,
           .max_queued_bytes = max,
           .signal = "logs"},
          [](const MemoryQueue& q) { return q.OffersWaitingForBytes(); }};
}

// The service begins to stop: offers waiting for room, unencoded bytes or
// queued bytes end as refused by a full queue, and so does at once an
// offer that would wait; one that finds room is still taken, and what was
// accepted stays queued.
TEST(MemoryQueueTest, ReleaseWaitersEndsEveryWaitingOffer) {
  const int64_t b = BytesOf(4);
  const WaitingOn cases[] = {Room("room", /*block=*/true), UnencodedBytes(b), QueuedBytes(b, /*block=*/true)};
  for (const WaitingOn& c : cases) {
    SCOPED_TRACE(c.name);
    CountingRefs refs;
    QueueSettings set = c.set;
    set.reference_counter = &refs;
    auto q = std::make_shared<MemoryQueue>(set);
    ASSERT_FALSE(q->Offer(Context::Background(), NewLogsRequest(LogsToQueue(4))));
    std::vector<std::future<Error>> blocked;
    for (int i = 0; i < 2; ++i) {
      blocked.push_back(
          std::async(std::launch::async, [&] { return q->Offer(Unblockable(), NewLogsRequest(LogsToQueue(4))); }));
    }
    while (c.waiting(*q) != 2) std::this_thread::yield();
    q->ReleaseWaiters();
    for (auto& f : blocked) EXPECT_EQ(f.get(), ErrQueueIsFull());
    EXPECT_EQ(q->Offer(Unblockable(), NewLogsRequest(LogsToQueue(4))), ErrQueueIsFull());
    EXPECT_EQ(refs.unrefs.load(), 3) << "the refused keep no reference";
    EXPECT_EQ(q->Size(), 1);
    auto first = q->Read(Context::Background());
    ASSERT_TRUE(first);
    Encoded(*first);
    first->done->OnDone({});
    EXPECT_FALSE(q->Offer(Unblockable(), NewLogsRequest(LogsToQueue(4)))) << "room is taken";
    EXPECT_EQ(q->Size(), 1);
  }
}

// The service begins to stop: an offer waiting for its export's result
// whose request is still queued ends with "sending queue is stopped" (not
// acknowledged: its sender holds the only copy and sends it again), and its
// request is withdrawn: its room comes back at once, its reference is let
// go, and no reader is ever handed it. One whose request a reader took
// already waits on for how the export ends (it is told that result); the
// consumer learns from the request's context that its caller still waits.
// A later offer is refused at once and not queued, or its sender's retry
// would have it exported twice. A caller that answered its own callers
// already (the batch processor) is told instead that its request was
// taken, and a later one of it is taken without waiting for its result.
TEST(MemoryQueueTest, ReleaseWaitersEndsTheWaitsForTheResult) {
  CountingRefs refs;
  auto q = NewMemory(10, false, true, &refs);
  // The first is taken by a reader before the stop begins, the second waits
  // in the queue.
  auto exported = std::async(std::launch::async,
                             [&] { return q->Offer(Unblockable(), NewLogsRequest(LogsToQueue(1))); });
  auto first = q->Read(Context::Background());
  ASSERT_TRUE(first);
  EXPECT_TRUE(CallerAwaitsResult(first->ctx));
  auto waiting = std::async(std::launch::async,
                            [&] { return q->Offer(Unblockable(), NewLogsRequest(LogsToQueue(2))); });
  while (q->Size() != 3) std::this_thread::yield();
  q->ReleaseWaiters();
  const bool ended = waiting.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) first->done->OnDone({});  // lets the offers go before the test fails
  ASSERT_TRUE(ended) << "the offer of a queued request still waits for its result";
  EXPECT_EQ(waiting.get(), ErrQueueStopped());
  EXPECT_EQ(q->Size(), 1) << "the withdrawn request's room is back";
  EXPECT_EQ(refs.unrefs.load(), 1) << "the withdrawn request keeps no reference";
  EXPECT_EQ(exported.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the offer of a request being exported waits for its result";
  EXPECT_TRUE(CallerAwaitsResult(first->ctx));
  EXPECT_EQ(q->Offer(Unblockable(), NewLogsRequest(LogsToQueue(4))), ErrQueueStopped());
  EXPECT_EQ(q->Size(), 1) << "the later request is not queued";
  const Error failed = Error::New("refused");
  first->done->OnDone(failed);
  EXPECT_EQ(exported.get(), failed);
  EXPECT_EQ(q->Size(), 0);
  ASSERT_FALSE(q->Shutdown(Context::Background()));
  EXPECT_FALSE(q->Read(Context::Background())) << "the withdrawn request was handed out";

  // The same for a caller that answered its own callers.
  auto answered = NewMemory(10, false, true);
  const Context marked = consumer::WithCallersAnswered(Unblockable());
  auto held = std::async(std::launch::async, [&] { return answered->Offer(marked, NewLogsRequest(LogsToQueue(1))); });
  while (answered->Size() != 1) std::this_thread::yield();
  answered->ReleaseWaiters();
  const bool let_go = held.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  auto kept = answered->Read(Context::Background());
  ASSERT_TRUE(kept);
  if (!let_go) kept->done->OnDone({});
  ASSERT_TRUE(let_go) << "the offer still waits for its result";
  EXPECT_FALSE(held.get()) << "taken: it stays queued and is exported";
  EXPECT_FALSE(answered->Offer(marked, NewLogsRequest(LogsToQueue(2)))) << "taken without waiting";
  auto later = answered->Read(Context::Background());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->req->ItemsCount(), 2);
  kept->done->OnDone({});
  later->done->OnDone({});
  EXPECT_EQ(answered->Size(), 0);
}

// A final flush is not let go when the service begins to stop: it waits
// for room (room, queued bytes, unencoded bytes; with or without blocking)
// and is taken once room comes back; by its deadline it is refused as by a
// full queue. With its result awaited it returns once queued.
TEST(MemoryQueueTest, FinalFlushWaitsForRoomAfterReleaseWaiters) {
  const int64_t b = BytesOf(4);
  const WaitingOn cases[] = {
      Room("room", /*block=*/false),
      Room("room, blocking", /*block=*/true),
      Room("room, result awaited", /*block=*/false, /*wait_for_result=*/true),
      UnencodedBytes(b, std::chrono::milliseconds(1)),
      QueuedBytes(b, /*block=*/false),
  };
  for (const WaitingOn& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = std::make_shared<MemoryQueue>(c.set);
    // The first request: offered before any waits for its result.
    auto first_offer = std::async(std::launch::async,
                                  [&] { return q->Offer(Unblockable(), NewLogsRequest(LogsToQueue(4))); });
    if (!c.set.wait_for_result) {
      ASSERT_FALSE(first_offer.get());
    }
    while (q->Size() != 1) std::this_thread::yield();
    // With its result awaited, the first is being exported when the stop
    // begins: its caller waits on for the result and its room stays taken
    // (one still queued would be withdrawn, its room back at once).
    std::optional<ReadableQueue::Item> first;
    if (c.set.wait_for_result) first = q->Read(Context::Background());
    q->ReleaseWaiters();
    auto [ctx, cancel] = consumer::WithFinalFlush(Context::Background()).WithTimeout(std::chrono::seconds(60));
    auto flush = std::async(std::launch::async, [&, c = ctx] { return q->Offer(c, NewLogsRequest(LogsToQueue(4))); });
    // Waits, where before the flush was refused at once.
    while (c.waiting(*q) != 1 && flush.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      std::this_thread::yield();
    }
    ASSERT_EQ(c.waiting(*q), 1) << "the final flush does not wait";
    if (!first) first = q->Read(Context::Background());
    ASSERT_TRUE(first);
    Encoded(*first);
    first->done->OnDone({});
    if (c.set.wait_for_result) {
      EXPECT_FALSE(first_offer.get()) << "told of its export's result";
    }
    EXPECT_FALSE(flush.get());
    cancel();
    auto taken = q->Read(Context::Background());
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->req->ItemsCount(), 4);
    // Room that does not come back by the deadline.
    auto [short_ctx,
          short_cancel] = consumer::WithFinalFlush(Context::Background()).WithTimeout(std::chrono::milliseconds(20));
    EXPECT_EQ(q->Offer(short_ctx, NewLogsRequest(LogsToQueue(4))), ErrQueueIsFull());
    short_cancel();
    EXPECT_EQ(q->Size(), 1);
    Encoded(*taken);
    taken->done->OnDone({});
  }
}

// Through the whole stack: a refusal in bytes comes back to the caller and
// counts its records as failed to enqueue.
TEST(QueueTest, RefusalInBytesIsCounted) {
  auto mp = service::sdk::NewMeterProvider();
  component::TelemetrySettings tel;
  tel.meter_provider = mp;
  tel.tracer_provider = std::make_shared<telemetry::RecordingTracerProvider>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto q = NewQueue(QueueSettings{.sizer_type = SizerType::Requests(),
                                  .capacity = 1000,
                                  .num_consumers = 1,
                                  .max_queued_bytes = BytesOf(6),
                                  .signal = "logs",
                                  .id = component::MustNewID("otlp_http"),
                                  .telemetry = tel},
                    [&](const Context&, const RequestPtr&, DonePtr done) {
                      released.wait();
                      done->OnDone({});
                    });
  ASSERT_TRUE(q.ok());
  ASSERT_FALSE(q.value()->Start(Context::Background(), nullptr));
  ASSERT_FALSE(q.value()->Offer(Context::Background(), NewLogsRequest(LogsToQueue(6))));
  Error err = q.value()->Offer(Context::Background(), NewLogsRequest(LogsToQueue(3)));
  EXPECT_EQ(err, ErrQueueIsFull());
  EXPECT_EQ(err.Message(), "sending queue is full");
  std::optional<int64_t> failed;
  for (const auto& p : mp->Collect()) {
    if (p.name == "tessark_exporter_enqueue_failed_log_records") failed = std::get<int64_t>(p.value);
  }
  EXPECT_EQ(failed, 3);
  release.set_value();
  ASSERT_FALSE(q.value()->Shutdown(Context::Background()));
}

TEST(QueueTest, ShutdownDrainsEveryAcceptedRequest) {
  CountingRefs refs;
  std::atomic<int64_t> consumed{0};
  auto q = NewQueue(QueueSettings{.sizer_type = SizerType::Requests(),
                                  .capacity = 1000,
                                  .num_consumers = 3,
                                  .signal = "logs",
                                  .reference_counter = &refs},
                    [&](const Context&, const RequestPtr& req, DonePtr done) {
                      std::this_thread::sleep_for(std::chrono::microseconds(200));
                      consumed += req->ItemsCount();
                      done->OnDone({});
                    });
  ASSERT_TRUE(q.ok());
  ASSERT_FALSE(q.value()->Start(Context::Background(), nullptr));
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(q.value()->Offer(Context::Background(), NewLogsRequest(LogsToQueue(2))));
  ASSERT_FALSE(q.value()->Shutdown(Context::Background()));
  EXPECT_EQ(consumed.load(), 400);
  EXPECT_EQ(q.value()->Size(), 0);
  EXPECT_EQ(refs.refs.load(), 200);
  EXPECT_EQ(refs.unrefs.load(), 200);
  EXPECT_EQ(q.value()->Offer(Context::Background(), NewLogsRequest(LogsToQueue(1))), ErrQueueStopped());
}

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The consumer threads start at Start, before anything is offered, and
// shutdown ends them.
TEST(QueueTest, ConsumerThreadsStartAtStart) {
  std::atomic<int64_t> consumed{0};
  auto q = NewQueue(
      QueueSettings{.sizer_type = SizerType::Requests(), .capacity = 100, .num_consumers = 6, .signal = "logs"},
      [&](const Context&, const RequestPtr& req, DonePtr done) {
        consumed += req->ItemsCount();
        done->OnDone({});
      });
  ASSERT_TRUE(q.ok());
  const int before = ThreadCount();
  ASSERT_FALSE(q.value()->Start(Context::Background(), nullptr));
  EXPECT_EQ(ThreadCount(), before + 6);
  ASSERT_FALSE(q.value()->Offer(Context::Background(), NewLogsRequest(LogsToQueue(3))));
  EXPECT_EQ(ThreadCount(), before + 6);
  ASSERT_FALSE(q.value()->Offer(Context::Background(), NewLogsRequest(LogsToQueue(4))));
  EXPECT_EQ(ThreadCount(), before + 6);
  ASSERT_FALSE(q.value()->Shutdown(Context::Background()));
  EXPECT_EQ(consumed.load(), 7);
  // A joined thread can stay in the process's count for a moment after
  // join returns; it must leave it soon.
  for (int i = 0; i < 200 && ThreadCount() != before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ThreadCount(), before);
}

// Offers racing with Shutdown: each is either refused with "sending queue
// is stopped" or accepted and then read; none is accepted and lost. (After
// the thread-count test: the kernel may count joined threads a moment
// longer.)
TEST(QueueTest, OffersRacingShutdownAreReadOrRefused) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int64_t> consumed{0};
    auto q = NewQueue(
        QueueSettings{.sizer_type = SizerType::Requests(), .capacity = 100000, .num_consumers = 4, .signal = "logs"},
        [&](const Context&, const RequestPtr&, DonePtr done) {
          consumed.fetch_add(1);
          done->OnDone({});
        });
    ASSERT_TRUE(q.ok());
    ASSERT_FALSE(q.value()->Start(Context::Background(), nullptr));
    std::atomic<int64_t> accepted{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 2000; ++i) {
          Error err = q.value()->Offer(Context::Background(), NewLogsRequest(LogsToQueue(1)));
          if (!err) {
            accepted.fetch_add(1);
          } else {
            ASSERT_EQ(err, ErrQueueStopped());
          }
        }
      });
    }
    go.store(true);
    std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
    ASSERT_FALSE(q.value()->Shutdown(Context::Background()));
    for (auto& t : producers) t.join();
    EXPECT_EQ(consumed.load(), accepted.load()) << "round " << round;
    EXPECT_EQ(q.value()->Size(), 0) << "round " << round;
  }
}

TEST(QueueTest, EnqueueStatisticsAndGauges) {
  auto mp = service::sdk::NewMeterProvider();
  component::TelemetrySettings tel;
  tel.meter_provider = mp;
  auto tp = std::make_shared<telemetry::RecordingTracerProvider>();
  tel.tracer_provider = tp;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  auto q = NewQueue(QueueSettings{.sizer_type = SizerType::Items(),
                                  .capacity = 10,
                                  .num_consumers = 1,
                                  .signal = "logs",
                                  .id = component::MustNewID("otlp_http"),
                                  .telemetry = tel},
                    [&](const Context&, const RequestPtr&, DonePtr done) {
                      ++started;
                      released.wait();
                      done->OnDone({});
                    });
  ASSERT_TRUE(q.ok());
  ASSERT_FALSE(q.value()->Start(Context::Background(), nullptr));
  // Each offer under a span of the caller's: the span learns the outcome.
  auto offer = [&](int records) {
    telemetry::Span caller = tp->GetTracer("caller")->Start(Context::Background(), "caller");
    Error err = q.value()->Offer(telemetry::ContextWithSpan(Context::Background(), caller),
                                 NewLogsRequest(LogsToQueue(records)));
    caller.End();
    return err;
  };
  ASSERT_FALSE(offer(6));
  while (started.load() == 0) std::this_thread::yield();
  EXPECT_EQ(offer(7), ErrQueueIsFull());
  std::vector<std::vector<std::string>> caller_events;
  for (const auto& s : tp->Spans()) {
    if (s.name == "caller") caller_events.push_back(s.events);
  }
  EXPECT_EQ(caller_events, (std::vector<std::vector<std::string>>{{"Enqueued item."}, {"Failed to enqueue item."}}));

  auto value_of = [&](std::string_view name) -> std::optional<int64_t> {
    for (const auto& p : mp->Collect()) {
      if (p.name == name && std::holds_alternative<int64_t>(p.value)) return std::get<int64_t>(p.value);
    }
    return std::nullopt;
  };
  // The request being consumed still counts in the queue's size.
  EXPECT_EQ(value_of("tessark_exporter_queue_size"), 6);
  EXPECT_EQ(value_of("tessark_exporter_queue_capacity"), 10);
  EXPECT_EQ(value_of("tessark_exporter_enqueue_failed_log_records"), 7);
  EXPECT_EQ(value_of("tessark_exporter_enqueue_failed_spans"), std::nullopt);
  bool enqueue_size_seen = false;
  for (const auto& p : mp->Collect()) {
    if (p.name != "tessark_exporter_enqueue_size") continue;
    enqueue_size_seen = true;
    EXPECT_EQ(std::get<service::sdk::HistogramData>(p.value).count, 2u);
    EXPECT_EQ(std::get<service::sdk::HistogramData>(p.value).sum, 13);
    EXPECT_EQ(p.attributes, telemetry::AttributeSet({{"exporter", std::string("otlp_http")}}));
  }
  EXPECT_TRUE(enqueue_size_seen);
  release.set_value();
  ASSERT_FALSE(q.value()->Shutdown(Context::Background()));
  // After shutdown the gauges are no longer observed.
  EXPECT_EQ(value_of("tessark_exporter_queue_size"), std::nullopt);
}

TEST(CondTest, WaitEndsWithSignalOrContext) {
  std::mutex mu;
  Cond cond(mu);
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::unique_lock lock(mu);
  auto waiter = std::async(std::launch::async, [&] {
    std::unique_lock l(mu);
    return cond.Wait(Context::Background(), l);
  });
  lock.unlock();
  // Signal until the waiter has counted itself in and been woken.
  while (waiter.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    std::lock_guard l(mu);
    cond.Signal();
  }
  EXPECT_FALSE(waiter.get());
  cancel();
  lock.lock();
  EXPECT_EQ(cond.Wait(ctx, lock), Context::Canceled());
  cond.Signal();  // no waiter left: nothing to do
}

}  // namespace
}  // namespace quarnel::queuebatch
