/*
 * Checks gate registration, switching, listing and flag parsing, mostly by comparing error texts,
 * so rewording a message in registry.cc breaks tests here. Apart from the last test, which only
 * compares addresses of the global registry, the tests use local registries, so no gate state
 * passes between them. In the tables that also hold accepted inputs, a null or empty error marks
 * those. Notices go to stdout and are read through gtest's capture functions.
 */
#include "featuregate/registry.h"
#include "featuregate/url.h"

#include <gtest/gtest.h>

#include <thread>

namespace quarnel::featuregate {
namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

TEST(RegistryTest, StageTexts) {
  EXPECT_EQ(StageString(Stage::Alpha), "Alpha");
  EXPECT_EQ(StageString(Stage::Beta), "Beta");
  EXPECT_EQ(StageString(Stage::Stable), "Stable");
  EXPECT_EQ(StageString(Stage::Deprecated), "Deprecated");
  EXPECT_EQ(StageString(static_cast<Stage>(9)), "Unknown");
}

TEST(RegistryTest, InitialStateFollowsStage) {
  Registry reg;
  auto alpha = reg.Register("a.alpha", Stage::Alpha);
  auto beta = reg.Register("a.beta", Stage::Beta);
  auto stable = reg.Register("a.stable", Stage::Stable, {.to_version = "v1.0.0"});
  auto deprecated = reg.Register("a.deprecated", Stage::Deprecated, {.to_version = "v1.0.0"});
  ASSERT_TRUE(alpha.ok() && beta.ok() && stable.ok() && deprecated.ok());
  EXPECT_FALSE((*alpha)->IsEnabled());
  EXPECT_TRUE((*beta)->IsEnabled());
  EXPECT_TRUE((*stable)->IsEnabled());
  EXPECT_FALSE((*deprecated)->IsEnabled());

  auto unknown = reg.Register("a.unknown", static_cast<Stage>(7));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "unknown stage value \"Unknown\" for gate \"a.unknown\"");
}

// Covers both errors of ValidateID and the forms that pass: one part, several parts, mixed case
// and digits alone. The "é" case is two bytes outside ASCII letters and digits, and the message
// must carry them through Quote unescaped.
TEST(RegistryTest, GateIDs) {
  struct Case {
    const char* id;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {"", "invalid ID \"\": empty ID"},
      {"a..b", "invalid ID \"a..b\": invalid character(s) in ID"},
      {".a", "invalid ID \".a\": invalid character(s) in ID"},
      {"a.", "invalid ID \"a.\": invalid character(s) in ID"},
      {"a_b", "invalid ID \"a_b\": invalid character(s) in ID"},
      {"a-b", "invalid ID \"a-b\": invalid character(s) in ID"},
      {" a", "invalid ID \" a\": invalid character(s) in ID"},
      {"caf\xc3\xa9", "invalid ID \"café\": invalid character(s) in ID"},
      {"Tdata.useProto2Pooling", nullptr},
      {"x", nullptr},
      {"1.2.3", nullptr},
  };
  Registry reg;
  for (const Case& c : cases) {
    auto g = reg.Register(c.id, Stage::Alpha);
    if (c.err) {
      ASSERT_FALSE(g.ok()) << c.id;
      EXPECT_EQ(g.error().Message(), c.err);
    } else {
      ASSERT_TRUE(g.ok()) << c.id << ": " << g.error().Message();
      EXPECT_EQ((*g)->ID(), c.id);
    }
  }
}

// The second call differs in stage and description, so an overwrite would show in the fields
// checked below; the pointer comparison shows that the gate object itself was not replaced.
TEST(RegistryTest, DuplicateRegistrationKeepsFirstGate) {
  Registry reg;
  auto first = reg.Register("dup.gate", Stage::Alpha, {.description = "first"});
  ASSERT_TRUE(first.ok());
  auto second = reg.Register("dup.gate", Stage::Beta, {.description = "second"});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "failed to register \"dup.gate\": gate is already registered");
  int visited = 0;
  reg.VisitAll([&](const Gate& g) {
    ++visited;
    EXPECT_EQ(&g, *first);
    EXPECT_EQ(g.Description(), "first");
    EXPECT_EQ(g.GetStage(), Stage::Alpha);
  });
  EXPECT_EQ(visited, 1);
}

