/*
 * Drives the detector through a fake provider whose answers are plain fields, checking which
 * attributes come out, in what order, and what is logged or returned when a query fails. Most
 * tests build a Config and a FakeProvider and hand both to Detection, which runs one detection at
 * once and keeps its result and logs. The reuse test holds on to one detector instead, since it is
 * about state carried between calls. The last two tests cover decoding and validating the section,
 * and a run against the real host.
 */
#include "processor/resourcedetectionprocessor/internal/system/system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "cfgmap/testing/conf.h"
#include "processor/resourcedetectionprocessor/factory.h"

namespace quarnel::resourcedetectionprocessor::system {
namespace {

namespace mp = metadataproviders::system;

// The name passed in ends up in the message, so Failed("fqdn") reads "fqdn unavailable" and a test
// can tell which query's error was passed on.
Error Failed(std::string_view what) { return Error::New(std::string(what) + " unavailable"); }

// Sets only the name, the one field the detector reads; the rest of each interface keeps its
// default.
std::vector<mp::Interface> Interfaces(std::initializer_list<std::string> names) {
  std::vector<mp::Interface> out;
  for (const std::string& n : names) out.emplace_back().name = n;
  return out;
}

// Keeps the default attribute switches, so only host.name and os.type come out.
Config Sources(std::vector<std::string> sources) {
  Config c;
  c.hostname_sources = std::move(sources);
  return c;
}

// Leaves hostname_sources empty, so the detector falls back to dns and then os.
Config Attributes(ResourceAttributesConfig ra) {
  Config c;
  c.resource_attributes = ra;
  return c;
}

// Answers from its fields; a field holding an error fails that operation.
struct FakeProvider final : mp::Provider {
  // An empty list is a success: the detection goes on, but no CPU attribute is set.
  Result<std::vector<hoststats::CPUInfo>> cpu = std::vector<hoststats::CPUInfo>{};
  // The four host name answers all differ, so the value of host.name shows which source was used.
  Result<std::string> fqdn = std::string("node1.example.org");
  Result<std::string> arch = std::string("amd64");
  Result<std::string> id = std::string("0123abcd");
  Result<std::vector<std::string>> ips = std::vector<std::string>{"10.0.0.5", "fe80::1"};
  Result<std::vector<mp::Interface>> interfaces = Interfaces({"lo", "eth0"});
  Result<std::vector<std::vector<uint8_t>>> macs = std::vector<std::vector<uint8_t>>{
      {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}};
  Result<std::string> hostname = std::string("node1");
  Result<std::string> cname = std::string("node1.cname.example");
  Result<std::string> build = std::string("6.1.0-18-amd64");
  Result<std::string> desc = std::string("Debian GNU/Linux 12 (bookworm) (Linux node1 6.1.0)");
  Result<std::string> name = std::string("debian");
  Result<std::string> type = std::string("linux");
  Result<std::string> version = std::string("12");
  Result<std::string> reverse = std::string("node1.reverse.example");

  Result<std::vector<hoststats::CPUInfo>> CPUInfo(const Context&) override { return cpu; }
  Result<std::string> FQDN(const Context&) override { return fqdn; }
  Result<std::string> HostArch() override { return arch; }
  Result<std::string> HostID(const Context&) override { return id; }
  Result<std::vector<std::string>> HostIPs() override { return ips; }
  Result<std::vector<mp::Interface>> HostInterfaces() override { return interfaces; }
  Result<std::vector<std::vector<uint8_t>>> HostMACs() override { return macs; }
  Result<std::string> Hostname() override { return hostname; }
  Result<std::string> LookupCNAME(const Context&) override { return cname; }
  Result<std::string> OSBuildID(const Context&) override { return build; }
  Result<std::string> OSDescription(const Context&) override { return desc; }
  Result<std::string> OSName(const Context&) override { return name; }
  Result<std::string> OSType() override { return type; }
  Result<std::string> OSVersion() override { return version; }
  Result<std::string> ReverseLookupHost(const Context&) override { return reverse; }
};

// Switches on each attribute the detector can set, including those that are off by default, so
// that the optional queries are made too.
ResourceAttributesConfig AllOn() {
  using R = ResourceAttributesConfig;
  ResourceAttributesConfig c;
  // Walks pointers to members, so a new attribute needs adding to this list before the tests that
  // use AllOn cover it.
  for (ResourceAttributeConfig R::*m :
       {&R::host_arch, &R::host_cpu_cache_l2_size, &R::host_cpu_family, &R::host_cpu_model_id, &R::host_cpu_model_name,
        &R::host_cpu_stepping, &R::host_cpu_vendor_id, &R::host_id, &R::host_interface, &R::host_ip, &R::host_mac,
        &R::host_name, &R::os_build_id, &R::os_description, &R::os_name, &R::os_type, &R::os_version}) {
    (c.*m).enabled = true;
  }
  return c;
}

// Runs one detection in its constructor. Keys and Str dereference the result, so check that got is
// ok before calling them.
struct Detection {
  std::shared_ptr<ObserverCore> logs = std::make_shared<ObserverCore>();
  // Starts as an error so that it cannot pass for a success before Detect has run.
  Result<internal::Detected> got = Error::New("not run");

