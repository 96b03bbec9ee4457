/*
 * Feeds bodies to a uri_parser built by a Rig and compares the attributes it writes, with the
 * key-set gate both off and on. Cfg leaves parse_from and parse_to at their defaults, so input
 * comes from the body and the parts land in the attributes. A row with an error text expects that
 * failure and no attributes.
 */
#include "lumbra/operator/parser/uri/parser.h"

#include "featuregate/registry.h"
#include "featuregate/testing/gate.h"
#include "lumbra/internal/metadata/metadata.h"
#include "lumbra/operator/parser/rig_test.h"

namespace quarnel::parser::uri {
namespace {

using helper::testing::Rig;

Config Cfg() {
  Config c = NewConfig();
  c.parser.output = {"out"};
  return c;
}

using L = entry::List;

// The gate changes value types as well as keys: the port is the text "8080" when off and the
// integer 8080 when on, and the query is a map of lists or the plain text q=1. A bare query gives
// the same map either way. A bad escape drops only its own pair after a path, as in /a?x=%zz&y=2,
// but fails a bare query.
TEST(UriParserTest, Table) {
  struct Case {
    bool semantic;
    entry::Value body;
    entry::Map want;
    std::string err;  // prefix
  } cases[] = {
      {false,
       "ws://localhost:8080/a/b?x=1&x=2",
       {{"scheme", "ws"},
        {"host", "localhost"},
        {"port", "8080"},
        {"path", "/a/b"},
        {"query", entry::Map{{"x", L{"1", "2"}}}}},
       ""},
      {false, "http://me:secret@h/p", {{"scheme", "http"}, {"user", "me"}, {"host", "h"}, {"path", "/p"}}, ""},
      {false, "/a/b?x=1", {{"path", "/a/b"}, {"query", entry::Map{{"x", L{"1"}}}}}, ""},
      {false, "/a?x=%zz&y=2", {{"path", "/a"}, {"query", entry::Map{{"y", L{"2"}}}}}, ""},
      {false, "a/b", {}, "invalid URI for request"},
      {false, "", {}, "empty url"},
      {false, "?x=1&y=2", {{"query", entry::Map{{"x", L{"1"}}, {"y", L{"2"}}}}}, ""},
      {true, "?x=1&y=2", {{"query", entry::Map{{"x", L{"1"}}, {"y", L{"2"}}}}}, ""},
      {false, "?x=%zz", {}, "invalid URL escape"},
      {true,
       "ws://localhost:8080/index.html?q=1#top",
       {{"url.original", "ws://localhost:8080/index.html?q=1#top"},
        {"url.domain", "localhost"},
        {"url.scheme", "ws"},
        {"url.path", "/index.html"},
        {"url.port", int64_t{8080}},
        {"url.fragment", "top"},
        {"url.query", "q=1"},
        {"url.extension", "html"}},
       ""},
      {true,
       "http://u:@h/",
       {{"url.original", "http://u:@h/"},
        {"url.domain", "h"},
        {"url.scheme", "http"},
        {"url.path", "/"},
        {"url.user_info", "u:"},
        {"url.username", "u"},
        {"url.password", ""}},
       ""},
      {true, "", {{"url.original", ""}, {"url.domain", ""}, {"url.scheme", ""}, {"url.path", ""}}, ""},
      {false, entry::Map{}, {}, "type 'map[string]interface {}' cannot be parsed as URI"},
  };
  for (auto& c : cases) {
    // Parse reads the gate on every call, so this object has to stay alive until RunBody has
    // returned.
    featuregate::testing::ScopedGate gate(lumbra::metadata::ParserUriEcsCompliantGate(), c.semantic);
    Rig r(Cfg());
    ASSERT_TRUE(r.ok());
    std::string err = r.RunBody(c.body);
    const std::string* text = c.body.AsString();
    // Names the row in failure output; the map body has no text to show.
    std::string label = text ? *text : "map";
    if (c.err.empty()) {
      EXPECT_EQ(err, "") << label;
      // Stops before the next line would dereference a null map. That line compares the whole map,
      // so an unexpected extra key fails too.
      ASSERT_NE(r.Last().Attributes(), nullptr) << label;
      EXPECT_EQ(*r.Last().Attributes(), c.want) << label;
    } else {
      // The expected text may appear anywhere in the message, so context added around it does not
      // matter.
      EXPECT_NE(err.find(c.err), std::string::npos) << label << ": " << err;
      EXPECT_EQ(r.Last().Attributes(), nullptr) << label;
    }
  }
}

// A query with no pairs is not an error. Both a missing attribute map and an empty one are
// accepted, since either means that no key was written.
TEST(UriParserTest, LoneQuestionMarkWritesNothing) {
  Rig r(Cfg());
  EXPECT_EQ(r.RunBody("?"), "");
  const entry::Map* attrs = r.Last().Attributes();
  EXPECT_TRUE(attrs == nullptr || attrs->empty());
}

}  // namespace
}  // namespace quarnel::parser::uri
