/*
 * Tests the detector against a fake API server over TLS, with a temporary directory as the pod's
 * service-account mount and a map as its environment. The OpenShift fixture ties these together: a
 * test changes the answer, the token file or the variables, creates a detector with New or MustNew
 * and looks at the result, the error or the log. MergeWithDefaults and CheckAddress are also
 * called directly.
 */
#include "processor/resourcedetectionprocessor/internal/openshift/openshift.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "internal/k8sclient/k8stest/fake_server.h"
#include "internal/metadataproviders/metadatahttp/get.h"
#include "internal/metadataproviders/openshift/provider.h"
#include "processor/resourcedetectionprocessor/internal/detectortest.h"

namespace quarnel::resourcedetectionprocessor::openshift {
namespace {

using internal::detectortest::Attrs;
using internal::detectortest::Logs;
namespace k8stest = k8sclient::k8stest;
using Attributes = std::map<std::string, std::string>;

constexpr std::string_view kInfraPath = "/apis/config.openshift.io/v1/infrastructures/cluster/status";

// `platform_status` goes in as raw JSON, so it may be an object or null, while `name` is put
// between quotes without escaping and must not contain a quote or a backslash.
std::string Infrastructure(std::string_view name, std::string_view platform_status) {
  return R"({"apiVersion":"config.openshift.io/v1","kind":"Infrastructure","metadata":{"name":"cluster"},)"
         R"("status":{"controlPlaneTopology":"HighlyAvailable","infrastructureName":")" +
         std::string(name) + R"(","platformStatus":)" + std::string(platform_status) + "}}";
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The API server (the fake one, over TLS) answering the infrastructure
// request with `answer`, and a pod's service-account mount and variables
// pointing at it.
struct OpenShift {
  k8stest::FakeServer api;
  Logs logs;
  std::string sa_dir;
  std::map<std::string, std::string> vars;
  // Shared with the handler set in the constructor, so a test can change the answer after the
  // server has started. The region is in capitals on purpose, so the default answer also tests the
  // change to lower case.
  std::shared_ptr<std::pair<int, std::string>> answer = std::make_shared<std::pair<int, std::string>>(
      200, Infrastructure("prod-x7k2", R"({"type":"AWS","aws":{"region":"US-EAST-1"}})"));

  OpenShift() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/openshift_sa_XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    sa_dir = tmpl;
    // The line break at the end is deliberate: a token file that ends in one has to work.
    WriteFile(sa_dir + "/token", "test-token\n");
    // The fake server's own CA becomes the service account's, so the default ca_file lets the TLS
    // connection be verified.
    std::filesystem::copy_file(api.CAFile(), sa_dir + "/ca.crt");
    vars = {{"KUBERNETES_SERVICE_HOST", "127.0.0.1"}, {"KUBERNETES_SERVICE_PORT", std::to_string(api.Port())}};
    // Captures the pointer to the answer and not the fixture. Returning false leaves a request for
    // another path to the fake server.
    api.SetIntercept([a = answer](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
      if (r.path != kInfraPath) return false;
      w.Headers().Set("Content-Type", "application/json");
      w.WriteHeader(a->first);
      (void)w.Write(a->second);
      return true;
    });
  }
  ~OpenShift() { std::filesystem::remove_all(sa_dir); }

  // The lambda holds a copy of `vars`, so a change to the map reaches only the environments made
  // after it.
  k8sclient::Environment Env() const {
    k8sclient::Environment env;
    env.getenv = [vars = vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    env.service_account_dir = sa_dir;
    return env;
  }
  Result<std::shared_ptr<internal::Detector>> New(Config cfg = {}, bool fail = false) {
    return NewDetectorIn(logs.Settings(), std::move(cfg), fail, Env());
  }
  // Records a failed creation and returns null. A test that goes on to use the detector relies on
  // the creation having worked; tests of refused settings call New and look at the error.
  std::shared_ptr<internal::Detector> MustNew(Config cfg = {}, bool fail = false) {
    Result<std::shared_ptr<internal::Detector>> d = New(std::move(cfg), fail);
    if (!d.ok()) ADD_FAILURE() << d.error().Message();
    return d.ok() ? *d : nullptr;
  }
};

