/*
 * Tests the pieces extensions are built on: the no-op storage client, configuration snapshots, the
 * extension factory and the catalog that checks references to extensions. The catalog tests build
 * small sets of configured and listed extensions and compare complete error messages, so a change
 * of wording fails them. The last part sends the same catalog through the cfgmap reference walk,
 * using two small record types declared here, to show how a failure gains its key path.
 */
#include "extension/extension.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "extension/extensioncapabilities/capabilities.h"
#include "extension/references.h"
#include "extension/storage/storage.h"

namespace quarnel::extension {
namespace {

TEST(NopStorageClientTest, EverythingSucceedsAndNothingIsKept) {
  auto c = storage::NewNopClient();
  const Context ctx = Context::Background();
  EXPECT_TRUE(c->Set(ctx, "k", "v").ok());
  // The Get follows a successful Set of the same key, yet must not hand "v" back.
  auto got = c->Get(ctx, "k");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "");
  // The vector is not const because Batch takes the operations themselves, and the value of the
  // Get is read from ops[1] after the call.
  std::vector<storage::Operation> ops = {storage::SetOperation("k", "v"), storage::GetOperation("k"),
                                         storage::DeleteOperation("k")};
  EXPECT_EQ(ops[0].type, storage::OpType::Set);
  EXPECT_EQ(ops[1].type, storage::OpType::Get);
  EXPECT_EQ(ops[2].type, storage::OpType::Delete);
  // Pins the number behind the enumerator, so inserting or reordering operation types ahead of
  // Delete fails here.
  EXPECT_EQ(static_cast<int>(storage::OpType::Delete), 2);
  EXPECT_TRUE(c->Batch(ctx, ops).ok());
  EXPECT_EQ(ops[1].value, "");
  EXPECT_TRUE(c->Delete(ctx, "k").ok());
  EXPECT_TRUE(c->Close(ctx).ok());
  EXPECT_TRUE(c->Set(ctx, "k", "v").ok());  // still fine after Close
  EXPECT_TRUE(c->Get(ctx, "k").ok());
}

TEST(ConfigSnapshotTest, ReadersGetPrivateCopies) {
  using cfgmap::Conf;
  // The nested maps form one leaf, which the rest of the test addresses by its flattened key,
  // receivers::otlp::endpoint.
  Conf effective = Conf::NewFromStringMap(
      Plain::Map{{"receivers", Plain::Map{{"otlp", Plain::Map{{"endpoint", "0.0.0.0:4317"}}}}}});
  auto snap = extensioncapabilities::NewConfigSnapshot(effective, std::nullopt);
  ASSERT_TRUE(effective.Merge(Conf::NewFromStringMap(Plain::Map{{"receivers::otlp::endpoint", "by the caller"}})).ok());

  auto first = snap->Effective();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Get("receivers::otlp::endpoint"), cfgmap::Value("0.0.0.0:4317"));
  // The reader now overwrites the leaf and then deletes the whole receivers subtree in its copy.
  // If the copies shared nested maps, the second read would lose the key or show the reader's
  // text.
  ASSERT_TRUE(first->Merge(Conf::NewFromStringMap(Plain::Map{{"receivers::otlp::endpoint", "by a reader"}})).ok());
  EXPECT_TRUE(first->Delete("receivers"));

  auto second = snap->Effective();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->AllKeys(), std::vector<std::string>{"receivers::otlp::endpoint"});
  EXPECT_EQ(second->Get("receivers::otlp::endpoint"), cfgmap::Value("0.0.0.0:4317"));
  // The snapshot was given std::nullopt for the unexpanded configuration, and that absence must
  // come back as an empty optional, not as an empty Conf.
  EXPECT_FALSE(snap->Unexpanded().has_value());
}