TEST(RegistryTest, OptionsAndVersionRules) {
  struct Case {
    const char* name;
    Stage stage;
    RegisterOptions opts;
    // The start of the expected message: where the text goes on with the parser's own reason, that
    // part is not compared.
    const char* err;
  };
  // The 0.10.0 and 0.9.0 pair tells number order from text order: as text "0.10.0" would sort
  // first and the error would not appear. In the last case both versions are bad, and only the
  // first is reported because ApplyOptions stops there.
  std::vector<Case> cases = {
      {"stable without removal", Stage::Stable, {}, "no removal version set for Stable gate \"g\""},
      {"deprecated without removal",
       Stage::Deprecated,
       {.from_version = "v0.1.0"},
       "no removal version set for Deprecated gate \"g\""},
      {"removal before addition",
       Stage::Alpha,
       {.from_version = "v0.10.0", .to_version = "v0.9.0"},
       "toVersion \"0.9.0\" is before fromVersion \"0.10.0\""},
      {"bad from version",
       Stage::Alpha,
       {.from_version = "next"},
       "failed to apply option: WithRegisterFromVersion: invalid version \"next\": "},
      {"bad to version",
       Stage::Alpha,
       {.to_version = "1.x"},
       "failed to apply option: WithRegisterToVersion: invalid version \"1.x\":  "},
      {"bad url",
       Stage::Alpha,
       {.reference_url = "http://host:port/x"},
       "failed to apply option: WithRegisterReferenceURL: invalid reference URL \"http://host:port/x\": "},
      {"first failing option stops",
       Stage::Alpha,
       {.from_version = "bad", .to_version = "worse"},
       "failed to apply option: WithRegisterFromVersion: invalid version \"bad\": "},
  };
  for (Case& c : cases) {
    Registry reg;
    auto g = reg.Register("g", c.stage, c.opts);
    ASSERT_FALSE(g.ok()) << c.name;
    EXPECT_EQ(g.error().Message().substr(0, std::string(c.err).size()), c.err) << c.name;
    // A failed registration leaves nothing behind.
    reg.VisitAll([&](const Gate&) { ADD_FAILURE() << c.name << ": gate left in registry"; });
    // The id is free again after the failure: had the failed call left an entry, this one would be
    // refused as a duplicate.
    EXPECT_TRUE(reg.Register("g", Stage::Alpha).ok()) << c.name;
  }
}

// "0.5" and "v0.5.0" both read back as "v0.5.0": the parser drops the optional "v", String pads to
// three numbers, and the accessors put the "v" back. The URL, in contrast, is returned exactly as
// given.
TEST(RegistryTest, GateFields) {
  Registry reg;
  auto g = reg.Register("full.gate", Stage::Beta,
                        {.description = "d",
                         .reference_url = "https://example.com/issues/1?x=1#top",
                         .from_version = "0.5",
                         .to_version = "v0.5.0"});
  ASSERT_TRUE(g.ok()) << g.error().Message();
  EXPECT_EQ((*g)->Description(), "d");
  EXPECT_EQ((*g)->ReferenceURL(), "https://example.com/issues/1?x=1#top");
  EXPECT_EQ((*g)->FromVersion(), "v0.5.0");
  EXPECT_EQ((*g)->ToVersion(), "v0.5.0");  // equal versions are accepted

  auto bare = reg.Register("bare", Stage::Alpha);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ((*bare)->FromVersion(), "");
  EXPECT_EQ((*bare)->ToVersion(), "");
  EXPECT_EQ((*bare)->Description(), "");
}

TEST(RegistryTest, ReferenceURLs) {
  for (const char* good :
       {"https://example.com", "http://h:8080/p", "relative/path", "#frag", "mailto:x@y.z", "http://[::1]:80/"}) {
    // A new registry for each URL keeps the repeated id "g" from being refused as a duplicate,
    // which would hide the result of the URL check.
    Registry reg;
    EXPECT_TRUE(reg.Register("g", Stage::Alpha, {.reference_url = good}).ok()) << good;
  }
  for (const char* bad : {"http://exa mple.com\n", "://x", "http://x/%zz", "1http://x"}) {
    Registry reg;
    EXPECT_FALSE(reg.Register("g", Stage::Alpha, {.reference_url = bad}).ok()) << bad;
  }
}

