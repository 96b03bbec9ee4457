// Shared consumption against a real blob service: the blob client, the
// checkpoint store, the processor's stop, and handlers sharing a fake Event Hubs namespace, with
// azurite's blob emulator on loopback (tests/testservers/azurite.h) as the
// store. Skipped where azurite is not installed (scripts/setup.sh).
#include <gtest/gtest.h>

#include <set>

#include "extension/storage/filestorage/testing_host.h"
#include "receiver/azureeventhubreceiver/handler.h"
#include "receiver/azureeventhubreceiver/internal/amqp_hub.h"
#include "receiver/azureeventhubreceiver/internal/blob.h"
#include "receiver/azureeventhubreceiver/internal/processor.h"
#include "receiver/azureeventhubreceiver/testing/fake_eventhubs.h"
#include "tests/testservers/azurite.h"

namespace quarnel::azureeventhubreceiver::azuritetest {
namespace {

using namespace std::chrono_literals;
using testing::FakeEventHubs;
using testing::FakeEventHubsOptions;
using testservers::Azurite;

// Checks each layer on the one below it: the blob client alone, then the checkpoint store built on
// it, then whole handlers and a bare processor. A test starts azurite, makes the container named
// here, opens clients on it and, where events are needed, points its handlers or processor at a
// fake hub. Handlers go on working after Run returns, so the tests watch them from outside:
// Eventually polls the container's blobs, the hub's links and filters, the sinks and the captured
// logs until they show the awaited state. The blobs are read through a client of the test's own.
constexpr const char* kContainer = "checkpoints";

// Gives an empty string for a missing field or one that is not a string, so the result of Find on
// a log entry can be passed in unchecked.
std::string Text(const Plain* v) { return v != nullptr && v->kind() == Plain::Kind::String ? v->AsString() : ""; }

// Polls on the calling thread, so done is run many times and must build its answer afresh on each
// call; predicates below that fill a captured set clear it first.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = 20s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the deadline, so a condition that came true during the last sleep still
  // counts.
  return done();
}

// Null means the client could not be made and the failure is already recorded; most callers assert
// on the pointer before they use it.
std::unique_ptr<BlobContainerClient> Container(const std::string& connection) {
  Result<std::unique_ptr<BlobContainerClient>> c = BlobContainerClient::New(Context::Background(), connection,
                                                                            kContainer, component::TelemetrySettings{});
  // gtest evaluates the streamed message only when the check fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? std::move(*c) : nullptr;
}

// azurite with the container made; null (the test skips) when azurite is
// not installed.
std::unique_ptr<Azurite> StartWithContainer(Azurite::Options opts = {}) {
  std::unique_ptr<Azurite> a = testservers::Azurite::Start(opts);
  // A null start has two meanings. Not installed leads to a skip in the caller; installed but not
  // started must not pass for a skip, so the whole test process ends with status 1.
  if (a == nullptr && Azurite::Installed()) {
    ADD_FAILURE() << "azurite is installed but did not start (its log is above)";
    std::fflush(stderr);
    // _Exit runs no destructors or exit handlers and need not flush stdio, hence the flush just
    // before it.
    std::_Exit(1);
  }
  if (a != nullptr) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and this function
    // returns a pointer.
    EXPECT_TRUE(a->CreateContainer(kContainer));
  }
  return a;
}

