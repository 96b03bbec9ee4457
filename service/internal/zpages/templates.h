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
  std::string Title;
};

struct SummaryExtensionsTableRowData {
  std::string FullName;
};

struct SummaryExtensionsTableData {
  std::vector<SummaryExtensionsTableRowData> Rows;
};

struct SummaryPipelinesTableRowData {
  std::string FullName;
  std::string InputType;
  bool MutatesData = false;
  std::vector<std::string> Receivers;
  std::vector<std::string> Processors;
  std::vector<std::string> Exporters;
};

struct SummaryPipelinesTableData {
  std::vector<SummaryPipelinesTableRowData> Rows;
};

struct ComponentHeaderData {
  std::string Name;
  std::string ComponentEndpoint;
  bool Link = false;
};

struct PropertiesTableData {
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Properties;
};

struct FeatureGateTableRowData {
  std::string ID;
  bool Enabled = false;
  std::string Description;
  std::string Stage;
  std::string FromVersion;
  std::string ToVersion;
  std::string ReferenceURL;
};

struct FeatureGateTableData {
  std::vector<FeatureGateTableRowData> Rows;
};

void WriteHTMLPageHeader(std::ostream& w, const HeaderData& data);
void WriteHTMLPageFooter(std::ostream& w);
void WriteHTMLComponentHeader(std::ostream& w, const ComponentHeaderData& data);
void WriteHTMLExtensionsSummaryTable(std::ostream& w, const SummaryExtensionsTableData& data);
void WriteHTMLPipelinesSummaryTable(std::ostream& w, const SummaryPipelinesTableData& data);
void WriteHTMLPropertiesTable(std::ostream& w, const PropertiesTableData& data);
void WriteHTMLFeaturesTable(std::ostream& w, const FeatureGateTableData& data);

}  // namespace quarnel::service::zpages
