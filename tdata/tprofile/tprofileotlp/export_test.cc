// What the profiles export request and service do beyond the other signals
// (the shared behaviour is tested in tdata/otlp/export_test.cc).

#include "tdata/tprofile/tprofileotlp/export.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/profiles/v1development/profiles_service.pb.h"
#include "tdata/internal/test_support.h"
#include "tdata/otlp/codec.h"

namespace quarnel::tprofileotlp {
namespace {

namespace pbprof = opentelemetry::proto::collector::profiles::v1development;
namespace otlp = tdata::otlp;
using tdata::kSharedAccess;

std::string Str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
// The span borrows the string's storage, so the string must outlive its use. A temporary passed
// here lasts only until the end of the full expression.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A request whose resource attribute "host" → "a" is held as references.
pbprof::ExportProfilesServiceRequest Referencing(int32_t key_index = 1) {
  pbprof::ExportProfilesServiceRequest m;
  // The empty string takes index 0, "host" index 1 and "a" index 2. The default key_index of 1
  // therefore resolves, while 3, 7 and -1 point outside the table.
  for (const char* s : {"", "host", "a"}) m.mutable_dictionary()->add_string_table(s);
  auto* rp = m.add_resource_profiles();
  auto* kv = rp->mutable_resource()->add_attributes();
  kv->set_key_strindex(key_index);
  kv->mutable_value()->set_string_value_strindex(2);
  // One profile with one sample: the tests later expect a sample count of 1, and the server sends
  // the profile count back as its rejected count.
  rp->add_scope_profiles()->add_profiles()->add_samples();
  return m;
}

std::string Host(const tprofile::Profiles& pd) {
  // At(0) needs a batch with at least one resource entry. An attribute held only as a string-table
  // reference is not found by name and gives "<absent>", which is how the tests tell a converted
  // batch from a resolved one.
  auto [v, found] = pd.ResourceProfiles().At(0).Resource().Attributes().Get("host");
  return std::string(found ? v.Str() : "<absent>");
}

TEST(ProfilesExportRequest, EncodersGoThroughTheBatchEncoders) {
  ExportRequest req = NewExportRequest();
  // The length 4 is passed explicitly because the last byte is zero: built from the literal alone,
  // the string would stop after three bytes.
  EXPECT_EQ(Str(*req.MarshalProto()), std::string("\x12\x02\x2a\x00", 4));
  EXPECT_EQ(req.Profiles().Dictionary().StringTable().Len(), 1);

  // A request over a batch converts the batch's attributes in place.
  tprofile::Profiles pd = tprofile::NewProfiles();
  pd.ResourceProfiles().AppendEmpty().Resource().Attributes().PutStr("host", "a");
  ExportRequest over = NewExportRequestFromProfiles(pd);
  std::vector<uint8_t> pb = *over.MarshalProto();
  // Marshalling through the request turned pd's own attribute into references, since both objects
  // view one batch, so the lookup by name now misses.
  EXPECT_EQ(Host(pd), "<absent>");
  pbprof::ExportProfilesServiceRequest msg;
  ASSERT_TRUE(msg.ParseFromArray(pb.data(), static_cast<int>(pb.size())));
  EXPECT_EQ(msg.resource_profiles(0).resource().attributes(0).key_strindex(), 1);
  EXPECT_EQ(msg.dictionary().string_table(1), "host");
  // A second encoding meets attributes that are already converted and must give the same bytes,
  // not enter the strings in the table again.
  EXPECT_EQ(*over.MarshalProto(), pb);

  // A read-only batch is encoded through a copy.
  tprofile::Profiles ro = tprofile::NewProfiles();
  ro.ResourceProfiles().AppendEmpty().Resource().Attributes().PutStr("host", "a");
  ro.MarkReadOnly();
  ExportRequest ro_req = NewExportRequestFromProfiles(ro);
  EXPECT_EQ(*ro_req.MarshalProto(), pb);
  EXPECT_NE(Str(*ro_req.MarshalJSON()).find(R"("keyStrindex":1)"), std::string::npos);
  // The text is still found by name here, unlike in the mutable batch above, although both gave
  // the same bytes.
  EXPECT_EQ(Host(ro), "a");
}

TEST(ProfilesExportRequest, DecodersResolveAndReplaceTheContent) {
  const std::string pb = Referencing().SerializeAsString();
  ExportRequest req = NewExportRequest();
  // Kept to show below that decoding refills the existing record and does not put the request over
  // another one.
  tprofile::Profiles before = req.Profiles();
  ASSERT_FALSE(req.UnmarshalProto(Bytes(pb)));
  ASSERT_FALSE(req.UnmarshalProto(Bytes(pb)));
  EXPECT_EQ(req.Profiles().ResourceProfiles().Len(), 1);  // replaced, not appended
  EXPECT_EQ(Host(req.Profiles()), "a");
  EXPECT_EQ(req.Profiles().GetOrig(), before.GetOrig());  // the same batch
  EXPECT_EQ(req.Profiles().SampleCount(), 1);

  const std::string js = Str(*req.MarshalJSON());
  ExportRequest from_json = NewExportRequest();
  ASSERT_FALSE(from_json.UnmarshalJSON(js));
  EXPECT_EQ(Host(from_json.Profiles()), "a");
  EXPECT_EQ(*from_json.MarshalProto(), *req.MarshalProto());

  // A failed decode leaves the request as it was.
  const std::vector<uint8_t> kept = otlp::MarshalProto(*req.GetOrig());
  // The first input lacks its last byte and cannot be decoded. The second is well-formed, but its
  // key index 7 lies outside a table of three strings, so it fails when references are resolved.
  const std::vector<std::string> bad_inputs = {pb.substr(0, pb.size() - 1), Referencing(7).SerializeAsString()};
  for (const auto& bad : bad_inputs) {
    EXPECT_TRUE(req.UnmarshalProto(Bytes(bad)));
    // Encoding the record through the codec goes around the request's own MarshalProto, which may
    // convert the batch in place and so could alter what is being compared.
    EXPECT_EQ(otlp::MarshalProto(*req.GetOrig()), kept);
  }
  // No dictionary is given, so index 9 has nothing to point at. The message names the resource
  // entry and the attribute by their zero-based positions.
  Error err = req.UnmarshalJSON(R"({"resourceProfiles":[{"resource":{"attributes":[{"keyStrindex":9}]}}]})");
  EXPECT_EQ(err.Message(), "resource profiles 0 resource attributes: attribute 0 has invalid key_strindex 9");
  EXPECT_TRUE(req.UnmarshalJSON("{"));
  EXPECT_EQ(otlp::MarshalProto(*req.GetOrig()), kept);

  // Decoding into a read-only request is refused.
  req.Profiles().MarkReadOnly();
  // Both inputs decoded without error earlier, so only the read-only state can cause these
  // refusals.
  EXPECT_MISUSE((void)req.UnmarshalProto(Bytes(pb)), kSharedAccess);
  EXPECT_MISUSE((void)req.UnmarshalJSON(js), kSharedAccess);
  EXPECT_EQ(otlp::MarshalProto(*req.GetOrig()), kept);
}

// Records the calls it gets.
class HostServer : public UnimplementedGRPCServer {
 public:
  // Reads the request as a real implementation would: host becomes "a" only if the references were
  // resolved before this call. Returning the profile count as the rejected count lets the caller
  // check that the response came from this request.
  ExportResult Export(const Context&, const ExportRequest& req) override {
    ++calls;
    host = Host(req.Profiles());
    samples = req.Profiles().SampleCount();
    ExportResponse resp = NewExportResponse();
    resp.PartialSuccess().SetRejectedProfiles(req.Profiles().ProfileCount());
    return {resp, {}};
  }
  std::atomic<int> calls{0};
  std::string host;
  // The start value is no possible count, so a call that never ran cannot pass for one without
  // samples.
  int64_t samples = -1;
};

TEST(ProfilesGRPCServer, ChecksTheVersionBeforeDecodingAndResolvesReferences) {
  otlp::GRPCServiceRegistry reg;
  auto srv = std::make_shared<HostServer>();
  RegisterGRPCServer(reg, srv);
  const std::string good = Referencing().SerializeAsString();
  const std::string undecodable = good.substr(0, good.size() - 1);
  const std::string one_value = "otlp-profiles-development-version must contain exactly one value";
  const std::string unsupported = "invalid or unsupported otlp-profiles-development-version: supported version is 1";

  // One call and its expected outcome. An empty want_text leaves the status message unchecked, as
  // for the undecodable message with code 13, where only the code matters.
  struct Case {
    std::string name;
    otlp::Metadata md;
    std::string message;
    int32_t want_code;
    std::string want_text;
  };
  const std::vector<Case> cases = {
      {"no version", {}, good, 0, ""},
      {"version 1", {{"otlp-profiles-development-version", {"1"}}}, good, 0, ""},
      {"other metadata", {{"x-other", {"2", "3"}}}, good, 0, ""},
      {"unsupported version", {{"otlp-profiles-development-version", {"2"}}}, good, 3, unsupported},
      {"empty version", {{"otlp-profiles-development-version", {""}}}, good, 3, unsupported},
      {"two values", {{"otlp-profiles-development-version", {"1", "1"}}}, good, 3, one_value},
      // Refused before the message is looked at.
      {"bad version, undecodable", {{"otlp-profiles-development-version", {"2"}}}, undecodable, 3, unsupported},
      {"undecodable", {}, undecodable, 13, ""},
      {"bad reference",
       {},
       Referencing(3).SerializeAsString(),
       3,
       "resource profiles 0 resource attributes: attribute 0 has invalid key_strindex 3"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The cases share one server, so each compares the call counter with its value before the
    // call.
    const int before = srv->calls;
    otlp::GRPCReply r = reg.Handle(Context::Background(), kExportMethod, Bytes(tc.message), tc.md);
    EXPECT_EQ(r.code, tc.want_code) << r.message;
    if (tc.want_code == 0) {
      EXPECT_EQ(srv->calls, before + 1);
      EXPECT_EQ(srv->host, "a");  // resolved before Export
      EXPECT_EQ(srv->samples, 1);
      pbprof::ExportProfilesServiceResponse out;
      ASSERT_TRUE(out.ParseFromArray(r.response.data(), static_cast<int>(r.response.size())));
      EXPECT_EQ(out.partial_success().rejected_profiles(), 1);
    } else {
      // A refused call must not reach the implementation, and its reply carries no response bytes.
      EXPECT_EQ(srv->calls, before);
      if (!tc.want_text.empty()) {
        EXPECT_EQ(r.message, tc.want_text);
      }
      EXPECT_TRUE(r.response.empty());
    }
  }

  // The check runs before the interceptor, the resolution inside it.
  int intercepted = 0;
  // Counts the calls that get as far as the interceptor and passes each on unchanged.
  reg.SetUnaryInterceptor([&](const Context& ctx, std::string_view, const otlp::UnaryContinuation& next) {
    ++intercepted;
    return next(ctx);
  });
  const otlp::Metadata bad_version = {{"otlp-profiles-development-version", {"0"}}};
  EXPECT_EQ(reg.Handle(Context::Background(), kExportMethod, Bytes(good), bad_version).code, 3);
  EXPECT_EQ(intercepted, 0);
  // Code 3 comes back for both bad calls, so only the counter shows the order: the bad version
  // left it at 0, while the bad index -1 is found after the interceptor has run and raises it to
  // 1.
  EXPECT_EQ(reg.Handle(Context::Background(), kExportMethod, Bytes(Referencing(-1).SerializeAsString()), {}).code, 3);
  EXPECT_EQ(intercepted, 1);
}

TEST(ProfilesGRPCServer, ValidateDevelopmentVersion) {
  EXPECT_FALSE(ValidateDevelopmentVersion({}));
  EXPECT_FALSE(ValidateDevelopmentVersion(std::vector<std::string>{"1"}));
  // The comparison is by exact text: "v1" is refused although it names the same number.
  EXPECT_EQ(ValidateDevelopmentVersion(std::vector<std::string>{"v1"}).Message(),
            "invalid or unsupported otlp-profiles-development-version: supported version is 1");
  // The list is refused for its length, although its first value is the supported one.
  EXPECT_EQ(ValidateDevelopmentVersion(std::vector<std::string>{"1", "2"}).Message(),
            "otlp-profiles-development-version must contain exactly one value");
}

}  // namespace
}  // namespace quarnel::tprofileotlp
