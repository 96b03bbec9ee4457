/*
 * Checks the names derived from an endpoint, using a made-up host name in place of the machine's
 * own, so results don't depend on where the tests run. A table runs each endpoint through the
 * address, legacy ID and seed functions and then looks at the warnings they logged. A second test
 * follows seeds into UUIDs and checks when two machines agree or differ.
 */
#include "receiver/postgresqlreceiver/identity.h"

#include <gtest/gtest.h>

#include "receiver/postgresqlreceiver/config.h"

namespace quarnel::postgresqlreceiver {
namespace {

using namespace std::string_view_literals;

// A null name stands for a failed lookup. Only the pointer is captured, so the text must outlive
// the function; string literals do.
HostnameFunc Named(const char* name) {
  return [name]() -> Result<std::string> {
    if (name == nullptr) return Error::New("no host name");
    return std::string(name);
  };
}

// The record is not validated, which lets the table use endpoints such as "nowhere" that Validate
// would refuse.
Config Endpoint(const char* endpoint, const char* transport = "tcp") {
  Config c;
  c.addr.endpoint = endpoint;
  c.addr.transport = transport;
  return c;
}

TEST(PostgresqlIdentityTest, AddressesAndInstanceIDs) {
  struct Case {
    const char* endpoint;
    const char* transport;
    const char* hostname;  // null: not available
    bool resolved;
    const char* address;
    int64_t port;
    const char* legacy_id;
    std::string seed;
    const char* warning;  // a warning expected, or null
  };
  // Seeds with NUL separators use the sv suffix, which keeps the literal's full length; built from
  // a plain char pointer the string would stop after "unix". The "localhost:abc" row shows the
  // functions parting ways: the address needs a numeric port and stays unresolved, while both IDs
  // carry "abc" along.
  const Case cases[] = {
      {"localhost:5432", "tcp", "db1", true, "db1", 5432, "db1:5432", "db1:5432", nullptr},
      {"LocalHost:5432", "tcp", "db1", true, "db1", 5432, "db1:5432", "db1:5432", nullptr},
      {"127.0.0.1:5432", "tcp", "db1", true, "db1", 5432, "db1:5432", "db1:5432", nullptr},
      {"127.9.8.7:5432", "tcp", "db1", true, "db1", 5432, "db1:5432", "db1:5432", nullptr},
      {"[::1]:5432", "tcp", "db1", true, "db1", 5432, "db1:5432", "db1:5432", nullptr},
      {"[::1]:5432", "tcp", "fe80::2", true, "fe80::2", 5432, "fe80::2:5432", "[fe80::2]:5432", nullptr},
      {"[fe80::1]:5432", "tcp", "db1", true, "fe80::1", 5432, "fe80::1:5432", "[fe80::1]:5432", nullptr},
      {"db.example:6432", "tcp", "db1", true, "db.example", 6432, "db.example:6432", "db.example:6432", nullptr},
      {"localhost:5432", "tcp", nullptr, true, "localhost", 5432, "localhost:5432", "localhost:5432",
       "Failed to resolve the collector host name; reporting the configured loopback address instead"},
      {"localhost:abc", "tcp", "db1", false, "", 0, "db1:abc", "db1:abc",
       "Failed to parse endpoint; server.address and server.port will not be reported"},
      {"/var/run/postgresql:5432", "unix", "db1", true, "/var/run/postgresql/.s.PGSQL.5432", 5432,
       "/var/run/postgresql:5432", std::string("unix\0db1\0/var/run/postgresql/.s.PGSQL.5432"sv), nullptr},
      {"var//run/./pg:5432", "unix", nullptr, true, "/var/run/pg/.s.PGSQL.5432", 5432, "var//run/./pg:5432",
       std::string("unix\0\0/var/run/pg/.s.PGSQL.5432"sv),
       "Failed to resolve hostname for service.instance.id; UUID may not be unique for identical sockets on "
       "different machines"},
      {"nowhere", "tcp", "db1", false, "", 0, "unknown:5432", "nowhere",
       "Failed to parse endpoint for service.instance.id; using raw endpoint as UUID seed"},
  };
  for (const Case& c : cases) {
    // A new log for each case, so warnings from one row can't satisfy or upset the next.
    auto core = std::make_shared<ObserverCore>();
    Logger logger(core);
    const Config cfg = Endpoint(c.endpoint, c.transport);
    const HostnameFunc host = Named(c.hostname);
    const ServerEndpoint e = NewServerEndpoint(cfg, logger, host);
    EXPECT_EQ(e.resolved, c.resolved) << c.endpoint;
    EXPECT_EQ(e.address, c.address) << c.endpoint;
    EXPECT_EQ(e.port, c.port) << c.endpoint;
    EXPECT_EQ(GetInstanceID(cfg.addr.endpoint, logger, host), c.legacy_id) << c.endpoint;
    EXPECT_EQ(ResolveServiceInstanceSeed(cfg, logger, host), c.seed) << c.endpoint;
    // Read after all three functions have run, so a row without a warning requires silence from
    // each of them.
    const auto logged = core->All();
    if (c.warning == nullptr) {
      // The message after << is evaluated only when the check fails, and then logged has at least
      // one entry, so front() is valid.
      EXPECT_TRUE(logged.empty()) << c.endpoint << ": " << logged.front().entry.message;
    } else {
      // The named warning needs only to be among those logged: "nowhere" draws a different one
      // from each of the three functions. The loop then checks that nothing was logged at another
      // level.
      EXPECT_FALSE(core->WithMessage(c.warning).empty()) << c.endpoint;
      for (const auto& l : logged) EXPECT_EQ(l.entry.level, Level::Warn) << l.entry.message;
    }
  }
}

TEST(PostgresqlIdentityTest, UuidOfTheSeed) {
  // The same remote endpoint text on two machines: the same identifier; two
  // machines watching their own server through localhost: two.
  const Logger nop = Logger::Nop();
  const Config remote = Endpoint("db.example:5432");
  const Config local = Endpoint("localhost:5432");
  // "db.example" is not a loopback host, so the names "a" and "b" go unused and both seeds are
  // "db.example:5432". For localhost the seeds become "a:5432" and "b:5432".
  Result<std::string> r1 = ServiceInstanceUUID(ResolveServiceInstanceSeed(remote, nop, Named("a")));
  Result<std::string> r2 = ServiceInstanceUUID(ResolveServiceInstanceSeed(remote, nop, Named("b")));
  Result<std::string> l1 = ServiceInstanceUUID(ResolveServiceInstanceSeed(local, nop, Named("a")));
  Result<std::string> l2 = ServiceInstanceUUID(ResolveServiceInstanceSeed(local, nop, Named("b")));
  ASSERT_TRUE(r1.ok() && r2.ok() && l1.ok() && l2.ok());
  EXPECT_EQ(*r1, *r2);
  EXPECT_NE(*l1, *l2);
  Result<std::string> db1 = ServiceInstanceUUID("db1:5432");
  ASSERT_TRUE(db1.ok());
  // A fixed value catches a change of the namespace or of the UUID computation, which the
  // comparisons above would let through.
  EXPECT_EQ(*db1, "9657d478-541f-5268-b6ae-7858b33aa2ca");
}

}  // namespace
}  // namespace quarnel::postgresqlreceiver
