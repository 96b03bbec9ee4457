// The two reference pages that are not a component's: service.md, the keys
// of the `service` section (its own record, a pipeline's and the telemetry
// factory's default configuration) with a paragraph and examples, and
// self-metrics.md, the agent's own instruments from the telemetry.yaml
// that internal/metadatagen/metadatagen.py writes for every component
// table (the tables the instruments are made from).
//
//   Result<std::string> page = docgen::RenderService(about, sections, examples);
//   Result<docgen::Catalogue> cat = docgen::ParseCatalogues({{path, text}, ...});
//   std::string metrics = docgen::RenderSelfMetrics(*cat);
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cfgmap/codec.h"
#include "internal/base/error.h"
#include "internal/docgen/docgen.h"

namespace quarnel::docgen {

// The key table of a page, rendered as a component page's (docgen.cc).
std::string RenderKeyTable(const std::string& name, const std::vector<KeyRow>& rows);

// A whole configuration shown on service.md; its first comment line is its title.
struct ServiceExample {
  std::string name;  // the file's name
  std::string text;
};

// service.md: the rows of every section in order (each a Component whose
// prefix places its keys: "service", "service::pipelines::<name>",
// "service::telemetry"), the paragraph and the examples. Fails naming each
// key without a description.
Result<std::string> RenderService(const std::string& about, const std::vector<Component>& sections,
                                  const std::vector<ServiceExample>& examples);

// One instrument of the agent's own telemetry.
struct Instrument {
  std::string name{};
  std::string type{};  // counter, updown_counter, histogram, gauge, observable_counter ...
  std::string unit{};
  std::vector<std::string> attributes{};
  std::string description{};
  static cfgmap::FieldList<Instrument> Fields() {
    return {cfgmap::Field("name", &Instrument::name), cfgmap::Field("type", &Instrument::type),
            cfgmap::Field("unit", &Instrument::unit), cfgmap::Field("attributes", &Instrument::attributes),
            cfgmap::Field("description", &Instrument::description)};
  }
};

// The instruments one declaration makes.
struct InstrumentGroup {
  std::string title{};
  std::string declared{};  // the file that declares them
  std::string about{};     // which components have them
  std::string meter{};     // the name of the meter that makes them
  std::string gate{};      // the feature gate without which none is recorded ("-id": that is off)
  std::string never{};     // why none is ever recorded
  std::vector<Instrument> instruments{};
  static cfgmap::FieldList<InstrumentGroup> Fields() {
    return {cfgmap::Field("title", &InstrumentGroup::title),
            cfgmap::Field("declared", &InstrumentGroup::declared),
            cfgmap::Field("about", &InstrumentGroup::about),
            cfgmap::Field("meter", &InstrumentGroup::meter),
            cfgmap::Field("gate,omitempty", &InstrumentGroup::gate),
            cfgmap::Field("never,omitempty", &InstrumentGroup::never),
            cfgmap::Field("instruments", &InstrumentGroup::instruments)};
  }
};

struct Catalogue {
  std::vector<InstrumentGroup> groups{};
  static cfgmap::FieldList<Catalogue> Fields() { return {cfgmap::Field("groups", &Catalogue::groups)}; }
};

// The instrument types a catalogue entry may name.
bool KnownInstrumentType(const std::string& type);

// Decodes the tables' catalogues (path and text) into one, their groups in
// the order given; fails, naming the path, on an unknown key or type, a
// name given twice (in one or two tables) and an entry without a
// description or unit.
Result<Catalogue> ParseCatalogues(const std::vector<std::pair<std::string, std::string>>& tables);

// Whether the default views of a metrics level ("basic", "normal",
// "detailed") let the named instrument of the named meter through.
using LevelViews = std::function<bool(const std::string& level, const std::string& meter, const std::string& name)>;

// The levels an instrument's row gives, in order.
inline const std::vector<std::string>& TelemetryLevels() {
  static const std::vector<std::string> kLevels = {"basic", "normal", "detailed"};
  return kLevels;
}

// self-metrics.md: every group's instruments with the levels at which the
// agent serves them.
std::string RenderSelfMetrics(const Catalogue& catalogue, const LevelViews& served);

}  // namespace quarnel::docgen
