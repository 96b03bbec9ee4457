/*
 * Runs the detector against a local HTTP server that plays the metadata service, so the provider,
 * the client and the detector are exercised together. Service answers the probe and the document
 * read with separate replies, and On builds a detector pointed at it. The cases cover the mapping
 * of documents to attributes, the logs and errors of failed probes and reads, and the time limit
 * of a hung probe.
 */
#include "processor/resourcedetectionprocessor/internal/oraclecloud/oraclecloud.h"

#include <gtest/gtest.h>

#include <map>

#include "config/confighttp/client_test_server.h"
#include "internal/metadataproviders/metadatahttp/get.h"
#include "internal/metadataproviders/oraclecloud/metadata.h"
#include "processor/resourcedetectionprocessor/internal/detectortest.h"

namespace quarnel::resourcedetectionprocessor::oraclecloud {
namespace {

using confighttp::testing::Recorded;
using confighttp::testing::Reply;
using confighttp::testing::TestServer;
using internal::detectortest::Attrs;
using internal::detectortest::Logs;
using Attributes = std::map<std::string, std::string>;
namespace mp = metadataproviders::oraclecloud;

// The instance document as the service publishes it (trimmed).
constexpr std::string_view kInstance = R"({
  "availabilityDomain": "EMIr:PHX-AD-1", "faultDomain": "FAULT-DOMAIN-3", "compartmentId": "ocid1.tenancy.oc1..aaaa",
  "displayName": "oke-node-1", "hostname": "oke-node-1", "id": "ocid1.instance.oc1.phx.abyhql",
  "image": "ocid1.image.oc1.phx.aaaa", "metadata": {"oke-cluster-display-name": "prod", "realm": "oc1"},
  "region": "phx", "canonicalRegionName": "us-phoenix-1", "ociAdName": "phx-ad-1",
  "shape": "VM.Standard.E4.Flex", "state": "Running", "timeCreated": 1600381928581
})";

constexpr std::string_view kProbeMiss =
    "Oracle Cloud platform probe failed \u2013 not running on Oracle Cloud. Returning empty resource.";

// The handler reads the members through this, so probe and document are declared before server:
// they are constructed before it starts and destroyed after it is gone. Moving server up would let
// a request reach replies that do not exist yet.
struct Service {
  Service(Reply probe, Reply document)
      : probe(std::move(probe)), document(std::move(document)), server({.handler = [this](const Recorded& r) {
          // A wrong path or a missing authorization header gets an error status, so a detection
          // that succeeds also proves that the provider sent both correctly.
          if (r.target != "/opc/v2/instance/") return Reply{.status = 404};
          if (r.header.Get("Authorization") != "Bearer Oracle") return Reply{.status = 401};
          // HEAD is the probe and any other method is the document read, which lets a case fail
          // one and not the other. The explicit this is needed because the constructor's
          // parameters have the same names as the members.
          return r.method == "HEAD" ? this->probe : this->document;
        }}) {}
  Reply probe, document;
  TestServer server;
};

// The probe's limit is raised above the 200 ms default, for a loaded machine.
std::shared_ptr<internal::Detector> On(const Service& s, const Config& cfg, bool fail, Logger logger = Logger::Nop(),
                                       std::chrono::milliseconds probe = std::chrono::seconds(5)) {
  component::TelemetrySettings set;
  // The Service must outlive the returned detector's use, since the provider only knows its URL.
  return NewDetectorWithProvider(std::move(logger), cfg,
                                 mp::NewProvider(s.server.URL("/opc/v2/instance/"),
                                                 *metadataproviders::metadatahttp::NewDefaultClient(set), probe),
                                 fail);
}

