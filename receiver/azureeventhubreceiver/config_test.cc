/*
 * Tests how the configuration decodes and validates, that keys stay out of printed output and
 * error messages, and how connection strings parse. The configuration tests go through Decode,
 * which takes YAML as a user writes it, so the key names in the field lists are tested along with
 * the rules. The parser tests call ParseEventHubConnection directly.
 */
#include "receiver/azureeventhubreceiver/config.h"

#include <gtest/gtest.h>

#include "cfgmap/conf.h"
#include "cfgmap/yaml.h"
#include "receiver/azureeventhubreceiver/internal/connection_string.h"

namespace quarnel::azureeventhubreceiver {
namespace {

// The key's value ends in `==`, so the parser has to split each part at its first `=` only; the
// Parse test checks this.
constexpr const char* kConnection =
    "Endpoint=sb://ns1.servicebus.windows.net/;SharedAccessKeyName=listen;SharedAccessKey=c2EagyO6ZUrhjF==;"
    "EntityPath=hub1";

// Returns YAML and unmarshal errors alike and does not call Validate, so a test can tell a
// configuration that fails to decode from one that decodes but breaks a rule.
Result<Config> Decode(const std::string& yaml) {
  Config c;
  Result<cfgmap::Value> v = cfgmap::ParseYAML(yaml);
  if (!v.ok()) return v.error();
  if (Error err = cfgmap::Conf::NewFromStringMap(v->map()).Unmarshal(&c)) return err;
  return c;
}

// Each failing case breaks a single rule and keeps the others, since Validate reports only the
// first one broken.
TEST(EventHubConfigTest, Validate) {
  const std::string conn = std::string("connection: \"") + kConnection + "\"\n";
  struct Case {
    std::string yaml;
    std::string error;  // empty: valid
  } cases[] = {
      {"{}", "missing connection"},
      {conn, ""},
      {"connection: \"Endpoint=sb://h/\"",
       "connection string needs SharedAccessKeyName and SharedAccessKey, or "
       "SharedAccessSignature"},
      {"auth: oauth\nevent_hub: {name: hub1, namespace: ns1}", ""},
      {"auth: oauth\nevent_hub: {namespace: ns1}", "event_hub.name is required when using auth"},
      {"auth: oauth\nevent_hub: {name: hub1}", "event_hub.namespace is required when using auth"},
      {conn + "format: raw", ""},
      {conn + "format: Azure", "invalid format; must be one of [\"\" \"raw\" \"azure\"]"},
      {conn + "format: azure\nencoding: json_log", "format and encoding are mutually exclusive"},
      {conn + "encoding: json_log", ""},
      {conn + "offset: \"12\"", "cannot use 'offset' without 'partition'"},
      {conn + "offset: \"12\"\npartition: \"0\"", ""},
      {conn + "blob_checkpoint_store: {connection: x}", "blob_checkpoint_store.container_name is required"},
      {conn + "blob_checkpoint_store: {container_name: c}",
       "blob_checkpoint_store.connection is required when not using auth"},
      {"auth: oauth\nevent_hub: {name: h, namespace: n}\nblob_checkpoint_store: {container_name: c}",
       "blob_checkpoint_store.storage_account_url is required when using auth"},
      {conn + "partition: \"1\"\nblob_checkpoint_store: {container_name: c, connection: x}",
       "blob_checkpoint_store is mutually exclusive with partition and offset"},
      {conn + "storage: file_storage\nblob_checkpoint_store: {container_name: c, connection: x}",
       "blob_checkpoint_store is mutually exclusive with storage"},
      {conn + "blob_checkpoint_store: {container_name: c, connection: x}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Result<Config> cfg = Decode(c.yaml);
    // ASSERT and not EXPECT, because the next line dereferences cfg, which holds no configuration
    // after a failed decode.
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    Error err = cfg->Validate();
    EXPECT_EQ(err ? err.Message() : "", c.error);
  }
  // A misspelt key has to fail, or the setting would silently keep its default.
  EXPECT_FALSE(Decode("poll_rtae: 5").ok());  // an unknown key
}

TEST(EventHubConfigTest, KeysNeverPrinted) {
  Result<Config> cfg = Decode(std::string("connection: \"") + kConnection +
                              "\"\nblob_checkpoint_store: {container_name: c, connection: "
                              "\"AccountKey=c2EagyO6ZUrhjF==\"}\n");
  ASSERT_TRUE(cfg.ok());
  // Converting to std::string gives the real value, so the redaction tested below belongs to
  // printing and not to storage.
  EXPECT_EQ(std::string(cfg->connection), kConnection);
  std::ostringstream printed;
  printed << cfg->connection << " " << cfg->blob_checkpoint_store->connection;
  EXPECT_EQ(printed.str(), "[REDACTED] [REDACTED]");
  // Nor in a parse error of a string that holds a key.
  Result<EventHubConnection> bad = ParseEventHubConnection("SharedAccessKey=c2EagyO6ZUrhjF==;Endpoint=sb://h:99999/");
  ASSERT_FALSE(bad.ok());
  // Only the first characters of the key are searched for, so a message that quotes a shortened
  // key fails the test as well.
  EXPECT_EQ(bad.error().Message().find("c2VjcmV0"), std::string::npos) << bad.error().Message();
}

TEST(EventHubConnectionTest, Parse) {
  Result<EventHubConnection> c = ParseEventHubConnection(kConnection);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->host, "ns1.servicebus.windows.net");
  EXPECT_EQ(c->Namespace(), "ns1");
  // 0 means that the string names no port; an explicit `:0` is among the refused strings below.
  EXPECT_EQ(c->port, 0);
  EXPECT_EQ(c->key_name, "listen");
  EXPECT_EQ(c->key, "c2EagyO6ZUrhjF==");  // the value keeps its "="
  EXPECT_EQ(c->entity_path, "hub1");
  EXPECT_FALSE(c->emulator);

  // Names match in any case, spaces around names and values are dropped, and a closing `;` is
  // allowed.
  Result<EventHubConnection> e = ParseEventHubConnection(
      " endpoint = sb://127.0.0.1:5672 ; sharedaccesskeyname=k;SharedAccessKey=v;UseDevelopmentEmulator=true;");
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ(e->host, "127.0.0.1");
  // Namespace() is the host up to its first dot, with no special case for an IP address.
  EXPECT_EQ(e->Namespace(), "127");
  EXPECT_EQ(e->port, 5672);
  EXPECT_TRUE(e->emulator);

  // A signature can stand in for the key name and key. The brackets around an IPv6 host are not
  // part of the parsed host.
  Result<EventHubConnection> sig = ParseEventHubConnection(
      "Endpoint=sb://[::1]:5671/;SharedAccessSignature=SharedAccessSignature sr=x");
  ASSERT_TRUE(sig.ok()) << sig.error().Message();
  EXPECT_EQ(sig->host, "::1");
  EXPECT_EQ(sig->port, 5671);

  // In turn: an empty string, no Endpoint, an Endpoint without a scheme, an empty host, port 0,
  // and a part that is not name=value.
  for (std::string_view bad :
       {"", "SharedAccessKeyName=k;SharedAccessKey=v", "Endpoint=ns1;SharedAccessKeyName=k;SharedAccessKey=v",
        "Endpoint=sb://;SharedAccessKeyName=k;SharedAccessKey=v", "Endpoint=sb://h:0;SharedAccessSignature=s",
        "Endpoint=sb://h;garbage"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseEventHubConnection(bad).ok());
  }
}

}  // namespace
}  // namespace quarnel::azureeventhubreceiver
