/*
 * Recognizes three Azure platforms from environment variables and adapts such detectors to the
 * processor's interface. AppService, Functions and ContainerApps each test for their marker
 * variables and return an empty detection when these are missing; otherwise they collect
 * attributes in an Attrs. Bridged runs one of them through sdkbridge, and takes a resource without
 * attributes to mean that the process is not on that platform. The environment is passed in as a
 * function, so another one can stand in for the process's own.
 */
#include "processor/resourcedetectionprocessor/internal/azure/platforms.h"

#include <cstdlib>
#include <utility>
#include <vector>

namespace quarnel::resourcedetectionprocessor::azureplatforms {

namespace {

using sdkbridge::SdkDetection;
using sdkbridge::SdkResource;

// Set to non-empty text.
std::optional<std::string> Set(const LookupEnv& env, const char* name) {
  std::optional<std::string> v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Keeps the text before the first '+': "sub1+plan" gives "sub1". Without a '+', find returns npos
// and the whole text is kept.
std::string AccountOf(const std::string& owner) { return owner.substr(0, owner.find('+')); }

std::string SiteResourceID(const std::string& account, const std::string& group, const std::string& site) {
  return "/subscriptions/" + account + "/resourceGroups/" + group + "/providers/Microsoft.Web/sites/" + site;
}

// Accompanies a resource that is already filled, rather than replacing it: the platform is known
// and just one variable is missing.
Error NotSet(const char* name) { return Errorf("{}: {} not set", sdkbridge::PartialResourceError(), name); }

// Collects attributes in the order they are put and does not look for duplicates, so a caller must
// put each key at most once.
struct Attrs {
  SdkResource res{.attributes = {}, .schema_url = std::string(kSDKSchemaURL)};
  void Put(const char* key, std::string v) { res.attributes.emplace_back(key, std::move(v)); }
  void PutIf(const char* key, const std::optional<std::string>& v) {
    if (v) Put(key, *v);
  }
};

// Needs site, group and owner together, since the resource ID is built from all three. A worker
// runtime variable means the app is a Functions one, which shares these site variables, so this
// detector then stands back.
class AppService final : public sdkbridge::SdkDetector {
 public:
  explicit AppService(LookupEnv env) : env_(std::move(env)) {}
  SdkDetection Detect(const Context&) override {
    const std::optional<std::string> site = Set(env_, "WEBSITE_SITE_NAME"), group = Set(env_, "WEBSITE_RESOURCE_GROUP"),
                                     owner = Set(env_, "WEBSITE_OWNER_NAME");
    if (!site || !group || !owner || Set(env_, "FUNCTIONS_WORKER_RUNTIME")) return {};
    const std::string account = AccountOf(*owner);
    Attrs a;
    a.Put("cloud.provider", "azure");
    a.Put("cloud.platform", "azure.app_service");
    a.Put("service.name", *site);
    a.Put("cloud.account.id", account);
    a.Put("azure.resource_group.name", *group);
    a.Put("cloud.resource_id", SiteResourceID(account, *group, *site));
    a.PutIf("cloud.region", Set(env_, "REGION_NAME"));
    a.PutIf("deployment.environment.name", Set(env_, "WEBSITE_SLOT_NAME"));
    const std::optional<std::string> instance = Set(env_, "WEBSITE_INSTANCE_ID");
    a.PutIf("azure.app_service.instance.id", instance);
    // A missing instance ID costs that one attribute and adds an error; the rest is still
    // returned.
    return {.resource = std::move(a.res), .err = instance ? Error() : NotSet("WEBSITE_INSTANCE_ID")};
  }

 private:
  LookupEnv env_;
};

// Either marker variable is enough, and everything beyond provider and platform is optional.
// Missing values are left out without an error, unlike in AppService.
class Functions final : public sdkbridge::SdkDetector {
 public:
  explicit Functions(LookupEnv env) : env_(std::move(env)) {}
  SdkDetection Detect(const Context&) override {
    if (!Set(env_, "FUNCTIONS_WORKER_RUNTIME") && !Set(env_, "FUNCTIONS_EXTENSION_VERSION")) return {};
    const std::optional<std::string> site = Set(env_, "WEBSITE_SITE_NAME"), group = Set(env_, "WEBSITE_RESOURCE_GROUP");
    std::optional<std::string> account;
    if (std::optional<std::string> owner = Set(env_, "WEBSITE_OWNER_NAME")) {
      // An owner such as "+plan" has no account part; dropping it here keeps an empty account out
      // of both the attributes and the resource ID.
      if (std::string acc = AccountOf(*owner); !acc.empty()) account = acc;
    }
    Attrs a;
    a.Put("cloud.provider", "azure");
    a.Put("cloud.platform", "azure.functions");
    a.PutIf("service.name", site);
    a.PutIf("cloud.region", Set(env_, "REGION_NAME"));
    a.PutIf("azure.resource_group.name", group);
    a.PutIf("cloud.account.id", account);
    // A partly filled path would name no resource, so all three parts are required.
    if (site && group && account) a.Put("cloud.resource_id", SiteResourceID(*account, *group, *site));
    a.PutIf("deployment.environment.name", Set(env_, "WEBSITE_SLOT_NAME"));
    // The order is the priority: with both WEBSITE_POD_NAME and CONTAINER_NAME set, the pod name
    // is reported.
    for (const char* name : {"WEBSITE_INSTANCE_ID", "WEBSITE_POD_NAME", "CONTAINER_NAME"}) {
      if (std::optional<std::string> v = Set(env_, name)) {
        a.Put("faas.instance", *v);
        break;
      }
    }
    return {.resource = std::move(a.res), .err = {}};
  }

 private:
  LookupEnv env_;
};

class ContainerApps final : public sdkbridge::SdkDetector {
 public:
  explicit ContainerApps(LookupEnv env) : env_(std::move(env)) {}
  SdkDetection Detect(const Context&) override {
    const std::optional<std::string> app = Set(env_, "CONTAINER_APP_NAME");
    // The app name alone decides; a missing replica name further down yields a partial result with
    // an error.
    if (!app) return {};
    Attrs a;
    a.Put("cloud.provider", "azure");
    a.Put("cloud.platform", "azure.container_apps");
    a.Put("service.name", *app);
    const std::optional<std::string> replica = Set(env_, "CONTAINER_APP_REPLICA_NAME");
    a.PutIf("azure.container_app.instance.id", replica);
    return {.resource = std::move(a.res), .err = replica ? Error() : NotSet("CONTAINER_APP_REPLICA_NAME")};
  }

 private:
  LookupEnv env_;
};

// Adapts an SDK-kind detector to internal::Detector and adds the processor's handling of a miss:
// an optional debug line, then an error or an empty result depending on the flag.
class Bridged final : public internal::Detector {
 public:
  Bridged(Logger logger, std::unique_ptr<sdkbridge::SdkDetector> sdk, RemoveDisabled remove, bool fail,
          std::string_view miss_log, std::string_view miss_error)
      : logger_(std::move(logger)),
        sdk_(std::move(sdk)),
        remove_(std::move(remove)),
        fail_(fail),
        miss_log_(miss_log),
        miss_error_(miss_error) {}

  Result<internal::Detected> Detect(const Context& ctx) override {
    Result<sdkbridge::Bridged> got = sdkbridge::Detect(ctx, *sdk_);
    // An error from the bridge is passed on whatever the flag says; the flag governs just the
    // empty result below.
    if (!got.ok()) return got.error();
    // Counted before the removal, so a platform whose attributes are all switched off is still
    // detected and does not fail under the flag.
    if (got->resource->Attributes().Len() > 0) {
      remove_(*got->resource);
      return internal::Detected{.resource = got->resource, .schema_url = got->schema_url};
    }
    // An empty text means that the miss is not logged.
    if (!miss_log_.empty()) logger_.Debug(miss_log_);
    if (fail_) return Error::New(miss_error_);
    return internal::Detected{};
  }

 private:
  Logger logger_;
  std::unique_ptr<sdkbridge::SdkDetector> sdk_;
  RemoveDisabled remove_;
  bool fail_;
  // Owned copies, because the constructor receives views whose text may not live as long as the
  // detector.
  std::string miss_log_, miss_error_;
};

}  // namespace

std::unique_ptr<sdkbridge::SdkDetector> NewAppServiceResourceDetector(LookupEnv env) {
  return std::make_unique<AppService>(std::move(env));
}
std::unique_ptr<sdkbridge::SdkDetector> NewFunctionsResourceDetector(LookupEnv env) {
  return std::make_unique<Functions>(std::move(env));
}
std::unique_ptr<sdkbridge::SdkDetector> NewContainerAppsResourceDetector(LookupEnv env) {
  return std::make_unique<ContainerApps>(std::move(env));
}

std::shared_ptr<internal::Detector> NewBridgedDetector(Logger logger, std::unique_ptr<sdkbridge::SdkDetector> sdk,
                                                       RemoveDisabled remove, bool fail_on_missing_metadata,
                                                       std::string_view miss_log, std::string_view miss_error) {
  return std::make_shared<Bridged>(std::move(logger), std::move(sdk), std::move(remove), fail_on_missing_metadata,
                                   miss_log, miss_error);
}

}  // namespace quarnel::resourcedetectionprocessor::azureplatforms
