/*
 * Checks reference resolution end to end: base and reference are parsed, resolved, and the result
 * compared as printed text. A mismatch can therefore come from ParseURL or URL::String as well as
 * from ResolveReference. One test runs a table against a single base; the other covers a base
 * without a path.
 */
#include "internal/coreinternal/parseutils/resolve.h"

#include <gtest/gtest.h>

namespace quarnel::parseutils {
namespace {

// The normal and abnormal examples of RFC 3986, section 5.4, against its
// base URL, and the forms redirects use.
TEST(ResolveReferenceTest, ReadsReferencesAgainstTheBase) {
  const struct {
    std::string_view ref, want;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"https://other:8443/api/queues", "https://other:8443/api/queues"},
  };
  Result<URL> base = ParseURL("http://a/b/c/d;p?q");
  // ASSERT stops the test here because the loop dereferences base; the EXPECT below lets the
  // remaining cases run.
  ASSERT_TRUE(base.ok());
  for (const auto& c : cases) {
    Result<URL> ref = ParseURL(c.ref);
    ASSERT_TRUE(ref.ok()) << c.ref;
    EXPECT_EQ(ResolveReference(*base, *ref).String(), c.want) << c.ref;
  }
}

// The base path is empty, so there is no last "/" to merge at and the "/" before "api/nodes" must
// be supplied.
TEST(ResolveReferenceTest, BaseWithHostAndNoPath) {
  Result<URL> base = ParseURL("http://h:15672");
  Result<URL> ref = ParseURL("api/nodes");
  ASSERT_TRUE(base.ok() && ref.ok());
  EXPECT_EQ(ResolveReference(*base, *ref).String(), "http://h:15672/api/nodes");
}

}  // namespace
}  // namespace quarnel::parseutils