// Runs the same steps once per way of signing. The blob names start with "sas" or "key", so the
// second round does not meet the blobs of the first, which would make its create-if-absent write
// fail.
TEST(AzuriteBlobClientTest, SignedOperationsConditionsAndLists) {
  auto azurite = testservers::StartOrFail<Azurite>();
  if (!azurite) GTEST_SKIP() << Azurite::SkipReason();
  ASSERT_TRUE(azurite->CreateContainer(kContainer));
  const Context ctx = Context::Background();
  for (bool sas : {false, true}) {
    SCOPED_TRACE(sas ? "account shared access signature" : "account key");
    auto c = Container(sas ? azurite->SasConnectionString() : azurite->ConnectionString());
    ASSERT_TRUE(c);
    // Names as the checkpoint store makes them: '$' and '/' in the path.
    const std::string dir = std::string(sas ? "sas" : "key") + "/127.0.0.1/hub1/$default/";
    const std::string name = dir + "ownership/0";
    // Written only if no blob has this name yet. The ETag that comes back is the handle for the
    // conditional writes that follow.
    Result<std::string> first = c->PutBlob(ctx, name, {{"ownerid", "a"}}, {.if_none_match_any = true});
    ASSERT_TRUE(first.ok()) << first.error().Message();
    ASSERT_FALSE(first->empty());
    Result<std::string> again = c->PutBlob(ctx, name, {{"ownerid", "b"}}, {.if_none_match_any = true});
    ASSERT_FALSE(again.ok());
    // A create that loses is answered 409 and a stale ETag 412, but both must surface as the same
    // error, so that callers need one check for "someone else was first".
    EXPECT_TRUE(Is(again.error(), ErrBlobConditionNotMet())) << again.error().Message();
    EXPECT_NE(again.error().Message().find("409 BlobAlreadyExists"), std::string::npos) << again.error().Message();

    // A write under the current ETag succeeds and replaces it, which makes the first ETag stale
    // for the next two attempts.
    Result<std::string> second = c->SetBlobMetadata(ctx, name, {{"ownerid", "b"}}, {.if_match = *first});
    ASSERT_TRUE(second.ok()) << second.error().Message();
    EXPECT_NE(*second, *first);
    Result<std::string> stale = c->SetBlobMetadata(ctx, name, {{"ownerid", "c"}}, {.if_match = *first});
    ASSERT_FALSE(stale.ok());
    EXPECT_TRUE(Is(stale.error(), ErrBlobConditionNotMet())) << stale.error().Message();
    EXPECT_NE(stale.error().Message().find("412"), std::string::npos) << stale.error().Message();
    // PutBlob would overwrite the blob, so it has to honour the ETag condition just as the
    // metadata write does.
    Result<std::string> put_stale = c->PutBlob(ctx, name, {{"ownerid", "c"}}, {.if_match = *first});
    ASSERT_FALSE(put_stale.ok());
    EXPECT_TRUE(Is(put_stale.error(), ErrBlobConditionNotMet())) << put_stale.error().Message();

    // After the refused writes the blob still has owner "b" and the ETag of the one accepted
    // update, so a refusal changed nothing.
    Result<BlobItem> props = c->GetBlobProperties(ctx, name);
    ASSERT_TRUE(props.ok()) << props.error().Message();
    EXPECT_EQ(props->etag, *second);
    EXPECT_EQ(props->metadata, (BlobMetadata{{"ownerid", "b"}}));
    Result<BlobItem> none = c->GetBlobProperties(ctx, dir + "ownership/x");
    ASSERT_FALSE(none.ok());
    EXPECT_TRUE(Is(none.error(), ErrBlobNotFound())) << none.error().Message();
    // Setting metadata does not create a blob: without one the answer is "not found", which is
    // distinct from a failed condition.
    Result<std::string> missing = c->SetBlobMetadata(ctx, dir + "checkpoint/0", {{"sequencenumber", "1"}}, {});
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(Is(missing.error(), ErrBlobNotFound())) << missing.error().Message();

    // Many blobs under the prefix (names that need escaping among them),
    // and one beside it; the listed ETags serve as conditions.
    std::set<std::string> want{name};
    for (int i = 1; i < 40; ++i) {
      // For i = 10, 20 and 30 the name becomes for example "p 10+%", with a space, a plus and a
      // percent sign; the others are plain numbers. With ownership/0 from above, 40 names are
      // expected.
      const std::string n = dir + "ownership/" + (i % 10 == 0 ? "p " + std::to_string(i) + "+%" : std::to_string(i));
      ASSERT_TRUE(c->PutBlob(ctx, n, {{"ownerid", "o" + std::to_string(i)}}, {}).ok()) << n;
      want.insert(n);
    }
    // Shares the text "ownership" but not the slash after it, so a listing that dropped the slash
    // from its prefix would return this blob too.
    ASSERT_TRUE(c->PutBlob(ctx, dir + "ownershipx", {{"ownerid", "beside"}}, {}).ok());
    Result<std::vector<BlobItem>> list = c->ListBlobs(ctx, dir + "ownership/");
    ASSERT_TRUE(list.ok()) << list.error().Message();
    std::set<std::string> got;
    // Compares each listed item with a separate properties request, since the two answers carry
    // the ETag and metadata in different places (XML body and headers) and the client has to give
    // them in the same form.
    for (const BlobItem& b : *list) {
      got.insert(b.name);
      ASSERT_EQ(b.metadata.count("ownerid"), 1u) << b.name;
      Result<BlobItem> head = c->GetBlobProperties(ctx, b.name);
      ASSERT_TRUE(head.ok()) << b.name << ": " << head.error().Message();
      EXPECT_EQ(b.etag, head->etag) << b.name;
      EXPECT_EQ(b.metadata, head->metadata) << b.name;
    }
    EXPECT_EQ(got, want);
    // An ETag taken straight from a listing must work as a write condition, without a properties
    // request in between.
    const BlobItem& last = list->back();
    Result<std::string> under_listed = c->SetBlobMetadata(ctx, last.name, {{"ownerid", "z"}}, {.if_match = last.etag});
    EXPECT_TRUE(under_listed.ok()) << under_listed.error().Message();
  }
}

