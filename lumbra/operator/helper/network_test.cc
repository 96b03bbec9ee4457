/*
 * Checks the network helpers against exact results and exact error texts: byte sizes from text and
 * from decoded configuration, the reverse-lookup cache, listen-address resolution and the choice
 * of a server authenticator. The table cases compare both the message and the value left behind,
 * so a failed parse must leave zero. The cache tests pass a lookup function in place of the system
 * resolver and count its calls, which tells a cache hit from a new lookup. The authenticator test
 * fills a fake host with one extension that can serve and one that cannot.
 */
#include "lumbra/operator/helper/network.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/testing/hosts_file.h"

namespace quarnel::helper {
namespace {

class NopExtension : public component::Component {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }
};

// Has both the component and the server interface as bases, so a dynamic_cast from a component
// pointer to extensionauth::Server succeeds; on a plain NopExtension the same cast gives null.
class ServerAuth final : public NopExtension, public extensionauth::Server {
 public:
  Result<Context> Authenticate(const Context& ctx, const std::map<std::string, std::vector<std::string>>&) override {
    return ctx;
  }
};

// The map is public so that a test can fill it before it hands the host to GetServer.
class FakeHost final : public component::Host {
 public:
  component::Extensions extensions;
  component::Extensions GetExtensions() const override { return extensions; }
};

// Text that does not parse is recorded as a failure without ending the test; the ID is returned as
// UnmarshalText left it.
component::ID MustID(std::string_view text) {
  component::ID id;
  EXPECT_TRUE(id.UnmarshalText(text).ok()) << text;
  return id;
}

TEST(ByteSizeTest, Texts) {
  struct Case {
    const char* text;
    int64_t want;
    const char* err;
  } cases[] = {
      {"64KiB", 65536, ""},
      {"64 kb", 64000, ""},
      {"1.5MiB", 1572864, ""},
      {"5.", 5, ""},
      {"16777217", 16777216, ""},
      {"2GB", 2000000000, ""},
      {"1pib", 1125899906842624, ""},
      {"6\\u0034", 64, ""},
      {"10B", 0, "invalid byte size '10B'"},
      {"10k", 0, "invalid byte size '10k'"},
      {"-5", 0, "invalid byte size '-5'"},
      {"1e3", 0, "invalid byte size '1e3'"},
      {"0.5 kibibytes", 0, "invalid byte size '0.5 kibibytes'"},
      {"10KIB", 0, "invalid byte size '10KIB'"},
      {"1\"", 0, "failed to unmarshal to int64, float64, or string: invalid character after top-level value"},
      {"9999999999999999999999999999999999999999", 0,
       "invalid numeric base '9999999999999999999999999999999999999999'"},
  };
  for (const auto& c : cases) {
    ByteSize b;
    Error err = b.UnmarshalText(c.text);
    EXPECT_EQ(err.Message(), c.err) << c.text;
    EXPECT_EQ(b.bytes, c.want) << c.text;  // stays 0 on failure
  }
}

// The interval of one hour keeps the expiry task from pruning during the test, so entries leave
// the cache only through the explicit Prune calls.
TEST(IPResolverTest, CachesUntilPruned) {
  std::atomic<int> lookups{0};
  IPResolver r(
      [&](const Context&, const std::string& a) {
        ++lookups;
        return a == "10.0.0.1" ? std::string("host-a") : a;
      },
      std::chrono::hours(1));
  EXPECT_EQ(r.GetHostFromIP("10.0.0.1"), "host-a");
  EXPECT_EQ(r.GetHostFromIP("10.0.0.1"), "host-a");
  EXPECT_EQ(r.GetHostFromIP("10.0.0.2"), "10.0.0.2");
  EXPECT_EQ(lookups.load(), 2);
  r.Prune(std::chrono::system_clock::now());  // nothing has expired yet
  EXPECT_EQ(r.GetHostFromIP("10.0.0.2"), "10.0.0.2");
  // An address without a name is cached too, as its own name; otherwise this query would have made
  // it three.
  EXPECT_EQ(lookups.load(), 2);
  // Entries live 300 seconds, so a time 301 seconds ahead is past the end of both. Passing the
  // time in spares the test a real wait.
  r.Prune(std::chrono::system_clock::now() + std::chrono::seconds(301));
  EXPECT_EQ(r.GetHostFromIP("10.0.0.2"), "10.0.0.2");
  EXPECT_EQ(lookups.load(), 3);
  r.Stop();
  r.Stop();  // returns at once
}

// A resolver that never answers: Stop ends the context the lookup waits
// under, so the caller gets the address back at once and keeps no name;
// later callers look nothing up.
TEST(IPResolverTest, StopEndsTheWaitForALookupThatHangs) {
  struct Hang {
    std::mutex mu;
    std::condition_variable_any cv;
    bool started = false;
    int lookups = 0;
  };
  // The lookup captures this pointer by value, so the mutex and the condition variable live at
  // least as long as the resolver's copy of the lookup.
  auto hang = std::make_shared<Hang>();
  IPResolver r([hang](const Context& ctx, const std::string& a) {
    std::unique_lock lock(hang->mu);
    ++hang->lookups;
    hang->started = true;
    hang->cv.notify_all();
    ctx.Wait(hang->cv, lock, [] { return false; });  // answers only when its context ends
    // A name still comes back after the context has ended; the expectations below hold only if the
    // resolver neither returns nor caches it.
    return "name-of-" + a;
  });
  std::string got;
  std::thread caller([&] { got = r.GetHostFromIP("10.0.0.9"); });
  {
    // The lock must be released before Stop and join: the lookup has to take it again to leave its
    // wait, so keeping it would block both threads.
    std::unique_lock lock(hang->mu);
    // Stop may run only once the lookup is under way. Called earlier, it would make the caller
    // return without a lookup, and the final count of 1 would not hold.
    ASSERT_TRUE(hang->cv.wait_for(lock, std::chrono::seconds(30), [&] { return hang->started; }));
  }
  r.Stop();
  caller.join();
  // Written by the caller thread and read only after the join, so it needs no lock.
  EXPECT_EQ(got, "10.0.0.9");
  EXPECT_EQ(r.GetHostFromIP("10.0.0.9"), "10.0.0.9");  // nothing kept of the ended lookup
  EXPECT_EQ(r.GetHostFromIP("10.0.0.10"), "10.0.0.10");
  std::lock_guard lock(hang->mu);
  EXPECT_EQ(hang->lookups, 1);
}

TEST(IPResolverTest, ReverseLookupOfNonAddress) {
  EXPECT_EQ(ReverseLookup(Context::Background(), "not-an-ip"), "not-an-ip");
}

// Debian's hosts file names ::1 "localhost" before 127.0.0.1.
TEST(ResolveListenAddressTest, LocalhostIsIPv4WhenTheHostsFileNamesIPv6First) {
  // One string carries each outcome: the address family, the error message when resolving fails,
  // or a text starting with "skip: ", which skips the test.
  std::string got = quarnel::nettest::WithHostsFile("::1 localhost\n127.0.0.1 localhost\n", [] {
    auto a = ResolveListenAddress(Context::Background(), "localhost:54525", SOCK_DGRAM);
    if (!a.ok()) return a.error().Message();
    return std::string(a->first.ss_family == AF_INET ? "IPv4" : "IPv6");
  });
  if (got.starts_with("skip: ")) GTEST_SKIP() << got;
  EXPECT_EQ(got, "IPv4");
}

}  // namespace
}  // namespace quarnel::helper

