/*
 * Drives component configurations through the type-erased Config base: decoding, validation,
 * encoding with and without redaction, and reading the record back. The usual path starts at
 * Default, which wraps a Record; FromYAML text is unmarshalled over its defaults, and Rec then
 * reads the typed record or Encoded turns the configuration into plain values. Tests make a new
 * configuration for each case, because decoding changes the record in place and values would
 * otherwise leak into the next case. Sections repeats the walks with configurations nested in a
 * larger record.
 */
#include "component/config.h"
#include "cfgmap/testing/conf.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "cfgmap/yaml.h"
#include "component/identity.h"
#include "config/configopaque/opaque.h"
#include "config/configoptional/optional.h"

namespace quarnel::component {
namespace {

using namespace std::chrono_literals;

struct TLS {
  std::string ca_file;
  configopaque::String key;
  static cfgmap::FieldList<TLS> Fields() {
    return {cfgmap::Field("ca_file", &TLS::ca_file), cfgmap::Field("key", &TLS::key)};
  }
  // A rule across two fields: a ca_file alone or neither field passes, a key alone fails. The
  // default TLS is therefore valid.
  Error Validate() const {
    if (!key.IsZero() && ca_file.empty()) return Error::New("a key needs a ca_file");
    return {};
  }
};

struct Queue {
  int size = 1000;
  static cfgmap::FieldList<Queue> Fields() { return {cfgmap::Field("size", &Queue::size)}; }
  // The default of 1000 passes; the tests use 0, the largest size that fails.
  Error Validate() const { return size > 0 ? Error() : Error::New("size must be positive"); }
};

// A record with the shapes components use: text, opaque text, durations
// (plain and optional), a nested record, an optional section and a map.
struct Record {
  std::string endpoint = "localhost:4317";
  configopaque::String api_key;
  cfgmap::Duration timeout = 5s;
  // Unset by default, and left out of the encoded form while unset because its key is declared
  // with omitempty.
  std::optional<cfgmap::Duration> idle;
  TLS tls;
  // Carries the values to start from without being in effect: Validate passes over it until the
  // section is written or set with Some.
  configoptional::Optional<Queue> queue = configoptional::Optional<Queue>::Default(Queue{});
  std::map<std::string, configopaque::String> headers;

