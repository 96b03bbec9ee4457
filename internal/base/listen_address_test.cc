#include "internal/base/listen_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace quarnel
