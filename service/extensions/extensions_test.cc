#include "service/extensions/extensions.h"

#include <gtest/gtest.h>

#include "service/internal/zpages/templates.h"

namespace quarnel::service::extensions {
namespace {

struct Log {
  std::vector<std::string> events;
};

class Ext final : public component::Component, public extensioncapabilities::Dependent {
 public:
  Ext(std::shared_ptr<Log> log, std::string name, std::vector<component::ID> deps, bool fail)
      : log_(std::move(log)), name_(std::move(name)), deps_(std::move(deps)), fail_(fail) {}
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override {
    log_->events.push_back("start " + name_);
    return fail_ ? Error::New("boom " + name_) : Error();
  }
  Error Shutdown(const Context&) override {
    log_->events.push_back("stop " + name_);
    return {};
  }
  std::vector<component::ID> Dependencies() const override { return deps_; }

 private:
  std::shared_ptr<Log> log_;
  std::string name_;
  std::vector<component::ID> deps_;
  bool fail_;
};

struct CfgRecord {
  std::vector<component::ID> deps;
  bool fail = false;
  static cfgmap::FieldList<CfgRecord> Fields() {
    return {cfgmap::Field("deps", &CfgRecord::deps), cfgmap::Field("fail", &CfgRecord::fail)};
  }
};
using Cfg = component::TypedConfig<CfgRecord>;

struct Fixture {
  std::shared_ptr<Log> log = std::make_shared<Log>();
  builders::ConfigMap cfgs;
  std::shared_ptr<extension::Factory> factory = extension::NewFactory(
      component::MustNewType("x"), {[] { return std::make_shared<Cfg>(); }},
      [log = log](const Context&, const extension::Settings& set,
                  std::shared_ptr<component::Config> c) -> Result<std::shared_ptr<extension::Extension>> {
        const CfgRecord* cfg = component::RecordOf<CfgRecord>(c);
        return std::shared_ptr<extension::Extension>(std::make_shared<Ext>(log, set.id.String(), cfg->deps, cfg->fail));
      },
      component::StabilityLevel::Beta);

  void Add(const std::string& name, std::vector<std::string> deps, bool fail = false) {
    auto c = std::make_shared<Cfg>();
    for (auto& d : deps) c->Record().deps.push_back(component::MustNewIDWithName("x", d));
    c->Record().fail = fail;
    cfgs[component::MustNewIDWithName("x", name)] = c;
  }
  Result<std::unique_ptr<Extensions>> Make(std::vector<std::string> names,
                                           std::shared_ptr<status::Reporter> rep = nullptr) {
    Settings set;
    set.extensions = builders::NewExtension(cfgs, {{component::MustNewType("x"), factory}});
    std::vector<component::ID> ids;
    for (auto& n : names) ids.push_back(component::MustNewIDWithName("x", n));
    return Extensions::New(Context::Background(), set, ids, {.reporter = rep});
  }
};

TEST(Extensions, StartInDependencyOrderStopInReverse) {
  Fixture f;
  f.Add("c", {"b"});
  f.Add("b", {"a"});
  f.Add("a", {});
  auto e = f.Make({"c", "a", "b"});
  ASSERT_TRUE(e.ok()) << e.error().Message();
  auto h = std::make_shared<host::Host>(status::NewNopReporter());
  ASSERT_FALSE((*e)->Start(Context::Background(), h));
  ASSERT_FALSE((*e)->Shutdown(Context::Background()));
  EXPECT_EQ(f.log->events,
            (std::vector<std::string>{"start x/a", "start x/b", "start x/c", "stop x/c", "stop x/b", "stop x/a"}));
}

TEST(Extensions, BuildErrors) {
  struct Case {
    std::vector<std::pair<std::string, std::vector<std::string>>> exts;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{{"a", {"missing"}}}, "unable to find extension x/missing on which extension x/a depends"},
      {{{"a", {"b"}}, {"b", {"a"}}},
       "unable to order extensions by dependencies, cycle found [x/a -> x/b -> x/a]: toposort: no topological "
       "ordering: cyclic components: [[1 2]]"},
      {{{"a", {"a"}}},
       "unable to order extensions by dependencies, cycle found [x/a -> x/a]: toposort: no topological ordering: "
       "cyclic components: [[1]]"},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::vector<std::string> names;
    for (auto& [n, d] : c.exts) {
      f.Add(n, d);
      names.push_back(n);
    }
    auto e = f.Make(names);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().Message(), c.err);
  }
  Fixture f;
  auto e = f.Make({"unconfigured"});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(),
            "failed to create extension \"x/unconfigured\": extension \"x/unconfigured\" is not configured");
}

TEST(Extensions, FailedStartStopsTheWalkAndShutdownStopsAll) {
  Fixture f;
  f.Add("a", {});
  f.Add("b", {"a"}, /*fail=*/true);
  f.Add("c", {"b"});
  std::vector<std::pair<std::string, componentstatus::Status>> seen;
  auto rep = status::NewReporter(
      [&](const componentstatus::InstanceID& id, const componentstatus::Event& ev) {
        seen.emplace_back(id.ComponentID().String(), ev.Status());
      },
      {});
  auto e = f.Make({"a", "b", "c"}, rep);
  ASSERT_TRUE(e.ok());
  Error err = (*e)->Start(Context::Background(), std::make_shared<host::Host>(rep));
  EXPECT_EQ(err.Message(), "boom x/b");
  EXPECT_EQ(f.log->events, (std::vector<std::string>{"start x/a", "start x/b"}));
  (void)(*e)->Shutdown(Context::Background());
  EXPECT_EQ(std::vector<std::string>(f.log->events.begin() + 2, f.log->events.end()),
            (std::vector<std::string>{"stop x/c", "stop x/b", "stop x/a"}));
  using S = componentstatus::Status;
  std::vector<std::pair<std::string, S>> want = {{"x/a", S::StatusStarting}, {"x/a", S::StatusOK},
                                                 {"x/b", S::StatusStarting}, {"x/b", S::StatusPermanentError},
                                                 {"x/b", S::StatusStopping}, {"x/b", S::StatusStopped},
                                                 {"x/a", S::StatusStopping}, {"x/a", S::StatusStopped}};
  EXPECT_EQ(seen, want);  // x/c never started: its stopping events are refused
}

}  // namespace
}  // namespace quarnel::service::extensions

namespace quarnel::service::extensions {
namespace {

TEST(Extensions, ExtensionsPageListsSortedAndHeadsTheNamedOne) {
  Fixture f;
  f.Add("b", {"a"});
  f.Add("a", {});
  f.Add("c", {});
  auto ext = f.Make({"c", "b", "a"});
  ASSERT_TRUE(ext.ok());
  for (std::string name : {"", "x/a", "no such <one>"}) {
    zpages::PageRequest req;
    if (!name.empty()) req.query["zextensionname"] = name;
    zpages::PageResponse resp;
    (*ext)->HandleZPages(req, resp);
    EXPECT_EQ(resp.headers["Content-Type"], "text/html; charset=utf-8");
    std::ostringstream want;
    zpages::WriteHTMLPageHeader(want, {"Extensions"});
    zpages::WriteHTMLExtensionsSummaryTable(want, {{{"x/a"}, {"x/b"}, {"x/c"}}});
    if (!name.empty()) zpages::WriteHTMLComponentHeader(want, {.name = name, .component_endpoint = "", .link = false});
    zpages::WriteHTMLPageFooter(want);
    EXPECT_EQ(resp.body.str(), want.str()) << name;
  }
}

}  // namespace
}  // namespace quarnel::service::extensions