// ParseURL is called directly to compare the exact reason, which Register would wrap in its own
// text. The cases also fix what is accepted: a space is refused in the host but allowed in the
// path, %C3 passes in the host while %41 fails, and a colon with no port after it passes.
TEST(RegistryTest, ReferenceURLHosts) {
  struct Case {
    const char* url;
    const char* err;  // empty: accepted
  };
  const Case cases[] = {
      {"http://a b/x", "invalid character \" \" in host name"},
      {"http://exa^mple.com", "invalid character \"^\" in host name"},
      {"http://a{b}/", "invalid character \"{\" in host name"},
      {"http://a|b", "invalid character \"|\" in host name"},
      {"http://user@a\\b/", "invalid character \"\\\\\" in host name"},
      {"http://[::1/x", "missing ']' in host"},
      {"http://[::1]x/", "invalid port \"x\" after host"},
      {"http://[::1]:8x/", "invalid port \":8x\" after host"},
      {"http://h:80a/", "invalid port \":80a\" after host"},
      {"http://a%41b/", "invalid URL escape \"%41\""},
      {"http://[::1]/x", ""},
      {"http://[fe80::1%25eth0]:80/", ""},
      {"http://user:pw@h.example-1.com:/", ""},
      {"http://caf%C3%A9.example/", ""},
      {"http://a!$&'()*+,;=b/", ""},
      {"http://a_b~c/path with space", ""},
  };
  for (const Case& c : cases) {
    Error err = ParseURL(c.url);
    if (*c.err == '\0') {
      EXPECT_FALSE(err) << c.url << ": " << err.Message();
      continue;
    }
    EXPECT_EQ(err.Message(), "parse " + Quote(c.url) + ": " + c.err) << c.url;
    Registry reg;
    EXPECT_FALSE(reg.Register("g", Stage::Alpha, {.reference_url = c.url}).ok()) << c.url;
  }
}

TEST(RegistryTest, MustRegisterThrowsWithErrorText) {
  Registry reg;
  Gate& g = reg.MustRegister("once", Stage::Alpha);
  EXPECT_EQ(g.ID(), "once");
  try {
    reg.MustRegister("once", Stage::Alpha);
    FAIL() << "expected MisuseError";
  } catch (const MisuseError& e) {
    EXPECT_STREQ(e.what(), "failed to register \"once\": gate is already registered");
  }
}

// Stable and Deprecated each reject one direction and answer the other with a notice. The version
// "0.2" appears there as 0.2.0, without a "v", because it is printed through Version::String.
TEST(RegistryTest, SetByStage) {
  Registry reg;
  Gate& alpha = reg.MustRegister("alpha", Stage::Alpha);
  Gate& stable = reg.MustRegister("stable", Stage::Stable, {.to_version = "v0.140.0"});
  Gate& deprecated = reg.MustRegister("deprecated", Stage::Deprecated, {.to_version = "0.2"});

  EXPECT_TRUE(reg.Set("alpha", true).ok());
  EXPECT_TRUE(alpha.IsEnabled());
  EXPECT_TRUE(reg.Set("alpha", true).ok());  // already on: not an error
  EXPECT_TRUE(reg.Set("alpha", false).ok());
  EXPECT_FALSE(alpha.IsEnabled());

  EXPECT_EQ(reg.Set("stable", false).Message(), "feature gate \"stable\" is stable, can not be disabled");
  EXPECT_TRUE(stable.IsEnabled());
  // Each capture has to be closed by GetCapturedStdout before the next one starts, since gtest
  // allows one stdout capture at a time.
  CaptureStdout();
  EXPECT_TRUE(reg.Set("stable", true).ok());
  EXPECT_EQ(GetCapturedStdout(),
            "Feature gate \"stable\" is stable and already enabled. It will be removed in version 0.140.0 and "
            "continued use of the gate after version 0.140.0 will result in an error.\n");

  EXPECT_EQ(reg.Set("deprecated", true).Message(), "feature gate \"deprecated\" is deprecated, can not be enabled");
  EXPECT_FALSE(deprecated.IsEnabled());
  CaptureStdout();
  EXPECT_TRUE(reg.Set("deprecated", false).ok());
  EXPECT_EQ(GetCapturedStdout(),
            "Feature gate \"deprecated\" is deprecated and already disabled. It will be removed in version 0.2.0 "
            "and continued use of the gate after version 0.2.0 will result in an error.\n");
}

TEST(RegistryTest, SetUnknownGateListsValidGates) {
  Registry empty;
  EXPECT_EQ(empty.Set("x", true).Message(), "no such feature gate \"x\". valid gates: []");
  Registry reg;
  reg.MustRegister("b.gate", Stage::Alpha);
  reg.MustRegister("a.gate", Stage::Alpha);
  // The map orders strings by byte value, so the capital B is listed before the lower-case ids.
  reg.MustRegister("B", Stage::Alpha);
  EXPECT_EQ(reg.Set("x", true).Message(), "no such feature gate \"x\". valid gates: [B a.gate b.gate]");
}

// Four gates give four calls of fn, and each call adds one more, "new1" to "new4". These sort
// after "m", so a walk over the live map would go on to them; the snapshot ends at four.
TEST(RegistryTest, VisitAllIsSortedSnapshot) {
  Registry reg;
  for (const char* id : {"m", "a", "Z", "a.b"}) reg.MustRegister(id, Stage::Alpha);
  std::vector<std::string> seen;
  reg.VisitAll([&](const Gate& g) {
    seen.push_back(g.ID());
    // Registering from within the walk neither deadlocks nor is visited.
    (void)reg.Register("new" + std::to_string(seen.size()), Stage::Alpha);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"Z", "a", "a.b", "m"}));
}