TEST(AzuriteBlobClientTest, ARefusedSignatureShowsNoSecret) {
  auto azurite = testservers::StartOrFail<Azurite>();
  if (!azurite) GTEST_SKIP() << Azurite::SkipReason();
  ASSERT_TRUE(azurite->CreateContainer(kContainer));
  const Context ctx = Context::Background();
  // Used for signing in place of the account key and then searched for in the error text.
  const std::string wrong = "d3Jvbmcta2V5LW9mLXRoZS1hY2NvdW50LTAxMjM0NQ==";
  auto c = Container(azurite->ConnectionString(wrong));
  ASSERT_TRUE(c);
  // azurite answers a bad signature 403 AuthorizationFailure (the service
  // itself, and the fake blob service, AuthenticationFailed).
  Result<std::string> put = c->PutBlob(ctx, "a/b", {{"ownerid", "x"}}, {.if_none_match_any = true});
  ASSERT_FALSE(put.ok());
  EXPECT_NE(put.error().Message().find("403 AuthorizationFailure"), std::string::npos) << put.error().Message();
  // A refused signature must stay distinct from a failed condition, or a caller would take bad
  // credentials for a lost race.
  EXPECT_FALSE(Is(put.error(), ErrBlobConditionNotMet()));
  EXPECT_EQ(put.error().Message().find(wrong), std::string::npos) << put.error().Message();
  Result<std::vector<BlobItem>> list = c->ListBlobs(ctx, "a/");
  ASSERT_FALSE(list.ok());
  EXPECT_NE(list.error().Message().find("403 AuthorizationFailure"), std::string::npos) << list.error().Message();
  // HEAD has no body: the code comes from the header.
  Result<BlobItem> head = c->GetBlobProperties(ctx, "a/b");
  ASSERT_FALSE(head.ok());
  EXPECT_NE(head.error().Message().find("403 AuthorizationFailure"), std::string::npos) << head.error().Message();

  // An expired shared access signature is refused, and the error does not
  // hold it.
  const std::string expired = azurite->SasConnectionString(-10min);
  // The client is still made from an expired signature; the refusal comes only with the first
  // request.
  auto s = Container(expired);
  ASSERT_TRUE(s);
  Result<std::vector<BlobItem>> refused = s->ListBlobs(ctx, "a/");
  ASSERT_FALSE(refused.ok());
  const std::string text = refused.error().Message();
  EXPECT_NE(text.find("403 AuthorizationFailure"), std::string::npos) << text;
  // Four is the length of "sig=", so the text searched for starts at the signature's value.
  const std::string sig = expired.substr(expired.find("sig=") + 4);
  EXPECT_EQ(text.find(sig), std::string::npos) << text;
  // Nothing was written by either.
  auto good = Container(azurite->ConnectionString());
  // The empty prefix lists the whole container, so a blob written under any name would show.
  Result<std::vector<BlobItem>> all = good->ListBlobs(ctx, "");
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_TRUE(all->empty());
}

// The mixed case is deliberate: the last check of the test below looks for the same address in
// lower case in the blob path.
const HubAddress kHub{
    .fully_qualified_namespace = "NS1.servicebus.windows.net", .event_hub = "Hub1", .consumer_group = "$Default"};

