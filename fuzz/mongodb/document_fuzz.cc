// Server replies are whatever answers on the configured port: any bytes
// must be refused or decoded without crashing, a decoded document must
// encode to bytes that decode and encode again to the same bytes (array
// keys and flag bytes are written in their one form), and it must go through
// every record operation (every metric on, a known version so the lock
// counters are read), the replica-set readers and the JSON rendering.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cfgmap/conf.h"
#include "cfgmap/yaml.h"
#include "receiver/mongodbreceiver/bson.h"
#include "receiver/mongodbreceiver/scraper.h"
#include "scraper/scrapererror/scrapererror.h"

namespace {

using namespace quarnel;
using namespace quarnel::mongodbreceiver;

MongodbScraper& Scraper() {
  static MongodbScraper* s = [] {
    Config cfg;
    cfgmap::Conf shown = cfgmap::Conf::New();
    (void)shown.Marshal(cfg.metrics_builder.metrics);
    std::string yaml = "metrics:\n";
    const Plain all = shown.ToStringMap();
    for (const auto& [name, unused] : all.AsMap()) yaml += "  " + name + ": {enabled: true}\n";
    Result<cfgmap::Value> v = cfgmap::ParseYAML(yaml);
    if (!v.ok() || cfgmap::Conf::NewFromStringMap(v->map()).Unmarshal(&cfg)) std::abort();
    auto* out = new MongodbScraper(cfg, nullptr, scraper::Settings{});
    out->SetVersion(*featuregate::ParseVersion("4.2.0"));
    return out;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Result<Document> doc = DecodeDocument(in);
  if (!doc.ok()) return 0;
  const std::string once = EncodeDocument(*doc);
  Result<Document> again = DecodeDocument(once);
  if (!again.ok() || EncodeDocument(*again) != once) std::abort();
  (void)ToJSON(*doc);
  MongodbScraper& s = Scraper();
  scrapererror::ScrapeErrors errs;
  s.Builder().BeginScrape();
  static uint64_t now = 1;
  const tcommon::Timestamp ts(now += 1'000'000'000);
  s.RecordAdminStats(ts, *doc, errs);
  s.RecordNormalServerStats(ts, *doc, "db", errs);
  s.RecordDBStats(ts, *doc, "db", errs);
  s.RecordOperationTime(ts, *doc, errs);
  s.RecordIndexAccess(ts, {*doc, *doc}, "db", "c", errs);
  if (const Value* m = doc->Find("members"); m != nullptr && m->AsArray() != nullptr) {
    s.RecordReplicaSetMemberCount(ts, *m->AsArray());
    s.RecordReplicaStatus(ts, *m->AsArray(), errs);
    (void)MongodbScraper::ReplicaSetLags(*m->AsArray());
  }
  (void)s.ResolveServerAddress(*doc);
  (void)errs.Combine();
  (void)s.Builder().Emit();
  return 0;
}
