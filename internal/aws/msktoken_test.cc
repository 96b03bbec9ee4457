/*
 * Checks the MSK token code against botocore. An embedded Python script presigns the same request
 * with its clock fixed at the test's time, and MSKPresignedURL must give the URL it prints, byte
 * for byte. MSKAuthToken is then decoded back to that same URL, so one expected text serves both
 * functions. Where botocore can't be imported the test is skipped.
 */
#include "internal/aws/msktoken.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "internal/aws/credentials.h"
#include "internal/base/base64.h"
#include "internal/base/testing/tempdir.h"

namespace quarnel::aws {
namespace {

// botocore's own presigning of the same request, with the clock fixed:
// prints the presigned URL with User-Agent appended.
constexpr const char* kOracle = R"(import datetime, sys
from unittest import mock
from urllib.parse import quote
from botocore import auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
region, ak, sk, tok, ua = sys.argv[1:6]
req = AWSRequest(method="GET", url="https://kafka.%s.amazonaws.com/" % region,
                 params={"Action": "kafka-cluster:Connect"})
fixed = datetime.datetime(2024, 5, 6, 7, 8, 9)
with mock.patch.object(auth, "get_current_datetime", return_value=fixed):
    auth.SigV4QueryAuth(Credentials(ak, sk, tok or None), "kafka-cluster", region, expires=900).add_auth(req)
print(req.url + "&User-Agent=" + quote(ua, safe="-_.~"), end="")
)";

// Gives back what the command wrote to stdout. The exit status is dropped, so a failure shows only
// in the text, and a failed popen looks like a command that printed nothing.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(MSKTokenTest, MatchesBotocorePresigning) {
  // A good import prints nothing; 2>&1 brings the traceback of a failed one into the text
  // searched.
  if (RunCommand("python3 -c 'import botocore' 2>&1").find("Error") != std::string::npos) {
    GTEST_SKIP() << "python3-botocore is not installed";
  }
  fstest::TempDir dir;
  const std::string script = dir.Path() + "/oracle.py";
  // The unnamed stream ends with this statement, which flushes and closes the script before
  // python3 reads it.
  std::ofstream(script) << kOracle;
  // 2024-05-06T07:08:09Z
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1714979289));
  struct Case {
    std::string region, session_token, user_agent;
  };
  // The second row has "/", "+", "=" and a space, so that escaping is tested too. The empty token
  // of the first becomes None in the script.
  for (const Case& c : std::vector<Case>{{"eu-west-1", "", "quarnel-agent"},
                                         {"us-east-1", "FQoG/ZXIvYXdz+EJr//////////wEaD==", "quarnel agent/1.0"}}) {
    Credentials creds{.access_key_id = "AKIDEXAMPLE",
                      .secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                      .session_token = c.session_token,
                      .expires = std::nullopt,
                      .source = "test"};
    // The quotes keep an empty token and the space in the user agent as one argument each; the
    // script unpacks five.
    const std::string want = RunCommand("python3 " + script + " '" + c.region +
                                        "' AKIDEXAMPLE "
                                        "'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY' '" +
                                        c.session_token + "' '" + c.user_agent + "'");
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(MSKPresignedURL(c.region, creds, t, c.user_agent), want) << c.region;
    const std::string token = MSKAuthToken(c.region, creds, t, c.user_agent);
    EXPECT_EQ(token.find_first_of("+/="), std::string::npos);
    std::string padded = token;
    // The decoder's default rules take the standard alphabet and whole groups of four, so the URL
    // symbols are mapped back and the padding restored.
    for (char& ch : padded) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
    while (padded.size() % 4 != 0) padded += '=';
    std::optional<std::string> decoded = Base64Decode(padded);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, want);
  }
}

}  // namespace
}  // namespace quarnel::aws