// Partition 0 goes from a to b to nobody, each step under the ETag of the one before; partition 1
// is used for checkpoints alone.
TEST(AzuriteCheckpointStoreTest, ClaimsRacesAndCheckpoints) {
  auto azurite = StartWithContainer();
  if (!azurite) GTEST_SKIP() << Azurite::SkipReason();
  std::shared_ptr<CheckpointStore> store = NewBlobCheckpointStore(Container(azurite->ConnectionString()));
  // A second client beside the store's own, to look at the blobs as they are written and not
  // through the store.
  auto raw = Container(azurite->ConnectionString());
  const Context ctx = Context::Background();
  Result<std::string> a = store->ClaimOwnership(ctx, kHub, {.partition_id = "0", .owner_id = "a", .etag = {}});
  ASSERT_TRUE(a.ok()) << a.error().Message();
  // An empty ETag claims a partition that has no record yet. As a has just made one, b's claim is
  // a conflict.
  Result<std::string> b = store->ClaimOwnership(ctx, kHub, {.partition_id = "0", .owner_id = "b", .etag = {}});
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(Is(b.error(), ErrOwnershipConflict())) << b.error().Message();
  // The ETag decides, not the owner id: with the one a received, b replaces a although a never
  // gave the partition up.
  Result<std::string> taken = store->ClaimOwnership(ctx, kHub, {.partition_id = "0", .owner_id = "b", .etag = *a});
  ASSERT_TRUE(taken.ok()) << taken.error().Message();
  // This is how an owner learns it was replaced: its renewal under the old ETag conflicts.
  Result<std::string> renewal = store->ClaimOwnership(ctx, kHub, {.partition_id = "0", .owner_id = "a", .etag = *a});
  ASSERT_FALSE(renewal.ok());
  EXPECT_TRUE(Is(renewal.error(), ErrOwnershipConflict())) << renewal.error().Message();
  // Given up (an empty owner) under the current ETag.
  Result<std::string> given_up = store->ClaimOwnership(ctx, kHub,
                                                       {.partition_id = "0", .owner_id = "", .etag = *taken});
  ASSERT_TRUE(given_up.ok()) << given_up.error().Message();

  Result<std::vector<Ownership>> owners = store->ListOwnership(ctx, kHub);
  ASSERT_TRUE(owners.ok()) << owners.error().Message();
  // Giving up keeps the record and empties its owner, so one entry is still listed.
  ASSERT_EQ(owners->size(), 1u);
  EXPECT_EQ((*owners)[0].partition_id, "0");
  EXPECT_EQ((*owners)[0].owner_id, "");
  EXPECT_EQ((*owners)[0].etag, *given_up);

  // A partition without a checkpoint is a good result with no value in it, not an error.
  Result<std::optional<StoredCheckpoint>> none = store->GetCheckpoint(ctx, kHub, "1");
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  // The first call makes the blob and the second overwrites it, with no ETag passed. An Error is
  // true when it holds a failure, so ASSERT_FALSE means success here.
  ASSERT_FALSE(store->SetCheckpoint(ctx, kHub, {.partition_id = "1", .sequence_number = 7, .offset = "70"}));
  ASSERT_FALSE(store->SetCheckpoint(ctx, kHub, {.partition_id = "1", .sequence_number = 9, .offset = "90"}));
  Result<std::optional<StoredCheckpoint>> got = store->GetCheckpoint(ctx, kHub, "1");
  ASSERT_TRUE(got.ok() && got->has_value()) << (got.ok() ? "none" : got.error().Message());
  EXPECT_EQ((*got)->sequence_number, 9);
  EXPECT_EQ((*got)->offset, "90");
  // The layout other processors read: lower-case path, metadata names.
  Result<BlobItem> blob = raw->GetBlobProperties(ctx, "ns1.servicebus.windows.net/hub1/$default/checkpoint/1");
  ASSERT_TRUE(blob.ok()) << blob.error().Message();
  EXPECT_EQ(blob->metadata, (BlobMetadata{{"offset", "90"}, {"sequencenumber", "9"}}));
}

// Records every event handed on.
class Sink final : public DataConsumer {
 public:
  // Called by the handler while the test thread polls Size and Bodies, so every access to the
  // bodies takes the lock.
  Error Consume(const Context&, const Event& e) override {
    std::lock_guard lock(mu_);
    bodies_.insert(e.body);
    return {};
  }
  // Returns a copy made under the lock, which the caller can walk while more events arrive.
  std::multiset<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return bodies_.size();
  }

 private:
  std::mutex mu_;
  // A multiset, so an event delivered twice shows up as a difference from the expected bodies.
  std::multiset<std::string> bodies_;
};

// Short intervals keep the tests quick. The expiration is thirty update intervals (3s over 100ms),
// which leaves an owner on a slow machine many chances to renew before its claim counts as
// expired.
const HandlerTimings kShared{.poll = 50ms,
                             .max_backoff = 200ms,
                             .retry_initial = 5ms,
                             .retry_max = 40ms,
                             .update_interval = 100ms,
                             .partition_expiration = 3s};

// The ids are one character long; the sharing test relies on this when it takes the partition from
// the first character of a body.
std::vector<std::string> EightPartitions() { return {"0", "1", "2", "3", "4", "5", "6", "7"}; }