  static cfgmap::FieldList<Record> Fields() {
    // The key texts, not the member names, appear in YAML and in error paths: the member queue is
    // reported as sending_queue.
    return {cfgmap::Field("endpoint", &Record::endpoint), cfgmap::Field("api_key", &Record::api_key),
            cfgmap::Field("timeout", &Record::timeout),   cfgmap::Field("idle,omitempty", &Record::idle),
            cfgmap::Field("tls", &Record::tls),           cfgmap::Field("sending_queue", &Record::queue),
            cfgmap::Field("headers", &Record::headers)};
  }
  Error Validate() const { return endpoint.empty() ? Error::New("endpoint must be specified") : Error(); }
};

// A second record type, without a Validate, for telling records apart and for mixing types in one
// map.
struct Other {
  int n = 0;
  static cfgmap::FieldList<Other> Fields() { return {cfgmap::Field("n", &Other::n)}; }
};

cfgmap::Conf FromYAML(std::string_view text) { return cfgmap::testing::ConfFromYAML(text); }

// What generic code holds: the base class, made by a "factory".
ConfigPtr Default() { return NewConfig(Record{}); }

// The reference points into the configuration, so the caller's ConfigPtr must outlive it. A wrong
// record type throws, as there is no Record to refer to.
const Record& Rec(const ConfigPtr& cfg) {
  const Record* r = RecordOf<Record>(cfg);
  if (r == nullptr) throw std::logic_error("not a Record");
  return *r;
}

// Takes the base class, so encoding has to find the record's fields through the virtual calls
// alone.
Plain Encoded(const Config& cfg, bool unredacted) {
  cfgmap::Conf out = cfgmap::Conf::New();
  Error err = unredacted ? out.Marshal(cfg, {.opaque_unredacted = true}) : out.Marshal(cfg);
  EXPECT_TRUE(err.ok()) << err.Message();
  return out.ToStringMap();
}

TEST(ConfigTest, DecodesOverTheFactoryDefaults) {
  struct Case {
    const char* name;
    const char* yaml;
    std::function<void(const Record&)> check;
  };
  const Case cases[] = {
      {"empty section keeps every default", "",
       [](const Record& r) {
         EXPECT_EQ(r.endpoint, "localhost:4317");
         // An empty section is no error and touches no field, so the 5s default stands.
         EXPECT_EQ(r.timeout, 5s);
         EXPECT_FALSE(r.idle.has_value());
         EXPECT_EQ(r.queue.flavor(), configoptional::Flavor::Default);
       }},
      {"given keys override, others stay", "endpoint: collector:4318\ntimeout: 1m30s\nidle: 250ms",
       [](const Record& r) {
         EXPECT_EQ(r.endpoint, "collector:4318");
         // 1m30s is 60 + 30 seconds. The queue is not mentioned in this text and so keeps its
         // Default flavor.
         EXPECT_EQ(r.timeout, 90s);
         EXPECT_EQ(r.idle, std::optional<cfgmap::Duration>(250ms));
         EXPECT_EQ(r.queue.flavor(), configoptional::Flavor::Default);
       }},
      {"nested record and opaque text", "tls: {ca_file: ca.pem, key: s3cret}\napi_key: k",
       [](const Record& r) {
         EXPECT_EQ(r.tls.ca_file, "ca.pem");
         EXPECT_EQ(static_cast<std::string>(r.tls.key), "s3cret");
         EXPECT_EQ(static_cast<std::string>(r.api_key), "k");
       }},
      {"writing the optional section switches it on with its defaults", "sending_queue: {}",
       [](const Record& r) {
         // ASSERT leaves only this lambda, which is enough to keep the next line from
         // dereferencing null.
         ASSERT_NE(r.queue.Get(), nullptr);
         // An empty map is enough to put the section into effect, and size comes from the Queue
         // given to Default.
         EXPECT_EQ(r.queue.Get()->size, 1000);
       }},
      {"a value inside the optional section", "sending_queue: {size: 7}",
       [](const Record& r) {
         ASSERT_NE(r.queue.Get(), nullptr);
         EXPECT_EQ(r.queue.Get()->size, 7);
       }},
      {"enabled false switches the section off", "sending_queue: {enabled: false}",
       [](const Record& r) { EXPECT_EQ(r.queue.flavor(), configoptional::Flavor::None); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new configuration per case: one that had already decoded sending_queue, say, would no
    // longer show the Default flavor.
    ConfigPtr cfg = Default();
    Error err = FromYAML(c.yaml).Unmarshal(cfg.get());
    ASSERT_TRUE(err.ok()) << err.Message();
    c.check(Rec(cfg));
  }
}

TEST(ConfigTest, DecodeErrorsNameTheKeyAndItsPlace) {
  // The top record has no key of its own, so its message starts without a quoted path; failures
  // further down begin with the key of the section or value concerned.
  const std::pair<const char*, const char*> cases[] = {
      {"bogus: 1", "has invalid keys: bogus"},
      {"tls: {ca_file: a, cert: b}", "'tls' has invalid keys: cert"},
      {"sending_queue: {size: 5, workers: 2}", "'sending_queue' has invalid keys: workers"},
      {"timeout: soon", "'timeout' time: invalid duration \"soon\""},
      {"tls: [a]", "'tls' expected a map or struct, got \"slice\""},
  };
  for (const auto& [yaml, want] : cases) {
    SCOPED_TRACE(yaml);
    ConfigPtr cfg = Default();
    EXPECT_EQ(FromYAML(yaml).Unmarshal(cfg.get()).Message(), want);
  }
}

TEST(ConfigTest, ValidationWalksTheRecordWithKeyPaths) {
  struct Case {
    const char* name;
    std::function<void(Record&)> change;
    const char* want;  // empty: valid
  };
  // The two queue cases hold the same invalid size of 0 and differ only in flavor: Default is
  // skipped, Some is checked and reported under sending_queue.
  const Case cases[] = {
      {"defaults are valid", [](Record&) {}, ""},
      {"the record's own check", [](Record& r) { r.endpoint.clear(); }, "endpoint must be specified"},
      {"a nested record's check carries its key", [](Record& r) { r.tls.key = "k"; }, "tls: a key needs a ca_file"},
      {"an optional section is checked only when on",
       [](Record& r) { r.queue = configoptional::Optional<Queue>::Default(Queue{0}); }, ""},
      {"an optional section in effect is checked",
       [](Record& r) { r.queue = configoptional::Optional<Queue>::Some(Queue{0}); },
       "sending_queue: size must be positive"},
      {"every failure, one per line",
       [](Record& r) {
         // Two independent failures: the walk does not stop at the record's own check but goes on
         // into tls and joins the messages with a line break.
         r.endpoint.clear();
         r.tls.key = "k";
       },
       "endpoint must be specified\ntls: a key needs a ca_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    c.change(r);
    // The changed record is copied into the wrapper, so validation runs through Config as it would
    // for code that does not know Record.
    ConfigPtr cfg = NewConfig(r);
    // A valid record gives an error with an empty message, which is what an empty want matches.
    EXPECT_EQ(cfgmap::Validate(*cfg).Message(), c.want);
  }
}

TEST(ConfigTest, EncodingRedactsOpaqueTextUnlessAskedNotTo) {
  ConfigPtr cfg = Default();
  ASSERT_TRUE(
      FromYAML("api_key: k1\nheaders: {authorization: Bearer x}\ntls: {ca_file: ca.pem}").Unmarshal(cfg.get()).ok());

  Plain redacted = Encoded(*cfg, false);
  // Redaction also reaches opaque values inside a map, as the authorization header shows, while
  // its key stays readable.
  EXPECT_EQ(redacted.AsMap().at("api_key"), Plain("[REDACTED]"));
  EXPECT_EQ(redacted.AsMap().at("headers").AsMap().at("authorization"), Plain("[REDACTED]"));
  // An opaque value left empty hides nothing and prints empty, so that the
  // printout of a configuration without a secret reads back.
  EXPECT_EQ(redacted.AsMap().at("tls").AsMap().at("key"), Plain(""));
  EXPECT_EQ(redacted.AsMap().at("endpoint"), Plain("localhost:4317"));
  // Durations are written as text, in the form the decoder accepts.
  EXPECT_EQ(redacted.AsMap().at("timeout"), Plain("5s"));
  EXPECT_EQ(redacted.AsMap().count("idle"), 0u);  // omitempty

  Plain clear = Encoded(*cfg, true);
  // The same configuration encoded again gives the real texts, so redaction affects the output and
  // not the stored record.
  EXPECT_EQ(clear.AsMap().at("api_key"), Plain("k1"));
  EXPECT_EQ(clear.AsMap().at("headers").AsMap().at("authorization"), Plain("Bearer x"));
  EXPECT_EQ(clear.AsMap().at("tls").AsMap().at("key"), Plain(""));
}

TEST(ConfigTest, EncodeThenDecodeGivesTheSameRecord) {
  ConfigPtr cfg = Default();
  ASSERT_TRUE(FromYAML("endpoint: e:1\napi_key: k\ntimeout: 1h2m3.5s\nidle: 1.5ms\n"
                       "tls: {ca_file: ca.pem, key: pem}\nsending_queue: {size: 3}\nheaders: {a: b}")
                  .Unmarshal(cfg.get())
                  .ok());
  // Has to be unredacted: otherwise "[REDACTED]" would be decoded below as the actual api_key.
  Plain first = Encoded(*cfg, true);

  ConfigPtr again = Default();
  Error err = cfgmap::Conf::NewFromStringMap(first.AsMap()).Unmarshal(again.get());
  ASSERT_TRUE(err.ok()) << err.Message();
  // Record has no equality operator, so the two are compared by their encoded forms; the checks
  // that follow look at single fields.
  EXPECT_EQ(Encoded(*again, true), first);
  const Record& r = Rec(again);
  // Fractions survive the round trip: 3.5s is 3500ms here, and 1.5ms is 1500us for idle.
  EXPECT_EQ(r.timeout, 1h + 2min + 3500ms);
  EXPECT_EQ(r.idle, std::optional<cfgmap::Duration>(1500us));
  EXPECT_EQ(static_cast<std::string>(r.api_key), "k");
  ASSERT_NE(r.queue.Get(), nullptr);
  EXPECT_EQ(r.queue.Get()->size, 3);
}

// A record holding configurations by component ID, as the service's
// sections do: the walks continue into each configuration with its ID in
// the key path.
struct Sections {
  // Holds base pointers, so each ID can have a configuration with a different record type.
  std::map<ID, ConfigPtr> receivers;
  static cfgmap::FieldList<Sections> Fields() { return {cfgmap::Field("receivers", &Sections::receivers)}; }
};

TEST(ConfigTest, ConfigurationsInsideALargerRecord) {
  Sections s;
  Record bad;
  bad.endpoint.clear();
  bad.tls.key = "k";
  // The full ID, type and name, becomes one step of the path: "receivers::nop/a".
  s.receivers[MustNewIDWithName("nop", "a")] = NewConfig(bad);
  s.receivers[MustNewID("other")] = NewConfig(Other{3});

  // Only the entry named nop/a contributes, with both of its failures; Other has no check to fail.
  EXPECT_EQ(cfgmap::Validate(s).Message(),
            "receivers::nop/a: endpoint must be specified\nreceivers::nop/a::tls: a key needs a ca_file");

  Result<cfgmap::Value> enc = cfgmap::Encode(s, false);
  ASSERT_TRUE(enc.ok()) << enc.error().Message();
  Plain p = enc->ToPlain(false);
  // Redaction carries through the outer record into the nested configuration.
  EXPECT_EQ(p.AsMap().at("receivers").AsMap().at("nop/a").AsMap().at("tls").AsMap().at("key"), Plain("[REDACTED]"));
  EXPECT_EQ(p.AsMap().at("receivers").AsMap().at("other"),
            Plain(Plain::Map{{"n", Plain::Signed(Plain::Kind::Int32, 3)}}));

  // Decoding needs a record to decode into; only the section's owner knows
  // which (the factory's default).
  Sections fresh;
  // The map of fresh is empty, so nop has no configuration that would supply a record type.
  // Decoding errors join the path with a dot, validation errors with "::".
  EXPECT_EQ(FromYAML("receivers: {nop: {endpoint: x}}").Unmarshal(&fresh).Message(),
            "'receivers.nop' no configuration record to decode into");
}

TEST(ConfigTest, AComponentWithoutSettingsTakesNoKeys) {
  // With no fields declared, an empty section decodes, the first key given is already unknown, and
  // encoding yields an empty map rather than null.
  ConfigPtr cfg = NewConfig(NoSettings{});
  EXPECT_TRUE(FromYAML("").Unmarshal(cfg.get()).ok());
  EXPECT_EQ(FromYAML("endpoint: x").Unmarshal(cfg.get()).Message(), "has invalid keys: endpoint");
  EXPECT_EQ(Encoded(*cfg, false), Plain(Plain::Map{}));
}

TEST(ConfigTest, RecordOfChecksTheRecordType) {
  ConfigPtr cfg = Default();
  EXPECT_NE(RecordOf<Record>(cfg), nullptr);
  EXPECT_EQ(RecordOf<Other>(cfg), nullptr);
  // A named variable is needed even for null, since the overload taking a temporary ConfigPtr is
  // deleted.
  const ConfigPtr none;
  EXPECT_EQ(RecordOf<Record>(none), nullptr);
  // Names the record inside, not the TypedConfig around it.
  EXPECT_EQ(cfg->RecordType(), typeid(Record));
}

}  // namespace
}  // namespace quarnel::component