  // The fake is taken by value and moved into the detector, so one fake can serve several
  // detections, and changing it afterwards does not affect this one.
  Detection(Config cfg, FakeProvider p) {
    auto d = NewDetectorWithProvider(Logger(logs), std::move(cfg), std::make_unique<FakeProvider>(std::move(p)));
    got = d->Detect(Context::Background());
  }
  // Lists the keys in the order the map yields them, which lets the tests check the order of
  // insertion as well as the set.
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    got->resource->Attributes().Range([&](std::string_view k, const tcommon::Value&) {
      keys.emplace_back(k);
      // Tells Range to go on to the next entry.
      return true;
    });
    return keys;
  }
  // AsString also renders slices, so a list compares as text such as ["lo","eth0"].
  std::string Str(std::string_view key) const { return got->resource->Attributes().Get(key).first.AsString(); }
};

// An empty source list becomes dns, os, and dns answers first, so the FQDN wins over the short
// name "node1". OS version and architecture are queried as well but stay out of the result because
// they are off by default.
TEST(SystemDetector, DefaultsTakeTheFQDN) {
  Detection r(Config{}, FakeProvider{});
  ASSERT_TRUE(r.got.ok()) << r.got.error().Message();
  EXPECT_EQ(r.Keys(), (std::vector<std::string>{"host.name", "os.type"}));
  EXPECT_EQ(r.Str("host.name"), "node1.example.org");
  EXPECT_EQ(r.Str("os.type"), "linux");
  EXPECT_EQ(r.got->schema_url, "https://opentelemetry.io/schemas/1.40.0");
}

TEST(SystemDetector, HostnameSourcesInOrder) {
  FakeProvider no_fqdn;
  no_fqdn.fqdn = Failed("fqdn");
  // dns fails and os answers, so the detection succeeds with "node1" and leaves one debug line for
  // the failed attempt.
  Detection fallback(Config{}, no_fqdn);
  ASSERT_TRUE(fallback.got.ok());
  EXPECT_EQ(fallback.Str("host.name"), "node1");
  std::vector<ObserverCore::Logged> all = fallback.logs->All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].entry.message, "getFQDN failed getting FQDN: fqdn unavailable");
  EXPECT_EQ(all[0].entry.level, Level::Debug);

  struct Case {
    std::vector<std::string> sources;
    std::string want;
  } cases[] = {
      {{"os", "dns"}, "node1"},
      {{"cname"}, "node1.cname.example"},
      {{"lookup", "os"}, "node1.reverse.example"},
  };
  // The fake answers on each source, so the first name in the list decides: {"os", "dns"} gives
  // "node1" although dns would answer too.
  for (const Case& c : cases) {
    Detection r(Sources(c.sources), FakeProvider{});
    ASSERT_TRUE(r.got.ok());
    EXPECT_EQ(r.Str("host.name"), c.want) << c.sources[0];
  }

  FakeProvider no_cname;
  no_cname.cname = Failed("cname");
  // Repeating a source is a plain second attempt. Both fail here, so the line is logged twice and
  // the call returns the general error; the cause appears only in the log.
  Detection twice(Sources({"cname", "cname"}), no_cname);
  ASSERT_FALSE(twice.got.ok());
  EXPECT_EQ(twice.got.error().Message(), "all hostname sources failed to get hostname");
  EXPECT_EQ(twice.logs->WithMessage("lookupCNAME failed to get CNAME: cname unavailable").size(), 2u);
}