// Handlers given the same hub and azurite get equal configs, and so meet in the same container
// under the same prefix, which is what makes them share partitions.
Config SharedConfig(const FakeEventHubs& hub, const Azurite& azurite) {
  Config c;
  c.connection = configopaque::String(hub.ConnectionString());
  c.blob_checkpoint_store = BlobCheckpointStoreConfig{.connection = configopaque::String(azurite.ConnectionString()),
                                                      .storage_account_url = {},
                                                      .container_name = kContainer};
  return c;
}

// Log entries go to the given core, which the test keeps and searches by message.
component::CreateSettings Settings(std::shared_ptr<ObserverCore> core) {
  component::CreateSettings set;
  set.id = component::MustNewID("azure_event_hub");
  set.telemetry.logger = Logger(core);
  return set;
}

std::shared_ptr<component::Host> NoExtensions() {
  return std::make_shared<filestorage::testing::StorageHost>("/nonexistent");
}

// Must match the path the store builds for the fake hub: host, hub and consumer group, in lower
// case. With another prefix Read would find no records.
constexpr const char* kPrefix = "127.0.0.1/hub1/$default/";

// What the container holds for the hub: the owner of each partition and
// its record's ETag, and each partition's checkpoint; a failed list gives
// nothing.
struct Records {
  std::map<std::string, std::pair<std::string, std::string>> owners;  // partition -> owner, ETag
  // Partition to the sequence number last recorded; a partition without a checkpoint has no entry.
  std::map<std::string, int64_t> checkpoints;
};
// Owners and checkpoints come from one listing under the common prefix, sorted by what follows it.
// While the service is down the result is empty, so polling callers simply try again.
Records Read(BlobContainerClient& c) {
  Records r;
  Result<std::vector<BlobItem>> list = c.ListBlobs(Context::Background(), kPrefix);
  if (!list.ok()) return r;
  const std::string own = std::string(kPrefix) + "ownership/", cp = std::string(kPrefix) + "checkpoint/";
  for (const BlobItem& b : *list) {
    auto meta = [&](const char* key) {
      auto it = b.metadata.find(key);
      return it == b.metadata.end() ? std::string() : it->second;
    };
    if (b.name.rfind(own, 0) == 0) r.owners[b.name.substr(own.size())] = {meta("ownerid"), b.etag};
    // stoll throws on text that is not a number, so each checkpoint blob must carry its sequence
    // number.
    if (b.name.rfind(cp, 0) == 0) r.checkpoints[b.name.substr(cp.size())] = std::stoll(meta("sequencenumber"));
  }
  return r;
}

// Given-up records have an empty owner and are left out, so the size of the result is the number
// of live owners. Owners x, x and empty for three partitions give {x: 2}.
std::map<std::string, int> PartitionsPerOwner(const Records& r) {
  std::map<std::string, int> out;
  for (const auto& [p, owner] : r.owners) {
    if (!owner.first.empty()) ++out[owner.first];
  }
  return out;
}

// Returns -1 for no checkpoint, which cannot be mistaken for a real one: the first event of a
// partition has sequence number 0.
int64_t CheckpointOf(BlobContainerClient& c, const std::string& partition) {
  Records r = Read(c);
  auto it = r.checkpoints.find(partition);
  return it == r.checkpoints.end() ? -1 : it->second;
}

