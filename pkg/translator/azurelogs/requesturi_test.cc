#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/coreinternal/parseutils/url.h"
#include "pkg/translator/azurelogs/internal.h"

namespace quarnel::azurelogs {
namespace {

// What the attributes take of a URI: the error, or the components.
std::string Split(std::string_view uri) {
  std::string buf = "left over from before";
  URIComponents p;
  if (Error err = SplitRequestURI(uri, p, buf)) return "error: " + err.Message();
  return "scheme=" + std::string(p.scheme) + " port=" + std::string(p.port) + " path=" + std::string(p.path) +
         " query=" + std::string(p.query) + " fragment=" + std::string(p.fragment);
}

// The same from the general URL parser.
std::string General(std::string_view uri) {
  Result<parseutils::URL> u = parseutils::ParseURL(uri);
  if (!u.ok()) return "error: " + u.error().Message();
  return "scheme=" + u->scheme + " port=" + u->Port() + " path=" + u->path + " query=" + u->raw_query +
         " fragment=" + u->fragment;
}

TEST(RequestURITest, SameAsTheGeneralParser) {
  constexpr std::string_view kURIs[] = {
      // Plain absolute URIs and paths.
      "https://cdn.example.net:8443/a%20b?x=1#top",
      "https://h.example/p",
      "HTTPS://H.Example:80/P",
      "http://h",
      "http://h/",
      "http://h:/p",
      "http://h:0080",
      "http://h:99999999999999999999999/p",
      "/only/a/path",
      "/",
      "*",
      "relative/path?q",
      "./a:b",
      // Userinfo.
      "ftp://ann:pw@h:21/f",
      "ftp://ann@h/f",
      "ftp://a%41n:p%2Fw@h/f",
      "ftp://a@b@h:1/f",
      "ftp://a b@h/",
      "ftp://a%zz@h/",
      "ftp://a:%4@h/",
      "ftp://a\x80@h/",
      // IPv6 hosts.
      "http://[::1]:8080/x",
      "http://[::1]/x",
      "http://[::1]:/x",
      "http://[fe80::1%25en0]:443/",
      "http://[::1/x",
      "http://[::1]x/",
      "http://[a]b]:80/",
      "http://%5B::1%5D:80/",
      "http://a%3A12/",
      "http://a%3Ab/",
      // Queries and fragments.
      "/p?",
      "/p??",
      "/p?a=1&b=2?c",
      "/p?a#",
      "/p#f%20g?x",
      "/p#f%zz",
      "/p#a#b",
      "#only",
      "?only",
      "/p#\x01",
      // Escapes in paths.
      "/a%2fb%2F",
      "/a%",
      "/a%4",
      "/a%g0",
      "/%e2%82%ac",
      "/a+b",
      // Empty components and odd shapes.
      "http:",
      "http:opaque?q#f",
      "mailto:a@b",
      "//h:8/p",
      "///p",
      "http:///p",
      "http:////p",
      "//",
      ":x",
      "1http://h/",
      "a b:c/d",
      "seg:colon",
      "x/y:z",
      // Faults of hosts and control bytes.
      "http://h:x/",
      "http://h:80:90/",
      "http://h^/",
      "http://h o/",
      "http://h\xc3\xa9/",
      "http://h%zz/",
      "http://h{%41/",
      "http://h%41{/",
      "/a\tb",
      "/a\x7f",
  };
  for (std::string_view uri : kURIs) EXPECT_EQ(Split(uri), General(uri)) << Quote(uri);
}

// Every URI of up to four bytes from the ones that steer the split, and
// the same after a scheme and an authority.
TEST(RequestURITest, ShortURIsSameAsTheGeneralParser) {
  constexpr std::string_view kBytes = "/:@[]%?#a1A.+ 4\x01";
  std::string uri;
  int differing = 0;
  const auto check = [&](std::string_view prefix) {
    for (size_t len = 0; len <= 4; ++len) {
      size_t total = 1;
      for (size_t i = 0; i < len; ++i) total *= kBytes.size();
      for (size_t n = 0; n < total; ++n) {
        uri.assign(prefix);
        for (size_t i = 0, k = n; i < len; ++i, k /= kBytes.size()) uri.push_back(kBytes[k % kBytes.size()]);
        if (Split(uri) != General(uri) && ++differing <= 5) {
          ADD_FAILURE() << Quote(uri) << ": " << Split(uri) << " against " << General(uri);
        }
      }
    }
  };
  check("");
  check("http://");
  check("h://u@[");
  EXPECT_EQ(differing, 0);
}

TEST(RequestURITest, ComponentsPointIntoTheURIUnlessDecoded) {
  std::string buf;
  URIComponents p;
  constexpr std::string_view kPlain = "https://h:1/p?q#f";
  ASSERT_FALSE(SplitRequestURI(kPlain, p, buf));
  for (std::string_view c : {p.scheme, p.port, p.path, p.query, p.fragment}) {
    EXPECT_TRUE(c.data() >= kPlain.data() && c.data() + c.size() <= kPlain.data() + kPlain.size());
  }
  // Decoded components lie in buf, each still whole once the others are written.
  ASSERT_FALSE(SplitRequestURI("HTTP://%68:2/%70%71#%66%67", p, buf));
  EXPECT_EQ(p.scheme, "http");
  EXPECT_EQ(p.port, "2");
  EXPECT_EQ(p.path, "/pq");
  EXPECT_EQ(p.fragment, "fg");
}

}  // namespace
}  // namespace quarnel::azurelogs
