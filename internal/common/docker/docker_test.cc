/*
 * Table-driven tests of the two parsers, strict and normalising, and of the log helper. Each table
 * pairs an input with the exact result or error text, so a changed message fails here too. The two
 * parsers are given some of the same kinds of input, such as a digest of unknown algorithm, to pin
 * down where they differ.
 */
#include "internal/common/docker/docker.h"

#include <gtest/gtest.h>

#include <memory>

namespace quarnel::docker {
namespace {

// 64 digits, the length sha256 needs. All of them are lower-case letters, so changing the case of
// the text gives an invalid digest.
const std::string kHex(64, 'a');
// Differing digits, so a shifted or cut digest would not compare equal.
const std::string kHex2 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Covers the default tag, a port next to a tag, and digests that are kept or dropped.
TEST(ParseImageNameTest, References) {
  const std::pair<std::string, ImageRef> cases[] = {
      {"nginx", {"nginx", "latest", "", ""}},
      {"localhost:5000/team/app:1.2", {"localhost:5000/team/app", "1.2", "", ""}},
      {"app:1.2@sha256:" + kHex2, {"app", "1.2", kHex2, "sha256"}},
      {"quay.io/org/my_app-x__y.z:v1.0-rc_1", {"quay.io/org/my_app-x__y.z", "v1.0-rc_1", "", ""}},
      {"Registry.Example:443/app", {"Registry.Example:443/app", "latest", "", ""}},  // upper case in the host
      {"[::1]:5000/app:dev", {"[::1]:5000/app", "dev", "", ""}},
      // The name is not normalised.
      {"library/nginx", {"library/nginx", "latest", "", ""}},
      // A digest that does not validate is dropped: unknown algorithm,
      // wrong length, upper-case hex.
      {"app@md5:" + kHex, {"app", "latest", "", ""}},
      {"app@sha256:" + std::string(40, 'a'), {"app", "latest", "", ""}},
      {"app@sha256:" + std::string(64, 'A'), {"app", "latest", "", ""}},
      {"app@sha512:" + std::string(128, 'f'), {"app", "latest", std::string(128, 'f'), "sha512"}},
  };
  for (const auto& [image, want] : cases) {
    // Names the input in each failure message, since all cases share the same assertions.
    SCOPED_TRACE(image);
    Result<ImageRef> got = ParseImageName(image);
    // Stops before the result is dereferenced below, which needs a value.
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
}

TEST(ParseImageNameTest, Errors) {
  // The two length cases sit one past their limits: a tag of 129 characters against 128, and a
  // name of 5 + 251 = 256 against 255. The short digest "abc" fails the grammar itself, which asks
  // for 32 digits, so it is an error and not dropped.
  const std::pair<std::string, const char*> cases[] = {
      {"team/App", "invalid reference format: repository name must be lowercase"},
      {"@sha256:" + kHex, "cannot retrieve image name"},
      {"", "invalid reference format"},
      {"app:", "invalid reference format"},
      {"app:-bad", "invalid reference format"},
      {"app::1", "invalid reference format"},
      {"a//b", "invalid reference format"},
      {"-app", "invalid reference format"},
      {"app@sha256:abc", "invalid reference format"},  // hex part too short
      {"app:" + std::string(129, 't'), "invalid reference format"},
      {"r.io/" + std::string(251, 'a'), "repository name must not be more than 255 characters"},
  };
  for (const auto& [image, want] : cases) {
    SCOPED_TRACE(image);
    Result<ImageRef> got = ParseImageName(image);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), want);
  }
}

TEST(CanonicalImageRefTest, References) {
  // The inputs cover each way to a registry: none given, the legacy host, "localhost", and a host
  // with a port. Only one-component names on the default registry gain "library/".
  const std::pair<std::string, std::string> cases[] = {
      {"nginx@sha256:" + kHex, "docker.io/library/nginx@sha256:" + kHex},
      {"nginx:1.2@sha256:" + kHex, "docker.io/library/nginx:1.2@sha256:" + kHex},
      {"team/app@sha256:" + kHex, "docker.io/team/app@sha256:" + kHex},
      {"index.docker.io/app@sha256:" + kHex, "docker.io/library/app@sha256:" + kHex},
      {"localhost/app@sha256:" + kHex, "localhost/app@sha256:" + kHex},
      {"registry:5000/app@sha256:" + kHex, "registry:5000/app@sha256:" + kHex},
  };
  for (const auto& [image, want] : cases) {
    SCOPED_TRACE(image);
    Result<std::string> got = CanonicalImageRef(image);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
  // The unknown algorithm and the 40-digit digest are errors here, whereas ParseImageName accepts
  // such references and leaves the digest out.
  const std::pair<std::string, const char*> errors[] = {
      {"nginx:1.2", "not canonical image reference"},
      {kHex, "not canonical image reference"},  // a bare image identifier has no name
      {"nginx@md5:" + kHex, "unsupported digest algorithm"},
      {"nginx@sha256:" + std::string(40, 'a'), "invalid checksum digest length"},
      {"team/App@sha256:" + kHex, "invalid reference format: repository name must be lowercase"},
  };
  for (const auto& [image, want] : errors) {
    SCOPED_TRACE(image);
    Result<std::string> got = CanonicalImageRef(image);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), want);
  }
}

TEST(LogParseErrorTest, LogsTheErrorWithTheImage) {
  // The sink is shared with the logger, so the test can read back what was written.
  auto sink = std::make_shared<ObserverCore>();
  Logger logger(sink);
  Result<ImageRef> r = ParseImageName("team/App");
  ASSERT_FALSE(r.ok());
  LogParseError(r.error(), "team/App", logger);
  auto logged = sink->All();
  // Checked first, because the lines below index the first entry.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].entry.level, Level::Debug);
  EXPECT_EQ(logged[0].entry.message, "invalid reference format: repository name must be lowercase");
  const Plain* image = logged[0].Find("image");
  // Guards the dereference below when the field is absent.
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(*image, Plain("team/App"));
}

}  // namespace
}  // namespace quarnel::docker
