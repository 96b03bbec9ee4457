/*
 * Checks the host text parsing, the loopback test and the generated IDs against fixed
 * expectations. The parsing cases run through a table, with a small helper wrapping each host
 * value in a status document. No server or network is needed, since the functions called here work
 * on their arguments alone.
 */
#include "receiver/mongodbreceiver/identity.h"

#include <gtest/gtest.h>

namespace quarnel::mongodbreceiver {
namespace {

// Takes a Value rather than a string so that tests can also pass a host of the wrong type.
Document Status(Value host) {
  Document d;
  d.ordered = false;
  d.fields.emplace_back("host", std::move(host));
  return d;
}

TEST(MongodbIdentityTest, ServerAddressAndPort) {
  struct Case {
    std::string host;
    std::string want_host;
    int64_t want_port;
    std::string want_err;  // a prefix; empty: success
  };
  // The rows cover each way through the parser. "a:b:c" falls through all of them: two colons
  // prevent the plain split, the whole is no IP address, and neither is "a:b" before the last
  // colon.
  const Case cases[] = {
      {"db1:27018", "db1", 27018, ""},
      {"db1", "db1", 27017, ""},
      {"[::1]:27018", "::1", 27018, ""},
      {"::1", "::1", 27017, ""},
      {"[::1]", "::1", 27017, ""},
      {"fe80::1:27018", "fe80::1", 27018, ""},  // a group of five digits: no address, so the port split
      {"fe80::1:2701", "fe80::1:2701", 27017, ""},
      {"db1:", "", 0, "failed to parse port: "},
      {"db1:abc", "", 0, "failed to parse port: "},
      {"a:b:c", "", 0, "unexpected host format: a:b:c"},
  };
  for (const Case& c : cases) {
    Result<std::pair<std::string, int64_t>> r = ServerAddressAndPort(Status(Value::Text(c.host)));
    if (c.want_err.empty()) {
      ASSERT_TRUE(r.ok()) << c.host << ": " << r.error().Message();
      EXPECT_EQ(r->first, c.want_host) << c.host;
      EXPECT_EQ(r->second, c.want_port) << c.host;
    } else {
      ASSERT_FALSE(r.ok()) << c.host;
      // rfind from position 0 can match only at the start, making this a prefix test; the port
      // errors go on to quote the rejected text.
      EXPECT_EQ(r.error().Message().rfind(c.want_err, 0), 0u) << c.host << ": " << r.error().Message();
    }
  }
  // A number and a default Value both lack text, so they must give the same error as a missing
  // field.
  for (const Value& bad : {Value::Int32(1), Value{}}) {
    Result<std::pair<std::string, int64_t>> r = ServerAddressAndPort(Status(bad));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "host field not found in server status");
  }
  Document none;
  EXPECT_EQ(ServerAddressAndPort(none).error().Message(), "host field not found in server status");
}

TEST(MongodbIdentityTest, SplitUnbracketedIPv6HostPort) {
  std::string host;
  int64_t port = 0;
  EXPECT_TRUE(SplitUnbracketedIPv6HostPort("fe80::1:27018", host, port));
  EXPECT_EQ(host, "fe80::1");
  EXPECT_EQ(port, 27018);
  // Ports 0 and 65536 lie just outside the accepted range; "db1" is no IP address, and "+1" fails
  // the digits-only check.
  EXPECT_FALSE(SplitUnbracketedIPv6HostPort("fe80::1:0", host, port));
  EXPECT_FALSE(SplitUnbracketedIPv6HostPort("fe80::1:65536", host, port));
  EXPECT_FALSE(SplitUnbracketedIPv6HostPort("db1:27018", host, port));
  EXPECT_FALSE(SplitUnbracketedIPv6HostPort("fe80::1:+1", host, port));
}

TEST(MongodbIdentityTest, IsLoopbackHost) {
  for (const char* yes : {"localhost", "LOCALHOST", "127.0.0.2", "::1"}) EXPECT_TRUE(IsLoopbackHost(yes)) << yes;
  for (const char* no : {"localhost.localdomain", "128.0.0.1", "::2", "db1", ""}) {
    EXPECT_FALSE(IsLoopbackHost(no)) << no;
  }
}

TEST(MongodbIdentityTest, InstanceIDMatchesPythonUUID5) {
  // uuid.uuid5(uuid.UUID("4d63009a-8d0f-11ee-aad7-4c796ed8e320"), "db1:27017")
  Result<std::string> id = GenerateInstanceID("db1", 27017);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(*id, "309783e8-e649-5846-a0c6-6238e618127e");
  // The address is joined without brackets, so the hashed name is "::1:27018".
  Result<std::string> v6 = GenerateInstanceID("::1", 27018);
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(*v6, "5a47bb6e-ed6f-529d-a652-fab1df251c3e");
}

}  // namespace
}  // namespace quarnel::mongodbreceiver