TEST(AzuriteSharedConsumptionTest, TwoInstancesShareThePartitionsAndOneTakesOverFromTheCheckpoints) {
  auto azurite = StartWithContainer();
  if (!azurite) GTEST_SKIP() << Azurite::SkipReason();
  auto store = Container(azurite->ConnectionString());
  FakeEventHubsOptions ho;
  ho.partitions = EightPartitions();
  FakeEventHubs hub(ho);
  // Sinks and log cores are declared before the handlers and so outlive them, as the handlers hold
  // plain pointers to the sinks.
  Sink sink_a, sink_b;
  auto core_a = std::make_shared<ObserverCore>(), core_b = std::make_shared<ObserverCore>();
  // Held by pointer, so that the test can close and destroy this instance halfway while b runs on.
  auto a = std::make_unique<Handler>(SharedConfig(hub, *azurite), Settings(core_a), AmqpHubClients(), kShared);
  Handler b(SharedConfig(hub, *azurite), Settings(core_b), AmqpHubClients(), kShared);
  a->SetDataConsumer(&sink_a);
  b.SetDataConsumer(&sink_b);

  ASSERT_FALSE(a->Run(Context::Background(), NoExtensions()));
  // b must not start before a owns all eight partitions and reads them; only then is the single
  // owner in the records certain to be a.
  ASSERT_TRUE(Eventually([&] {
    auto o = PartitionsPerOwner(Read(*store));
    return o.size() == 1 && o.begin()->second == 8 && hub.Receivers() == 8;
  }));
  const std::string owner_a = PartitionsPerOwner(Read(*store)).begin()->first;
  ASSERT_FALSE(b.Run(Context::Background(), NoExtensions()));
  // Four each; a no longer reads the four it lost, b reads them.
  std::set<std::string> of_a;
  ASSERT_TRUE(Eventually([&] {
    of_a.clear();
    const Records r = Read(*store);
    for (const auto& [p, owner] : r.owners) {
      if (owner.first == owner_a) of_a.insert(p);
    }
    // Three signs together that the balance is reached: a holds four, there are two owners, and a
    // has logged the loss of the other four.
    if (of_a.size() != 4 || PartitionsPerOwner(r).size() != 2 ||
        core_a->WithMessage("Partition ownership lost, stopping processing").size() != 4) {
      return false;
    }
    for (const std::string& p : EightPartitions()) {
      // The hub keeps the filter of every link opened on a partition, so a second one on a moved
      // partition means b has opened its own link after a's.
      if (!of_a.count(p) && hub.Filters(p).size() < 2) return false;
    }
    // Eight open links in all, so a has also closed those of the partitions it lost.
    return hub.Receivers() == 8;
  })) << hub.Receivers();

  std::multiset<std::string> want;
  for (const std::string& p : EightPartitions()) {
    for (int i = 0; i < 3; ++i) {
      hub.Add(p, p + ":" + std::to_string(i));
      want.insert(p + ":" + std::to_string(i));
    }
  }
  // Three events on each of eight partitions make 24.
  ASSERT_TRUE(Eventually([&] { return sink_a.Size() + sink_b.Size() == 24; }));
  ASSERT_TRUE(Eventually([&] {
    const Records r = Read(*store);
    for (const std::string& p : EightPartitions()) {
      // Sequence numbers count from 0, so after three events the checkpoint stands at 2.
      if (!r.checkpoints.count(p) || r.checkpoints.at(p) != 2) return false;
    }
    return true;
  }));
  // A body such as "5:1" starts with its partition, which shows whether the instance that owns the
  // partition was the one to read it.
  for (const std::string& body : sink_a.Bodies()) EXPECT_TRUE(of_a.count(body.substr(0, 1))) << body;
  for (const std::string& body : sink_b.Bodies()) EXPECT_FALSE(of_a.count(body.substr(0, 1))) << body;

  // a stops: its records are given up, b takes them and reads after their
  // checkpoints.
  ASSERT_FALSE(a->Close(Context::Background()));
  a.reset();
  // The new links must be open before more events are added, so that the filters checked below are
  // those of the takeover.
  ASSERT_TRUE(Eventually([&] {
    auto o = PartitionsPerOwner(Read(*store));
    return o.size() == 1 && o.begin()->first != owner_a && o.begin()->second == 8 && hub.Receivers() == 8;
  }));
  for (const std::string& p : EightPartitions()) {
    for (int i = 3; i < 5; ++i) {
      hub.Add(p, p + ":" + std::to_string(i));
      want.insert(p + ":" + std::to_string(i));
    }
  }
  // Now 40 bodies: the first 24 and two more on each partition.
  ASSERT_TRUE(Eventually([&] { return sink_a.Size() + sink_b.Size() == want.size(); }));
  for (const std::string& p : of_a) {
    // The newest link on each partition taken from a starts after sequence number 2, the last
    // checkpoint, so event 3 is the first one b gets.
    EXPECT_EQ(hub.Filters(p).back(), "amqp.annotation.x-opt-sequence-number > '2'") << p;
  }
  std::multiset<std::string> got = sink_a.Bodies();
  for (const std::string& s : sink_b.Bodies()) got.insert(s);
  EXPECT_EQ(got, want);  // every event, none twice
  ASSERT_TRUE(Eventually([&] {
    const Records r = Read(*store);
    for (const std::string& p : EightPartitions()) {
      if (!r.checkpoints.count(p) || r.checkpoints.at(p) != 4) return false;
    }
    return true;
  }));
  ASSERT_FALSE(b.Close(Context::Background()));
  EXPECT_TRUE(hub.WaitUntil([&] { return hub.Receivers() == 0; }));
  // b gave its records up too.
  EXPECT_TRUE(PartitionsPerOwner(Read(*store)).empty());
  // Moving partitions and stopping are normal operation, so neither instance may log at Warn or
  // above.
  for (const auto& core : {core_a, core_b}) {
    for (const auto& l : core->All()) {
      EXPECT_LT(l.entry.level, Level::Warn) << l.entry.message << ": " << Text(l.Find("error"));
    }
  }
}

