#include "internal/base/resolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

namespace quarnel {
namespace {

addrinfo StreamHints() {
  addrinfo h{};
  h.ai_socktype = SOCK_STREAM;
  return h;
}

TEST(ResolveTest, NumericHostsNamesAndEndedContexts) {
  // Numeric hosts, on the calling thread.
  Result<AddrInfoPtr> v4 = Resolve(Context::Background(), "127.0.0.1", "8080", StreamHints());
  ASSERT_TRUE(v4.ok()) << v4.error().Message();
  ASSERT_NE(v4->get(), nullptr);
  EXPECT_EQ(v4->get()->ai_family, AF_INET);
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(v4->get()->ai_addr)->sin_port), 8080);
  Result<AddrInfoPtr> v6 = Resolve(Context::Background(), "::1", "443", StreamHints());
  ASSERT_TRUE(v6.ok()) << v6.error().Message();
  EXPECT_EQ(v6->get()->ai_family, AF_INET6);

  // A name, through the resolver's threads (localhost is in every hosts file).
  Result<AddrInfoPtr> local = Resolve(Context::Background(), "localhost", "80", StreamHints());
  ASSERT_TRUE(local.ok()) << local.error().Message();
  ASSERT_NE(local->get(), nullptr);

  // A numeric host is taken even when the context has ended; a name is not
  // looked up then.
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  EXPECT_TRUE(Resolve(ctx, "127.0.0.1", "1", StreamHints()).ok());
  Result<AddrInfoPtr> ended = Resolve(ctx, "localhost", "80", StreamHints());
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(Is(ended.error(), Context::Canceled())) << ended.error().Message();

  // What the resolver refuses names the host.
  addrinfo bad = StreamHints();
  bad.ai_family = 12345;
  Result<AddrInfoPtr> refused = Resolve(Context::Background(), "localhost", "80", bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message().rfind("lookup localhost: ", 0), 0u) << refused.error().Message();
}

TEST(ResolveTest, NameOfAnAddress) {
  Result<std::string> numeric = NameOf(Context::Background(), "127.0.0.1", NI_NUMERICHOST);
  ASSERT_TRUE(numeric.ok()) << numeric.error().Message();
  EXPECT_EQ(*numeric, "127.0.0.1");
  Result<std::string> v6 = NameOf(Context::Background(), "::1", NI_NUMERICHOST);
  ASSERT_TRUE(v6.ok()) << v6.error().Message();
  EXPECT_EQ(*v6, "::1");
  Result<std::string> bad = NameOf(Context::Background(), "not-an-address", 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unrecognized address: not-an-address");
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  Result<std::string> ended = NameOf(ctx, "127.0.0.1", 0);
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(Is(ended.error(), Context::Canceled())) << ended.error().Message();
}

}  // namespace
}  // namespace quarnel
