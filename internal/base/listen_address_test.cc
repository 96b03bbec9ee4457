#include "internal/base/listen_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/resolve.h"

namespace quarnel {
namespace {

// A resolver's answer built by hand: each text is an IPv4 or IPv6 address.
class Answer {
 public:
  explicit Answer(const std::vector<std::string>& addrs) : v4_(addrs.size()), v6_(addrs.size()), ai_(addrs.size()) {
    for (size_t i = 0; i < addrs.size(); ++i) {
      addrinfo& ai = ai_[i];
      if (inet_pton(AF_INET, addrs[i].c_str(), &v4_[i].sin_addr) == 1) {
        v4_[i].sin_family = AF_INET;
        ai.ai_family = AF_INET;
        ai.ai_addr = reinterpret_cast<sockaddr*>(&v4_[i]);
        ai.ai_addrlen = sizeof(sockaddr_in);
      } else {
        EXPECT_EQ(inet_pton(AF_INET6, addrs[i].c_str(), &v6_[i].sin6_addr), 1) << addrs[i];
        v6_[i].sin6_family = AF_INET6;
        ai.ai_family = AF_INET6;
        ai.ai_addr = reinterpret_cast<sockaddr*>(&v6_[i]);
        ai.ai_addrlen = sizeof(sockaddr_in6);
      }
      ai.ai_socktype = SOCK_STREAM;
      ai.ai_next = i + 1 < addrs.size() ? &ai_[i + 1] : nullptr;
    }
  }
  const addrinfo* List() const { return ai_.empty() ? nullptr : ai_.data(); }

 private:
  std::vector<sockaddr_in> v4_;
  std::vector<sockaddr_in6> v6_;
  std::vector<addrinfo> ai_;
};

std::string Text(const addrinfo* ai) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ai->ai_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

TEST(ListenOrder, IPv4FirstThenTheRestInTheResolversOrder) {
  struct Case {
    std::vector<std::string> answer;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      // Debian's hosts file: "::1 localhost ip6-localhost" before "127.0.0.1 localhost".
      {{"::1", "127.0.0.1"}, {"127.0.0.1", "::1"}},
      {{"127.0.0.1", "::1"}, {"127.0.0.1", "::1"}},
      // The wildcard of an empty host keeps the resolver's order.
      {{"0.0.0.0", "::"}, {"0.0.0.0", "::"}},
      {{"fe80::1", "10.0.0.2", "2001:db8::5", "10.0.0.1"}, {"10.0.0.2", "10.0.0.1", "fe80::1", "2001:db8::5"}},
      {{"::1"}, {"::1"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    Answer a(c.answer);
    std::vector<std::string> got;
    for (const addrinfo* ai : ListenOrder(a.List())) got.push_back(Text(ai));
    EXPECT_EQ(got, c.order) << ::testing::PrintToString(c.answer);
  }
}

std::string Port(const addrinfo* ai) {
  const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);  // the port sits alike in both families
  return std::to_string(ntohs(in->sin_port));
}

// Numeric and empty hosts are taken without the resolver, so an ended
// context does not refuse them; a name is refused by it, as the resolver's
// wait ends with it.
TEST(ListenAddresses, NumericAndEmptyHostsNeedNoResolver) {
  auto [ended, cancel] = Context::Background().WithCancel();
  cancel();
  struct Case {
    std::string address;
    std::vector<std::string> addresses;  // each "ip port", empty when it fails
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1:4318", {"127.0.0.1 4318"}, ""},
      {"[::1]:4317", {"::1 4317"}, ""},
      {"127.0.0.1", {}, "address 127.0.0.1: missing port in address"},
      {"", {}, "address : missing port in address"},
      {"127.0.0.1:no-such-service", {}, "lookup 127.0.0.1: Servname not supported for ai_socktype"},
      {":no-such-service", {}, "lookup : Servname not supported for ai_socktype"},
      {"collector.example.test:4318", {}, "context canceled"},
  };
  for (const Case& c : cases) {
    Result<AddrInfoPtr> got = ListenAddresses(ended, c.address, AF_UNSPEC, SOCK_STREAM);
    if (!c.error.empty()) {
      EXPECT_EQ(got.ok() ? "no error" : got.error().Message(), c.error) << c.address;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.address << ": " << got.error().Message();
    std::vector<std::string> addrs;
    for (const addrinfo* ai = got->get(); ai != nullptr; ai = ai->ai_next) addrs.push_back(Text(ai) + " " + Port(ai));
    EXPECT_EQ(addrs, c.addresses) << c.address;
  }
  // Every address of the family asked for.
  for (auto [family, wildcard] : {std::pair{AF_INET, "0.0.0.0 4318"}, std::pair{AF_INET6, ":: 4318"}}) {
    Result<AddrInfoPtr> got = ListenAddresses(ended, ":4318", family, SOCK_STREAM);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(Text(got->get()) + " " + Port(got->get()), wildcard);
  }
}

// The parts of a failed lookup, for a caller that names it its own way.
TEST(ListenAddresses, ALookupErrorKeepsTheHostAndTheReason) {
  Result<AddrInfoPtr> got = ListenAddresses(Context::Background(), "[::1]:no-such-service", AF_UNSPEC, SOCK_STREAM);
  ASSERT_FALSE(got.ok());
  const auto* lookup = As<LookupError>(got.error());
  ASSERT_NE(lookup, nullptr) << got.error().Message();
  EXPECT_EQ(lookup->Host(), "::1");
  EXPECT_EQ(lookup->Reason(), "Servname not supported for ai_socktype");
}

}  // namespace
}  // namespace quarnel