TEST(OpenShiftDetector, FromTheServiceAccountOverTLS) {
  OpenShift os;
  std::shared_ptr<internal::Detector> d = os.MustNew();
  ASSERT_NE(d, nullptr);
  Result<internal::Detected> got = d->Detect(Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The answer says "AWS" and "US-EAST-1"; the type is matched and the region reported in lower
  // case.
  EXPECT_EQ(Attrs(*got->resource), (Attributes{{"cloud.platform", "aws_openshift"},
                                               {"cloud.provider", "aws"},
                                               {"cloud.region", "us-east-1"},
                                               {"k8s.cluster.name", "prod-x7k2"}}));
  EXPECT_EQ(got->schema_url, "https://opentelemetry.io/schemas/1.40.0");
}

// The kubelet rotates the projected token; the next detection sends the
// new one.
TEST(OpenShiftDetector, RotatedTokenIsReadAgain) {
  OpenShift os;
  // With the flag on, a rejected token would come back as an error and not as an empty success.
  std::shared_ptr<internal::Detector> d = os.MustNew({}, true);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->Detect(Context::Background()).ok());
  os.api.SetToken("rotated-token");
  WriteFile(os.sa_dir + "/token.new", "rotated-token");
  // The rename swaps the file in one step, so there is no moment with a half-written token. The
  // detector has to open the path again to see the new one.
  std::filesystem::rename(os.sa_dir + "/token.new", os.sa_dir + "/token");
  Result<internal::Detected> got = d->Detect(Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Attrs(*got->resource).at("k8s.cluster.name"), "prod-x7k2");

  // The opposite case: a token given in the configuration stays fixed. The file holds the valid
  // "third-token", but the detector sends "rotated-token" and gets a 401, which shows that the
  // file isn't used as a fallback.
  Config given;
  given.token = configopaque::String("rotated-token");
  os.api.SetToken("third-token");
  WriteFile(os.sa_dir + "/token", "third-token");
  got = os.MustNew(given, true)->Detect(Context::Background());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "openshift metadata unavailable: OpenShift API returned status 401 Unauthorized");
}

TEST(OpenShiftDetector, PlatformTypes) {
  struct Case {
    std::string name;
    std::string platform_status;
    Attributes want;
  };
  // `want` leaves out the cluster name, which the loop adds when there is one. "aws without
  // region" expects the region to be present but empty, whereas "baremetal" and "no platform"
  // expect no cloud attributes.
  const Case cases[] = {
      {"azure",
       R"({"type":"Azure","azure":{"cloudName":"AzurePublicCloud"}})",
       {{"cloud.provider", "azure"}, {"cloud.platform", "azure.openshift"}, {"cloud.region", "azurepubliccloud"}}},
      {"gcp",
       R"({"type":"GCP","gcp":{"region":"europe-west1","projectID":"p"}})",
       {{"cloud.provider", "gcp"}, {"cloud.platform", "gcp_openshift"}, {"cloud.region", "europe-west1"}}},
      {"ibmcloud",
       R"({"type":"IBMCloud","ibmcloud":{"location":"EU-DE"}})",
       {{"cloud.provider", "ibm_cloud"}, {"cloud.platform", "ibm_cloud_openshift"}, {"cloud.region", "eu-de"}}},
      {"openstack", R"({"type":"OpenStack","openstack":{"cloudName":"Regional"}})", {{"cloud.region", "regional"}}},
      {"aws without region",
       R"({"type":"AWS","aws":{}})",
       {{"cloud.provider", "aws"}, {"cloud.platform", "aws_openshift"}, {"cloud.region", ""}}},
      {"baremetal", R"({"type":"BareMetal","baremetal":{}})", {}},
      {"no platform", "null", {}},
  };
  for (const Case& tc : cases) {
    // Each platform runs with and without a cluster name, on a new fixture each time. "baremetal"
    // with an empty name thus expects an empty map from a successful detection.
    for (const std::string name : {"prod-x7k2", ""}) {
      SCOPED_TRACE(tc.name + "/" + name);
      OpenShift os;
      // Takes effect through the shared pointer, although the handler was installed earlier.
      os.answer->second = Infrastructure(name, tc.platform_status);
      Result<internal::Detected> got = os.MustNew()->Detect(Context::Background());
      ASSERT_TRUE(got.ok()) << got.error().Message();
      Attributes want = tc.want;
      if (!name.empty()) want["k8s.cluster.name"] = name;
      EXPECT_EQ(Attrs(*got->resource), want);
    }
  }
  OpenShift os;
  // Uses the default AWS answer, so region and cluster name are there to be reported and only the
  // switches keep them out.
  Config off;
  off.resource_attributes.cloud_region.enabled = false;
  off.resource_attributes.k8s_cluster_name.enabled = false;
  Result<internal::Detected> got = os.MustNew(off)->Detect(Context::Background());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Attrs(*got->resource), (Attributes{{"cloud.platform", "aws_openshift"}, {"cloud.provider", "aws"}}));
}

