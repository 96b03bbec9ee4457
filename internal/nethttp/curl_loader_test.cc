#include <gtest/gtest.h>

#include "internal/nethttp/curl_global.h"

namespace quarnel::nethttp {
namespace {

// The library loads by its ABI name with every function the program calls;
// a missing library, or one without libcurl's functions, is refused with a
// text naming it.
TEST(CurlLoader, LoadsLibcurlAndNamesWhatIsMissing) {
  struct Case {
    const char* soname;
    std::string want_prefix;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"libcurl.so.4", ""},
      {"libquarnel-no-such-library.so.9", "cannot load libcurl (libquarnel-no-such-library.so.9): "},
      {"libz.so.1", "cannot load libcurl (libz.so.1): no function curl_global_init"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soname);
    const Error err = TryLoadCurl(c.soname);
    if (c.want_prefix.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message().rfind(c.want_prefix, 0), 0u) << err.Message();
    }
  }
  EXPECT_FALSE(CurlGlobalInit()) << CurlGlobalInit().Message();
}

}  // namespace
}  // namespace quarnel::nethttp
