/*
 * Runs configuration text through decoding into C++ records and checks the values, errors, hints
 * and warnings that come out, then covers encoding, validation, load checks and key listing.
 * Records describe themselves with a static Fields() list that ties key names to members, and the
 * library walks that list in both directions. A record with its own Unmarshal or Marshal takes
 * over its part and may call back into the Conf it was given. A converted Error is true on
 * failure, so ASSERT_FALSE around a call means success. Warnings are collected only while a
 * DecodeWarnings object is alive, so tests create it before the decode they watch.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cfgmap/conf.h"
#include "cfgmap/testing/conf.h"
#include "cfgmap/yaml.h"

namespace quarnel::cfgmap {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

Conf FromYAML(std::string_view text) { return cfgmap::testing::ConfFromYAML(text); }

// Stays an aggregate on purpose of use: the tests build it as Inner{"localhost", 80}, which a
// declared constructor or a changed member order would break.
struct Inner {
  std::string host;
  int port = 0;
  static FieldList<Inner> Fields() { return {Field("host", &Inner::host), Field("port", &Inner::port)}; }
  friend bool operator==(const Inner&, const Inner&) = default;
};

// Serves as the squashed part of larger records, so its two keys show up beside the outer record's
// own keys instead of under a key for this struct.
struct Embedded {
  std::string endpoint;
  Duration timeout{};
  static FieldList<Embedded> Fields() {
    return {Field("endpoint", &Embedded::endpoint), Field("timeout", &Embedded::timeout)};
  }
  friend bool operator==(const Embedded&, const Embedded&) = default;
};

// A key type that trims blanks when read from text.
struct TrimmedKey {
  std::string v;
  // Strips spaces from the end only, so "a " and "a" both become "a", while text made up of
  // nothing but spaces is refused as an empty key. The ids cases in ErrorsNameTheirPlace depend on
  // both results.
  Error UnmarshalText(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    if (s.empty()) return Error::New("empty key");
    v = std::string(s);
    return {};
  }
  // Writes just the first character, so distinct keys can encode alike: "ab" and "ac" both give
  // "a". WritesTheDeclaredShape uses this to provoke the duplicate-key error.
  std::string MarshalText() const { return v.substr(0, 1); }
  // std::map needs this ordering. It compares the trimmed text, so two source keys that trim to
  // the same text are one map key.
  friend bool operator<(const TrimmedKey& a, const TrimmedKey& b) { return a.v < b.v; }
};

// Holds one member for each kind of target the decode tests need: sized integers, a float, a
// duration, lists, maps, optionals, nested and squashed records, and a key type read from text.
struct Cfg {
  std::string name;
  int32_t count = 0;
  int8_t small = 0;
  uint16_t u16 = 0;
  double ratio = 0;
  bool on = false;
  Duration interval{};
  std::vector<std::string> tags;
  std::vector<int64_t> nums;
  // Optional so that an empty list and no list stay distinct: "maybe_list: []" gives an engaged,
  // empty vector, while a missing or null key leaves it without a value.
  std::optional<std::vector<int>> maybe_list;
  std::map<std::string, int> weights;
  std::optional<std::string> ptr_text;
  std::optional<int> ptr_int;
  Inner inner;
  Embedded embedded;
  std::map<TrimmedKey, int> ids;
  std::string ignored;

  // The text before the comma is the key and what follows are options. ",squash" lifts the keys of
  // the embedded record to this level, so YAML says "endpoint", not "embedded: {endpoint: ...}".
  // "omitempty" matters when encoding, and "-" keeps a member out of the configuration.
  static FieldList<Cfg> Fields() {
    return {
        Field("name", &Cfg::name),
        Field("count", &Cfg::count),
        Field("small", &Cfg::small),
        Field("u16", &Cfg::u16),
        Field("ratio", &Cfg::ratio),
        Field("on", &Cfg::on),
        Field("interval", &Cfg::interval),
        Field("tags", &Cfg::tags),
        Field("nums", &Cfg::nums),
        Field("maybe_list,omitempty", &Cfg::maybe_list),
        Field("weights", &Cfg::weights),
        Field("ptr_text,omitempty", &Cfg::ptr_text),
        Field("ptr_int,omitempty", &Cfg::ptr_int),
        Field("inner", &Cfg::inner),
        Field(",squash", &Cfg::embedded, "Embedded"),
        Field("ids,omitempty", &Cfg::ids),
        Field("-", &Cfg::ignored),
    };
  }
  // Seeds values that differ from a blank Cfg, so a test can tell a default that was kept (count
  // 7) from one that was reset to zero by a null.
  static Cfg Default() {
    Cfg c;
    c.name = "default";
    c.count = 7;
    c.interval = 5s;
    c.tags = {"a", "b"};
    c.weights = {{"a", 1}};
    c.inner = Inner{"localhost", 80};
    c.embedded.endpoint = "localhost:4317";
    c.embedded.timeout = 10s;
    return c;
  }
};

// Decodes on top of the defaults rather than into a blank record, so whatever the YAML leaves out
// still has its Default() value in the result. On failure the partly filled record is dropped and
// only the error is returned.
Result<Cfg> DecodeCfg(std::string_view yaml) {
  Cfg c = Cfg::Default();
  if (Error err = FromYAML(yaml).Unmarshal(&c)) return err;
  return c;
}

TEST(DecodeTest, FillsEveryFieldKind) {
  Result<Cfg> c = DecodeCfg(R"(
name: agent
count: -3
small: 12
u16: 65535
ratio: 2
on: true
interval: 1m30s
tags: [x]
nums: [1, 0x10, 0o10]
maybe_list: []
weights: {b: 2}
inner: {port: 8080}
endpoint: 0.0.0.0:4318
timeout: 250ms
ids: {k: 1}
)");
  // Must be an ASSERT: the lines below reach into the result, which holds a Cfg only on success.
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->name, "agent");
  EXPECT_EQ(c->count, -3);
  EXPECT_EQ(c->small, 12);
  // 65535 is the largest uint16_t, so this pins the upper bound as accepted.
  EXPECT_EQ(c->u16, 65535);
  // The YAML has the whole number 2, which a floating-point target takes as 2.0.
  EXPECT_EQ(c->ratio, 2.0);
  EXPECT_TRUE(c->on);
  EXPECT_EQ(c->interval, 90s);
  EXPECT_EQ(c->tags, std::vector<std::string>{"x"});
  // Integer prefixes are honoured: 0x10 is 16 and 0o10 is 8.
  EXPECT_EQ(c->nums, (std::vector<int64_t>{1, 16, 8}));
  ASSERT_TRUE(c->maybe_list.has_value());
  EXPECT_TRUE(c->maybe_list->empty());
  // A map is merged into the default, not replaced: {"a", 1} comes from Default() and {"b", 2}
  // from the YAML. The list in tags behaves the other way, where [x] drops the default "a" and
  // "b".
  EXPECT_EQ(c->weights, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  // Nested records merge key by key, so giving only the port leaves the default host in place.
  EXPECT_EQ(c->inner, (Inner{"localhost", 8080}));
  // Both keys sit at the top level of the YAML and reach this record through the squash option.
  EXPECT_EQ(c->embedded, (Embedded{"0.0.0.0:4318", 250ms}));
  ASSERT_EQ(c->ids.size(), 1u);
  EXPECT_EQ(c->ids.begin()->first.v, "k");
}

TEST(DecodeTest, NullsAndMissingKeys) {
  // Missing keys keep the defaults.
  Result<Cfg> missing = DecodeCfg("{}");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->interval, 5s);
  EXPECT_EQ(missing->tags, (std::vector<std::string>{"a", "b"}));
  // With neither a default nor a key, the optional list has no value at all, in contrast to the
  // engaged empty list that "[]" yields.
  EXPECT_FALSE(missing->maybe_list.has_value());

  // Nulls: scalars become zero, lists, maps, records and pointers stay.
  Result<Cfg> nulls = DecodeCfg(R"(
name:
count: ~
interval: null
tags:
maybe_list:
weights:
inner:
ptr_text:
)");
  ASSERT_TRUE(nulls.ok()) << nulls.error().Message();
  EXPECT_EQ(nulls->name, "");
  // Default() set 7, so the zero here comes from the null and not from an untouched member.
  EXPECT_EQ(nulls->count, 0);
  EXPECT_EQ(nulls->interval, 0s);
  // A null list keeps its default; emptying it takes an explicit "[]" or an empty text, as the
  // last checks of this test show.
  EXPECT_EQ(nulls->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(nulls->maybe_list.has_value());
  EXPECT_EQ(nulls->weights, (std::map<std::string, int>{{"a", 1}}));
  EXPECT_EQ(nulls->inner, (Inner{"localhost", 80}));
  EXPECT_FALSE(nulls->ptr_text.has_value());

  // Lists: a given list replaces, an empty one empties, a text splits at ",".
  EXPECT_EQ(DecodeCfg("tags: []")->tags, std::vector<std::string>{});
  // The comma split applies to list targets given a text: "a,b" becomes two items, and the empty
  // text becomes no items rather than one empty item.
  EXPECT_EQ(DecodeCfg("tags: a,b")->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(DecodeCfg("tags: ''")->tags, std::vector<std::string>{});
}

// An ExpandedValue carries a parsed value together with its text, and the target type picks which
// one is used. The same port value gives the text "8080" to a string and the number 8080 to an
// integer.
TEST(DecodeTest, ExpandedValuesDecodeByTargetType) {
  Value port(ExpandedValue{Value(8080), "8080"});
  // Null as a value and empty as text, which lets the checks below see how each kind of target
  // treats an expansion that came to nothing.
  Value null_ref(ExpandedValue{Value(), ""});
  Cfg c = Cfg::Default();
  Conf conf = Conf::NewFromStringMap(
      Value::Map{{"name", port}, {"count", port}, {"ptr_text", port}, {"ptr_int", null_ref}, {"u16", null_ref}});
  ASSERT_FALSE(conf.Unmarshal(&c));
  EXPECT_EQ(c.name, "8080");
  EXPECT_EQ(c.count, 8080);
  EXPECT_EQ(c.ptr_text, std::optional<std::string>("8080"));
  // For a null expansion an optional stays without a value, while a plain integer becomes zero.
  EXPECT_FALSE(c.ptr_int.has_value());
  EXPECT_EQ(c.u16, 0);

  // A fresh record is needed because c already holds "8080" in both members. Here the optional
  // text stays absent, and the plain string loses its default and becomes empty.
  Cfg d = Cfg::Default();
  ASSERT_FALSE(Conf::NewFromStringMap(Value::Map{{"ptr_text", null_ref}, {"name", null_ref}}).Unmarshal(&d));
  EXPECT_FALSE(d.ptr_text.has_value());
  EXPECT_EQ(d.name, "");
}

// Pins the exact wording. Unknown keys are sorted, so "bogus" then "also" is reported as "also,
// bogus", and matching is case-sensitive, so "Name" is unknown. Texts are not converted to numbers
// or booleans. A type mismatch on count speaks of 'int', whereas a range failure names the sized
// type 'int32'. A single error stands bare; two or more get the "decoding failed" heading.
TEST(DecodeTest, ErrorsNameTheirPlace) {
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"bogus: 1\nalso: 2", "has invalid keys: also, bogus"},
      {"inner: {host: h, x: 1, y: 2}", "'inner' has invalid keys: x, y"},
      {"Name: x", "has invalid keys: Name"},
      {"name: 5", "'name' expected type 'string', got unconvertible type 'int'"},
      {"count: '5'", "'count' expected type 'int', got unconvertible type 'string'"},
      {"on: 'true'", "'on' expected type 'bool', got unconvertible type 'string'"},
      {"nums: 5", "'nums' source data must be an array or slice, got int"},
      {"nums: [1, x]", "'nums[1]' expected type 'int', got unconvertible type 'string'"},
      {"inner: text", "'inner' expected a map or struct, got \"string\""},
      {"inner: [1]", "'inner' expected a map or struct, got \"slice\""},
      {"weights: [1]", "'weights' expected a map, got 'slice'"},
      {"weights: {a: x}", "'weights.a' expected type 'int', got unconvertible type 'string'"},
      {"interval: true", "'interval' expected type 'duration', got unconvertible type 'bool'"},
      {"interval: abc", "'interval' time: invalid duration \"abc\""},
      {"interval: 5x", "'interval' time: unknown unit \"x\" in duration \"5x\""},
      {"small: 300", "'small' cannot parse value as 'int8': value 300 out of range"},
      {"u16: -1", "'u16' cannot parse value as 'uint16': value -1 out of range"},
      {"count: 1.5", "'count' cannot parse value as 'int32': 1.5 is not a whole number in range"},
      {"ids: {'a ': 1, a: 2}", "'ids' duplicate name \"a \" after unmarshaling a"},
      {"ids: {'': 1}", "'ids' empty key"},
      {"name: 1\ncount: x",
       "decoding failed due to the following error(s):\n\n'name' expected type 'string', got unconvertible type "
       "'int'\n'count' expected type 'int', got unconvertible type 'string'"},
  };
  for (const Case& c : cases) {
    Result<Cfg> got = DecodeCfg(c.yaml);
    // Stops before error() is read from a result that succeeded, and prints the YAML of the
    // failing case.
    ASSERT_FALSE(got.ok()) << c.yaml;
    EXPECT_EQ(got.error().Message(), c.want) << c.yaml;
  }
  // Whole numbers written as floats are fine; unknown keys may be ignored.
  EXPECT_EQ(DecodeCfg("count: 3.0")->count, 3);
  Cfg c = Cfg::Default();
  EXPECT_FALSE(FromYAML("bogus: 1").Unmarshal(&c, {.ignore_unused = true}));
}

// Decodes itself through the map it is given, counting the calls.
struct SelfDecoding {
  // Only a and note are listed in Fields(). The counter is left out, so decoding cannot set it and
  // it reports nothing but how often Unmarshal ran.
  int a = 0;
  std::string note = "default";
  int calls = 0;
  static FieldList<SelfDecoding> Fields() { return {Field("a", &SelfDecoding::a), Field("note", &SelfDecoding::note)}; }
  // Counts first, so a call with an absent map is counted too. For a real map it calls back into
  // the Conf with itself as the target; this does not loop, because a map already handed to the
  // record's own Unmarshal fills the fields directly the second time.
  Error Unmarshal(Conf& conf) {
    ++calls;
    if (conf.IsNil()) {
      note = "absent";
      return {};
    }
    // Embedded in a larger record it sees that record's keys too.
    return conf.Unmarshal(this, {.ignore_unused = true});
  }
};

// Puts the self-decoding record under a key and inside a list, the two places where the decoder
// has to find and call its Unmarshal below the top level.
struct Holder {
  SelfDecoding self;
  std::vector<SelfDecoding> many;
  static FieldList<Holder> Fields() { return {Field("self", &Holder::self), Field("many", &Holder::many)}; }
};

// Here the self-decoding record is squashed, so its Unmarshal is given the whole section,
// including "other", which it does not know. It succeeds only because SelfDecoding ignores unused
// keys.
struct SquashSelf {
  SelfDecoding base;
  std::string other;
  static FieldList<SquashSelf> Fields() {
    return {Field(",squash", &SquashSelf::base, "Base"), Field("other", &SquashSelf::other)};
  }
};

// A record that decodes its section with unknown keys ignored, warning of them.
struct Lenient {
  std::string name;
  static FieldList<Lenient> Fields() { return {Field("name", &Lenient::name)}; }
  Error Unmarshal(Conf& conf) {
    Conf own = conf;
    // The mark makes the next call fill the listed fields instead of coming back into this method.
    // It is set on the local `own`, and the Conf passed in is what the warning step gets.
    own.SetSkipTopLevelUnmarshaler(true);
    if (Error err = own.Unmarshal(this, {.ignore_unused = true})) return err;
    // Reached only after a successful decode, so a section that fails reports its error without a
    // list of ignored keys beside it.
    WarnIgnoredKeysOf<Lenient>(conf);
    return {};
  }
};
struct LenientHolder {
  Duration interval{};
  std::vector<Lenient> items;
  static FieldList<LenientHolder> Fields() {
    return {Field("interval", &LenientHolder::interval), Field("items", &LenientHolder::items)};
  }
};

// A bare nonzero number for a duration is read as nanoseconds and warned of: 200 becomes 200ns. A
// bare 0 brings no warning. Ignored keys are gathered into one warning per record, and a
// suggestion is added only for a near match: "nmae" gets `name`, "zzz" gets nothing.
TEST(DecodeTest, WarningsNameTheFullKey) {
  struct Case {
    const char* yaml;
    std::vector<std::string> want;  // "message | field=value ..."
  } cases[] = {
      {"interval: 200",
       {"A duration written as a bare number is read in nanoseconds; write its unit (e.g. \"10s\") | "
        "key=receivers::r::interval value=200 read_as=200ns"}},
      {"interval: 0\nitems: [{name: a}]", {}},
      {"interval: 2s\nitems: [{name: a}, {nmae: b, zzz: 1}]",
       {"Ignoring configuration keys the receiver does not take | keys=receivers::r::items[1]::nmae (did you mean "
        "`name`?), receivers::r::items[1]::zzz"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    // Has to exist before Unmarshal runs, since warnings raised with no collector alive are lost.
    // A new one for each case keeps cases apart.
    DecodeWarnings warnings;
    LenientHolder h;
    {
      // Puts "receivers::r" in front of the key paths for as long as this object lives. The inner
      // block ends it right after the decode; the texts taken later still carry the prefix.
      WarningPrefix below("receivers::r");
      ASSERT_FALSE(FromYAML(c.yaml).Unmarshal(&h));
    }
    std::vector<std::string> got;
    for (const DecodeWarning& w : warnings.Take()) {
      // Flattens a warning into one line, the message, a bar, then " key=value" for each field in
      // order, so a case can state its expectation as plain text.
      std::string line = w.message + " |";
      for (const auto& f : w.fields) line += " " + f.key + "=" + DefaultString(f.value);
      got.push_back(line);
    }
    EXPECT_EQ(got, c.want);
  }
  // Without a collector nothing is kept for a later one.
  LenientHolder h;
  ASSERT_FALSE(FromYAML("interval: 200").Unmarshal(&h));
  DecodeWarnings after;
  EXPECT_TRUE(after.Take().empty());
}

// Hints are a second form of the same error, worded for the writer of the configuration: paths are
// joined with "::", the offending value is quoted, and containers are called "section" and "list"
// instead of the decoder's "struct" and "slice".
TEST(DecodeTest, WrongTypesAreExplainedOnTheirKeysLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"count: '5'", "count: value \"5\" is of type string; accepted: int"},
      {"name: 5", "name: value 5 is of type int; accepted: string"},
      {"interval: true", "interval: value true is of type bool; accepted: duration"},
      {"nums: {a: 1}", "nums: the value is of type section; accepted: list of int"},
      {"inner: [1]", "inner: the value is of type list; accepted: section"},
  };
  for (const auto& [yaml, want] : cases) {
    Result<Cfg> got = DecodeCfg(yaml);
    ASSERT_FALSE(got.ok()) << yaml;
    // Comparing against a one-element vector also checks that each of these errors yields exactly
    // one hint.
    EXPECT_EQ(HintsOf(got.error()), std::vector<std::string>{want}) << yaml;
  }
}

// Holds a self-decoding record that it decodes itself, forcing that
// record's own Unmarshal at the top of its decoding (as an optional section
// does with what it holds).
struct Forwarding {
  SelfDecoding held;
  static FieldList<Forwarding> Fields() { return {Field("held", &Forwarding::held)}; }
  // The map was already handed to this record, so without force_unmarshaler the decoder would fill
  // the fields of `held` and skip its Unmarshal. As `held` is read from the same map, it adds no
  // level to the path: the key is "wrapped.a", not "wrapped.held.a".
  Error Unmarshal(Conf& conf) { return conf.Unmarshal(&held, {.force_unmarshaler = true}); }
};

struct Forwarder {
  Forwarding wrapped;
  std::vector<SelfDecoding> many;
  static FieldList<Forwarder> Fields() {
    return {Field("wrapped", &Forwarder::wrapped), Field("many", &Forwarder::many)};
  }
};

// An error inside records that decode themselves is named once, by its whole
// path ("'wrapped.a'", not "'wrapped' '' 'a'"), and a line after it names the
// key in full: the error's own hint below that path, or its text when it has
// none.
TEST(DecodeTest, ErrorsInsideSelfDecodingRecordsNameTheWholePath) {
  struct Case {
    const char* yaml;
    const char* want;
    const char* hint;
  } cases[] = {
      {"wrapped: {a: x}", "'wrapped.a' expected type 'int', got unconvertible type 'string'",
       "wrapped::a: value \"x\" is of type string; accepted: int"},
      {"many: [{a: 1}, {a: x}]", "'many[1].a' expected type 'int', got unconvertible type 'string'",
       "many[1]::a: value \"x\" is of type string; accepted: int"},
      {"wrapped: {a: 99999999999}", "'wrapped.a' cannot parse value as 'int32': value 99999999999 out of range",
       "wrapped::a: cannot parse value as 'int32': value 99999999999 out of range"},
  };
  // The first case passes through two self-decoding records and the second through a list item,
  // whose index becomes part of the path. In the third, 99999999999 is beyond the int32 maximum of
  // 2147483647; that error has no hint of its own, so its text is put after the full key.
  for (const Case& c : cases) {
    Forwarder f;
    Error err = FromYAML(c.yaml).Unmarshal(&f);
    ASSERT_TRUE(err) << c.yaml;
    EXPECT_EQ(err.Message(), c.want) << c.yaml;
    EXPECT_EQ(HintsOf(err), std::vector<std::string>{c.hint}) << c.yaml;
  }
}

TEST(DecodeTest, SelfDecodingRecords) {
  SelfDecoding top;
  ASSERT_FALSE(FromYAML("a: 1").Unmarshal(&top));
  EXPECT_EQ(top.a, 1);
  // Exactly one call, although SelfDecoding::Unmarshal itself calls Unmarshal on the same target.
  EXPECT_EQ(top.calls, 1);

  // A map already handed to the record's own Unmarshal is not handed again,
  // unless forced.
  Conf marked = FromYAML("a: 2");
  // Sets by hand the mark that says the record's own Unmarshal has had its turn. The first decode
  // then leaves the counter at 0, and the forced one raises it to 1 on the same object.
  marked.SetSkipTopLevelUnmarshaler(true);
  SelfDecoding s;
  ASSERT_FALSE(marked.Unmarshal(&s));
  EXPECT_EQ(s.calls, 0);
  ASSERT_FALSE(marked.Unmarshal(&s, {.force_unmarshaler = true}));
  EXPECT_EQ(s.calls, 1);

  Holder h;
  ASSERT_FALSE(FromYAML("self: {a: 3}\nmany: [{a: 4}, {a: 5}]").Unmarshal(&h));
  EXPECT_EQ(h.self.a, 3);
  EXPECT_EQ(h.self.calls, 1);
  ASSERT_EQ(h.many.size(), 2u);
  EXPECT_EQ(h.many[1].a, 5);
  EXPECT_EQ(h.many[1].calls, 1);

  // A null still reaches the record, as an absent map.
  Holder n;
  ASSERT_FALSE(FromYAML("self:").Unmarshal(&n));
  // For a self-decoding record a null is not skipped: Unmarshal runs once and sees IsNil(), which
  // is how note turns from "default" into "absent".
  EXPECT_EQ(n.self.calls, 1);
  EXPECT_EQ(n.self.note, "absent");

  // An embedded self-decoding record gets the whole section; the other
  // fields then ignore the keys they do not know.
  SquashSelf sq;
  ASSERT_FALSE(FromYAML("a: 6\nother: x").Unmarshal(&sq));
  EXPECT_EQ(sq.base.a, 6);
  EXPECT_EQ(sq.base.calls, 1);
  EXPECT_EQ(sq.other, "x");

  // A key that neither the record nor its embedded one takes is still
  // reported (a typo in a section that embeds client settings).
  SquashSelf typo;
  Error err = FromYAML("a: 6\nother: x\nothr: y").Unmarshal(&typo);
  ASSERT_TRUE(err);
  // Looks for a part of the message only, so it does not fix what else the text may contain.
  EXPECT_NE(err.Message().find("has invalid keys: othr"), std::string::npos) << err.Message();
  SquashSelf lenient;
  EXPECT_FALSE(FromYAML("othr: y").Unmarshal(&lenient, {.ignore_unused = true}));
}

// Settings that decode themselves from a whole section, ignoring the keys
// of the section that embeds them (as the HTTP client settings do).
struct Tls {
  std::string min_version;
  static FieldList<Tls> Fields() { return {Field("min_version", &Tls::min_version)}; }
};
struct Client {
  std::string endpoint;
  Tls tls;
  static FieldList<Client> Fields() { return {Field("endpoint", &Client::endpoint), Field("tls", &Client::tls)}; }
  // Ignoring unused keys is what lets this record be squashed, since it then sees its neighbours'
  // keys, such as "retry", as well as its own.
  Error Unmarshal(Conf& conf) { return conf.Unmarshal(this, {.ignore_unused = true}); }
};
struct Retry {
  bool enabled = true;
  static FieldList<Retry> Fields() { return {Field("enabled", &Retry::enabled)}; }
};
// A section that refuses unknown keys, embedding the client.
struct Exporter {
  Client client;
  Retry retry;
  std::map<std::string, Retry> metrics;
  std::optional<Client> proxy;
  static FieldList<Exporter> Fields() {
    return {Field(",squash", &Exporter::client, "Client"), Field("retry", &Exporter::retry),
            Field("metrics", &Exporter::metrics), Field("proxy", &Exporter::proxy)};
  }
};
// The same keys in a section that ignores unknown keys and warns of them.
struct LenientExporter {
  Exporter e;
  static FieldList<LenientExporter> Fields() { return {Field(",squash", &LenientExporter::e, "Exporter")}; }
  // Follows the same order as Lenient: mark a local Conf, decode the fields with unknown keys
  // ignored, then warn. Exporter is squashed here and squashes Client in turn, so the keys of all
  // three share one level.
  Error Unmarshal(Conf& conf) {
    Conf own = conf;
    own.SetSkipTopLevelUnmarshaler(true);
    if (Error err = own.Unmarshal(this, {.ignore_unused = true})) return err;
    WarnIgnoredKeysOf<LenientExporter>(conf);
    return {};
  }
};

// No depth ignores an unknown key without a word: below a section that
// refuses one it is refused (also below the settings it embeds, which
// ignore the keys of their own level), below one that ignores them it is
// warned of.
TEST(DecodeTest, UnknownKeysBelowFollowTheRuleOfTheTop) {
  // Each YAML text is decoded twice, once into Exporter, which must refuse it, and once into
  // LenientExporter, which must accept it and warn. The expected key is the same in both apart
  // from the "e" prefix.
  struct Case {
    const char* yaml;
    std::string refused;  // the hint of the strict section's refusal
    std::string warned;   // the keys warned of by the lenient one
  } cases[] = {
      {"tls: {min_verison: x}", "tls::min_verison: unknown key; did you mean `min_version`?",
       "e::tls::min_verison (did you mean `min_version`?)"},
      {"retry: {enabeld: false}", "retry::enabeld: unknown key; did you mean `enabled`?",
       "e::retry::enabeld (did you mean `enabled`?)"},
      {"endpoit: x", "endpoit: unknown key; did you mean `endpoint`?", "e::endpoit (did you mean `endpoint`?)"},
      // A key with dots in it is one key.
      {"metrics: {a.b: {enabld: true}}", "metrics::a.b::enabld: unknown key; did you mean `enabled`?",
       "e::metrics::a.b::enabld (did you mean `enabled`?)"},
  };
  // Turns the collected warnings into their field values alone, after checking that each one is
  // about ignored keys, so the callers compare just the key lists.
  auto warned = [](DecodeWarnings& warnings) {
    std::vector<std::string> got;
    for (const DecodeWarning& w : warnings.Take()) {
      EXPECT_EQ(w.message, "Ignoring configuration keys the receiver does not take");
      for (const auto& f : w.fields) got.push_back(DefaultString(f.value));
    }
    return got;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Exporter strict;
    Error err = FromYAML(c.yaml).Unmarshal(&strict);
    ASSERT_TRUE(err);
    EXPECT_EQ(HintsOf(err), std::vector<std::string>{c.refused}) << err.Message();

    // Created after the strict decode, so what it holds comes from the lenient one alone.
    DecodeWarnings warnings;
    LenientExporter lenient;
    {
      WarningPrefix below("e");
      ASSERT_FALSE(FromYAML(c.yaml).Unmarshal(&lenient));
    }
    EXPECT_EQ(warned(warnings), std::vector<std::string>{c.warned});
  }
  // A nested record that itself ignores unknown keys (the client settings
  // not embedded) has them warned of, at its keys and below, whatever the
  // section around it does.
  for (const char* yaml : {"proxy: {endpoit: x}", "proxy: {tls: {min_verison: x}}"}) {
    SCOPED_TRACE(yaml);
    DecodeWarnings warnings;
    Exporter strict;
    // Succeeds although Exporter refuses unknown keys: "proxy" is decoded by Client's own
    // Unmarshal, which ignores them. The typo has to surface as a warning instead.
    ASSERT_FALSE(FromYAML(yaml).Unmarshal(&strict));
    const std::vector<std::string> got = warned(warnings);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_THAT(got[0], HasSubstr("(did you mean `"));
  }
  // The decoder's own text keeps the dotted path of a key with dots in it.
  Exporter strict;
  // Here the dots of "a.b" cannot be told from path separators, whereas the hint for the same
  // input writes "metrics::a.b::enabld".
  EXPECT_EQ(FromYAML("metrics: {a.b: {enabld: true}}").Unmarshal(&strict).Message(),
            "'metrics.a.b' has invalid keys: enabld");
  // A map made by hand and decoded with unknown keys ignored ignores its
  // own and warns of those below.
  DecodeWarnings warnings;
  Exporter by_hand;
  EXPECT_FALSE(FromYAML("zzz: 1\nretry: {enabeld: false}").Unmarshal(&by_hand, {.ignore_unused = true}));
  // "zzz" is absent because the caller chose to ignore keys at that level, while the typo below
  // "retry" is still reported. There is no "e::" because no WarningPrefix is alive here.
  EXPECT_EQ(warned(warnings), std::vector<std::string>{"retry::enabeld (did you mean `enabled`?)"});
}

// The ",remain" option makes `rest` collect the keys that no other field takes, so such keys are
// stored instead of being refused as unknown.
struct WithRemain {
  std::string known;
  std::map<std::string, Plain> rest;
  static FieldList<WithRemain> Fields() {
    return {Field("known", &WithRemain::known), Field(",remain", &WithRemain::rest, "Rest")};
  }
};

struct Pipelines {
  std::map<std::string, std::optional<Inner>> by_name;
  static FieldList<Pipelines> Fields() { return {Field("by_name", &Pipelines::by_name)}; }
};

// In a map of optional records a key with a null still means that the entry exists: "a:" gives an
// engaged optional holding a default Inner. A null on an optional field, such as maybe_list in
// Cfg, leaves it without a value.
TEST(DecodeTest, NullEntriesOfRecordMapsArePresent) {
  Pipelines p;
  ASSERT_FALSE(FromYAML("by_name:\n  a:\n  b: {port: 1}\n").Unmarshal(&p));
  ASSERT_EQ(p.by_name.size(), 2u);
  ASSERT_TRUE(p.by_name.at("a").has_value());
  EXPECT_EQ(*p.by_name.at("a"), Inner{});
  EXPECT_EQ(p.by_name.at("b")->port, 1);
}

TEST(DecodeTest, RemainTakesUnknownKeys) {
  WithRemain r;
  ASSERT_FALSE(FromYAML("known: k\nx: 1\ny: [a]").Unmarshal(&r));
  EXPECT_EQ(r.known, "k");
  // Two entries, x and y: "known" went to its own field and is not repeated here.
  ASSERT_EQ(r.rest.size(), 2u);
  EXPECT_EQ(r.rest.at("x"), Plain(1));
}

// A map key with two parts, written as one text: "otlp/second" is type "otlp" and name "second",
// and "otlp" alone has an empty name.
struct Id {
  std::string type, name;
  Error UnmarshalText(std::string_view s) {
    size_t slash = s.find('/');
    // When there is no slash, find returns npos and substr(0, npos) takes the whole text as the
    // type. With several slashes the first one splits, so "a/b/c" gives "a" and "b/c".
    type = std::string(s.substr(0, slash));
    name = slash == std::string_view::npos ? "" : std::string(s.substr(slash + 1));
    return {};
  }
  std::string MarshalText() const { return name.empty() ? type : type + "/" + name; }
  // Orders by the encoded text, so the map iterates in the order of the keys as written.
  friend bool operator<(const Id& a, const Id& b) { return a.MarshalText() < b.MarshalText(); }
};

struct NothingWriter {
  int x = 0;
  static FieldList<NothingWriter> Fields() { return {Field("x", &NothingWriter::x)}; }
  // Succeeds without writing anything. A custom Marshal replaces the walk over Fields(), so x does
  // not appear, and the key of the enclosing record ends up present with a null value.
  Error Marshal(Conf&) const { return {}; }
};

struct Enc {
  std::map<Id, int> by_id;
  // Pairs with `absent` to separate the two cases under omitempty: an engaged optional is written
  // even when its list is empty, and one without a value is left out.
  std::optional<std::vector<int>> present_empty = std::vector<int>{};
  std::optional<std::vector<int>> absent;
  Embedded embedded;
  NothingWriter nothing;
  Duration d = 90s;
  std::string no_tag_name = "v";
  static FieldList<Enc> Fields() {
    return {
        Field("by_id", &Enc::by_id),
        Field("present_empty,omitempty", &Enc::present_empty),
        Field("absent,omitempty", &Enc::absent),
        Field(",squash", &Enc::embedded, "Embedded"),
        Field("nothing", &Enc::nothing),
        Field("d", &Enc::d),
        Field("-", &Enc::no_tag_name),
    };
  }
};

TEST(EncodeTest, WritesTheDeclaredShape) {
  Enc e;
  e.by_id = {{Id{"otlp", ""}, 1}, {Id{"otlp", "second"}, 2}};
  e.embedded = Embedded{"host:1", 1500ms};
  Conf c = Conf::New();
  ASSERT_FALSE(c.Marshal(e));
  // Id keys turn into their text form, and the numbers are expected as Int32, the width that the
  // C++ int values are encoded with.
  EXPECT_EQ(c.Get("by_id"), Value(Value::Map{{"otlp", Value(Plain::Signed(Plain::Kind::Int32, 1))},
                                             {"otlp/second", Value(Plain::Signed(Plain::Kind::Int32, 2))}}));
  EXPECT_EQ(c.Get("present_empty"), Value(Value::List{}));
  EXPECT_FALSE(c.IsSet("absent"));
  EXPECT_EQ(c.Get("endpoint"), Value("host:1"));
  // Durations are written as text with units: 1500ms becomes "1.5s" and, further down, 90s becomes
  // "1m30s".
  EXPECT_EQ(c.Get("timeout"), Value("1.5s"));
  EXPECT_TRUE(c.IsSet("nothing"));
  EXPECT_TRUE(c.Get("nothing").IsNull());
  EXPECT_EQ(c.Get("d"), Value("1m30s"));
  // The "-" tag must not be taken for a key name.
  EXPECT_FALSE(c.IsSet("-"));

  // Keys that encode to the same text are refused.
  std::map<TrimmedKey, int> clash = {{TrimmedKey{"ab"}, 1}, {TrimmedKey{"ac"}, 2}};
  Result<Value> r = Encode(clash, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "duplicate key \"a\" while encoding");

  // The top-level result must be a map.
  EXPECT_EQ(Conf::New().Marshal(std::string("x")).Message(), "invalid config encoding");
}

TEST(EncodeTest, RoundTrip) {
  Cfg c = Cfg::Default();
  c.maybe_list = std::vector<int>{1, 2};
  c.ptr_text = "p";
  Conf conf = Conf::New();
  ASSERT_FALSE(conf.Marshal(c));
  // Starts blank instead of from Default(), so a matching value must have travelled through the
  // Conf and cannot be a default that was already there.
  Cfg back;
  ASSERT_FALSE(conf.Unmarshal(&back)) << DefaultString(Value(conf.ToStringMap()));
  EXPECT_EQ(back.name, c.name);
  EXPECT_EQ(back.interval, c.interval);
  EXPECT_EQ(back.tags, c.tags);
  EXPECT_EQ(back.maybe_list, c.maybe_list);
  EXPECT_EQ(back.ptr_text, c.ptr_text);
  EXPECT_EQ(back.inner, c.inner);
  EXPECT_EQ(back.embedded, c.embedded);
  EXPECT_EQ(back.weights, c.weights);
}

struct Leaf {
  int v = 0;
  // An Error built with no arguments means valid, so zero and above pass and a blank Leaf is
  // valid.
  Error Validate() const { return v < 0 ? Errorf("negative {}", v) : Error(); }
  static FieldList<Leaf> Fields() { return {Field("v", &Leaf::v)}; }
};

// Places a Leaf in each position the validation walk has to reach: nested, listed, mapped,
// optional and squashed. Its own check depends on `bad` alone.
struct Tree {
  bool bad = false;
  Leaf leaf;
  std::vector<Leaf> items;
  std::map<std::string, Leaf> named;
  std::optional<Leaf> maybe;
  Leaf embedded;
  Error Validate() const { return bad ? Error::New("tree is bad") : Error(); }
  static FieldList<Tree> Fields() {
    return {Field("bad", &Tree::bad),     Field("leaf", &Tree::leaf),   Field("items", &Tree::items),
            Field("named", &Tree::named), Field("maybe", &Tree::maybe), Field(",squash", &Tree::embedded, "Embedded")};
  }
};

TEST(ValidateTest, JoinsPathPrefixedErrors) {
  Tree t;
  EXPECT_FALSE(Validate(t));

  t.bad = true;
  t.leaf.v = -1;
  // The first two items are valid and add nothing, which shows that the index in "items::2" is the
  // position in the list and not a count of failures.
  t.items = {Leaf{1}, Leaf{2}, Leaf{-3}};
  t.named = {{"x", Leaf{-4}}};
  t.embedded.v = -5;
  // The walk does not stop at the first failure. The record's own error comes first, then those of
  // its fields in the order of Fields(), one per line, with "::" between path levels.
  Error err = Validate(t);
  // An embedded record's keys are the record's own: its failure has no
  // level of its own in the path.
  EXPECT_EQ(err.Message(), "tree is bad\nleaf: negative -1\nitems::2: negative -3\nnamed::x: negative -4\nnegative -5");
  auto* pe = As<detail::PathError>(err);
  ASSERT_NE(pe, nullptr);
  // The walk begins at the root, which has no key above it, so the path found here is empty.
  EXPECT_TRUE(pe->Path().empty());

  // An absent optional is never validated; a present one is.
  Tree m;
  m.maybe = Leaf{-6};
  EXPECT_EQ(Validate(m).Message(), "maybe: negative -6");
}

// A part that loads what it names: its settings are checked by Validate,
// what it loads by CheckLoad, each by its own walk.
struct Loaded {
  // The text selects the outcome: an empty one fails Validate but passes CheckLoad, "broken" does
  // the reverse, and anything else passes both. This lets the tests tell the two walks apart.
  std::string file;
  Error Validate() const { return file.empty() ? Error::New("names no file") : Error(); }
  Error CheckLoad() const { return file == "broken" ? Errorf("cannot load {}", file) : Error(); }
  static FieldList<Loaded> Fields() { return {Field("file", &Loaded::file)}; }
};
struct LoadedTree {
  std::vector<Loaded> items;
  std::map<std::string, Loaded> named;
  std::optional<Loaded> maybe;
  // Needs a non-empty default, because an empty file name would make Validate fail for every tree
  // in the test.
  Loaded embedded{"fine"};
  static FieldList<LoadedTree> Fields() {
    return {Field("items", &LoadedTree::items), Field("named", &LoadedTree::named), Field("maybe", &LoadedTree::maybe),
            Field(",squash", &LoadedTree::embedded, "Embedded")};
  }
};

TEST(CheckLoadsTest, EachFailureWithItsPathAndNoSettingsCheck) {
  LoadedTree t;
  // One good item, one that only fails to load and one that only fails validation, so each walk
  // must pick out a different index.
  t.items = {Loaded{"fine"}, Loaded{"broken"}, Loaded{""}};
  t.named = {{"x", Loaded{"broken"}}, {"y", Loaded{"fine"}}};
  t.maybe = Loaded{"broken"};
  std::vector<std::string> got;
  // CheckLoads returns its failures as separate errors, not as one joined error, and each message
  // already starts with its path.
  for (const Error& err : CheckLoads(t)) got.push_back(err.Message());
  EXPECT_EQ(got, (std::vector<std::string>{"items::1: cannot load broken", "named::x: cannot load broken",
                                           "maybe: cannot load broken"}));
  // The settings' walk does not load.
  EXPECT_EQ(Validate(t).Message(), "items::2: names no file");
  // Removes the nameless item, the only one with bad settings. Validate then passes although the
  // "broken" entries are still in the tree.
  t.items.pop_back();
  EXPECT_FALSE(Validate(t));
  t.items = {};
  t.named = {};
  t.maybe.reset();
  // With the failing entries gone, only the squashed "fine" remains and the list of failures is
  // empty.
  EXPECT_TRUE(CheckLoads(t).empty());
}

// The reference listing: every key with its full path, type and text,
// through embedded, nested, listed, mapped and optional records.
struct DocLeaf {
  std::string host;
  Duration wait{};
  static FieldList<DocLeaf> Fields() {
    // Doc() attaches the description that the listing later shows for the key; fields without it
    // are listed with an empty text.
    return {Field("host", &DocLeaf::host).Doc("Host name."), Field("wait", &DocLeaf::wait).Doc("How long.")};
  }
};
struct DocSelf {
  int level = 0;
  static FieldList<DocSelf> Fields() { return {Field("level", &DocSelf::level).Doc("Level.")}; }
};
// DocumentedAs names the record whose keys stand in for the wrapper's. The wrapper has no Fields()
// list, so the listing gets "wrapped::level" through this alias, matching the keys that Unmarshal
// accepts by passing the Conf on to `value`.
template <typename T>
struct DocWrapper {  // decodes itself as the record it holds
  using DocumentedAs = T;
  T value;
  Error Unmarshal(Conf& c) { return c.Unmarshal(&value); }
  Error Marshal(Conf& c) const { return c.Marshal(value); }
};
struct DocTop {
  bool on = false;
  uint16_t port = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  DocLeaf leaf;
  DocLeaf embedded;
  std::vector<DocLeaf> items;
  std::map<std::string, DocLeaf> named;
  std::optional<DocLeaf> maybe;
  DocWrapper<DocSelf> wrapped;
  std::map<std::string, Value> rest;
  std::string hidden;
  static FieldList<DocTop> Fields() {
    return {Field("on", &DocTop::on).Doc("Switch."),
            Field("port", &DocTop::port),
            Field("ratio", &DocTop::ratio),
            Field("tags", &DocTop::tags),
            Field("leaf", &DocTop::leaf).Doc("Leaf section."),
            Field(",squash", &DocTop::embedded, "Embedded"),
            Field("items", &DocTop::items),
            Field("named", &DocTop::named),
            Field("maybe,omitempty", &DocTop::maybe),
            Field("wrapped", &DocTop::wrapped),
            Field("-", &DocTop::hidden),
            Field(",remain", &DocTop::rest).Doc("Anything else.")};
  }
};

// A comparable copy of the four KeyDoc members under test, so that a whole row can be checked with
// one ==.
struct DocRow {
  std::string path, type, description;
  bool section;
  friend bool operator==(const DocRow&, const DocRow&) = default;
};

TEST(DescribeTest, ListsEveryKeyWithPathTypeAndText) {
  using Row = DocRow;
  std::vector<Row> got;
  for (const KeyDoc& k : Describe<DocTop>()) got.push_back({k.path, k.type, k.description, k.section});
  // Rows follow the order of Fields(), with a section's own row ahead of its keys. The squashed
  // DocLeaf has no row and its keys appear bare; the "-" member is not listed. List items are
  // written "items[]", map entries "<name>", and the remain map becomes a "<name>" row at the top
  // level. Types drop their width, so uint16_t is "uint" and double is "float".
  std::vector<Row> want = {
      {"on", "bool", "Switch.", false},
      {"port", "uint", "", false},
      {"ratio", "float", "", false},
      {"tags", "list of string", "", false},
      {"leaf", "section", "Leaf section.", true},
      {"leaf::host", "string", "Host name.", false},
      {"leaf::wait", "duration", "How long.", false},
      {"host", "string", "Host name.", false},
      {"wait", "duration", "How long.", false},
      {"items", "list of section", "", true},
      {"items[]::host", "string", "Host name.", false},
      {"items[]::wait", "duration", "How long.", false},
      {"named", "map of section", "", true},
      {"named::<name>::host", "string", "Host name.", false},
      {"named::<name>::wait", "duration", "How long.", false},
      {"maybe", "section", "", true},
      {"maybe::host", "string", "Host name.", false},
      {"maybe::wait", "duration", "How long.", false},
      {"wrapped", "section", "", true},
      {"wrapped::level", "int", "Level.", false},
      {"<name>", "map of any", "Anything else.", false},
  };
  // Has to stop the test on a mismatch, since the loop below indexes got by the length of want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "row " << i << ": " << got[i].path;
}

}  // namespace
}  // namespace quarnel::cfgmap
