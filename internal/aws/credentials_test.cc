#include "internal/aws/credentials.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "component/settings.h"
#include "config/confighttp/client_test_server.h"
#include "internal/aws/imds.h"
#include "internal/base/testing/tempdir.h"
#include "internal/metadataproviders/metadatahttp/get.h"

namespace quarnel::aws {
namespace {

using namespace std::chrono_literals;
using confighttp::testing::Recorded;
using confighttp::testing::Reply;
using confighttp::testing::TestServer;
using CredEnv = std::map<std::string, std::string>;

std::shared_ptr<confighttp::Client> CredHttp() {
  component::TelemetrySettings set;
  return *metadataproviders::metadatahttp::NewDefaultClient(set);
}

// The fields are read when Retrieve is called, so a test sets them first and may change them
// between calls. The env and now callbacks hold a pointer to the fixture, so it must outlive the
// chain that uses them.
struct CredFixture {
  fstest::TempDir home;
  CredEnv env;
  std::shared_ptr<imds::Client> imds;
  std::string sts, container = "http://169.254.170.2";
  std::chrono::system_clock::time_point now = std::chrono::sys_days(std::chrono::year(2026) / 1 / 1);
  void Write(std::string_view rel, std::string_view content) const {
    std::filesystem::create_directories(std::filesystem::path(home.Join(rel)).parent_path());
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before a chain reads it.
    std::ofstream(home.Join(rel)) << content;
  }
  Result<Credentials> Retrieve() {
    // Setting env and home keeps the chain away from the variables and the home directory of
    // whoever runs the tests, which would otherwise be its defaults.
    ChainOptions opts{.env = [this](const char* n) -> std::optional<std::string> {
                        auto it = env.find(n);
                        if (it == env.end()) return std::nullopt;
                        return it->second;
                      },
                      .home = home.Path(),
                      .imds = imds,
                      .http = CredHttp(),
                      .container_endpoint = container,
                      .sts_endpoint = sts,
                      .now = [this] { return now; }};
    // The chain is a temporary that is destroyed when this statement ends, and its cache goes with
    // it.
    return (*NewDefaultCredentialsChain(std::move(opts)))->Retrieve(Context::Background());
  }
};

TEST(CredentialsTest, EnvironmentAndSharedFiles) {
  struct Case {
    std::string name;
    CredEnv env;
    std::string credentials_file, config_file;
    std::string want_key;  // or, with want_error, the error text
    bool want_error = false;
  };
  // Where a case fills more than one source, the expected key shows which one wins: the first case
  // has AKENV in the environment and AKFILE in the file, and expects AKENV. The config file writes
  // a named profile as "[profile ops]" but the default one as plain "[default]".
  const std::vector<Case> cases = {
      {"environment first",
       {{"AWS_ACCESS_KEY_ID", "AKENV"}, {"AWS_SECRET_ACCESS_KEY", "s"}},
       "[default]\naws_access_key_id = AKFILE\naws_secret_access_key = s\n",
       "",
       "AKENV"},
      {"default profile of the credentials file",
       {},
       "# comment\n[default]\naws_access_key_id = AKFILE\naws_secret_access_key = s\n",
       "",
       "AKFILE"},
      {"named profile in the config file",
       {{"AWS_PROFILE", "ops"}},
       "",
       "[default]\naws_access_key_id=AKDEF\naws_secret_access_key=s\n[profile ops]\naws_access_key_id=AKOPS\n"
       "aws_secret_access_key=s\n",
       "AKOPS"},
      {"credential_process refused",
       {{"AWS_PROFILE", "ext"}},
       "",
       "[profile ext]\ncredential_process = /usr/bin/get-creds --secret\n",
       "credentials: profile \"ext\" uses credential_process: running programs for credentials is not supported",
       true},
      {"source_profile refused",
       {},
       "",
       "[default]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = base\n",
       "credentials: profile \"default\" assumes a role through source_profile or credential_source: not supported",
       true},
      {"nothing anywhere",
       {},
       "",
       "",
       "credentials: no credentials found (environment, shared files, web identity, container)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CredFixture fx;
    fx.env = c.env;
    // A file is written only when the case has content for it, so the other cases cover a missing
    // file and not an empty one.
    if (!c.credentials_file.empty()) fx.Write(".aws/credentials", c.credentials_file);
    if (!c.config_file.empty()) fx.Write(".aws/config", c.config_file);
    Result<Credentials> got = fx.Retrieve();
    if (c.want_error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want_key);
      // "--secret" is an argument in the credential_process command line, so this shows that the
      // refusal does not echo the command.
      EXPECT_EQ(got.error().Message().find("--secret"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->access_key_id, c.want_key);
  }
}

// An Error converts to true when it holds an error, so EXPECT_FALSE means the URI is accepted.
TEST(CredentialsTest, ContainerURIsAreRestricted) {
  for (std::string_view ok : {"https://creds.example.com/x", "http://127.0.0.1:8080/creds", "http://127.9.8.7/c",
                              "http://localhost/c", "http://[::1]:9/c", "http://169.254.170.2/v2/c",
                              "http://169.254.170.23/v1/credentials", "http://[fd00:ec2::23]/c"}) {
    EXPECT_FALSE(CheckContainerCredentialsURI(ok)) << ok;
  }
  // These come close to the accepted forms: a link-local host that is not on the list, a name that
  // merely begins with a loopback address, user information before the host, an octet of 256, and
  // a URI with no scheme. Comparing prefixes of the text would let some of them through, so the
  // host has to be parsed.
  for (std::string_view bad :
       {"http://169.254.169.254/latest", "http://10.0.0.1/c", "http://127.0.0.1.evil.com/c", "http://user@127.0.0.1/c",
        "ftp://127.0.0.1/c", "127.0.0.1/c", "http://128.0.0.1/c", "http://127.0.0.256/c"}) {
    Error err = CheckContainerCredentialsURI(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_NE(err.Message().find("is neither HTTPS nor HTTP to a loopback address"), std::string::npos);
  }
}

TEST(CredentialsTest, ContainerCredentials) {
  // The mutex and the vector are declared before the server, so they outlive the handler that
  // captures them by reference.
  std::mutex mu;
  std::vector<std::string> auth;
  TestServer server({.handler = [&](const Recorded& r) {
    std::lock_guard lock(mu);
    // The header is recorded before the target is checked, so requests answered with 404 are
    // recorded too.
    auth.push_back(r.header.Get("Authorization"));
    if (r.target != "/v2/credentials/abc") return Reply{.status = 404};
    return Reply{.body = R"({"AccessKeyId":"ASIACONTAINER","SecretAccessKey":"sec","Token":"tok",
                             "Expiration":"2026-01-01T06:00:00Z","RoleArn":"arn:aws:iam::1:role/task"})"};
  }});
  CredFixture fx;
  fx.container = server.URL("");
  fx.env = {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/abc"}};
  Result<Credentials> got = fx.Retrieve();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->access_key_id, "ASIACONTAINER");
  EXPECT_EQ(got->session_token, "tok");
  EXPECT_EQ(got->source, "container");
  // The answer expires at 06:00 UTC and the fixture clock stands at 00:00 the same day, hence six
  // hours.
  EXPECT_EQ(got->expires, fx.now + 6h);
  // A full URI with a token file (EKS Pod Identity's form).
  fx.Write("token", "pod-identity-token\n");
  // Assigning the whole map also drops the relative URI, so this call can only go through the full
  // one.
  fx.env = {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", server.URL("/v2/credentials/abc")},
            {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", fx.home.Join("token")}};
  ASSERT_TRUE(fx.Retrieve().ok());
  {
    // The inner block releases the mutex before the next request. Held any longer, it would block
    // the handler, and the Retrieve waiting for its answer would hang.
    std::lock_guard lock(mu);
    // The token file ends in a newline and the header must not, so the chain has to trim what it
    // reads.
    EXPECT_EQ(auth.back(), "pod-identity-token");
  }
  // A full URI elsewhere is refused before any request.
  fx.env = {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://169.254.169.254/latest/meta-data/"}};
  Result<Credentials> refused = fx.Retrieve();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("is neither HTTPS"), std::string::npos);
  // A 403 answer names the status, never the token.
  fx.env = {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", server.URL("/other")},
            {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "secret-token"}};
  Result<Credentials> missing = fx.Retrieve();
  ASSERT_FALSE(missing.ok());
  // The handler serves a single path, so "/other" is answered with 404. Comparing the whole
  // message also proves that the token is not in it.
  EXPECT_EQ(missing.error().Message(), "credentials: container: answered status 404 Not Found");
}

TEST(CredentialsTest, InstanceRoleIsCachedUntilNearExpiry) {
  std::atomic<int> reads{0};
  // The handler plays the three steps of IMDS: a PUT for the session token, a listing that names
  // the role, and the role's credentials. The listing ends in a newline that must be trimmed, or
  // the last request would miss its target. Only that last step is counted.
  TestServer server({.handler = [&](const Recorded& r) {
    if (r.method == "PUT") return Reply{.body = "t"};
    if (r.target == "/latest/meta-data/iam/security-credentials/") return Reply{.body = "web-role\n"};
    if (r.target == "/latest/meta-data/iam/security-credentials/web-role") {
      ++reads;
      return Reply{.body = R"({"Code":"Success","LastUpdated":"2026-01-01T00:00:00Z","Type":"AWS-HMAC",
        "AccessKeyId":"ASIAROLE","SecretAccessKey":"sec","Token":"tok","Expiration":"2026-01-01T01:00:00Z"})"};
    }
    return Reply{.status = 404};
  }});
  CredFixture fx;
  fx.imds = std::make_shared<imds::Client>(imds::Options{.endpoint = server.URL("")}, CredHttp());
  // The environment is empty and the home has no files, so the chain falls through to the instance
  // role. The clock callback reads fx.now through a reference, so moving that field moves the
  // chain's time.
  ChainOptions opts{.env = [](const char*) { return std::nullopt; },
                    .home = fx.home.Path(),
                    .imds = fx.imds,
                    .http = CredHttp(),
                    .now = [&fx] { return fx.now; }};
  std::shared_ptr<CredentialsProvider> chain = *NewDefaultCredentialsChain(std::move(opts));
  Result<Credentials> first = chain->Retrieve(Context::Background());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->access_key_id, "ASIAROLE");
  EXPECT_EQ(first->source, "instance role");
  // The clock is now 00:50 and the credentials expire at 01:00. Ten minutes remain, more than the
  // five-minute margin, so the cached ones are returned and the count stays at one.
  fx.now += 50min;
  ASSERT_TRUE(chain->Retrieve(Context::Background()).ok());
  EXPECT_EQ(reads, 1);
  // At 00:56 four minutes remain, so the chain must ask again although the old credentials have
  // not yet expired.
  fx.now += 6min;  // within five minutes of expiry
  ASSERT_TRUE(chain->Retrieve(Context::Background()).ok());
  EXPECT_EQ(reads, 2);
}

TEST(CredentialsTest, WebIdentity) {
  std::string body;
  std::mutex mu;
  TestServer sts({.handler = [&](const Recorded& r) {
    std::lock_guard lock(mu);
    body = r.body;
    return Reply{.body = R"(<AssumeRoleWithWebIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <AssumeRoleWithWebIdentityResult>
    <SubjectFromWebIdentityToken>system:serviceaccount:ns:sa</SubjectFromWebIdentityToken>
    <Credentials>
      <SessionToken>AQoDYXdzEE0a8ANXXXXXXXXNO1ewxE5TijQyp+IEXAMPLE</SessionToken>
      <SecretAccessKey>wJalrXUtnFEMI/K7MDENG/bPxRfiCYzEXAMPLEKEY</SecretAccessKey>
      <Expiration>2026-01-01T01:00:00Z</Expiration>
      <AccessKeyId>ASgeIAIOSFODNN7EXAMPLE</AccessKeyId>
    </Credentials>
  </AssumeRoleWithWebIdentityResult>
</AssumeRoleWithWebIdentityResponse>)"};
  }});
  CredFixture fx;
  fx.sts = sts.URL("/");
  fx.Write("token", "eyJhbGciOi.jwt\n");
  fx.env = {{"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/collector"},
            {"AWS_WEB_IDENTITY_TOKEN_FILE", fx.home.Join("token")},
            {"AWS_ROLE_SESSION_NAME", "agent"}};
  Result<Credentials> got = fx.Retrieve();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->access_key_id, "ASgeIAIOSFODNN7EXAMPLE");
  EXPECT_EQ(got->source, "web identity");
  // The lock is taken only after Retrieve has returned, since the handler needs the same mutex to
  // answer.
  std::lock_guard lock(mu);
  // The form is compared whole, so an added, missing or reordered parameter fails the test.
  // Parameters are sorted by name, ":" becomes %3A and "/" becomes %2F, and the newline of the
  // token file is gone.
  EXPECT_EQ(body,
            "Action=AssumeRoleWithWebIdentity&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Fcollector"
            "&RoleSessionName=agent&Version=2011-06-15&WebIdentityToken=eyJhbGciOi.jwt");
}

TEST(CredentialsTest, Decoders) {
  // A Code other than Success is refused even though both keys are there.
  EXPECT_FALSE(DecodeCredentialsJSON(R"({"Code":"Failure","AccessKeyId":"a","SecretAccessKey":"s"})").ok());
  EXPECT_FALSE(DecodeCredentialsJSON(R"({"AccessKeyId":"a"})").ok());
  // An expiry that cannot be read fails the whole answer; dropping it would make the credentials
  // look as if they never expire.
  EXPECT_FALSE(DecodeCredentialsJSON(R"({"AccessKeyId":"a","SecretAccessKey":"s","Expiration":"tomorrow"})").ok());
  EXPECT_FALSE(DecodeAssumeRoleWithWebIdentity("<AssumeRoleWithWebIdentityResponse>").ok());
  struct Stamp {
    std::string_view text;
    bool ok;
  };
  // Both good stamps are the same instant: 02:00 at offset +02:00 is 00:00 UTC, and the .123
  // fraction is dropped. Among the bad ones, 30 February is no calendar day, and the years 1309
  // and 9999 lie outside what a 64-bit nanosecond count from 1970 can hold (about 1677 to 2262),
  // so they must fail and not wrap.
  for (const Stamp& s : {Stamp{"2026-01-01T00:00:00Z", true}, Stamp{"2026-01-01T02:00:00.123+02:00", true},
                         Stamp{"2026-02-30T00:00:00Z", false}, Stamp{"1309-01-01T00:00:00Z", false},
                         Stamp{"9999-12-31T23:59:59Z", false}, Stamp{"2026-01-01 00:00:00Z", false},
                         Stamp{"2026-01-01T00:00:00", false}}) {
    Result<std::chrono::system_clock::time_point> t = ParseTimestamp(s.text);
    EXPECT_EQ(t.ok(), s.ok) << s.text;
    if (t.ok()) {
      EXPECT_EQ(*t, std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)) << s.text;
    }
  }
}

}  // namespace
}  // namespace quarnel::aws
