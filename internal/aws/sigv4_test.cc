/*
 * Checks the signer against known signatures and its building blocks on their own. The table test
 * signs each row at one fixed time and compares the whole Authorization header, then tests the key
 * derivation separately. The other tests cover the headers SignV4 adds by itself, HMAC-SHA256 with
 * short and long keys, and percent-encoding. Each test calls LoadDigests before it hashes and
 * stops there unless the result is false.
 */
#include "internal/aws/sigv4.h"

#include <gtest/gtest.h>

#include "internal/aws/credentials.h"
#include "internal/hash/digest.h"

namespace quarnel::aws {
namespace {

// 2015-08-30T12:36:00Z, the time of the published test suite.
std::chrono::system_clock::time_point SuiteTime() {
  // sys_days counts from midnight UTC, so the result doesn't depend on the machine's time zone.
  return std::chrono::sys_days(std::chrono::year(2015) / 8 / 30) + std::chrono::hours(12) + std::chrono::minutes(36);
}

// It has no session token, so rows using it expect no x-amz-security-token among the signed
// headers.
const Credentials kSuiteCredentials{.access_key_id = "AKIDEXAMPLE",
                                    .secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};

// The expected values are fixed texts: a change to sorting, trimming, encoding or the key steps
// shows up as a different signature.
TEST(SigV4Test, PublishedVectors) {
  ASSERT_FALSE(hash::LoadDigests());
  // From the public SigV4 test suite and the IAM example of AWS's signing
  // documentation; the utf8 and session-token rows were derived with
  // Python's hmac and hashlib from the same rules.
  struct Case {
    std::string name;
    SignInput in;
    std::string region, service, signed_headers, signature;
    // Rows leave this out unless they need other credentials, as the session token row does.
    Credentials creds = kSuiteCredentials;
  };
  // The mixed-case names test the lower-casing. Because the date is given here, SignV4 adds no
  // X-Amz-Date of its own for these rows.
  const HeaderList host = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
  const std::vector<Case> cases = {
      {"get-vanilla",
       {.headers = host},
       "us-east-1",
       "service",
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       {.query = {{"Param2", "value2"}, {"Param1", "value1"}}, .headers = host},
       "us-east-1",
       "service",
       "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-header-value-trim",
       {.headers = {{"Host", "example.amazonaws.com"},
                    {"My-Header1", " value1"},
                    {"My-Header2", " \"a   b   c\""},
                    {"X-Amz-Date", "20150830T123600Z"}}},
       "us-east-1",
       "service",
       "host;my-header1;my-header2;x-amz-date",
       "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"post-x-www-form-urlencoded",
       {.method = "POST",
        .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                    {"Host", "example.amazonaws.com"},
                    {"X-Amz-Date", "20150830T123600Z"}},
        .payload = "Param1=value1"},
       "us-east-1",
       "service",
       "content-type;host;x-amz-date",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"iam ListUsers",
       {.query = {{"Action", "ListUsers"}, {"Version", "2010-05-08"}},
        .headers = {{"Host", "iam.amazonaws.com"},
                    {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                    {"X-Amz-Date", "20150830T123600Z"}}},
       "us-east-1",
       "iam",
       "content-type;host;x-amz-date",
       "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
      {"get-vanilla-utf8-query",
       {.query = {{"\xe1\x88\xb4", "bar"}}, .headers = host},
       "us-east-1",
       "service",
       "host;x-amz-date",
       "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
      {"session token signed",
       {.headers = host},
       "us-east-1",
       "service",
       "host;x-amz-date;x-amz-security-token",
       "e10798a7d4e6903cdea527f4ce90552d0984c47cedb232694699be85918af680",
       {.access_key_id = "AKIDEXAMPLE",
        .secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
        .session_token = "AQoDYXdzEPT//////////wEXAMPLE"}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to each failure message below.
    SCOPED_TRACE(c.name);
    const Signed s = SignV4(c.in, c.creds, c.region, c.service, SuiteTime());
    // Must stop the test here, as back() on an empty vector is undefined.
    ASSERT_FALSE(s.add.empty());
    // Authorization is appended last, after any date or token header, so back() finds it in each
    // row.
    EXPECT_EQ(s.add.back().first, "Authorization");
    // Comparing the full value checks scope, header list and signature at once. The day in the
    // scope comes from the row's X-Amz-Date header.
    EXPECT_EQ(s.add.back().second, "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/" + c.region + "/" + c.service +
                                       "/aws4_request, SignedHeaders=" + c.signed_headers +
                                       ", Signature=" + c.signature);
  }
  // Tests the derived key alone, so that a fault in the key steps can be told from one in the
  // canonical request.
  EXPECT_EQ(hash::LowerHex(SigningKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830", "us-east-1", "iam")),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
}

// With neither date nor token among the input headers, SignV4 has to supply both itself and sign
// them.
TEST(SigV4Test, AddsDateAndTokenHeaders) {
  ASSERT_FALSE(hash::LoadDigests());
  Credentials creds = kSuiteCredentials;
  creds.session_token = "tok";
  // No date header is given, so the date must come from SuiteTime().
  const Signed s = SignV4({.headers = {{"Host", "h"}}}, creds, "r", "s", SuiteTime());
  // Date, token and Authorization, in that order; the size is asserted before the elements are
  // indexed.
  ASSERT_EQ(s.add.size(), 3u);
  EXPECT_EQ(s.add[0], (std::pair<std::string, std::string>{"X-Amz-Date", "20150830T123600Z"}));
  EXPECT_EQ(s.add[1], (std::pair<std::string, std::string>{"X-Amz-Security-Token", "tok"}));
  // Being in the canonical request is what puts the token under the signature. The newline in the
  // search text makes sure the value ends after "tok".
  EXPECT_NE(s.canonical_request.find("x-amz-security-token:tok\n"), std::string::npos);
  // The secret never enters the canonical request or the string to sign.
  EXPECT_EQ(s.canonical_request.find(creds.secret_access_key), std::string::npos);
  EXPECT_EQ(s.string_to_sign.find(creds.secret_access_key), std::string::npos);
}

// A wrong HMAC would spoil each signature above, so it is tested here without the signer around
// it.
TEST(SigV4Test, HmacAgainstRfc4231) {
  ASSERT_FALSE(hash::LoadDigests());
  // Test cases 2 and 6 of RFC 4231 (a short key, and a key longer than a
  // block).
  EXPECT_EQ(hash::LowerHex(hash::HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // 131 bytes exceed SHA-256's block of 64, so HMAC must hash the key before using it.
  EXPECT_EQ(hash::LowerHex(
                hash::HmacSha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // "é" is two bytes in UTF-8 and each gets its own escape, while "~" is unreserved and stays.
  EXPECT_EQ(URIEncode("a b/c~é", true), "a%20b/c~%C3%A9");
  // Query names and values are encoded this way, with the slash escaped too.
  EXPECT_EQ(URIEncode("a/b", false), "a%2Fb");
}

}  // namespace
}  // namespace quarnel::aws