// A failed request is logged at error level and, by default, reports
// nothing; the answer appears in the text only as a short escaped excerpt.
TEST(OpenShiftDetector, FailedRequests) {
  // One byte over the size limit, the smallest body that must be refused.
  const std::string huge = std::string(metadataproviders::metadatahttp::kMaxBody + 1, ' ');
  struct Case {
    std::string name;
    int code;
    std::string body;
    std::string error;
  };
  // In "garbage" the excerpt holds 64 bytes of the body: the 7 of "<html>" and the control byte,
  // then 57 of the 200 x's. The control byte must appear escaped as \x01. "wrong type" is valid
  // JSON with a number where the type's string belongs, so it fails in decoding and not in
  // parsing.
  const Case cases[] = {
      {"forbidden", 403, R"({"kind":"Status","code":403})",
       "openshift metadata unavailable: OpenShift API returned status 403 Forbidden"},
      {"garbage", 200, "<html>\x01" + std::string(200, 'x') + "</html>",
       "openshift metadata unavailable: unable to unmarshal response, err: json: not a valid JSON text, response: "
       "\"<html>\\x01" +
           std::string(57, 'x') + "\"..."},
      {"wrong type", 200, Infrastructure("n", R"({"type":7})"),
       "openshift metadata unavailable: unable to unmarshal response, err: json: type is number, not a string, "
       "response: "},
      {"huge", 200, huge, "openshift metadata unavailable: metadata answer larger than 1048576 bytes"},
  };
  for (const Case& tc : cases) {
    for (bool fail : {false, true}) {
      SCOPED_TRACE(tc.name + (fail ? " failing" : ""));
      OpenShift os;
      *os.answer = {tc.code, tc.body};
      Result<internal::Detected> got = os.MustNew({}, fail)->Detect(Context::Background());
      // One error line is expected with either flag value: returning the error doesn't replace
      // logging it.
      EXPECT_EQ(os.logs.Count("OpenShift detector metadata retrieval failed"), 1);
      if (!fail) {
        ASSERT_TRUE(got.ok());
        EXPECT_TRUE(Attrs(*got->resource).empty());
        // A failed request leaves the schema URL empty as well, unlike an answer that yields no
        // attributes.
        EXPECT_EQ(got->schema_url, "");
        continue;
      }
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message().substr(0, tc.error.size()), tc.error);
      // Keeps the message short whatever the size of the body, so an answer of over a megabyte
      // can't end up in an error text.
      EXPECT_LT(got.error().Message().size(), 300u);
    }
  }
}

