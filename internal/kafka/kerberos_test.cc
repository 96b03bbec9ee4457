/*
 * Tests Kerberos logins against a KDC started for the test, and skips when none is available. The
 * first test calls KerberosLogin directly for good and bad inputs and reads the resulting cache
 * back with klist. The second goes through CommonOpts and follows the cache by way of the returned
 * owned_files and the KRB5CCNAME environment variable. That variable belongs to the whole process,
 * so its steps depend on their order.
 */
#include "internal/kafka/kerberos.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "internal/kafka/client.h"
#include "tests/testservers/kdc.h"
#include "tests/testservers/start.h"

namespace quarnel::kafka {
namespace {

// What klist says of a credentials cache.
std::string Klist(const std::string& ccache) {
  std::string out;
  // stderr is merged in, so that klist's complaint about a bad cache shows up in the failure
  // message of the assertion.
  FILE* p = ::popen(("klist -c " + ccache + " 2>&1").c_str(), "r");
  // An empty answer makes the callers' searches fail, so a klist that could not be started does
  // not pass for a good cache.
  if (p == nullptr) return out;
  char buf[1024];
  // fread returns 0 at the end of the output as well as on an error; both end the loop.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(KerberosLoginTest, PasswordAndKeytabLoginsAgainstAKdc) {
  auto kdc = testservers::StartOrFail<testservers::Kdc>();
  if (!kdc) GTEST_SKIP() << testservers::Kdc::SkipReason();
  const std::string alice = std::string(testservers::Kdc::kUser) + "@" + testservers::Kdc::kRealm;
  const std::string agent = std::string(testservers::Kdc::kService) + "@" + testservers::Kdc::kRealm;
  struct Case {
    std::string name;
    KerberosLoginOptions opts;
    std::string want_error;  // prefix; empty: a ticket for the principal
  };
  const std::string dir = kdc->Dir();
  // The options are given in field order: principal, password, keytab, configuration, cache. The
  // cache stays empty here because the loop assigns it.
  const std::vector<Case> cases = {
      {"password", {alice, testservers::Kdc::kPassword, "", kdc->ClientConfig(), ""}, ""},
      {"keytab", {agent, "", kdc->Keytab(), kdc->ClientConfig(), ""}, ""},
      {"wrong password", {alice, "not-it", "", kdc->ClientConfig(), ""}, "kerberos login of " + alice + ": "},
      {"unknown principal",
       {"bob@EXAMPLE.TEST", "x", "", kdc->ClientConfig(), ""},
       "kerberos login of bob@EXAMPLE.TEST: "},
      {"keytab without the key", {alice, "", kdc->Keytab(), kdc->ClientConfig(), ""}, "kerberos login of " + alice},
      {"missing keytab",
       {agent, "", dir + "/absent.keytab", kdc->ClientConfig(), ""},
       "kerberos login of " + agent + ": keytab_file \"" + dir + "/absent.keytab\" cannot be opened"},
      {"missing configuration",
       {alice, "x", "", dir + "/absent.conf", ""},
       "kerberos configuration: config_file \"" + dir + "/absent.conf\" cannot be opened: No such file or directory"},
  };
  int n = 0;
  // Taken by value, since the loop fills in the cache name and the table is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    // A cache of its own for each case, cc-0, cc-1 and so on, so a ticket from an earlier login
    // cannot satisfy a later check.
    const std::string cache = "FILE:" + dir + "/cc-" + std::to_string(n++);
    c.opts.ccache = cache;
    Error err = KerberosLogin(c.opts);
    if (!c.want_error.empty()) {
      ASSERT_TRUE(err);
      // A prefix test; what follows is the library's wording, which can differ between releases.
      EXPECT_EQ(err.Message().rfind(c.want_error, 0), 0u) << err.Message();
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    const std::string listed = Klist(cache);
    EXPECT_NE(listed.find("Default principal: " + c.opts.principal), std::string::npos) << listed;
    // krbtgt/REALM@REALM is the principal of a ticket-granting ticket, so this shows that the
    // cache holds one and not just an initialised header.
    EXPECT_NE(listed.find(std::string("krbtgt/") + testservers::Kdc::kRealm + "@" + testservers::Kdc::kRealm),
              std::string::npos)
        << listed;
  }
}

// The client's Kerberos settings: the login in process into the client's own
// cache, and no shell command for librdkafka to run (its default kinit
// command splices the principal and the keytab path into a shell line).
TEST(KerberosLoginTest, ClientLogsInWithoutAShellCommand) {
  auto kdc = testservers::StartOrFail<testservers::Kdc>();
  if (!kdc) GTEST_SKIP() << testservers::Kdc::SkipReason();
  configkafka::ClientConfig c = configkafka::NewDefaultClientConfig();
  c.brokers = {"127.0.0.1:9092"};
  configkafka::KerberosConfig k;
  k.service_name = "kafka";
  k.realm = testservers::Kdc::kRealm;
  k.username = testservers::Kdc::kService;
  k.use_keytab = false;  // the keytab is used all the same
  k.keytab_file = kdc->Keytab();
  k.config_file = kdc->ClientConfig();
  c.auth.kerberos = configoptional::Optional<configkafka::KerberosConfig>::Some(k);
  Result<ClientOptions> got = CommonOpts(Context::Background(), nullptr, c, Logger::Nop());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The properties are walked instead of calling Get, because the entry has to be present with an
  // empty value: if it were left out, librdkafka's default command would apply.
  bool has_kinit = false;
  for (const auto& [key, value] : got->properties) {
    if (key != "sasl.kerberos.kinit.cmd") continue;
    has_kinit = true;
    EXPECT_EQ(value, "");
  }
  EXPECT_TRUE(has_kinit);
  EXPECT_EQ(got->Get("sasl.mechanisms"), "GSSAPI");
  EXPECT_EQ(got->Get("sasl.kerberos.principal"), std::string("agent@") + testservers::Kdc::kRealm);
  ASSERT_EQ(got->owned_files.size(), 1u);
  // libkrb5 finds its default cache through this variable, so it has to name the very file the
  // options own.
  const char* ccname = std::getenv("KRB5CCNAME");
  ASSERT_NE(ccname, nullptr);
  EXPECT_EQ(std::string(ccname), "FILE:" + got->owned_files[0]);
  EXPECT_NE(Klist(ccname).find("Default principal: agent@EXAMPLE.TEST"), std::string::npos);
  // No admin client was built to take over the file, so the test removes it.
  std::remove(got->owned_files[0].c_str());

  // use_keytab without a keytab: the password login.
  k.keytab_file.clear();
  k.use_keytab = true;
  k.username = testservers::Kdc::kUser;
  // A wrong password first: the failure proves that the login is really attempted with the
  // password although use_keytab is set.
  k.password = configopaque::String(std::string("wrong"));
  c.auth.kerberos = configoptional::Optional<configkafka::KerberosConfig>::Some(k);
  got = CommonOpts(Context::Background(), nullptr, c, Logger::Nop());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message().rfind("failed to configure Kerberos: kerberos login of alice@EXAMPLE.TEST: ", 0), 0u)
      << got.error().Message();
  k.password = configopaque::String(std::string(testservers::Kdc::kPassword));
  c.auth.kerberos = configoptional::Optional<configkafka::KerberosConfig>::Some(k);
  got = CommonOpts(Context::Background(), nullptr, c, Logger::Nop());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The variable must by now name the new cache, as the principal has changed from agent to alice.
  EXPECT_NE(Klist(std::getenv("KRB5CCNAME")).find("Default principal: alice@EXAMPLE.TEST"), std::string::npos);
  for (const std::string& f : got->owned_files) std::remove(f.c_str());
}

}  // namespace
}  // namespace quarnel::kafka