namespace quarnel::helper {
namespace {

TEST(ByteSizeTest, DecodesFromConfiguration) {
  struct Holder {
    ByteSize max_log_size;
    static cfgmap::FieldList<Holder> Fields() { return {cfgmap::Field("max_log_size", &Holder::max_log_size)}; }
  };
  struct Case {
    cfgmap::Value value;
    int64_t want;
    std::string err;
  };
  std::vector<Case> cases = {
      {cfgmap::Value("1MiB"), 1048576, ""},
      {cfgmap::Value(4096), 4096, ""},
      {cfgmap::Value(2.9), 2, ""},
      {cfgmap::Value("10k"), 0, "'max_log_size' invalid byte size '10k'"},
      // Beyond 64 bits: refused instead of wrapping around.
      {cfgmap::Value("99999999999pib"), 0, "'max_log_size' invalid byte size '99999999999pib'"},
  };
  for (const auto& c : cases) {
    Holder h;
    cfgmap::Conf conf = cfgmap::Conf::NewFromStringMap(cfgmap::Value::Map{{"max_log_size", c.value}});
    Error err = conf.Unmarshal(&h);
    EXPECT_EQ(err.Message(), c.err) << cfgmap::DefaultString(c.value);
    EXPECT_EQ(h.max_log_size.bytes, c.want) << cfgmap::DefaultString(c.value);
  }
}

TEST(AuthConfigTest, GetServer) {
  auto host = std::make_shared<FakeHost>();
  host->extensions[MustID("basicauth")] = std::make_shared<ServerAuth>();
  host->extensions[MustID("other")] = std::make_shared<NopExtension>();
  Context ctx = Context::Background();

  AuthConfig none;
  EXPECT_FALSE(none.IsConfigured());
  // Without a configured authenticator the missing host does not matter: the call succeeds with a
  // null server.
  auto r = none.GetServer(ctx, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), nullptr);

  struct Case {
    std::string id;
    bool with_host;
    std::string err;
  };
  std::vector<Case> cases = {
      {"basicauth", true, ""},
      {"basicauth", false, "an authenticator is configured but no host is available to resolve it"},
      {"missing", true, "failed to resolve authenticator \"missing\": authenticator not found"},
      {"other", true, "requested authenticator is not a server authenticator"},
  };
  for (const auto& c : cases) {
    // Decoded the way an input's settings hold it: the key at the top.
    AuthConfig cfg;
    cfgmap::Conf conf = cfgmap::Conf::NewFromStringMap(cfgmap::Value::Map{{"authenticator", cfgmap::Value(c.id)}});
    ASSERT_TRUE(conf.Unmarshal(&cfg).ok()) << c.id;
    EXPECT_TRUE(cfg.IsConfigured());
    auto got = cfg.GetServer(ctx, c.with_host ? host : nullptr);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      // The result must be the very object the host holds. The cast is needed because ServerAuth
      // has two bases, whose pointers may differ in address.
      EXPECT_EQ(got.value().get(), dynamic_cast<extensionauth::Server*>(host->extensions[MustID("basicauth")].get()));
    } else {
      ASSERT_FALSE(got.ok()) << c.id;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
  AuthConfig missing;
  missing.auth.authenticator = MustID("missing");
  auto got = missing.GetServer(ctx, host);
  ASSERT_FALSE(got.ok());
  // The cause can still be matched with Is, although the message adds the ID around it.
  EXPECT_TRUE(Is(got.error(), configauth::ErrAuthenticatorNotFound()));
}

}  // namespace
}  // namespace quarnel::helper