TEST(OpenShiftDetector, HungServerEndsAtTheDetectionDeadline) {
  OpenShift os;
  // Shared, because the handler runs on the server's side and needs the flag for as long as its
  // loop goes on.
  auto release = std::make_shared<std::atomic<bool>>(false);
  os.api.SetIntercept([release](nethttp::ResponseWriter&, nethttp::ServerRequest&) {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return false;
  });
  std::shared_ptr<internal::Detector> d = os.MustNew({}, true);
  // The handler never answers by itself, so only this 200 ms deadline can end the Detect below.
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(200));
  Result<internal::Detected> got = d->Detect(ctx);
  // Has to come before the assertions: one that failed would return from the test with the handler
  // still looping.
  release->store(true);
  cancel();
  ASSERT_FALSE(got.ok());
  // The cause must still be recognizable through the detector's own "openshift metadata
  // unavailable" wrapping.
  EXPECT_TRUE(Is(got.error(), Context::DeadlineExceeded())) << got.error().Message();
}

TEST(OpenShiftDetector, DefaultsFromThePod) {
  OpenShift os;
  Config c;
  // An Error converts to true when it is set, so ASSERT_FALSE means that the merge succeeded.
  ASSERT_FALSE(c.MergeWithDefaults(os.Env()));
  EXPECT_EQ(c.address, "https://127.0.0.1:" + std::to_string(os.api.Port()));
  EXPECT_EQ(c.token_file, os.sa_dir + "/token");
  EXPECT_EQ(c.tls.config.ca_file, os.sa_dir + "/ca.crt");

  // Only MergeWithDefaults runs on this host, so nothing has to listen there. A given token and
  // `insecure` must leave token_file and ca_file empty, while the address is still filled in, with
  // brackets around the IPv6 host.
  os.vars["KUBERNETES_SERVICE_HOST"] = "fd00::1";
  Config v6;
  v6.token = configopaque::String("t");
  v6.tls.insecure = true;
  ASSERT_FALSE(v6.MergeWithDefaults(os.Env()));
  EXPECT_EQ(v6.address, "https://[fd00::1]:" + std::to_string(os.api.Port()));
  EXPECT_EQ(v6.token_file, "");
  EXPECT_EQ(v6.tls.config.ca_file, "");

  struct Case {
    std::string unset;
    std::string error;
  };
  const Case cases[] = {{"KUBERNETES_SERVICE_HOST", "could not extract openshift api host"},
                        {"KUBERNETES_SERVICE_PORT", "could not extract openshift api port"}};
  for (const Case& tc : cases) {
    OpenShift o;
    // Set to an empty string and not removed, so the lookup does return a value. An empty variable
    // has to fail with the same text as an absent one.
    o.vars[tc.unset] = "";
    Result<std::shared_ptr<internal::Detector>> d = o.New();
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().Message(), tc.error);
  }
  OpenShift no_token;
  std::filesystem::remove(no_token.sa_dir + "/token");
  // The missing file is noticed at creation, before any request is made.
  EXPECT_FALSE(no_token.New().ok());
  OpenShift bad_token;
  // A line break inside the token, unlike one at its end, must fail the creation: sent in a
  // header, the text after it would read as a header line of its own.
  WriteFile(bad_token.sa_dir + "/token", "abc\r\nX-Injected: 1");
  EXPECT_FALSE(bad_token.New().ok());
}

TEST(OpenShiftDetector, PlainHTTPOnlyToLoopback) {
  struct Case {
    std::string address;
    bool refused;
  };
  const Case cases[] = {
      {"https://api.example:6443", false},
      {"http://127.0.0.1:8080", false},
      {"http://127.9.9.9", false},
      {"http://[::1]:6443/", false},
      {"http://localhost:6443", false},
      {"http://api.example:6443", true},
      {"HTTP://10.0.0.1", true},
      {"http://127.0.0.1.example.com", true},
      {"http://localhost@evil.example", true},
      {"http://[fd00::1]:80", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.address);
    EXPECT_EQ(static_cast<bool>(CheckAddress(tc.address)), tc.refused);
    // The same address goes through the creation too, which shows that NewDetectorIn applies the
    // check. No detection follows, so the hosts needn't exist.
    OpenShift os;
    Config c;
    c.address = tc.address;
    Result<std::shared_ptr<internal::Detector>> d = os.New(c);
    EXPECT_EQ(d.ok(), !tc.refused);
  }
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::openshift