TEST(ConfigSnapshotTest, EmptyAndAbsentConfigurationsStaySo) {
  // Two kinds of empty go in: New() gives a Conf that has no keys but is not nil, while
  // NewFromStringMap() without a map gives a nil one. Both must come back present, each keeping
  // its own IsNil answer.
  auto snap = extensioncapabilities::NewConfigSnapshot(cfgmap::Conf::New(), cfgmap::Conf::NewFromStringMap());
  auto effective = snap->Effective();
  ASSERT_TRUE(effective.has_value());
  EXPECT_FALSE(effective->IsNil());
  EXPECT_TRUE(effective->AllKeys().empty());
  auto unexpanded = snap->Unexpanded();
  ASSERT_TRUE(unexpanded.has_value());
  EXPECT_TRUE(unexpanded->IsNil());
}

using ExtConfig = component::TypedConfig<component::NoSettings>;

// The smallest extension that can be created: a default Error means success, so both lifecycle
// calls succeed at once.
class NopExtension final : public extension::Extension {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }
};

TEST(ExtensionFactoryTest, ChecksTypeBeforeCreating) {
  int calls = 0;
  // The create function captures calls by reference, so the counter shows whether Create got past
  // its type check.
  auto f = extension::NewFactory(
      component::MustNewType("health_check"), {[] { return std::make_shared<ExtConfig>(); }},
      [&](const Context&, const extension::Settings&,
          component::ConfigPtr) -> Result<std::shared_ptr<extension::Extension>> {
        ++calls;
        return std::shared_ptr<extension::Extension>(std::make_shared<NopExtension>());
      },
      component::StabilityLevel::Beta);
  EXPECT_EQ(f->Stability(), component::StabilityLevel::Beta);
  EXPECT_EQ(f->Type(), component::MustNewType("health_check"));
  EXPECT_NE(std::dynamic_pointer_cast<ExtConfig>(f->CreateDefaultConfig()), nullptr);

  extension::Settings set;
  // The ID pprof/x has type pprof, which the health_check factory must refuse before its create
  // function runs, leaving calls at 0.
  set.id = component::MustNewIDWithName("pprof", "x");
  auto refused = f->Create(Context::Background(), set, f->CreateDefaultConfig());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "component type mismatch: component ID \"pprof/x\" does not have type \"health_check\"");
  EXPECT_EQ(calls, 0);

  // Same name, matching type: only the type part of the ID decides, and calls goes to 1.
  set.id = component::MustNewIDWithName("health_check", "x");
  EXPECT_TRUE(f->Create(Context::Background(), set, f->CreateDefaultConfig()).ok());
  EXPECT_EQ(calls, 1);
  // A nullptr converts to an empty std::function, which NewFactory refuses at once instead of at
  // the first Create.
  EXPECT_THROW(extension::NewFactory(component::MustNewType("x"), {}, nullptr, component::StabilityLevel::Beta),
               MisuseError);
}

// A record naming a storage extension, inside a map of them.
struct Referrer {
  std::optional<component::ID> storage;
  // Ties the key "storage" to the member, so the cfgmap walks can reach it.
  static cfgmap::FieldList<Referrer> Fields() { return {cfgmap::Field("storage", &Referrer::storage)}; }
  Error CheckReferences(const cfgmap::ReferenceContext& refs) const {
    // An unset reference is valid; only a named extension is looked up.
    if (!storage) return {};
    return CheckReference(refs, "storage", *storage, Offer::Storage);
  }
};
// Has no reference check of its own: the walk reaches each Referrer through Fields, and the map
// key becomes a segment of the error path.
struct Referrers {
  std::map<std::string, Referrer> parts;
  static cfgmap::FieldList<Referrers> Fields() { return {cfgmap::Field("parts", &Referrers::parts)}; }
};

