// Shared consumption: the blob client and checkpoint store against the fake
// blob service, the processor's balancing, and handlers sharing a fake
// Event Hubs namespace.
#include <gtest/gtest.h>

#include <condition_variable>
#include <set>

#include "consumer/consumererror/consumererror.h"
#include "extension/storage/filestorage/testing_host.h"
#include "receiver/azureeventhubreceiver/handler.h"
#include "receiver/azureeventhubreceiver/internal/amqp_hub.h"
#include "receiver/azureeventhubreceiver/internal/blob.h"
#include "receiver/azureeventhubreceiver/testing/fake_blob_service.h"
#include "receiver/azureeventhubreceiver/testing/fake_eventhubs.h"

namespace quarnel::azureeventhubreceiver::blobtest {
namespace {

using namespace std::chrono_literals;
using testing::FakeBlobService;
using testing::FakeBlobServiceOptions;
using testing::FakeEventHubs;
using testing::FakeEventHubsOptions;

// Gives an empty string for a value of another kind, so callers can compare or search the result
// without checking the kind first. A number in a log field adds nothing but the separating space
// in Logged.
std::string Text(const Plain& v) { return v.kind() == Plain::Kind::String ? v.AsString() : ""; }

// Every message and field text the core kept.
std::string Logged(const ObserverCore& core) {
  std::string out;
  for (const auto& l : core.All()) {
    out += l.entry.message;
    // Field names are left out and only string values show up, so a search through the result
    // covers messages and string values, not keys.
    for (const auto& f : l.fields) out += " " + Text(f.value);
    out += "\n";
  }
  return out;
}

// Polls every 5 ms and calls done once more after the deadline, so a condition that came true
// during the last sleep still counts. The condition runs many times on the test's thread, so a
// lambda that fills outer variables has to reset them at its start.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = 10s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// A failure is recorded without ending the test and gives null, because a helper that returns a
// value cannot use ASSERT. Tests that use the client directly therefore follow the call with
// ASSERT_TRUE on the pointer.
std::unique_ptr<BlobContainerClient> Container(const std::string& connection,
                                               const std::string& container = "checkpoints") {
  Result<std::unique_ptr<BlobContainerClient>> c = BlobContainerClient::New(Context::Background(), connection,
                                                                            container, component::TelemetrySettings{});
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? std::move(*c) : nullptr;
}

TEST(BlobClientTest, ConditionsMetadataAndPages) {
  FakeBlobServiceOptions o;
  // With two blobs to a page, the five listed below arrive as 2 + 2 + 1, so ListBlobs has to
  // follow the marker twice to return them all.
  o.page_size = 2;
  FakeBlobService fake(o);
  for (bool sas : {false, true}) {
    SCOPED_TRACE(sas ? "shared access signature" : "account key");
    // Both rounds talk to the same fake. A directory of its own keeps the second round's
    // create-if-absent from meeting the blob left by the first, which would be refused.
    const std::string dir = sas ? "sas/" : "key/";
    auto c = Container(sas ? fake.SasConnectionString() : fake.ConnectionString());
    ASSERT_TRUE(c);
    const Context ctx = Context::Background();
    // if_none_match_any makes this a pure create: it succeeds only while no blob has the name. The
    // returned ETag is the one the fake stored, and the conditional writes below build on it.
    Result<std::string> first = c->PutBlob(ctx, dir + "ownership/0", {{"ownerid", "a"}}, {.if_none_match_any = true});
    ASSERT_TRUE(first.ok()) << first.error().Message();
    EXPECT_EQ(*first, fake.Blobs()[dir + "ownership/0"].etag);
    // The blob exists: a second create is refused.
    Result<std::string> again = c->PutBlob(ctx, dir + "ownership/0", {{"ownerid", "b"}}, {.if_none_match_any = true});
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(Is(again.error(), ErrBlobConditionNotMet())) << again.error().Message();
    EXPECT_NE(again.error().Message().find("409 BlobAlreadyExists"), std::string::npos) << again.error().Message();
    // Under the ETag read: written once, then the old ETag is refused.
    Result<std::string> second = c->SetBlobMetadata(ctx, dir + "ownership/0", {{"ownerid", "b"}}, {.if_match = *first});
    ASSERT_TRUE(second.ok()) << second.error().Message();
    EXPECT_NE(*second, *first);
    Result<std::string> stale = c->SetBlobMetadata(ctx, dir + "ownership/0", {{"ownerid", "c"}}, {.if_match = *first});
    ASSERT_FALSE(stale.ok());
    EXPECT_TRUE(Is(stale.error(), ErrBlobConditionNotMet()));
    // A full put under an outdated ETag has to be refused just like a metadata update. The check
    // that follows shows that none of the refused writes touched the record: it still says "b",
    // not "c".
    Result<std::string> put_stale = c->PutBlob(ctx, dir + "ownership/0", {{"ownerid", "c"}}, {.if_match = *first});
    ASSERT_FALSE(put_stale.ok());
    EXPECT_TRUE(Is(put_stale.error(), ErrBlobConditionNotMet()));
    EXPECT_EQ(fake.Blobs()[dir + "ownership/0"].metadata, (std::map<std::string, std::string>{{"ownerid", "b"}}));

    Result<BlobItem> props = c->GetBlobProperties(ctx, dir + "ownership/0");
    ASSERT_TRUE(props.ok()) << props.error().Message();
    EXPECT_EQ(props->etag, *second);
    EXPECT_EQ(props->metadata, (BlobMetadata{{"ownerid", "b"}}));
    Result<BlobItem> none = c->GetBlobProperties(ctx, dir + "ownership/9");
    ASSERT_FALSE(none.ok());
    EXPECT_TRUE(Is(none.error(), ErrBlobNotFound())) << none.error().Message();
    // Nothing was written to this name, so a metadata update reports that the blob is not found
    // instead of creating it. A caller that wants to create has to use PutBlob.
    Result<std::string> missing = c->SetBlobMetadata(ctx, dir + "checkpoint/0", {{"sequencenumber", "1"}}, {});
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(Is(missing.error(), ErrBlobNotFound()));

    // Five blobs under the prefix over three pages, one beside it.
    for (int i = 1; i < 5; ++i) {
      // Starts at 1 because ownership/0 is left from the steps above. Empty conditions make the
      // put unconditional.
      ASSERT_TRUE(
          c->PutBlob(ctx, dir + "ownership/" + std::to_string(i), {{"ownerid", "o" + std::to_string(i)}}, {}).ok());
    }
    // The name shares the text "ownership" but not the slash after it, so a listing that dropped
    // the trailing slash from its prefix would return six blobs instead of five.
    ASSERT_TRUE(c->PutBlob(ctx, dir + "ownershipx", {}, {}).ok());
    Result<std::vector<BlobItem>> list = c->ListBlobs(ctx, dir + "ownership/");
    ASSERT_TRUE(list.ok()) << list.error().Message();
    ASSERT_EQ(list->size(), 5u);
    const auto blobs = fake.Blobs();
    for (int i = 0; i < 5; ++i) {
      const BlobItem& b = (*list)[static_cast<size_t>(i)];
      EXPECT_EQ(b.name, dir + "ownership/" + std::to_string(i));
      EXPECT_EQ(b.etag, blobs.at(b.name).etag);  // the same form as the header's, so it can be a condition
      // Blob 0 was last written by the ETag update to "b"; the loop gave the others "o1" to "o4".
      EXPECT_EQ(b.metadata.at("ownerid"), i == 0 ? "b" : "o" + std::to_string(i));
    }
  }
  // Every request carried a valid signature.
  const std::vector<std::string> refusals = fake.Refusals();
  // The conditional writes above were refused on purpose, so the list is searched for this one
  // code rather than expected to be empty.
  EXPECT_EQ(std::count(refusals.begin(), refusals.end(), "AuthenticationFailed"), 0);
}

TEST(BlobClientTest, ABadKeyIsRefusedAndNoSecretIsShown) {
  FakeBlobService fake;
  // The client is built without complaint from this key, so the mismatch first shows when a signed
  // request reaches the service. The text is kept in a variable so that the error can be searched
  // for it.
  const std::string wrong = "d3Jvbmcta2V5LW9mLXRoZS1hY2NvdW50LTAxMjM0NQ==";
  auto c = Container(fake.ConnectionString(wrong));
  ASSERT_TRUE(c);
  Result<std::vector<BlobItem>> list = c->ListBlobs(Context::Background(), "a/");
  ASSERT_FALSE(list.ok());
  const std::string text = list.error().Message();
  EXPECT_NE(text.find("403 AuthenticationFailed"), std::string::npos) << text;
  EXPECT_EQ(text.find(wrong), std::string::npos) << text;
  Result<BlobItem> head = c->GetBlobProperties(Context::Background(), "a/b");
  ASSERT_FALSE(head.ok());
  EXPECT_NE(head.error().Message().find("403 AuthenticationFailed"), std::string::npos) << head.error().Message();
  // Two calls leave exactly two refusals, so a 403 is reported at once and the request is not sent
  // again.
  EXPECT_EQ(fake.Refusals(), (std::vector<std::string>{"AuthenticationFailed", "AuthenticationFailed"}));
  EXPECT_TRUE(fake.Served().empty());

  // A shared access signature is in every URL: a failed connection's error
  // names the URL without it.
  std::string sas_conn = fake.SasConnectionString();
  const std::string port = std::to_string(fake.Port());
  // Swaps the port for 1, where no listener is expected, so the connection itself fails. The
  // replaced length is the port's digits plus the colon and the slash: for port 54321 the 7
  // characters ":54321/" become ":1/".
  sas_conn.replace(sas_conn.find(":" + port + "/"), port.size() + 2, ":1/");
  auto s = Container(sas_conn);
  ASSERT_TRUE(s);
  Result<std::vector<BlobItem>> refused = s->ListBlobs(Context::Background(), "a/");
  ASSERT_FALSE(refused.ok());
  // Takes what follows "sig=" up to the end of the string; the 4 is the length of that key with
  // its equals sign.
  const std::string sig = fake.Sas().substr(fake.Sas().find("sig=") + 4);
  EXPECT_EQ(refused.error().Message().find(sig), std::string::npos) << refused.error().Message();
  EXPECT_NE(refused.error().Message().find("[REDACTED]"), std::string::npos) << refused.error().Message();
}

TEST(BlobClientTest, StorageConnectionStrings) {
  // The rows fix the parsing rules: https and core.windows.net are the defaults, key names match
  // in either case, and an explicit BlobEndpoint is used as given apart from a trailing slash.
  // Parts are counted from 1, and a malformed part is named by its position, so that its text,
  // here "secret", does not end up in an error.
  struct Case {
    std::string text;
    std::string endpoint;  // or the error
    bool ok = true;
  } cases[] = {
      {"DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=a2V5;EndpointSuffix=core.windows.net",
       "https://acct.blob.core.windows.net"},
      {"AccountName=acct;AccountKey=a2V5", "https://acct.blob.core.windows.net"},
      {"accountname=acct;accountkey=a2V5;defaultendpointsprotocol=http;endpointsuffix=example.org",
       "http://acct.blob.example.org"},
      {"BlobEndpoint=http://127.0.0.1:10000/acct/;AccountName=acct;AccountKey=a2V5", "http://127.0.0.1:10000/acct"},
      {"BlobEndpoint=https://acct.blob.core.windows.net;SharedAccessSignature=?sv=1&sig=abc",
       "https://acct.blob.core.windows.net"},
      {"AccountName=acct", "storage connection string needs AccountKey or SharedAccessSignature", false},
      {"AccountKey=a2V5", "storage connection string has no AccountName", false},
      {"AccountName=acct;AccountKey=not*base64!", "storage connection string: AccountKey is not base64", false},
      {"AccountName=acct;AccountKey=a2V5;DefaultEndpointsProtocol=ftp",
       "storage connection string: DefaultEndpointsProtocol \"ftp\" is neither https nor http", false},
      {"SharedAccessSignature=sv=1&sig=abc", "storage connection string has neither BlobEndpoint nor AccountName",
       false},
      {"AccountName=acct;secret", "storage connection string: part 2 is not of the form Key=Value", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<StorageConnection> got = ParseStorageConnection(c.text);
    if (!c.ok) {
      ASSERT_FALSE(got.ok());
      // For a failing row the whole message is compared, so rewording an error in the parser means
      // changing the table too.
      EXPECT_EQ(got.error().Message(), c.endpoint);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->blob_endpoint, c.endpoint);
  }
  Result<StorageConnection> key = ParseStorageConnection("AccountName=acct;AccountKey=a2V5");
  ASSERT_TRUE(key.ok());
  // The key is kept decoded, ready for signing: the text a2V5 comes back as "key", not as its
  // base64 form.
  EXPECT_EQ(key->account_key, "key");
  Result<StorageConnection> sas = ParseStorageConnection("BlobEndpoint=http://h/a;SharedAccessSignature=?sv=1&sig=abc");
  ASSERT_TRUE(sas.ok());
  // The leading question mark, which comes along when the signature is copied from a URL's query,
  // is dropped.
  EXPECT_EQ(sas->sas, "sv=1&sig=abc");
}

TEST(BlobClientTest, BlobLists) {
  Result<BlobPage> page = ParseBlobList(
      "<?xml version=\"1.0\"?><EnumerationResults><Blobs>"
      "<Blob><Name>n/ownership/0</Name><Properties><Etag>0x1</Etag></Properties>"
      "<Metadata><OwnerId>me</OwnerId></Metadata></Blob>"
      "<Blob><Name>n/ownership/1</Name><Properties><Etag>\"0x2\"</Etag></Properties></Blob>"
      "</Blobs><NextMarker>n/ownership/2</NextMarker></EnumerationResults>");
  ASSERT_TRUE(page.ok()) << page.error().Message();
  ASSERT_EQ(page->blobs.size(), 2u);
  EXPECT_EQ(page->blobs[0].name, "n/ownership/0");
  // The list gave this ETag without quotes and the next one with them; both end up quoted. That
  // matches the form in response headers, so an ETag from a listing can be used as an if_match
  // condition.
  EXPECT_EQ(page->blobs[0].etag, "\"0x1\"");
  // Metadata names are lowered while parsing (OwnerId becomes ownerid), so lookups can use one
  // spelling. A blob without a Metadata element gets an empty map, as the second one shows.
  EXPECT_EQ(page->blobs[0].metadata, (BlobMetadata{{"ownerid", "me"}}));
  EXPECT_EQ(page->blobs[1].etag, "\"0x2\"");
  EXPECT_TRUE(page->blobs[1].metadata.empty());
  EXPECT_EQ(page->next_marker, "n/ownership/2");
  // The error column holds the beginning of the message. For the truncated document the XML
  // parser's own detail follows it, which this test does not pin down.
  struct Bad {
    std::string xml, error;
  } bad[] = {
      {"<EnumerationResults><Blobs><Blob><Properties/></Blob></Blobs></EnumerationResults>",
       "the blob list holds a blob without a name"},
      {"<Error><Code>x</Code></Error>", "the blob list has no EnumerationResults element"},
      {"<EnumerationResults><Blobs>", "the blob list is no XML: "},
  };
  for (const Bad& b : bad) {
    Result<BlobPage> got = ParseBlobList(b.xml);
    ASSERT_FALSE(got.ok()) << b.xml;
    // rfind with position 0 can match only at the start, which makes this a starts-with check.
    EXPECT_EQ(got.error().Message().rfind(b.error, 0), 0u) << got.error().Message();
  }
}

// The mixed case is deliberate input: the store lowers all three parts, as the prefix in the next
// test shows, so instances whose settings differ only in case meet at the same records.
const HubAddress kHub{
    .fully_qualified_namespace = "NS1.servicebus.windows.net", .event_hub = "Hub1", .consumer_group = "$Default"};

TEST(BlobCheckpointStoreTest, ClaimsConflictsAndCheckpoints) {
  FakeBlobService fake;
  std::shared_ptr<CheckpointStore> store = NewBlobCheckpointStore(Container(fake.ConnectionString()));
  const Context ctx = Context::Background();
  const std::string prefix = "ns1.servicebus.windows.net/hub1/$default/";
  // An empty ETag claims a partition for which no record was seen, and the store then creates the
  // blob only if it is absent. With an ETag the claim goes through only if the record is unchanged
  // since that ETag was given out.
  Result<std::string> a = store->ClaimOwnership(ctx, kHub, {.partition_id = "0", .owner_id = "a", .etag = {}});
  ASSERT_TRUE(a.ok()) << a.error().Message();
  // b saw no record either: it loses the race.
  Result<std::string> b = store->ClaimOwnership(ctx, kHub, {.partition_id = "0", .owner_id = "b", .etag = {}});
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(Is(b.error(), ErrOwnershipConflict())) << b.error().Message();
  // b takes it under a's ETag; a's renewal under its old ETag then fails.
  Result<std::string> taken = store->ClaimOwnership(ctx, kHub, {.partition_id = "0", .owner_id = "b", .etag = *a});
  ASSERT_TRUE(taken.ok()) << taken.error().Message();
  Result<std::string> renewal = store->ClaimOwnership(ctx, kHub, {.partition_id = "0", .owner_id = "a", .etag = *a});
  ASSERT_FALSE(renewal.ok());
  EXPECT_TRUE(Is(renewal.error(), ErrOwnershipConflict()));
  ASSERT_TRUE(store->ClaimOwnership(ctx, kHub, {.partition_id = "1", .owner_id = "a", .etag = {}}).ok());
  fake.Put(prefix + "checkpoint/0", {{"sequencenumber", "3"}});  // not an ownership record

  Result<std::vector<Ownership>> owners = store->ListOwnership(ctx, kHub);
  ASSERT_TRUE(owners.ok()) << owners.error().Message();
  ASSERT_EQ(owners->size(), 2u);
  EXPECT_EQ((*owners)[0].partition_id, "0");
  EXPECT_EQ((*owners)[0].owner_id, "b");
  // The listing has to return the ETag of b's successful claim, because the next renewal or
  // takeover is made under the ETag read here.
  EXPECT_EQ((*owners)[0].etag, *taken);
  EXPECT_EQ((*owners)[1].partition_id, "1");
  EXPECT_EQ((*owners)[1].owner_id, "a");
  const auto blobs = fake.Blobs();
  // The record holds nothing but the owner's id. The ETag belongs to the blob and is not written
  // into its metadata.
  EXPECT_EQ(blobs.at(prefix + "ownership/0").metadata, (std::map<std::string, std::string>{{"ownerid", "b"}}));

  // Checkpoints: none, then written (created), then replaced.
  Result<std::optional<StoredCheckpoint>> none = store->GetCheckpoint(ctx, kHub, "1");
  // No checkpoint is a successful result without a value, which keeps a first start apart from a
  // read that failed.
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  // Error is true when it holds a failure, so ASSERT_FALSE on a call that returns one means it
  // succeeded. The same reading applies to Run and Close below.
  ASSERT_FALSE(store->SetCheckpoint(ctx, kHub, {.partition_id = "1", .sequence_number = 7, .offset = "70"}));
  ASSERT_FALSE(store->SetCheckpoint(ctx, kHub, {.partition_id = "1", .sequence_number = 9, .offset = "90"}));
  // The second write replaces both values together. A sequence number of 9 beside the old offset
  // 70 would describe two different events.
  EXPECT_EQ(fake.Blobs().at(prefix + "checkpoint/1").metadata,
            (std::map<std::string, std::string>{{"offset", "90"}, {"sequencenumber", "9"}}));
  Result<std::optional<StoredCheckpoint>> got = store->GetCheckpoint(ctx, kHub, "1");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->sequence_number, 9);
  EXPECT_EQ((*got)->offset, "90");
  // A record that is not a number is an error, not a start from scratch.
  fake.Put(prefix + "checkpoint/2", {{"sequencenumber", "x1"}});
  Result<std::optional<StoredCheckpoint>> bad = store->GetCheckpoint(ctx, kHub, "2");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "blob \"ns1.servicebus.windows.net/hub1/$default/checkpoint/2\": the checkpoint's sequencenumber \"x1\" "
            "is no number");
}

// Records every event handed on; refuses, for good, the bodies it is told to.
class Sink final : public DataConsumer {
 public:
  Error Consume(const Context&, const Event& e) override {
    // The tests poll Size and Bodies while the handler is still delivering, so all access to the
    // two containers takes the lock, and Bodies hands out a copy.
    std::lock_guard lock(mu_);
    // A refused event is not stored, so Size and Bodies count accepted events only. The permanent
    // mark tells the caller that handing the event over again is pointless.
    if (refuse_.count(e.body)) return consumererror::NewPermanent(Error::New("refused for good"));
    events_.push_back(e);
    return {};
  }
  void Refuse(std::string body) {
    std::lock_guard lock(mu_);
    refuse_.insert(std::move(body));
  }
  std::multiset<std::string> Bodies() {
    std::lock_guard lock(mu_);
    // A multiset keeps repeated bodies, so an event delivered twice is visible in comparisons. It
    // is also sorted, which std::includes requires.
    std::multiset<std::string> out;
    for (const Event& e : events_) out.insert(e.body);
    return out;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return events_.size();
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
  std::set<std::string> refuse_;
};

// Short intervals keep the tests quick. The expiration is 40 times the update interval (2 s
// against 50 ms), so a live instance on a slow machine can miss many renewals before its records
// look abandoned.
const HandlerTimings kShared{.poll = 50ms,
                             .max_backoff = 200ms,
                             .retry_initial = 5ms,
                             .retry_max = 40ms,
                             .update_interval = 50ms,
                             .partition_expiration = 2s};

// The ids have to stay one character long: the two-instance test finds an event's partition again
// as the first character of its body.
std::vector<std::string> EightPartitions() { return {"0", "1", "2", "3", "4", "5", "6", "7"}; }

// Handlers built from the same hub and blob service get the same container and record names, which
// is what makes them compete for the same partitions.
Config SharedConfig(const FakeEventHubs& hub, const FakeBlobService& blobs) {
  Config c;
  c.connection = configopaque::String(hub.ConnectionString());
  c.blob_checkpoint_store = BlobCheckpointStoreConfig{.connection = configopaque::String(blobs.ConnectionString()),
                                                      .storage_account_url = {},
                                                      .container_name = "checkpoints"};
  return c;
}

component::CreateSettings Settings(std::shared_ptr<ObserverCore> core = nullptr) {
  component::CreateSettings set;
  set.id = component::MustNewID("azure_event_hub");
  // Without a core the settings keep their default logger, for tests that look at no log output.
  if (core) set.telemetry.logger = Logger(core);
  return set;
}

// The host does offer a file_storage extension. The failure tests rely on that to have an id that
// resolves but is no token credential, next to one that does not resolve at all.
std::shared_ptr<component::Host> NoExtensions() {
  return std::make_shared<filestorage::testing::StorageHost>("/nonexistent");
}

// Both prefixes must match the names the store builds for the fake namespace: host without port,
// hub and consumer group, in lower case. With a wrong prefix Owners stays empty and CheckpointOf
// stays at -1, and the waits below run into their limit.
constexpr const char* kOwnership = "127.0.0.1/hub1/$default/ownership/";
constexpr const char* kCheckpoint = "127.0.0.1/hub1/$default/checkpoint/";

// Partitions per owner, as the ownership records say.
std::map<std::string, int> Owners(const FakeBlobService& blobs) {
  std::map<std::string, int> out;
  for (const auto& [name, b] : blobs.Blobs()) {
    if (name.rfind(kOwnership, 0) != 0) continue;
    auto it = b.metadata.find("ownerid");
    // A record with an empty ownerid is a partition nobody holds. With partitions 0 and 1 owned by
    // "a" and partition 2 released, the result is {a: 2}.
    if (it != b.metadata.end() && !it->second.empty()) ++out[it->second];
  }
  return out;
}

int64_t CheckpointOf(const FakeBlobService& blobs, const std::string& partition) {
  // Copies the blobs first, so that the iterator below points into a map that outlives the lookup.
  // The result is -1 when there is no record, which cannot be mistaken for a checkpoint, as the
  // fake numbers events from 0.
  auto all = blobs.Blobs();
  auto it = all.find(kCheckpoint + partition);
  if (it == all.end()) return -1;
  return std::stoll(it->second.metadata.at("sequencenumber"));
}

TEST(SharedConsumptionTest, TwoInstancesShareThePartitionsAndOneTakesOverFromTheCheckpoints) {
  FakeEventHubsOptions ho;
  ho.partitions = EightPartitions();
  FakeEventHubs hub(ho);
  FakeBlobService blobs;
  // Hub, blob service, sinks and cores are declared before the handlers and so are destroyed after
  // them; the handlers keep using them until they are closed.
  Sink sink_a, sink_b;
  auto core_a = std::make_shared<ObserverCore>(), core_b = std::make_shared<ObserverCore>();
  // Held by pointer so that this instance can be closed and destroyed halfway through while b
  // keeps running.
  auto a = std::make_unique<Handler>(SharedConfig(hub, blobs), Settings(core_a), AmqpHubClients(), kShared);
  Handler b(SharedConfig(hub, blobs), Settings(core_b), AmqpHubClients(), kShared);
  a->SetDataConsumer(&sink_a);
  b.SetDataConsumer(&sink_b);

  ASSERT_FALSE(a->Run(Context::Background(), NoExtensions()));
  // Waits until a holds all eight partitions and reads them. When b starts after that, it has to
  // win its share from a live owner instead of picking up free partitions.
  ASSERT_TRUE(Eventually(
      [&] { return Owners(blobs).size() == 1 && Owners(blobs).begin()->second == 8 && hub.Receivers() == 8; }));
  // The handler chooses its own owner id, so the test learns it from the records while a is the
  // sole owner.
  const std::string owner_a = Owners(blobs).begin()->first;
  ASSERT_FALSE(b.Run(Context::Background(), NoExtensions()));
  // Four each; a no longer reads the four it lost, and b reads them.
  std::set<std::string> of_a;
  ASSERT_TRUE(Eventually([&] {
    // The lambda runs on each poll, and ids left from an earlier round would add up to more than
    // four. After success the set keeps a's partitions for the checks below.
    of_a.clear();
    for (const auto& [name, blob] : blobs.Blobs()) {
      if (name.rfind(kOwnership, 0) == 0 && blob.metadata.at("ownerid") == owner_a) {
        of_a.insert(name.substr(std::string(kOwnership).size()));
      }
    }
    if (of_a.size() != 4 || core_a->WithMessage("Partition ownership lost, stopping processing").size() != 4) {
      return false;
    }
    for (const std::string& p : EightPartitions()) {
      // The hub keeps one filter for each receiver opened on a partition: the first came from a,
      // the second from b. Counting receivers alone could not tell a finished hand-over from a
      // still reading all eight.
      if (!of_a.count(p) && hub.Filters(p).size() < 2) return false;
    }
    return hub.Receivers() == 8;
  })) << hub.Receivers();
  ASSERT_EQ(of_a.size(), 4u);

  std::multiset<std::string> want;
  for (const std::string& p : EightPartitions()) {
    for (int i = 0; i < 3; ++i) {
      hub.Add(p, p + ":" + std::to_string(i));
      want.insert(p + ":" + std::to_string(i));
    }
  }
  // Three events on each of eight partitions make 24.
  ASSERT_TRUE(Eventually([&] { return sink_a.Size() + sink_b.Size() == 24; }));
  for (const std::string& p : EightPartitions()) {
    // Events ":0" to ":2" have sequence numbers 0 to 2, so 2 means the partition is fully
    // recorded. Waiting for it before a is closed makes b's later starting point, after 2,
    // certain.
    ASSERT_TRUE(Eventually([&] { return CheckpointOf(blobs, p) == 2; })) << p;
  }
  // Each event went to the one instance holding its partition.
  for (const std::string& body : sink_a.Bodies()) EXPECT_TRUE(of_a.count(body.substr(0, 1))) << body;
  for (const std::string& body : sink_b.Bodies()) EXPECT_FALSE(of_a.count(body.substr(0, 1))) << body;

  // a stops: b takes its partitions and goes on after their checkpoints.
  ASSERT_FALSE(a->Close(Context::Background()));
  a.reset();
  ASSERT_TRUE(Eventually([&] {
    auto o = Owners(blobs);
    return o.size() == 1 && o.begin()->first != owner_a && o.begin()->second == 8 && hub.Receivers() == 8;
  }));
  for (const std::string& p : EightPartitions()) {
    for (int i = 3; i < 5; ++i) {
      hub.Add(p, p + ":" + std::to_string(i));
      want.insert(p + ":" + std::to_string(i));
    }
  }
  // Waits until nothing is missing, but lets extra events through. The exact comparison further
  // down then reports a duplicate as such, rather than as a timeout.
  ASSERT_TRUE(Eventually([&] {
    std::multiset<std::string> got = sink_a.Bodies();
    for (const std::string& s : sink_b.Bodies()) got.insert(s);
    return std::includes(got.begin(), got.end(), want.begin(), want.end());
  }));
  // b read a's partitions from their checkpoints: nothing came twice.
  for (const std::string& p : of_a)
    EXPECT_EQ(hub.Filters(p).back(), "amqp.annotation.x-opt-sequence-number > '2'") << p;
  std::multiset<std::string> got = sink_a.Bodies();
  for (const std::string& s : sink_b.Bodies()) got.insert(s);
  EXPECT_EQ(got, want);
  for (const std::string& p : EightPartitions()) {
    EXPECT_TRUE(Eventually([&] { return CheckpointOf(blobs, p) == 4; })) << p;
  }
  ASSERT_FALSE(b.Close(Context::Background()));
  // Closed handlers must leave no link open at the hub, or the partitions would stay occupied for
  // the next reader.
  EXPECT_TRUE(hub.WaitUntil([&] { return hub.Receivers() == 0; }));
  for (const auto& core : {core_a, core_b}) {
    EXPECT_EQ(core->WithMessage("Starting distributed Event Hub consumption with blob checkpoint store").size(), 1u);
    auto created = core->WithMessage("Created blob checkpoint store");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(Text(*created[0].Find("container")), "checkpoints");
    // Neither the shutdown nor the hand-over logged an error.
    for (const auto& l : core->All()) {
      // Losing a partition to another instance is part of normal balancing, so it has to stay
      // below Warn even though four partitions changed hands.
      EXPECT_LT(l.entry.level, Level::Warn)
          << l.entry.message << ": " << (l.Find("error") ? Text(*l.Find("error")) : "");
    }
  }
  const std::vector<std::string> refusals = blobs.Refusals();  // lost races only
  EXPECT_EQ(std::count(refusals.begin(), refusals.end(), "AuthenticationFailed"), 0);
}

TEST(SharedConsumptionTest, AStaleOwnerLosesItsPartitionsOnlyAfterTheExpiration) {
  FakeEventHubsOptions ho;
  ho.partitions = {"0", "1"};
  FakeEventHubs hub(ho);
  FakeBlobService blobs;
  // An instance that stopped without giving its partitions up.
  blobs.Put(std::string(kOwnership) + "0", {{"ownerid", "gone"}});
  blobs.Put(std::string(kOwnership) + "1", {{"ownerid", "gone"}});
  blobs.Put(std::string(kCheckpoint) + "0", {{"sequencenumber", "1"}, {"offset", "10"}});
  // The events get sequence numbers 0, 1 and 2. With the checkpoint at 1, e2 is the one left to
  // deliver.
  for (int i = 0; i < 3; ++i) hub.Add("0", "e" + std::to_string(i));
  Sink sink;
  HandlerTimings t = kShared;
  // Shorter than the shared 2 s to keep the test quick, yet long enough for the phase with a
  // single receiver to be seen before the second partition is taken.
  t.partition_expiration = 600ms;
  Handler h(SharedConfig(hub, blobs), Settings(), AmqpHubClients(), t);
  h.SetDataConsumer(&sink);
  // Taken before Run, so the handler cannot have seen the old records any earlier. The time
  // measured below is then at least the whole expiration, and a takeover before that fails the
  // test.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(h.Run(Context::Background(), NoExtensions()));
  // Balanced with the stale owner, one each, at once ...
  ASSERT_TRUE(Eventually([&] { return hub.Receivers() == 1; }));
  // ... and both once its records stayed unchanged for the expiration.
  ASSERT_TRUE(Eventually([&] { return hub.Receivers() == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
  EXPECT_EQ(Owners(blobs).count("gone"), 0u);
  // Partition 0 starts after its checkpoint.
  ASSERT_TRUE(Eventually([&] { return sink.Size() == 1; }));
  EXPECT_EQ(sink.Bodies(), (std::multiset<std::string>{"e2"}));
  EXPECT_EQ(hub.Filters("0").back(), "amqp.annotation.x-opt-sequence-number > '1'");
  ASSERT_FALSE(h.Close(Context::Background()));
}

TEST(SharedConsumptionTest, ALostClaimOrAStolenLinkStopsThePartitionsTask) {
  FakeEventHubsOptions ho;
  ho.partitions = {"0", "1"};
  FakeEventHubs hub(ho);
  FakeBlobService blobs;
  auto core = std::make_shared<ObserverCore>();
  Sink sink;
  Handler h(SharedConfig(hub, blobs), Settings(core), AmqpHubClients(), kShared);
  h.SetDataConsumer(&sink);
  ASSERT_FALSE(h.Run(Context::Background(), NoExtensions()));
  ASSERT_TRUE(Eventually([&] { return hub.Receivers() == 2; }));

  // The link is taken: the task ends at once; the record is still ours, so
  // the partition is read again by a new task, after the last event.
  hub.Add("1", "a0");
  // The checkpoint has to exist before the link is stolen. Otherwise the new receiver might start
  // without one, and its filter would not be the one expected below.
  ASSERT_TRUE(Eventually([&] { return CheckpointOf(blobs, "1") == 0; }));
  hub.Steal("1");
  ASSERT_TRUE(
      Eventually([&] { return core->WithMessage("Partition ownership lost, stopping processing").size() == 1; }));
  // A second filter on partition 1 proves that it was opened again, and two receivers show that
  // partition 0 was not disturbed.
  ASSERT_TRUE(Eventually([&] { return hub.Filters("1").size() == 2 && hub.Receivers() == 2; }));
  EXPECT_EQ(hub.Filters("1").back(), "amqp.annotation.x-opt-sequence-number > '0'");
  hub.Add("1", "a1");
  ASSERT_TRUE(Eventually([&] { return sink.Size() == 2; }));

  // Another instance writes the record of partition 0: the renewal finds it
  // changed, and the partition is no longer read.
  blobs.Put(std::string(kOwnership) + "0", {{"ownerid", "other"}});
  ASSERT_TRUE(Eventually([&] { return hub.Receivers() == 1; }));
  auto lost = core->WithMessage("Partition ownership lost, stopping processing");
  ASSERT_EQ(lost.size(), 2u);
  // Messages are in the order they were logged: index 0 is the stolen link of partition 1, index 1
  // the lost claim on partition 0.
  EXPECT_EQ(Text(*lost[1].Find("partition")), "0");
  EXPECT_EQ(lost[1].entry.level, Level::Debug);
  hub.Add("0", "b0");
  // That something does not arrive cannot be waited for, so this allows four poll intervals for a
  // receiver left behind to deliver b0. It must stay well under the 2 s expiration, after which
  // the silent "other" counts as stale and partition 0 may rightly be read again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sink.Bodies(), (std::multiset<std::string>{"a0", "a1"}));
  EXPECT_TRUE(core->WithMessage("Error receiving events in distributed mode").empty());
  ASSERT_FALSE(h.Close(Context::Background()));
}

TEST(SharedConsumptionTest, WithTheBlobServiceDownEventsStillFlowAndCheckpointsFollowLater) {
  FakeEventHubsOptions ho;
  ho.partitions = {"0"};
  FakeEventHubs hub(ho);
  FakeBlobService blobs;
  auto core = std::make_shared<ObserverCore>();
  Sink sink;
  Handler h(SharedConfig(hub, blobs), Settings(core), AmqpHubClients(), kShared);
  h.SetDataConsumer(&sink);
  ASSERT_FALSE(h.Run(Context::Background(), NoExtensions()));
  ASSERT_TRUE(Eventually([&] { return hub.Receivers() == 1; }));
  blobs.SetDown(true);
  hub.Add("0", "e0");
  hub.Add("0", "e1");
  ASSERT_TRUE(Eventually([&] { return sink.Size() == 2; }));
  // Proves that the balancing also met the outage, not just the checkpoint write; the partition
  // nevertheless has to stay with this handler.
  ASSERT_TRUE(Eventually([&] { return !core->WithMessage("Failed to list partition ownership").empty(); }));
  ASSERT_TRUE(Eventually([&] { return !core->WithMessage("Error updating checkpoint").empty(); }));
  auto failed = core->WithMessage("Error updating checkpoint");
  EXPECT_EQ(Text(*failed[0].Find("partition")), "0");
  EXPECT_NE(Text(*failed[0].Find("error")).find("503 ServerBusy"), std::string::npos);
  // Nothing reached the store during the outage, although both events were delivered.
  EXPECT_EQ(CheckpointOf(blobs, "0"), -1);
  // Back: the claim is renewed (it was not lost) and the next batch is recorded.
  const std::string etag = blobs.Blobs().at(std::string(kOwnership) + "0").etag;
  blobs.SetDown(false);
  ASSERT_TRUE(Eventually([&] { return blobs.Blobs().at(std::string(kOwnership) + "0").etag != etag; }));
  hub.Add("0", "e2");
  // Event e2 has sequence number 2, and recording it also covers e0 and e1, so the failed
  // checkpoint writes need no repeat of their own.
  ASSERT_TRUE(Eventually([&] { return CheckpointOf(blobs, "0") == 2; }));
  EXPECT_EQ(sink.Bodies(), (std::multiset<std::string>{"e0", "e1", "e2"}));
  EXPECT_TRUE(core->WithMessage("Partition ownership lost, stopping processing").empty());
  // One filter in total means that the link opened before the outage was used throughout and no
  // event had to be read again.
  EXPECT_EQ(hub.Filters("0").size(), 1u);
  ASSERT_FALSE(h.Close(Context::Background()));
}

TEST(SharedConsumptionTest, AnEventRefusedForGoodIsLoggedAndPassed) {
  FakeEventHubsOptions ho;
  ho.partitions = {"0"};
  FakeEventHubs hub(ho);
  FakeBlobService blobs;
  auto core = std::make_shared<ObserverCore>();
  Sink sink;
  sink.Refuse("bad");
  Handler h(SharedConfig(hub, blobs), Settings(core), AmqpHubClients(), kShared);
  h.SetDataConsumer(&sink);
  ASSERT_FALSE(h.Run(Context::Background(), NoExtensions()));
  ASSERT_TRUE(Eventually([&] { return hub.Receivers() == 1; }));
  hub.Add("0", "bad");
  hub.Add("0", "good");
  // The refused event has sequence number 0 and the good one 1. A checkpoint at 1 shows that the
  // reader moved past the refusal, so a restart would not meet the bad event again.
  ASSERT_TRUE(Eventually([&] { return sink.Size() == 1 && CheckpointOf(blobs, "0") == 1; }));
  auto logged = core->WithMessage("Error processing event in distributed mode");
  // Exactly one message means the event was not offered again after the permanent refusal.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(Text(*logged[0].Find("partition")), "0");
  EXPECT_EQ(Text(*logged[0].Find("error")), "Permanent error: refused for good");
  EXPECT_EQ(sink.Bodies(), (std::multiset<std::string>{"good"}));
  ASSERT_FALSE(h.Close(Context::Background()));
}

// A hub client that counts its closes.
class CountingHubs {
 public:
  // The factory and the clients it makes refer back to this object, so it must outlive the handler
  // that uses them. StartFailures declares it before the handler for that reason.
  HubClientFactory Factory() {
    return [this](const Context&, const Config&, const Logger&) -> Result<std::unique_ptr<HubClient>> {
      ++made;
      return std::unique_ptr<HubClient>(std::make_unique<Client>(*this));
    };
  }
  int made = 0;
  int closed_count = 0;

 private:
  class Client final : public HubClient {
   public:
    explicit Client(CountingHubs& c) : c_(c) {}
    Result<HubProperties> GetProperties(const Context&) override { return HubProperties{"hub1", {"0"}}; }
    Result<std::string> GetPartitionHubName(const Context&, const std::string&) override { return std::string("hub1"); }
    Result<std::unique_ptr<PartitionClient>> NewPartitionClient(const Context&, const std::string&,
                                                                const StartPosition&) override {
      // The start failures come before any partition is read, so an error is enough here.
      return Error::New("not read in this test");
    }
    Error Close(const Context&) override {
      ++c_.closed_count;
      return {};
    }

   private:
    CountingHubs& c_;
  };
};

TEST(SharedConsumptionTest, StartFailures) {
  FakeBlobService blobs;
  const std::string hub_conn =
      "Endpoint=sb://ns1.servicebus.windows.net/;SharedAccessKeyName=k;SharedAccessKey=a2V5;EntityPath=hub1";
  // closed separates two kinds of failure: 0 where getting the hub client itself fails, 1 where a
  // later step fails and Run has to close the client it already holds. The auth rows keep a valid
  // hub connection string and still fail, so for the hub client auth is looked up even when a
  // connection is set.
  struct Case {
    std::function<void(Config&)> change;
    std::string error;
    int closed;  // hub clients closed by Run itself
  } cases[] = {
      {[](Config& c) { c.auth = component::MustNewID("oauth2client"); },
       "failed to create consumer client for processor: failed to resolve auth extension \"oauth2client\"", 0},
      {[](Config& c) { c.auth = component::MustNewID("file_storage"); },
       "failed to create consumer client for processor: extension \"file_storage\" does not implement "
       "azcore.TokenCredential",
       0},
      {[](Config& c) {
         // The key is no valid base64 and contains a marker text. The log check below searches for
         // that marker to show that a rejected secret is not written out.
         c.blob_checkpoint_store->connection = configopaque::String("AccountName=acct;AccountKey=!c2VjcmV0!");
       },
       "failed to create blob container client from connection string: storage connection string: AccountKey is not "
       "base64",
       1},
      {[](Config& c) {
         c.connection = configopaque::String("Endpoint=nohost;SharedAccessKeyName=k;SharedAccessKey=a2V5");
       },
       "failed to create processor: connection string: Endpoint \"nohost\" has no scheme", 1},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.connection = configopaque::String(hub_conn);
    cfg.blob_checkpoint_store = BlobCheckpointStoreConfig{.connection = configopaque::String(blobs.ConnectionString()),
                                                          .storage_account_url = {},
                                                          .container_name = "checkpoints"};
    // Applied last, to settings that are otherwise complete, so the failure comes from this one
    // change.
    c.change(cfg);
    CountingHubs hubs;
    auto core = std::make_shared<ObserverCore>();
    Handler h(cfg, Settings(core), hubs.Factory(), kShared);
    Sink sink;
    h.SetDataConsumer(&sink);
    Error err = h.Run(Context::Background(), NoExtensions());
    SCOPED_TRACE(c.error);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(Logged(*core).find("c2VjcmV0"), std::string::npos);
    EXPECT_EQ(hubs.closed_count, c.closed);
    // Close has to succeed after a failed Run, and again when repeated. The count that follows
    // also rules out that one client is closed twice.
    EXPECT_FALSE(h.Close(Context::Background()));
    EXPECT_FALSE(h.Close(Context::Background()));
    EXPECT_EQ(hubs.closed_count, hubs.made);  // nothing is left open
  }
}

TEST(SharedConsumptionTest, CheckpointStoreErrors) {
  FakeBlobService blobs;
  auto host = NoExtensions();  // its one extension, file_storage, is no token credential
  struct Case {
    std::function<void(Config&)> change;
    std::string error;
  } cases[] = {
      {[](Config& c) { c.blob_checkpoint_store->connection = {}; },
       "blob checkpoint store requires either a connection string or auth extension"},
      {[](Config& c) {
         c.blob_checkpoint_store->connection = {};
         c.auth = component::MustNewID("oauth2client");
       },
       "failed to resolve auth extension \"oauth2client\" for blob checkpoint store"},
      {[](Config& c) {
         c.blob_checkpoint_store->connection = {};
         c.auth = component::MustNewID("file_storage");
       },
       "extension \"file_storage\" does not implement azcore.TokenCredential"},
      {[](Config& c) { c.blob_checkpoint_store->connection = configopaque::String("AccountName=a"); },
       "failed to create blob container client from connection string: storage connection string needs AccountKey or "
       "SharedAccessSignature"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.blob_checkpoint_store = BlobCheckpointStoreConfig{.connection = configopaque::String(blobs.ConnectionString()),
                                                          .storage_account_url = "https://acct.blob.core.windows.net",
                                                          .container_name = "checkpoints"};
    c.change(cfg);
    // Called directly, without a handler, so the messages appear without the prefixes that Run
    // adds and the settings need no hub connection.
    Result<std::shared_ptr<CheckpointStore>> store = CreateBlobCheckpointStore(Context::Background(), cfg, host,
                                                                               component::TelemetrySettings{});
    ASSERT_FALSE(store.ok()) << c.error;
    EXPECT_EQ(store.error().Message(), c.error);
  }
  // With both, the connection string is used and auth is not looked up.
  Config cfg;
  cfg.auth = component::MustNewID("oauth2client");
  cfg.blob_checkpoint_store = BlobCheckpointStoreConfig{.connection = configopaque::String(blobs.ConnectionString()),
                                                        .storage_account_url = "https://acct.blob.core.windows.net",
                                                        .container_name = "checkpoints"};
  auto core = std::make_shared<ObserverCore>();
  component::TelemetrySettings set;
  set.logger = Logger(core);
  Result<std::shared_ptr<CheckpointStore>> store = CreateBlobCheckpointStore(Context::Background(), cfg, host, set);
  ASSERT_TRUE(store.ok()) << store.error().Message();
  // The exact count rules out a further message, such as one about the unused auth setting.
  ASSERT_EQ(core->All().size(), 1u);
  EXPECT_EQ(core->All()[0].entry.message, "Created blob checkpoint store");
  ASSERT_FALSE((*store)->SetCheckpoint(Context::Background(), kHub, {.partition_id = "0", .sequence_number = 1}));
  // The fake is shared with the failing cases above, so this single entry also shows that none of
  // them had a request served and that creating the store sends none. The first request comes with
  // the first checkpoint.
  EXPECT_EQ(blobs.Served(), (std::vector<std::string>{"PUT ns1.servicebus.windows.net/hub1/$default/checkpoint/0"}));
}

}  // namespace
}  // namespace quarnel::azureeventhubreceiver::blobtest