// Compares the whole attribute map, so an attribute too many fails a case just as a missing one
// does. The last case shows that absent fields become empty texts and that a missing cluster name
// selects oracle_cloud_compute.
TEST(OracleCloudDetectorTest, Documents) {
  struct Case {
    std::string name;
    std::string body;
    bool resource_id;
    Attributes want;
  };
  const Attributes oke = {{"cloud.availability_zone", "EMIr:PHX-AD-1"},
                          {"cloud.platform", "oracle_cloud_oke"},
                          {"cloud.provider", "oracle_cloud"},
                          {"cloud.region", "us-phoenix-1"},
                          {"host.id", "ocid1.instance.oc1.phx.abyhql"},
                          {"host.name", "oke-node-1"},
                          {"host.type", "VM.Standard.E4.Flex"},
                          {"k8s.cluster.name", "prod"},
                          {"oracle_cloud.realm", "oc1"}};
  // The resource id repeats host.id, and it appears only when its switch is turned on.
  Attributes with_id = oke;
  with_id["cloud.resource_id"] = "ocid1.instance.oc1.phx.abyhql";
  const std::vector<Case> cases = {
      {"node of a cluster", std::string(kInstance), false, oke},
      {"resource id on", std::string(kInstance), true, with_id},
      {"plain instance without metadata",
       R"({"id": "i", "displayName": "vm", "shape": "s"})",
       false,
       {{"cloud.availability_zone", ""},
        {"cloud.platform", "oracle_cloud_compute"},
        {"cloud.provider", "oracle_cloud"},
        {"cloud.region", ""},
        {"host.id", "i"},
        {"host.name", "vm"},
        {"host.type", "s"},
        {"k8s.cluster.name", ""},
        {"oracle_cloud.realm", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service svc(Reply{}, Reply{.body = c.body});
    Config cfg;
    cfg.resource_attributes.cloud_resource_id.enabled = c.resource_id;
    // The flag is on so that a failed read surfaces here with its message and not as an empty map.
    Result<internal::Detected> got = On(svc, cfg, true)->Detect(Context::Background());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(Attrs(*got->resource), c.want);
    EXPECT_EQ(got->schema_url, kSchemaURL);
  }
}

// Each case runs with the flag off and on: the debug line is expected once either way, and only a
// failed read under the flag gives an error. The "huge" body is one byte over the limit, 1048577
// for the 1048576 named in the message.
TEST(OracleCloudDetectorTest, ProbeAndReadFailures) {
  struct Case {
    std::string name;
    Reply probe, document;
    std::string want_log, want_error;  // want_error: under the flag, "" when none even then
  };
  const std::vector<Case> cases = {
      {"probe 404", Reply{.status = 404}, Reply{}, std::string(kProbeMiss), ""},
      {"probe 401", Reply{.status = 401}, Reply{}, std::string(kProbeMiss), ""},
      {"read 500", Reply{}, Reply{.status = 500}, "Oracle Cloud detected but failed to retrieve metadata!",
       "failed to get Oracle Cloud metadata: received non-OK response from OracleCloud IMDS: 500 Internal Server "
       "Error"},
      {"garbage", Reply{}, Reply{.body = "{\"id\": "}, "Oracle Cloud detected but failed to retrieve metadata!",
       "failed to get Oracle Cloud metadata: failed to decode OracleCloud IMDS reply: "},
      {"null", Reply{}, Reply{.body = "null"}, "Oracle Cloud detected but failed to retrieve metadata!",
       "failed to get Oracle Cloud metadata: OracleCloud IMDS replied with no document"},
      {"huge", Reply{}, Reply{.body = std::string(metadataproviders::metadatahttp::kMaxBody + 1, ' ')},
       "Oracle Cloud detected but failed to retrieve metadata!",
       "failed to get Oracle Cloud metadata: failed to read OracleCloud IMDS reply: metadata answer larger than "
       "1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service svc(c.probe, c.document);
    for (bool fail : {false, true}) {
      Logs logs;
      Result<internal::Detected> got = On(svc, Config{}, fail, logs.logger)->Detect(Context::Background());
      EXPECT_EQ(logs.Count(c.want_log), 1);
      // Probe failures have an empty want_error, so they take the else branch even with the flag
      // on.
      if (fail && !c.want_error.empty()) {
        ASSERT_FALSE(got.ok());
        // Only the start is compared, because the "garbage" message goes on with the decoder's own
        // text.
        EXPECT_TRUE(got.error().Message().starts_with(c.want_error)) << got.error().Message();
      } else {
        ASSERT_TRUE(got.ok()) << got.error().Message();
        EXPECT_EQ(got->resource->Attributes().Len(), 0);
        // A miss has no schema URL either, so it cannot decide the URL of a merged resource.
        EXPECT_EQ(got->schema_url, "");
      }
    }
  }
}

// The server would answer after 3000 ms, so a result within 1500 ms shows that the probe's own
// limit ended the wait, with room left for a slow machine.
TEST(OracleCloudDetectorTest, HungProbeGivesUpAfterTwoHundredMilliseconds) {
  using namespace std::chrono_literals;
  Service svc(Reply{.delay = 3000ms}, Reply{});
  const auto start = std::chrono::steady_clock::now();
  Result<internal::Detected> got = On(svc, Config{}, true, Logger::Nop(), mp::kProbeTimeout)
                                       ->Detect(Context::Background());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->resource->Attributes().Len(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::oraclecloud