// A reference is taken when it names a listed extension of the kind asked
// for; otherwise the kind is told before the listing, with what is accepted:
// the listed IDs of that kind, else the types of that kind, else none.
TEST(ExtensionCatalogTest, ChecksConfiguredListedAndKind) {
  const component::ID primary = component::MustNewID("file_storage");
  const component::ID idle = component::MustNewIDWithName("file_storage", "idle");
  const component::ID health = component::MustNewID("health_check");
  // The offers by type are the fallback for messages when no listed extension has the wanted kind;
  // health_check offers nothing.
  const std::map<component::Type, std::set<Offer>> types = {{primary.Type(), {Offer::Storage}}, {health.Type(), {}}};
  // The arguments are the configured extensions with their offers, then the listed IDs, then the
  // types. Here idle is configured but left out of the list, so it can be named in a reference yet
  // must be refused.
  const Catalog catalog({{primary, {Offer::Storage}}, {idle, {Offer::Storage}}, {health, {}}}, {primary, health},
                        types);
  // With nothing listed, the accepted part of the message has no IDs to give and names the type
  // file_storage instead.
  const Catalog unlisted({{idle, {Offer::Storage}}}, {}, types);
  struct Case {
    // Held by reference, so both catalogs must outlive the table.
    const Catalog& catalog;
    component::ID id;
    Offer offer;
    std::string message;  // empty: taken
  } cases[] = {
      {catalog, primary, Offer::Storage, ""},
      {catalog, idle, Offer::Storage,
       "storage extension \"file_storage/idle\" is configured but not listed in service::extensions (accepted: "
       "file_storage)"},
      {catalog, health, Offer::Storage,
       "extension \"health_check\" is not a storage extension (accepted: file_storage)"},
      {catalog, component::MustNewIDWithName("file_storage", "other"), Offer::Storage,
       "storage extension \"file_storage/other\" is not configured (accepted: file_storage)"},
      {unlisted, idle, Offer::Storage,
       "storage extension \"file_storage/idle\" is configured but not listed in service::extensions (accepted: none "
       "is listed; a storage extension is of type file_storage)"},
      {catalog, primary, Offer::ServerAuthenticator,
       "extension \"file_storage\" is not a server authenticator (accepted: none: no extension type of this agent is "
       "a server authenticator)"},
      {catalog, component::MustNewID("oauth2client"), Offer::HTTPClientAuthenticator,
       "HTTP client authenticator \"oauth2client\" is not configured (accepted: none: no extension type of this "
       "agent is an HTTP client authenticator)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.String());
    // A success has an empty message, so this one comparison covers taken and refused references
    // alike.
    EXPECT_EQ(c.catalog.Check(c.id, c.offer).Message(), c.message);
  }
  // The kind alone: what is not configured, or not listed, is not its to tell.
  EXPECT_FALSE(catalog.CheckKind(component::MustNewID("absent"), Offer::Storage));
  // The extension idle offers storage and not server authentication, but it is unlisted in this
  // catalog, so CheckKind stays silent and leaves the complaint to Check.
  EXPECT_FALSE(unlisted.CheckKind(idle, Offer::ServerAuthenticator));
  EXPECT_FALSE(catalog.CheckKind(primary, Offer::Storage));
  // Here health is both configured and listed, so its missing offer is reported.
  EXPECT_EQ(catalog.CheckKind(health, Offer::HTTPClientAuthenticator).Message(),
            "extension \"health_check\" is not an HTTP client authenticator (accepted: none: no extension type of "
            "this agent is an HTTP client authenticator)");

  // Through the reference walk: each failure at its key path; the settings
  // walk never asks for references.
  Referrers r;
  // Three entries cover the outcomes: queue names an extension of the wrong kind, plain is created
  // by operator[] with no reference set, and kept names a listed storage extension. Only queue may
  // yield an error.
  r.parts["queue"].storage = health;
  r.parts["plain"];
  r.parts["kept"].storage = primary;
  std::vector<Error> errs = cfgmap::CheckReferences(r, catalog);
  ASSERT_EQ(errs.size(), 1u);
  // The path is put together on the way down: parts from Referrers, queue from the map key,
  // storage from the name passed to CheckReference.
  EXPECT_EQ(errs[0].Message(),
            "parts::queue::storage: extension \"health_check\" is not a storage extension (accepted: file_storage)");
  // The same record with its bad reference still passes Validate, since that walk has no catalog
  // to check against.
  EXPECT_FALSE(cfgmap::Validate(r));
  // Another context than a catalog checks nothing.
  EXPECT_TRUE(cfgmap::CheckReferences(r, cfgmap::ReferenceContext{}).empty());
}

}  // namespace
}  // namespace quarnel::extension