// The first four cases keep the default switches, under which version, architecture and
// description are off, yet their failures still end the detection. The other four need all_on,
// because those queries are skipped unless an attribute asks for them.
TEST(SystemDetector, HardFailuresEvenForAttributesSwitchedOff) {
  struct Case {
    std::function<void(FakeProvider&)> fail;
    bool all_on;
    std::string want;
  } cases[] = {
      {[](FakeProvider& p) { p.type = Failed("type"); }, false, "failed getting OS type: type unavailable"},
      {[](FakeProvider& p) { p.version = Failed("version"); }, false, "failed getting OS version: version unavailable"},
      {[](FakeProvider& p) { p.arch = Failed("arch"); }, false, "failed getting host architecture: arch unavailable"},
      {[](FakeProvider& p) { p.desc = Failed("desc"); }, false, "failed getting OS description: desc unavailable"},
      {[](FakeProvider& p) { p.ips = Failed("ips"); }, true, "failed getting host IP addresses: ips unavailable"},
      {[](FakeProvider& p) { p.macs = Failed("macs"); }, true, "failed to get host MAC addresses: macs unavailable"},
      {[](FakeProvider& p) { p.interfaces = Failed("ifs"); }, true,
       "failed to get host network interfaces: ifs unavailable"},
      {[](FakeProvider& p) { p.cpu = Failed("cpu"); }, true, "failed getting host cpuinfo: cpu unavailable"},
  };
  for (const Case& c : cases) {
    FakeProvider p;
    c.fail(p);
    Config cfg;
    if (c.all_on) cfg.resource_attributes = AllOn();
    // Each case breaks a single query, so the message must come from that one alone.
    Detection r(cfg, std::move(p));
    ASSERT_FALSE(r.got.ok()) << c.want;
    EXPECT_EQ(r.got.error().Message(), c.want);
  }
  // Off attributes ask nothing of their failing sources.
  FakeProvider p;
  // With the default switches none of these three is queried, so their errors never surface.
  p.ips = Failed("ips");
  p.cpu = Failed("cpu");
  p.id = Failed("id");
  EXPECT_TRUE(Detection(Config{}, p).got.ok());
}

// The expected keys follow the order of the setter calls in Detect, so moving a call there changes
// this list.
TEST(SystemDetector, EveryAttributeInOrder) {
  FakeProvider p;
  // Switched on but empty: host.ip must still appear, as an empty slice rather than a missing key.
  p.ips = std::vector<std::string>{};
  // The second address has no bytes and must come out as an empty string, keeping its place in the
  // list.
  p.macs = std::vector<std::vector<uint8_t>>{{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}, {}};
  // Model and family are left unset to show the difference between them: host.cpu.model.id is
  // missing below, while host.cpu.family is present and empty.
  hoststats::CPUInfo first;
  first.core_id = "0";
  first.vendor_id = "GenuineIntel";
  first.model_name = "Xeon";
  first.stepping = 7;
  first.cache_size = 39424;
  // Must leave no trace in the result, since only the front entry is used.
  hoststats::CPUInfo second;
  second.vendor_id = "other";
  p.cpu = std::vector<hoststats::CPUInfo>{first, second};
  Detection r(Attributes(AllOn()), p);
  ASSERT_TRUE(r.got.ok()) << r.got.error().Message();
  // AllOn enables 17 attributes but 16 keys are expected; the missing one is host.cpu.model.id.
  EXPECT_EQ(r.Keys(), (std::vector<std::string>{"host.name", "os.type", "os.version", "host.id", "host.arch", "host.ip",
                                                "host.mac", "host.interface", "os.description", "os.name",
                                                "os.build.id", "host.cpu.vendor.id", "host.cpu.family",
                                                "host.cpu.model.name", "host.cpu.stepping", "host.cpu.cache.l2.size"}));
  const tcommon::Map attrs = r.got->resource->Attributes();
  EXPECT_EQ(attrs.Get("host.ip").first.Type(), tcommon::ValueType::Slice);
  EXPECT_EQ(r.Str("host.ip"), "[]");
  EXPECT_EQ(r.Str("host.mac"), R"(["0A-1B-2C-3D-4E-5F",""])");
  EXPECT_EQ(r.Str("host.interface"), R"(["lo","eth0"])");
  EXPECT_EQ(r.Str("host.cpu.vendor.id"), "GenuineIntel");
  EXPECT_EQ(r.Str("host.cpu.family"), "");
  // The stepping number 7 becomes the string "7" through std::to_string, whereas the cache size
  // stays an integer.
  EXPECT_EQ(attrs.Get("host.cpu.stepping").first.Str(), "7");
  EXPECT_EQ(attrs.Get("host.cpu.cache.l2.size").first.Int(), 39424);
  EXPECT_EQ(r.Str("os.version"), "12");
  EXPECT_EQ(r.Str("host.arch"), "amd64");
  ASSERT_EQ(r.logs->WithMessage("getting host's cpuinfo").size(), 1u);
  EXPECT_EQ(r.logs->WithMessage("getting host's cpuinfo")[0].Find("coreID")->AsString(), "0");
}