TEST(FlagValueTest, AppliesItems) {
  Registry reg;
  Gate& xy = reg.MustRegister("x.y", Stage::Beta);
  Gate& ab = reg.MustRegister("a.b", Stage::Alpha);
  Gate& c = reg.MustRegister("c", Stage::Alpha);
  FlagValue flag(&reg);
  EXPECT_TRUE(flag.Set("").ok());
  EXPECT_TRUE(flag.Set("-x.y,+a.b,c").ok());
  EXPECT_FALSE(xy.IsEnabled());
  EXPECT_TRUE(ab.IsEnabled());
  EXPECT_TRUE(c.IsEnabled());
  EXPECT_EQ(flag.String(), "a.b,c,-x.y");
  // A later occurrence wins.
  EXPECT_TRUE(flag.Set("-c").ok());
  EXPECT_FALSE(c.IsEnabled());
  EXPECT_EQ(flag.String(), "a.b,-c,-x.y");
  EXPECT_EQ(FlagValue().String(), "");
}

TEST(FlagValueTest, ErrorsAreCombinedAndGoodItemsStillApply) {
  Registry reg;
  Gate& a = reg.MustRegister("a", Stage::Alpha);
  Gate& b = reg.MustRegister("b", Stage::Alpha);
  FlagValue flag(&reg);

  Error err = flag.Set("a,,b");
  EXPECT_EQ(err.Message(), "empty feature gate identifier at index 1");
  EXPECT_TRUE(a.IsEnabled());
  EXPECT_TRUE(b.IsEnabled());

  // The items are "", "-a" and "", at indexes 0, 1 and 2, so the error indexes count positions in
  // the value and not just the bad items.
  EXPECT_EQ(flag.Set(",-a,").Message(),
            "empty feature gate identifier at index 0; empty feature gate identifier at index 2");
  EXPECT_FALSE(a.IsEnabled());

  // Items are not trimmed.
  EXPECT_EQ(flag.Set("a, b").Message(), "no such feature gate \" b\". valid gates: [a b]");

  // Here a is on again, because the first item of "a, b" was applied, so the check below shows
  // that "-a" ran between two bad items. Removing the sign from "+" leaves the id "", which is
  // reported as an unknown gate.
  Error two = flag.Set("nope,-a,+");
  EXPECT_EQ(two.Message(),
            "no such feature gate \"nope\". valid gates: [a b]; no such feature gate \"\". valid gates: [a b]");
  EXPECT_FALSE(a.IsEnabled());
}

// The two items sit in one value, and each goes through Registry::Set on its own, so the same
// notice is printed twice.
TEST(FlagValueTest, StableNoticeOncePerOccurrence) {
  Registry reg;
  reg.MustRegister("s", Stage::Stable, {.to_version = "1.0.0"});
  FlagValue flag(&reg);
  CaptureStdout();
  EXPECT_TRUE(flag.Set("s,+s").ok());
  std::string out = GetCapturedStdout();
  const std::string notice =
      "Feature gate \"s\" is stable and already enabled. It will be removed in version 1.0.0 and continued use of "
      "the gate after version 1.0.0 will result in an error.\n";
  EXPECT_EQ(out, notice + notice);
  EXPECT_EQ(flag.Set("-s").Message(), "feature gate \"s\" is stable, can not be disabled");
}

// Runs reads and writes of one gate alongside registrations of others, covering the atomic flag
// and the map lock together.
TEST(RegistryTest, ConcurrentSetAndRead) {
  Registry reg;
  Gate& g = reg.MustRegister("race.gate", Stage::Alpha);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) (void)g.IsEnabled();
  });
  std::thread registrar([&] {
    for (int i = 0; i < 200; ++i) (void)reg.Register("r" + std::to_string(i), Stage::Alpha);
  });
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(reg.Set("race.gate", i % 2 == 0).ok());
  // The registrar is joined before counting, so all 200 of its gates are in; with race.gate that
  // makes 201. The reader loops until stop is set, so setting it has to come before the reader's
  // join, which would otherwise wait forever.
  registrar.join();
  stop = true;
  reader.join();
  EXPECT_FALSE(g.IsEnabled());  // the last Set (i = 999) switched it off
  int n = 0;
  reg.VisitAll([&](const Gate&) { ++n; });
  EXPECT_EQ(n, 201);
}

// Two calls must give the same address, or gates registered through one would be missing from the
// other.
TEST(RegistryTest, GlobalRegistryIsOneInstance) { EXPECT_EQ(&GlobalRegistry(), &GlobalRegistry()); }

}  // namespace
}  // namespace quarnel::featuregate
