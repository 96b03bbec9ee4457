/*
 * Checks the request paths end to end: a statement parser binds each path and evaluates it against
 * a call context filled with known client and gRPC facts. The table rows are run by the shared
 * harness, which builds a new fixture per row, applies the row's setup, and only then asks for the
 * call context. Rows with a write value also run a set statement and expect the read-only error.
 * Rows with a bind error stop once the parser has refused the path.
 */
#include "tsl/contexts/internal/ctxtessark/ctxtessark.h"

#include <gtest/gtest.h>

#include "client/client.h"
#include "internal/grpc/metadata.h"
#include "tdata/tlog/logs.h"
#include "tsl/contexts/internal/ctxtest/harness.h"
#include "tsl/contexts/tslresource/tslresource.h"
#include "tsl/testing/values.h"

namespace quarnel::tsl::ctxtessark {
namespace {

using ctxtest::PathCase;
using ctxtest::Want;
using testing::AMap;
using testing::ASlice;

// An authenticator with one attribute for each way a value is converted: a text, a list of texts,
// a map that goes through FromRaw, and a type that FromRaw refuses. The last one separates the two
// reads: the whole map shows "odd" with an empty value, while the keyed read fails.
class Auth final : public client::AuthData {
 public:
  std::optional<Plain> GetAttribute(std::string_view name) const override {
    if (name == "user") return Plain("ann");
    if (name == "groups") return Plain(Plain::List{"a", "b"});
    if (name == "claims") return Plain(Plain::Map{{"sub", "x"}});
    if (name == "odd") return Plain::Other("chan int");
    return std::nullopt;
  }
  std::vector<std::string> GetAttributeNames() const override { return {"user", "groups", "claims", "odd"}; }
};

// A request with client facts and gRPC metadata, put into the call context
// as the receivers do.
struct Fixture {
  using K = tslresource::TransformContext;
  // Static because the harness makes the parser before it makes the fixture.
  static Result<Parser<K>> NewParser(FactoryMap<K> f, const component::TelemetrySettings& s) {
    return tslresource::NewParser(std::move(f), s);
  }
  // The order of these members matters: rl is made from logs and rec from rl, and members are
  // initialized in the order they are declared.
  tlog::Logs logs = tlog::NewLogs();
  tlog::ResourceLogs rl = logs.ResourceLogs().AppendEmpty();
  tslresource::Record rec = tslresource::NewTransformContext(rl.Resource(), ctxcommon::SchemaURLItem::Of(rl));
  bool with_facts = true;
  K* Item() { return rec.get(); }
  // Called once per row after its setup, so a change to with_facts takes effect here.
  Context RequestContext() {
    // A background context carries neither client info nor gRPC metadata, so one flag covers the
    // rows for a missing address, missing auth and both missing metadata.
    if (!with_facts) return Context::Background();
    client::Info info;
    info.addr = client::Addr{"tcp", "10.0.0.1:5000"};
    info.auth = std::make_shared<Auth>();
    // Mixed case on purpose: the rows expect "x-tenant" back from the whole-map read, find the
    // same entry by "X-TENANT", and see "Authorization" left out of the map but readable by its
    // key. Two texts under one key let a row pick the second by index.
    info.metadata = client::NewMetadata({{"X-Tenant", {"t1", "t2"}}, {"Authorization", {"Bearer s"}}});
    Context ctx = client::NewContext(Context::Background(), std::move(info));
    // Keys are lower case because the getter lowers the requested name before its lookup: a read
    // of "Cookie" finds "cookie".
    return grpc::WithIncomingMetadata(ctx, grpc::Metadata{{"k", {"v1"}}, {"cookie", {"c=1"}}});
  }
};

void NoFacts(Fixture& f) { f.with_facts = false; }

// The tail of the bind error. Bind errors are matched by substring, so the row that uses it pins
// the whole wording after the path, while the others check just the segment named.
const std::string kSegment =
    "is not a valid path nor a valid TSL keyword for the tessark context - review "
    "docs/components/statements.md#context-tessark to see all valid paths";

// A row without a write value ends after its read. Val() in the write column is still a value, so
// those rows do attempt a write of nil and must get the read-only error.
TEST(TessarkPaths, Table) {
  std::vector<PathCase<Fixture>> cases = {
      {"address", "tessark.client.addr", nullptr, Want::Value(Val::Str("10.0.0.1:5000")), Val::Str("10.0.0.1:5000"),
       Want::Error("\"tessark.client.addr\" is read-only and cannot be modified")},
      {"no address", "tessark.client.addr", NoFacts, Want::Value(Val())},
      {"metadata without credentials", "tessark.client.metadata", nullptr,
       Want::Value(AMap({{"x-tenant", testing::List({Val::Str("t1"), Val::Str("t2")})}})), Val(),
       Want::Error("\"tessark.client.metadata\" is read-only and cannot be modified")},
      {"credential by its key", "tessark.client.metadata[\"authorization\"]", nullptr,
       Want::Value(ASlice({Val::Str("Bearer s")}))},
      {"key in any case", "tessark.client.metadata[\"X-TENANT\"]", nullptr,
       Want::Value(ASlice({Val::Str("t1"), Val::Str("t2")}))},
      {"second text", "tessark.client.metadata[\"x-tenant\"][1]", nullptr, Want::Value(Val::Str("t2")), Val::Int(1),
       Want::Error("\"tessark.client.metadata\" is read-only and cannot be modified")},
      {"text out of bounds", "tessark.client.metadata[\"x-tenant\"][5]", nullptr, Want::Error("index 5 out of bounds")},
      {"indexed twice", "tessark.client.metadata[\"x-tenant\"][0][0]", nullptr,
       Want::Error("cannot index into string slice more than once")},
      {"missing entry", "tessark.client.metadata[\"none\"]", nullptr, Want::Value(Val())},
      {"no client metadata", "tessark.client.metadata", NoFacts, Want::Value(AMap({}))},
      {"auth attributes", "tessark.client.auth.attributes", nullptr,
       Want::Value(AMap({{"user", Val::Str("ann")},
                         {"groups", testing::List({Val::Str("a"), Val::Str("b")})},
                         {"claims", testing::Map({{"sub", Val::Str("x")}})},
                         {"odd", Val()}})),
       Val(), Want::Error("\"tessark.client.auth.attributes\" is read-only and cannot be modified")},
      {"auth attribute", "tessark.client.auth.attributes[\"user\"]", nullptr, Want::Value(Val::Str("ann"))},
      {"auth attribute further", "tessark.client.auth.attributes[\"claims\"][\"sub\"]", nullptr,
       Want::Value(Val::Str("x"))},
      {"auth list element", "tessark.client.auth.attributes[\"groups\"][1]", nullptr, Want::Value(Val::Str("b"))},
      {"auth text is not indexable", "tessark.client.auth.attributes[\"user\"][\"x\"]", nullptr,
       Want::Error("attribute \"user\" value is not indexable: Str")},
      {"auth attribute of a foreign type", "tessark.client.auth.attributes[\"odd\"]", nullptr,
       Want::Error("<Invalid value type chan int>")},
      {"no auth", "tessark.client.auth.attributes[\"user\"]", NoFacts, Want::Value(Val())},
      {"no auth map", "tessark.client.auth.attributes", NoFacts, Want::Value(AMap({}))},
      {"grpc metadata without credentials", "tessark.grpc.metadata", nullptr,
       Want::Value(AMap({{"k", testing::List({Val::Str("v1")})}}))},
      {"grpc credential by its key", "tessark.grpc.metadata[\"Cookie\"]", nullptr,
       Want::Value(ASlice({Val::Str("c=1")}))},
      {"no grpc metadata", "tessark.grpc.metadata", NoFacts, Want::Value(AMap({}))},
      {"no grpc entry", "tessark.grpc.metadata[\"k\"]", NoFacts, Want::Value(Val())},
      {"client alone", "tessark.client", nullptr,
       Want::BindError("segment \"client\" from path \"tessark.client\" " + kSegment)},
      {"addr with a key", "tessark.client.addr[\"x\"]", nullptr, Want::BindError("segment \"addr\" from path")},
      {"addr with a segment", "tessark.client.addr.port", nullptr, Want::BindError("segment \"port\" from path")},
      {"auth alone", "tessark.client.auth", nullptr, Want::BindError("segment \"auth\" from path")},
      {"auth other", "tessark.client.auth.other", nullptr, Want::BindError("segment \"other\" from path")},
      {"grpc other", "tessark.grpc.headers", nullptr, Want::BindError("segment \"headers\" from path")},
      {"grpc metadata segment", "tessark.grpc.metadata.x", nullptr, Want::BindError("x")},
      {"unknown", "tessark.server", nullptr, Want::BindError("segment \"server\" from path")},
      {"cache", "tessark.cache", nullptr, Want::BindError("access to cache must be performed using the same context")},
  };
  // A fatal assertion ends just the row it is in, so the later rows still run.
  ctxtest::RunPathCases(cases);
}

}  // namespace
}  // namespace quarnel::tsl::ctxtessark