// All three switches are on and all three queries fail, so the resource is left with the two
// default keys and each failure gives one warning carrying the error as a field.
TEST(SystemDetector, BestEffortAttributesWarn) {
  FakeProvider p;
  p.id = Failed("id");
  p.name = Failed("name");
  p.build = Failed("build");
  Config cfg;
  cfg.resource_attributes.host_id.enabled = true;
  cfg.resource_attributes.os_name.enabled = true;
  cfg.resource_attributes.os_build_id.enabled = true;
  Detection r(cfg, p);
  ASSERT_TRUE(r.got.ok());
  EXPECT_EQ(r.Keys(), (std::vector<std::string>{"host.name", "os.type"}));
  for (std::string_view msg : {"failed to get host ID", "failed to get OS name", "failed to get OS build id"}) {
    std::vector<ObserverCore::Logged> w = r.logs->WithMessage(msg);
    ASSERT_EQ(w.size(), 1u) << msg;
    EXPECT_EQ(w[0].entry.level, Level::Warn);
    ASSERT_NE(w[0].Find("error"), nullptr);
  }
}

// One detector runs three times over a fake whose answers change: success, failure, success. The
// last result must hold nothing left over from the earlier runs.
TEST(SystemDetector, BuilderStartsEmptyAfterEachDetection) {
  auto p = std::make_unique<FakeProvider>();
  // Keeps a way to change the fake after ownership has moved to the detector; it stays valid as
  // long as d lives.
  FakeProvider* fake = p.get();
  auto d = NewDetectorWithProvider(Logger(), Config{}, std::move(p));
  ASSERT_TRUE(d->Detect(Context::Background()).ok());
  // Both default sources now fail, so the second call returns before the builder is written to.
  fake->fqdn = Failed("fqdn");
  fake->hostname = Failed("os");
  EXPECT_FALSE(d->Detect(Context::Background()).ok());
  // fqdn still fails, so the third call has to reach the os source to get "again".
  fake->hostname = std::string("again");
  Result<internal::Detected> got = d->Detect(Context::Background());
  ASSERT_TRUE(got.ok());
  // Exactly host.name and os.type.
  EXPECT_EQ(got->resource->Attributes().Len(), 2);
  EXPECT_EQ(got->resource->Attributes().Get("host.name").first.Str(), "again");
}

