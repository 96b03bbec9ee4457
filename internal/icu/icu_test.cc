#include "internal/icu/icu.h"

#include <gtest/gtest.h>

namespace quarnel::icu {
namespace {

// The library loads by its ABI name with every function the program calls;
// a missing library, or one without ICU's functions, is refused with a text
// naming it.
TEST(IcuLoader, LoadsIcuAndNamesWhatIsMissing) {
  struct Case {
    const char* soname;
    std::string want_prefix;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"libicui18n.so." U_ICU_VERSION_SHORT, ""},
      {"libquarnel-no-such-library.so.9", "cannot load ICU (libquarnel-no-such-library.so.9): "},
      {"libz.so.1", "cannot load ICU (libz.so.1): no function u_charType_" U_ICU_VERSION_SHORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soname);
    const Error err = TryLoad(c.soname);
    if (c.want_prefix.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message().rfind(c.want_prefix, 0), 0u) << err.Message();
    }
  }
  Result<const Table*> loaded = Functions();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ((*loaded)->u_tolower('A'), 'a');
}

}  // namespace
}  // namespace quarnel::icu
