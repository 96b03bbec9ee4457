// The fake Event Hubs namespace as the Azure SDK's Event Hubs consumer
// (python3-azure) sees it over TLS: the receiver's tests trust the fake, so
// its side of the protocol is checked here against a client of the service.
// Skipped where that SDK is not installed (it is not part of the setup).
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdlib>

#include "internal/base/testing/certificates.h"
#include "internal/base/testing/command.h"
#include "internal/base/testing/tempdir.h"
#include "receiver/azureeventhubreceiver/testing/fake_eventhubs.h"

namespace quarnel::azureeventhubreceiver::testing {
namespace {

const std::string kConsumer = std::string(QUARNEL_AZURE_TESTDATA) + "/python_consumer.py";

bool HavePythonSDK() {
  std::string out;
  return proctest::RunCommand("/usr/bin/python3 -c 'import azure.eventhub' 2>/dev/null", out) == 0;
}

// What the consumer printed, or the output itself as the failure.
struct Consumed {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  std::string text;
};

::testing::AssertionResult Consume(const FakeEventHubs& fake, const std::string& ca, const std::string& conn,
                                   const std::string& partition, int after, int count, Consumed& out) {
  const std::string cmd = "/usr/bin/python3 " + kConsumer + " " + std::to_string(fake.Port()) + " " + ca + " '" + conn +
                          "' " + partition + " " + std::to_string(after) + " " + std::to_string(count) + " 2>&1";
  if (proctest::RunCommand(cmd, out.text) != 0) return ::testing::AssertionFailure() << out.text;
  const size_t brace = out.text.rfind("\n{");
  const std::string_view json = brace == std::string::npos ? std::string_view(out.text)
                                                           : std::string_view(out.text).substr(brace + 1);
  if (out.parser.parse(json.data(), json.size()).get(out.root)) return ::testing::AssertionFailure() << out.text;
  return ::testing::AssertionSuccess();
}

// The namespace's connection string as the service gives it: no port in the
// endpoint (the SDK would take it into the token's resource).
std::string ServiceForm(const FakeEventHubs& fake, const std::string& key = "") {
  std::string conn = fake.ConnectionString(key, /*emulator=*/false);
  const std::string port = ":" + std::to_string(fake.Port());
  conn.erase(conn.find(port), port.size());
  return conn;
}

// A field's text (a JSON text unless a string), "missing" when absent.
std::string Text(simdjson::simdjson_result<simdjson::dom::element> field) {
  simdjson::dom::element e;
  if (field.get(e)) return "missing";
  std::string_view s;
  return e.get_string().get(s) ? simdjson::to_string(e) : std::string(s);
}

TEST(FakeEventHubsPythonTest, TheSDKsConsumerReadsTheHub) {
  if (!HavePythonSDK()) GTEST_SKIP() << "python3-azure is not installed";
  fstest::TempDir dir;
  certtest::TestCertificates certs(dir.Path());
  ASSERT_TRUE(certs.Make({.server_names = "IP:127.0.0.1"}, dir.Path() + "/openssl.log"));
  FakeEventHubsOptions o;
  o.tls_cert_file = certs.ServerCertFile();
  o.tls_key_file = certs.ServerKeyFile();
  FakeEventHubs fake(o);
  fake.Add("0", "first");
  fake.Add("0", "second", {{"source", "test"}});
  fake.Add("0", "third");
  fake.Add("1", "elsewhere");
  const std::string conn = ServiceForm(fake);

  Consumed got;
  ASSERT_TRUE(Consume(fake, certs.CAFile(), conn, "0", 0, 2, got));
  SCOPED_TRACE(got.text);
  EXPECT_EQ(Text(got.root["partitions"]), R"(["0","1"])");
  EXPECT_EQ(Text(got.root["hub"]["name"]), "hub1");
  EXPECT_EQ(Text(got.root["partition"]["id"]), "0");
  EXPECT_EQ(Text(got.root["partition"]["beginning_sequence_number"]), "0");
  EXPECT_EQ(Text(got.root["partition"]["last_enqueued_sequence_number"]), "2");
  EXPECT_EQ(Text(got.root["partition"]["last_enqueued_offset"]), "20");
  EXPECT_EQ(Text(got.root["partition"]["is_empty"]), "false");
  EXPECT_TRUE(got.root["errors"].error()) << "the consumer reported errors";
  EXPECT_TRUE(got.root["exception"].error()) << "the consumer failed";
  // After sequence number 0: the second and third events, as sent.
  EXPECT_EQ(
      Text(got.root["events"]),
      R"([{"body":"second","enqueued_ms":1000001,"offset":"10","properties":{"source":"test"},"sequence_number":1},)"
      R"({"body":"third","enqueued_ms":1000002,"offset":"20","properties":{},"sequence_number":2}])");
  EXPECT_EQ(fake.Filters("0"), std::vector<std::string>{"amqp.annotation.x-opt-sequence-number > '0'"});
  EXPECT_GE(fake.TokensAccepted(), 1);
  EXPECT_TRUE(fake.Refusals().empty());

  // Signed with another key: refused, and the client says so.
  Consumed refused;
  ASSERT_TRUE(Consume(fake, certs.CAFile(), ServiceForm(fake, "b3RoZXIta2V5"), "0", 0, 1, refused));
  EXPECT_FALSE(refused.root["exception"].error()) << refused.text;
  ASSERT_FALSE(fake.Refusals().empty());
  EXPECT_EQ(fake.Refusals().front(), "InvalidSignature");
}

}  // namespace
}  // namespace quarnel::azureeventhubreceiver::testing