// The container's service goes away while a partition is read (connections
// refused), then comes back: with its blobs (kept on disk), or empty (in
// memory), first without the container.
TEST(AzuriteSharedConsumptionTest, WhileTheServiceIsGoneEventsFlowAndClaimsResumeWhenItIsBack) {
  for (bool keeps_blobs : {true, false}) {
    SCOPED_TRACE(keeps_blobs ? "back with its blobs" : "back empty");
    auto azurite = StartWithContainer({.on_disk = keeps_blobs});
    if (!azurite) GTEST_SKIP() << Azurite::SkipReason();
    auto store = Container(azurite->ConnectionString());
    FakeEventHubsOptions ho;
    ho.partitions = {"0"};
    FakeEventHubs hub(ho);
    auto core = std::make_shared<ObserverCore>();
    Sink sink;
    Handler h(SharedConfig(hub, *azurite), Settings(core), AmqpHubClients(), kShared);
    h.SetDataConsumer(&sink);
    ASSERT_FALSE(h.Run(Context::Background(), NoExtensions()));
    // Both the link and the ownership record must be there before the service is stopped,
    // otherwise there would be no claim to keep or lose.
    ASSERT_TRUE(Eventually([&] { return hub.Receivers() == 1 && Read(*store).owners.size() == 1; }));
    hub.Add("0", "e0");
    ASSERT_TRUE(Eventually([&] { return CheckpointOf(*store, "0") == 0; }));
    // Kept for later: the same owner with a different ETag will show a renewal after the restart.
    const std::pair<std::string, std::string> record = Read(*store).owners.at("0");
    const std::string owner = record.first, etag = record.second;

    azurite->Stop();
    hub.Add("0", "e1");
    hub.Add("0", "e2");
    // Three bodies are e0 and the two added during the outage: delivery does not wait for the
    // store.
    ASSERT_TRUE(Eventually([&] { return sink.Size() == 3; }));
    ASSERT_TRUE(Eventually([&] { return !core->WithMessage("Failed to list partition ownership").empty(); }));
    ASSERT_TRUE(Eventually([&] { return !core->WithMessage("Error updating checkpoint").empty(); }));
    auto failed = core->WithMessage("Error updating checkpoint");
    EXPECT_EQ(Text(failed[0].Find("partition")), "0");
    EXPECT_NE(Text(failed[0].Find("error")).find("checkpoint/0"), std::string::npos) << Text(failed[0].Find("error"));
    // The logged error names the blob but must not contain the account key.
    EXPECT_EQ(Text(failed[0].Find("error")).find(Azurite::kAccountKey), std::string::npos);
    // Failing to reach the store is not a lost claim, so the partition has to stay in use.
    EXPECT_TRUE(core->WithMessage("Partition ownership lost, stopping processing").empty());

    // The handler and the test's client keep the connection strings they were given, so the
    // service has to come back at the same address.
    ASSERT_TRUE(azurite->Restart());
    if (keeps_blobs) {
      // The claim is renewed under its ETag (it was never lost), the same
      // link reads on, and the next batch is recorded.
      ASSERT_TRUE(Eventually([&] {
        auto o = Read(*store).owners;
        return o.count("0") && o.at("0").first == owner && o.at("0").second != etag;
      }));
      hub.Add("0", "e3");
      // e3 has sequence number 3. Its checkpoint also covers e1 and e2, whose own could not be
      // written during the outage.
      ASSERT_TRUE(Eventually([&] { return CheckpointOf(*store, "0") == 3; }));
      EXPECT_EQ(sink.Bodies(), (std::multiset<std::string>{"e0", "e1", "e2", "e3"}));
      EXPECT_TRUE(core->WithMessage("Partition ownership lost, stopping processing").empty());
      // A single filter means a single link was ever opened, so reading was not interrupted.
      EXPECT_EQ(hub.Filters("0").size(), 1u);
    } else {
      // Without the container every request fails, and reading goes on.
      const size_t listed = core->WithMessage("Failed to list partition ownership").size();
      // Waits for more entries than at the restart and looks at the newest, because the older ones
      // report refused connections and not the absent container.
      ASSERT_TRUE(Eventually([&] {
        auto l = core->WithMessage("Failed to list partition ownership");
        return l.size() > listed && Text(l.back().Find("error")).find("404 ContainerNotFound") != std::string::npos;
      }));
      hub.Add("0", "e3");
      ASSERT_TRUE(Eventually([&] { return sink.Size() == 4; }));
      ASSERT_TRUE(Eventually([&] {
        // Searches all entries, since the first failures date from the time the service was down.
        for (const auto& l : core->WithMessage("Error updating checkpoint")) {
          if (Text(l.Find("error")).find("404 ContainerNotFound") != std::string::npos) return true;
        }
        return false;
      }));
      // With the container back but empty, the record is gone: the claim is
      // lost, made again, and the partition read anew from the latest
      // event, as there is no checkpoint.
      ASSERT_TRUE(azurite->CreateContainer(kContainer));
      ASSERT_TRUE(Eventually([&] {
        // The same owner id returns with a second link, and only one link is open. e4 must not be
        // added before this, as a link that starts at the latest event would miss it.
        auto o = Read(*store).owners;
        return o.count("0") && o.at("0").first == owner && hub.Filters("0").size() == 2 && hub.Receivers() == 1;
      }));
      EXPECT_EQ(core->WithMessage("Partition ownership lost, stopping processing").size(), 1u);
      EXPECT_EQ(hub.Filters("0").back(), "amqp.annotation.x-opt-offset > '@latest'");
      hub.Add("0", "e4");
      ASSERT_TRUE(Eventually([&] { return CheckpointOf(*store, "0") == 4; }));
      // All five bodies once each: the link that was replaced and the new one neither lost nor
      // repeated an event.
      EXPECT_EQ(sink.Bodies(), (std::multiset<std::string>{"e0", "e1", "e2", "e3", "e4"}));
    }
    ASSERT_FALSE(h.Close(Context::Background()));
  }
}

