#include "internal/coreinternal/parseutils/parseutils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/coreinternal/parseutils/url.h"

namespace quarnel::parseutils {
namespace {

using Strings = std::vector<std::string>;

TEST(ReadCSVRowTest, Rows) {
  struct Case {
    const char* name;
    std::string row;
    char32_t delim;
    bool lazy;
    Strings want;
  };
  const Case cases[] = {
      {"plain", "a,b,c", U',', false, {"a", "b", "c"}},
      {"quoted delimiter", R"(a,"b,c",d)", U',', false, {"a", "b,c", "d"}},
      {"doubled quote", R"("say ""hi""",x)", U',', false, {R"(say "hi")", "x"}},
      {"leading spaces kept", "a, b,  c", U',', false, {"a", " b", "  c"}},
      {"empty fields", ",,", U',', false, {"", "", ""}},
      {"other delimiter", "a\tb c\td", U'\t', false, {"a", "b c", "d"}},
      {"multi-byte delimiter", "a§b§c", U'§', false, {"a", "b", "c"}},
      {"quoted line break", "a,\"b\nc\",d", U',', false, {"a", "b\nc", "d"}},
      {"crlf", "a,b\r\n", U',', false, {"a", "b"}},
      // Later records continue the last field after a line feed.
      {"joined records", "aa,b\nb,cc,d\nd,ee", U',', false, {"aa", "b\nb", "cc", "d\nd", "ee"}},
      {"empty lines skipped", "a,b\n\n\nc", U',', false, {"a", "b\nc"}},
      // Without lazy quotes a bare quote ends the record at the fields
      // read so far; the next line still joins.
      {"bare quote", "a,b\"c,d", U',', false, {"a"}},
      {"bare quote then line", "a,b\"c,d\ne,f", U',', false, {"a\ne", "f"}},
      {"stray quote after quoted", "a,\"b\"x,c", U',', false, {"a"}},
      {"unterminated quote", "a,\"bc", U',', false, {"a"}},
      // Lazy quotes: quotes inside fields are text.
      {"lazy bare quote", "a,b\"c,d", U',', true, {"a", "b\"c", "d"}},
      {"lazy stray quote", "a,\"b\"x\",c", U',', true, {"a", "b\"x", "c"}},
      {"lazy unterminated", "a,\"bc", U',', true, {"a", "bc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Strings> got = ReadCSVRow(c.row, c.delim, c.lazy);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ReadCSVRowTest, Errors) {
  const std::tuple<std::string, char32_t, const char*> cases[] = {
      {"", U',', "no csv lines found"},
      {"\n\r\n", U',', "no csv lines found"},
      {"\"a", U',', "read csv line: line 1, column 3: extraneous or missing quote in quoted field"},
      {"a\"b", U',', "read csv line: line 1, column 2: bare quote in unquoted field"},
      {"a,b", U'"', "invalid field delimiter"},
      {"a,b", U'\n', "invalid field delimiter"},
  };
  for (const auto& [row, delim, want] : cases) {
    SCOPED_TRACE(row);
    Result<Strings> got = ReadCSVRow(row, delim, false);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), want);
  }
}

TEST(MapCSVHeadersTest, PairsHeadersWithFields) {
  Result<Plain::Map> m = MapCSVHeaders({"a", "b", "a"}, {"1", "2", "3"});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, (Plain::Map{{"a", "3"}, {"b", "2"}}));
  Result<Plain::Map> bad = MapCSVHeaders({"a", "b"}, {"1", "2", "3"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "wrong number of fields: expected 2, found 3");
}

TEST(SplitStringTest, Pieces) {
  const std::tuple<std::string, std::string, Strings> cases[] = {
      {"a=1 b='x y'", " ", {"a=1", "b=x y"}},
      {"a=1 b=\"x y\"", " ", {"a=1", "b=x y"}},
      {"a=\"it's\" b", " ", {"a=it's", "b"}},  // a single quote inside double quotes is text
      {"  a  b  ", " ", {"a", "b"}},           // no empty pieces
      {"a\\ b", " ", {"a\\", "b"}},            // a backslash does not protect the delimiter
      {"'a\\'b' c", " ", {"a\\'b", "c"}},      // an escaped quote neither closes nor is dropped
      {"k=\\\"v w", " ", {"k=\\\"v", "w"}},    // nor opens one
      {"a||b||||c", "||", {"a", "b", "c"}},
      {"'a||b'||c", "||", {"a||b", "c"}},
      {"", " ", {}},
  };
  for (const auto& [text, delim, want] : cases) {
    SCOPED_TRACE(text);
    Result<Strings> got = SplitString(text, delim);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
  for (const char* open : {"a 'b", "a \"b c", "'x\\'"}) {
    Result<Strings> got = SplitString(open, " ");
    ASSERT_FALSE(got.ok()) << open;
    EXPECT_EQ(got.error().Message(), "never reached the end of a quoted value");
  }
}

TEST(ParseKeyValuePairsTest, PairsAndErrors) {
  auto [m, err] = ParseKeyValuePairs({"a=1", " b = 2 ", "c", "x==y", "a=3", "d"}, "=");
  EXPECT_EQ(m, (Plain::Map{{"a", "3"}, {"b", "2"}, {"x", "=y"}}));
  EXPECT_EQ(err.Message(),
            R"(cannot split "c" into 2 items, got 1 item(s); cannot split "d" into 2 items, got 1 item(s))");
  auto [ok_map, no_err] = ParseKeyValuePairs({"k: v"}, ":");
  EXPECT_EQ(ok_map, (Plain::Map{{"k", "v"}}));
  EXPECT_FALSE(no_err);
}

Plain Query(std::initializer_list<std::pair<const char*, Strings>> kv) {
  Plain::Map m;
  for (const auto& [k, vs] : kv) {
    Plain::List l;
    for (const auto& v : vs) l.emplace_back(v);
    m.emplace(k, Plain(std::move(l)));
  }
  return Plain(std::move(m));
}

TEST(ParseURITest, Forms) {
  struct Case {
    const char* text;
    bool semantic;
    Plain::Map want;
  };
  const Case cases[] = {
      {"?a=1&a=2&b=3", false, {{"query", Query({{"a", {"1", "2"}}, {"b", {"3"}}})}}},
      {"?q=a+b%20c&&flag", true, {{"query", Query({{"flag", {""}}, {"q", {"a b c"}}})}}},
      {"?", false, {}},
      {"https://ann:secret@example.com:8080/p%20q?x=1",
       false,
       {{"scheme", "https"},
        {"user", "ann"},
        {"host", "example.com"},
        {"port", "8080"},
        {"path", "/p%20q"},
        {"query", Query({{"x", {"1"}}})}}},
      // No fragment in the plain form: "#" stays part of the path or query.
      {"/a#b", false, {{"path", "/a%23b"}}},
      {"/a?x=1#b", false, {{"path", "/a"}, {"query", Query({{"x", {"1#b"}}})}}},
      // A malformed query is ignored in the plain form.
      {"/p?a=%zz&b=2", false, {{"path", "/p"}, {"query", Query({{"b", {"2"}}})}}},
      {"http://[2001:db8::1]:80/", false, {{"scheme", "http"}, {"host", "2001:db8::1"}, {"port", "80"}, {"path", "/"}}},
      {"https://ann:secret@example.com:8080/p%20q?x=1#frag",
       true,
       {{"url.original", "https://ann:secret@example.com:8080/p%20q?x=1#frag"},
        {"url.domain", "example.com"},
        {"url.scheme", "https"},
        {"url.path", "/p q"},
        {"url.port", Plain(int64_t{8080})},
        {"url.fragment", "frag"},
        {"url.user_info", "ann:secret"},
        {"url.username", "ann"},
        {"url.password", "secret"},
        {"url.query", "x=1"}}},
      {"p/q", true, {{"url.original", "p/q"}, {"url.domain", ""}, {"url.scheme", ""}, {"url.path", "p/q"}}},
      {"http://h/a.b/c",
       true,
       {{"url.original", "http://h/a.b/c"},
        {"url.domain", "h"},
        {"url.scheme", "http"},
        {"url.path", "/a.b/c"},
        {"url.extension", "b/c"}}},
      {"//[::1]:9/x.tar.gz",
       true,
       {{"url.original", "//[::1]:9/x.tar.gz"},
        {"url.domain", "::1"},
        {"url.scheme", ""},
        {"url.path", "/x.tar.gz"},
        {"url.port", Plain(int64_t{9})},
        {"url.extension", "gz"}}},
      // A password, even an empty one; no name.
      {"ftp://:@h/",
       true,
       {{"url.original", "ftp://:@h/"},
        {"url.domain", "h"},
        {"url.scheme", "ftp"},
        {"url.path", "/"},
        {"url.user_info", ":"},
        {"url.password", ""}}},
      {"/dot.", true, {{"url.original", "/dot."}, {"url.domain", ""}, {"url.scheme", ""}, {"url.path", "/dot."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Plain::Map> got = ParseURI(c.text, c.semantic);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseURITest, Errors) {
  const std::tuple<const char*, bool, const char*> cases[] = {
      {"p/q", false, "invalid URI for request"},
      {"?a=1;b=2", false, "invalid semicolon separator in query"},
      {"?a=%zz", true, R"(invalid URL escape "%zz")"},
      {"?a=%4", true, R"(invalid URL escape "%4")"},
      {"http://h:8x/", true, R"(invalid port ":8x" after host)"},
      {"http://h/%zz", false, R"(invalid URL escape "%zz")"},
      {"http://h/#%zz", true, R"(invalid URL escape "%zz")"},
      {"http://h/a\nb", true, "invalid control character in URL"},
      {":x", true, "missing protocol scheme"},
      {"a:b/c", false, ""},  // an absolute URI with an opaque part
      {"a:b", true, ""},     // opaque
      {"1a:b", true, "first path segment in URL cannot contain colon"},
      {"http://[::1/", true, "missing ']' in host"},
      {"http://h:99999999999999999999/", true, R"(invalid port "99999999999999999999": value out of range)"},
  };
  for (const auto& [text, semantic, want] : cases) {
    SCOPED_TRACE(text);
    Result<Plain::Map> got = ParseURI(text, semantic);
    EXPECT_EQ(got.ok() ? std::string() : got.error().Message(), want);
  }
}

TEST(URLTest, WrittenOutAgain) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP://h/a b", "http://h/a%20b"},
      {"http://h/a%2Fb", "http://h/a%2Fb"},  // the written escaping is kept when valid
      {"http://user%40x:p%3Aw@h/", "http://user%40x:p%3Aw@h/"},
      {"mailto:ann@example.com", "mailto:ann@example.com"},
      {"http://h?", "http://h?"},
      {"/x#a b", "/x#a%20b"},
  };
  for (auto [text, want] : cases) {
    SCOPED_TRACE(text);
    Result<URL> u = ParseURL(text);
    ASSERT_TRUE(u.ok()) << u.error().Message();
    EXPECT_EQ(u->String(), want);
  }
}

// The examples of RFC 3986 section 5.4 against its base, then the bases
// with and without a final "/" that a REST client's endpoint may have.
TEST(ResolveReferenceTest, Targets) {
  const struct {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"http://a/b/c/d;p?q", "g:h", "g:h"},
      {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "/g", "http://a/g"},
      {"http://a/b/c/d;p?q", "//g", "http://g"},
      {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
      {"http://a/b/c/d;p?q", "g?y", "http://a/b/c/g?y"},
      {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
      {"http://a/b/c/d;p?q", "g#s", "http://a/b/c/g#s"},
      {"http://a/b/c/d;p?q", ";x", "http://a/b/c/;x"},
      {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
      {"http://a/b/c/d;p?q", ".", "http://a/b/c/"},
      {"http://a/b/c/d;p?q", "./", "http://a/b/c/"},
      {"http://a/b/c/d;p?q", "..", "http://a/b/"},
      {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
      {"http://a/b/c/d;p?q", "../..", "http://a/"},
      {"http://a/b/c/d;p?q", "../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "/./g", "http://a/g"},
      {"http://a/b/c/d;p?q", "/../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "g.", "http://a/b/c/g."},
      {"http://a/b/c/d;p?q", "..g", "http://a/b/c/..g"},
      {"http://a/b/c/d;p?q", "./g/.", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "g/../h", "http://a/b/c/h"},
      {"http://a/b/c/d;p?q", "g;x=1/../y", "http://a/b/c/y"},
      {"http://localhost:9200", "_cluster/health", "http://localhost:9200/_cluster/health"},
      {"http://localhost:9200", "", "http://localhost:9200"},
      {"http://h:15672", "api/nodes", "http://h:15672/api/nodes"},
      {"http://a/b/c/d;p?q", "https://other:8443/api/queues", "https://other:8443/api/queues"},
      {"http://h:1/es/", "_nodes/_all/", "http://h:1/es/_nodes/_all/"},
      {"http://h:1/es", "_nodes/_all/stats/a,b/c", "http://h:1/_nodes/_all/stats/a,b/c"},
      {"http://h:1/es/", "", "http://h:1/es/"},
      {"https://u:p@h/es/", "idx%20a/_stats/_all", "https://u:p@h/es/idx%20a/_stats/_all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.ref);
    Result<URL> base = ParseURL(c.base);
    Result<URL> ref = ParseURL(c.ref);
    ASSERT_TRUE(base.ok() && ref.ok());
    EXPECT_EQ(ResolveReference(*base, *ref).String(), c.want);
  }
}

}  // namespace
}  // namespace quarnel::parseutils