// Follows the section from the defaults through YAML decoding to the value handed to a detector,
// then runs a detection with it and checks the validation messages.
TEST(SystemConfig, SectionDecodedAndValidated) {
  Config cfg = NewDefaultConfig().detector_config.system_config;
  EXPECT_TRUE(cfg.resource_attributes.host_name.enabled);
  EXPECT_FALSE(cfg.resource_attributes.host_id.enabled);
  resourcedetectionprocessor::Config pc = NewDefaultConfig();
  // The three attribute entries cover switching a default off, switching one on, and an empty map,
  // which names the attribute but sets nothing.
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML(R"(
detectors: [system]
system:
  hostname_sources: [os, lookup]
  resource_attributes:
    host.name: {enabled: false}
    host.id: {enabled: true}
    os.version: {}
)");
  ASSERT_TRUE(conf.Unmarshal(&pc).ok());
  const Config& s = pc.detector_config.system_config;
  EXPECT_EQ(s.hostname_sources, (std::vector<std::string>{"os", "lookup"}));
  EXPECT_FALSE(s.resource_attributes.host_name.enabled);
  // Records that the key was present in the YAML, apart from its value: true here although the
  // value is false, and false for os.version, whose map is empty.
  EXPECT_TRUE(s.resource_attributes.host_name.enabled_set_by_user);
  EXPECT_TRUE(s.resource_attributes.host_id.enabled);
  EXPECT_FALSE(s.resource_attributes.os_version.enabled_set_by_user);
  // Not mentioned in the YAML, so it keeps its default.
  EXPECT_TRUE(s.resource_attributes.os_type.enabled);
  const std::any section = pc.detector_config.GetConfigFromType("system");
  // The section travels in a std::any, and this cast gives null unless the stored type is exactly
  // Config.
  const Config* handed = std::any_cast<Config>(&section);
  ASSERT_NE(handed, nullptr);
  EXPECT_EQ(handed->hostname_sources, s.hostname_sources);
  EXPECT_FALSE(pc.detector_config.GetConfigFromType("env").has_value());

  Detection r(s, FakeProvider{});
  ASSERT_TRUE(r.got.ok());
  // host.name is off and so absent, but a source still has to answer before anything is emitted.
  // The os source does, and os.type and host.id remain.
  EXPECT_EQ(r.Keys(), (std::vector<std::string>{"os.type", "host.id"}));

  // An empty want means the list is valid. That covers an empty list and a repeated "os"; "DNS"
  // fails on case, and an empty name is refused rather than skipped.
  struct Case {
    std::vector<std::string> sources;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"dns", "os", "cname", "lookup", "os"}, ""},
      {{"os", "DNS"}, "hostname_sources contains invalid value: \"DNS\""},
      {{""}, "hostname_sources contains invalid value: \"\""},
  };
  for (const Case& c : cases) {
    resourcedetectionprocessor::Config v = NewDefaultConfig();
    v.detector_config.system_config.hostname_sources = c.sources;
    Error err = cfgmap::Validate(v);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      // Searched for inside the message, because validating the whole processor config puts the
      // section's path in front of the text.
      EXPECT_NE(err.Message().find("system: " + c.want), std::string::npos) << err.Message();
    }
  }
}

// Uses the real provider with everything switched on, so it needs a Linux host on amd64 with a
// loopback interface named "lo" and readable CPU information.
TEST(SystemDetector, ThisMachine) {
  component::CreateSettings set;
  Config cfg = Attributes(AllOn());
  // Asking only the operating system keeps the host name independent of name resolution and
  // comparable with gethostname.
  cfg.hostname_sources = {"os"};
  Result<std::shared_ptr<internal::Detector>> d = NewDetector(set, cfg, false);
  ASSERT_TRUE(d.ok());
  Result<internal::Detected> got = (*d)->Detect(Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const tcommon::Map attrs = got->resource->Attributes();
  char host[256] = {};
  // Passing one byte less than the buffer keeps the final zero in place, so host is terminated
  // even if the name fills the space.
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  EXPECT_EQ(attrs.Get("host.name").first.Str(), host);
  EXPECT_EQ(attrs.Get("host.arch").first.Str(), "amd64");
  EXPECT_NE(attrs.Get("host.interface").first.AsString().find("\"lo\""), std::string::npos);
  // The loopback address must be left out of host.ip, although the loopback interface itself is
  // listed in host.interface.
  EXPECT_EQ(attrs.Get("host.ip").first.AsString().find("\"127.0.0.1\""), std::string::npos);
  EXPECT_NE(attrs.Get("os.description").first.Str().find("Linux"), std::string::npos);
  EXPECT_FALSE(attrs.Get("host.cpu.vendor.id").first.Str().empty());
  std::ifstream mid("/etc/machine-id");
  std::string id;
  // The comparison is made only where the file exists and holds a value; elsewhere the host ID
  // goes unchecked.
  if (mid >> id) {
    EXPECT_EQ(attrs.Get("host.id").first.Str(), id);
  }
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::system
