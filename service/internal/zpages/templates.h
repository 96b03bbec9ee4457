// Writers of the service's diagnostic HTML pages. Each writes one fixed
// piece of markup filled with the data it is given. Every value is escaped
// for where it lands: HTML text escaping in element content and attribute
// values, percent-encoding for values placed in a link's query string, and
// link targets with a scheme other than http, https or mailto are replaced by
// "#".
//
// A writer never fails towards its caller: when the stream refuses the write,
// the line "zpages: executing template: <error>" goes to the process-wide
// plain log (PrintProcessLog: standard error, prefixed with the date and
// time), not to the agent's structured logs.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace quarnel::service::zpages {

struct HeaderData {
  std::string title;
};

struct SummaryExtensionsTableRowData {
  std::string full_name;
};

struct SummaryExtensionsTableData {
  std::vector<SummaryExtensionsTableRowData> rows;
};

struct SummaryPipelinesTableRowData {
  std::string full_name;
  std::string input_type;
  bool mutates_data = false;
  std::vector<std::string> receivers;
  std::vector<std::string> processors;
  std::vector<std::string> exporters;
};

struct SummaryPipelinesTableData {
  std::vector<SummaryPipelinesTableRowData> rows;
};

struct ComponentHeaderData {
  std::string name;
  std::string component_endpoint;
  bool link = false;
};

struct PropertiesTableData {
  std::string name;
  std::vector<std::pair<std::string, std::string>> properties;
};

struct FeatureGateTableRowData {
  std::string id;
  bool enabled = false;
  std::string description;
  std::string stage;
  std::string from_version;
  std::string to_version;
  std::string reference_url;
};

struct FeatureGateTableData {
  std::vector<FeatureGateTableRowData> rows;
};

void WriteHTMLPageHeader(std::ostream& w, const HeaderData& data);
void WriteHTMLPageFooter(std::ostream& w);
void WriteHTMLComponentHeader(std::ostream& w, const ComponentHeaderData& data);
void WriteHTMLExtensionsSummaryTable(std::ostream& w, const SummaryExtensionsTableData& data);
void WriteHTMLPipelinesSummaryTable(std::ostream& w, const SummaryPipelinesTableData& data);
void WriteHTMLPropertiesTable(std::ostream& w, const PropertiesTableData& data);
void WriteHTMLFeaturesTable(std::ostream& w, const FeatureGateTableData& data);

}  // namespace quarnel::service::zpages
