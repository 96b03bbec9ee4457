/*
 * Checks Resolve, Lookup and NameOf against the real resolvers, with numeric addresses and
 * localhost so that no outside name is needed. The cases cover success, a context that has already
 * ended and input the resolver refuses, and fix which call reports each error and how its message
 * begins.
 */
#include "internal/base/resolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

namespace quarnel {
namespace {

// With the family left at 0, both IPv4 and IPv6 addresses may come back. Setting the socket type
// keeps an address from being listed once per type.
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
  // The port is stored in network byte order: 8080 is 0x1F90, which a little-endian machine would
  // read as 36895 without ntohs.
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(v4->get()->ai_addr)->sin_port), 8080);
  Result<AddrInfoPtr> v6 = Resolve(Context::Background(), "::1", "443", StreamHints());
  ASSERT_TRUE(v6.ok()) << v6.error().Message();
  EXPECT_EQ(v6->get()->ai_family, AF_INET6);

  // A name, through the resolver's threads (localhost is in every hosts file).
  Result<AddrInfoPtr> local = Resolve(Context::Background(), "localhost", "80", StreamHints());
  ASSERT_TRUE(local.ok()) << local.error().Message();
  // A result that is ok can still hold a null list, so the pointer is checked apart.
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
  // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
  // resolver's own wording open.
  EXPECT_EQ(refused.error().Message().rfind("lookup localhost: ", 0), 0u) << refused.error().Message();
}

TEST(ResolveTest, LookupsThatManyWaitFor) {
  Result<std::shared_ptr<Lookup>> numeric = Lookup::Start("127.0.0.1", "", StreamHints());
  ASSERT_TRUE(numeric.ok()) << numeric.error().Message();
  // Settled without any Wait, as a numeric host never goes to the resolver's thread.
  EXPECT_TRUE((*numeric)->Settled());
  Result<const addrinfo*> addrs = (*numeric)->Addresses();
  ASSERT_TRUE(addrs.ok()) << addrs.error().Message();
  EXPECT_EQ(NumericAddresses(*addrs), std::vector<std::string>{"127.0.0.1"});

  Result<std::shared_ptr<Lookup>> local = Lookup::Start("localhost", "", StreamHints());
  ASSERT_TRUE(local.ok()) << local.error().Message();
  // Two waits, the second after the lookup ended.
  ASSERT_FALSE((*local)->Wait(Context::Background()));
  // A settled lookup stays settled, so a later wait succeeds too.
  ASSERT_FALSE((*local)->Wait(Context::Background()));
  EXPECT_TRUE((*local)->Settled());
  Result<const addrinfo*> found = (*local)->Addresses();
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_FALSE(NumericAddresses(*found).empty());

  // A lookup the resolver refuses names the host once settled.
  addrinfo bad = StreamHints();
  bad.ai_family = 12345;
  Result<std::shared_ptr<Lookup>> refused = Lookup::Start("localhost", "", bad);
  // The refusal is not an error of Start, nor of the Wait below, which only says that the lookup
  // ended; it shows in Addresses() alone.
  ASSERT_TRUE(refused.ok()) << refused.error().Message();
  ASSERT_FALSE((*refused)->Wait(Context::Background()));
  Result<const addrinfo*> none = (*refused)->Addresses();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message().rfind("lookup localhost: ", 0), 0u) << none.error().Message();
}

TEST(ResolveTest, NameOfAnAddress) {
  // NI_NUMERICHOST gives the address back as text, so the result does not depend on a reverse
  // record.
  Result<std::string> numeric = NameOf(Context::Background(), "127.0.0.1", NI_NUMERICHOST);
  ASSERT_TRUE(numeric.ok()) << numeric.error().Message();
  EXPECT_EQ(*numeric, "127.0.0.1");
  Result<std::string> v6 = NameOf(Context::Background(), "::1", NI_NUMERICHOST);
  ASSERT_TRUE(v6.ok()) << v6.error().Message();
  EXPECT_EQ(*v6, "::1");
  Result<std::string> bad = NameOf(Context::Background(), "not-an-address", 0);
  ASSERT_FALSE(bad.ok());
  // Text that is no address gets a message of its own, without the "lookup" prefix.
  EXPECT_EQ(bad.error().Message(), "unrecognized address: not-an-address");
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  // Flags of 0 ask for a real name, but the ended context decides the outcome.
  Result<std::string> ended = NameOf(ctx, "127.0.0.1", 0);
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(Is(ended.error(), Context::Canceled())) << ended.error().Message();
}

}  // namespace
}  // namespace quarnel
