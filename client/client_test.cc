/*
 * Checks that metadata lookups ignore case and hand out copies, and that an Info put into a
 * Context comes back from it and from contexts derived from it.
 */
#include "client/client.h"

#include <gtest/gtest.h>

namespace quarnel::client {
namespace {

TEST(MetadataTest, CaseInsensitiveKeys) {
  Metadata md = NewMetadata({{"X-Tenant-ID", {"a", "b"}}, {"accept", {}}});
  for (const char* key : {"x-tenant-id", "X-TENANT-ID", "X-Tenant-Id"}) {
    EXPECT_EQ(md.Get(key), (std::vector<std::string>{"a", "b"})) << key;
  }
  // Sorted before comparing because Keys promises no order.
  std::vector<std::string> keys = md.Keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"accept", "x-tenant-id"}));
  // A key stored with an empty list and a key never stored look the same through Get; only Keys
  // tells them apart.
  EXPECT_TRUE(md.Get("accept").empty());
  EXPECT_TRUE(md.Get("missing").empty());
  EXPECT_TRUE(Metadata().Get("x").empty());
}

TEST(MetadataTest, GetReturnsACopy) {
  Metadata md = NewMetadata({{"k", {"v"}}});
  std::vector<std::string> got = md.Get("k");
  // Changing the returned list must leave the stored one at {"v"}.
  got.push_back("extra");
  EXPECT_EQ(md.Get("k"), std::vector<std::string>{"v"});
}

// Minimal AuthData with one attribute, "subject"; other names give nullopt.
class TokenAuth final : public AuthData {
 public:
  std::optional<Plain> GetAttribute(std::string_view name) const override {
    if (name == "subject") return Plain("svc-a");
    return std::nullopt;
  }
  std::vector<std::string> GetAttributeNames() const override { return {"subject"}; }
};

TEST(InfoTest, CarriedByContext) {
  // A context that carries no Info yields an empty one, so callers need no check before reading
  // its fields.
  EXPECT_TRUE(FromContext(Context::Background()).metadata.Get("x").empty());
  EXPECT_FALSE(FromContext(Context::Background()).addr.has_value());
  EXPECT_EQ(FromContext(Context::Background()).auth, nullptr);

  Info info;
  info.addr = Addr{"tcp", "10.0.0.1:5000"};
  info.metadata = NewMetadata({{"Tenant", {"t1"}}});
  info.auth = std::make_shared<TokenAuth>();
  Context ctx = NewContext(Context::Background(), info);
  info.metadata = NewMetadata({});  // the context holds its own copy
  Info got = FromContext(ctx);
  ASSERT_TRUE(got.addr.has_value());
  EXPECT_EQ(*got.addr, (Addr{"tcp", "10.0.0.1:5000"}));
  EXPECT_EQ(got.metadata.Get("tenant"), std::vector<std::string>{"t1"});
  ASSERT_NE(got.auth, nullptr);
  EXPECT_EQ(got.auth->GetAttribute("subject")->AsString(), "svc-a");
  EXPECT_FALSE(got.auth->GetAttribute("other").has_value());
  // Visible in derived contexts.
  auto [child, cancel] = ctx.WithCancel();
  // The child was given no Info of its own, so the lookup has to reach the parent's.
  EXPECT_EQ(FromContext(child).metadata.Get("TENANT"), std::vector<std::string>{"t1"});
  cancel();
}

}  // namespace
}  // namespace quarnel::client