// A stopping processor gives its records up under one deadline: a store
// that stopped answering (azurite paused) holds the stop for close_wait,
// not for close_wait per partition.
TEST(AzuriteProcessorTest, AStoreThatStopsAnsweringHoldsTheStopForOneCloseWait) {
  auto azurite = StartWithContainer();
  if (!azurite) GTEST_SKIP() << Azurite::SkipReason();
  FakeEventHubsOptions ho;
  ho.partitions = EightPartitions();
  FakeEventHubs hub(ho);
  Config cfg;
  cfg.connection = configopaque::String(hub.ConnectionString());
  // The processor gets a plain pointer to this client, so the client is declared first and closed
  // only after the processor has stopped.
  Result<std::unique_ptr<HubClient>> client = AmqpHubClients()(Context::Background(), cfg, Logger());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto core = std::make_shared<ObserverCore>();
  constexpr auto kCloseWait = 1s;
  std::shared_ptr<Processor> p = Processor::New(
      client->get(), NewBlobCheckpointStore(Container(azurite->ConnectionString())), "127.0.0.1", "$Default",
      Logger(core), {.update_interval = 100ms, .partition_expiration = 1min, .close_wait = kCloseWait, .owner_id = {}});
  auto [ctx, cancel] = Context::Background().WithCancel();
  // ctx is copied into the lambda, so the thread holds its own handle; the rest is captured by
  // reference and stays valid because the thread is joined below.
  std::thread run([&, ctx = ctx] { EXPECT_FALSE(p->Run(ctx)); });
  std::vector<std::unique_ptr<ProcessorPartitionClient>> readers;
  // Each call has 20 seconds of its own. A null client means that no partition came in that time;
  // the loop then ends and the count below reports it.
  while (readers.size() < 8) {
    auto [wait, done] = Context::Background().WithTimeout(20s);
    std::unique_ptr<ProcessorPartitionClient> next = p->NextPartitionClient(wait);
    done();
    if (next == nullptr) break;
    readers.push_back(std::move(next));
  }
  // EXPECT rather than ASSERT: returning here would destroy a thread that is still joinable, which
  // terminates the process.
  EXPECT_EQ(readers.size(), 8u);

  // Paused only once all eight partitions are claimed, and before the cancel, so every give-up
  // request meets a store that is silent.
  azurite->Pause();
  const auto start = std::chrono::steady_clock::now();
  cancel();
  readers.clear();  // the readers close at once
  run.join();
  const auto took = std::chrono::steady_clock::now() - start;
  azurite->Resume();
  // Every record was tried, and the stop took one close_wait, with room
  // for a loaded machine, far below the eight of one per record.
  EXPECT_EQ(core->WithMessage("Failed to give up partition ownership").size(), 8u);
  // The limit is 4s. One shared deadline takes about 1s, while one for each of the eight records
  // would take about 8s, so the limit tells them apart.
  EXPECT_LT(took, 4 * kCloseWait) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  ASSERT_FALSE((*client)->Close(Context::Background()));
}

}  // namespace
}  // namespace quarnel::azureeventhubreceiver::azuritetest
