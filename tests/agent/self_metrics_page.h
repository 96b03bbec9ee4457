// The agent's own metrics as the tests read them: the instrument rows of
// docs/components/self-metrics.md, and the families a Prometheus text page
// of the agent's metrics endpoint serves.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/httpserver/testing/curl_client.h"

namespace quarnel::agenttest::selfmetrics {

// A row of the page: | `name` | type | `unit` | `a`, `b` | served at | meaning |
struct PageEntry {
  std::string type, unit, description;
  std::set<std::string> attributes;
  std::string served_at;  // the cell as written
};

// The page's instrument rows by name.
inline std::map<std::string, PageEntry> PageEntries(const std::string& page) {
  std::map<std::string, PageEntry> out;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("| `")) continue;
    std::vector<std::string> cells;
    for (size_t at = 1; at < line.size();) {
      size_t end = at;
      while (end < line.size() && !(line[end] == '|' && line[end - 1] != '\\')) ++end;
      std::string cell = line.substr(at, end - at);
      cell.erase(0, cell.find_first_not_of(' '));
      cell.erase(cell.find_last_not_of(' ') + 1);
      std::string plain;
      for (size_t i = 0; i < cell.size(); ++i) {
        if (cell[i] == '\\' && i + 1 < cell.size() && cell[i + 1] == '|') continue;
        plain += cell[i];
      }
      cells.push_back(plain);
      at = end + 1;
    }
    if (cells.size() < 6) continue;
    auto strip = [](std::string s) { return s.size() >= 2 && s.front() == '`' ? s.substr(1, s.size() - 2) : s; };
    PageEntry e{
        .type = cells[1], .unit = strip(cells[2]), .description = cells[5], .attributes = {}, .served_at = cells[4]};
    std::istringstream attrs(cells[3]);
    for (std::string a; std::getline(attrs, a, ',');) {
      a.erase(0, a.find_first_not_of(' '));
      if (!a.empty()) e.attributes.insert(strip(a));
    }
    out[strip(cells[0])] = e;
  }
  return out;
}

struct Family {
  std::string type, help;  // empty when the page has no such line
  std::set<std::string> labels;
};

// A name as the exposition writes it: quoted when it holds other characters.
inline std::string Unquoted(const std::string& s) {
  if (s.size() < 2 || s.front() != '"') return s;
  std::string out;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] == '\\' && i + 2 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

// The families of a Prometheus text page by name, with the label names of their samples.
inline std::map<std::string, Family> Families(const std::string& page) {
  std::map<std::string, Family> out;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      const bool help = line[2] == 'H';
      std::string rest = line.substr(7);
      size_t end = rest.front() == '"' ? rest.find('"', 1) + 1 : rest.find(' ');
      while (rest.front() == '"' && end > 1 && rest[end - 2] == '\\') end = rest.find('"', end) + 1;
      Family& f = out[Unquoted(rest.substr(0, end))];
      (help ? f.help : f.type) = rest.substr(end + 1);
      continue;
    }
    if (line.empty() || line.front() == '#') continue;
    // {"name",labels} value, or name{labels} value, or name value.
    std::string name, labels;
    if (line.starts_with("{\"")) {
      const size_t close = line.find('"', 2);
      name = line.substr(2, close - 2);
      labels = line.substr(close + 1, line.rfind('}') - close - 1);
    } else {
      const size_t brace = line.find('{');
      const size_t space = line.find(' ');
      name = line.substr(0, std::min(brace, space));
      if (brace < space) labels = line.substr(brace + 1, line.rfind('}') - brace - 1);
    }
    if (!out.contains(name)) {
      for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        if (name.ends_with(suffix) && out.contains(name.substr(0, name.size() - std::string(suffix).size()))) {
          name.resize(name.size() - std::string(suffix).size());
          break;
        }
      }
    }
    Family& f = out[name];
    for (size_t at = 0; at < labels.size();) {
      const size_t eq = labels.find("=\"", at);
      if (eq == std::string::npos) break;
      std::string key = labels.substr(at, eq - at);
      if (key.starts_with(",")) key.erase(0, 1);
      if (key != "le") f.labels.insert(Unquoted(key));
      size_t end = eq + 2;
      while (end < labels.size() && labels[end] != '"') end += labels[end] == '\\' ? 2 : 1;
      at = end + 1;
    }
  }
  return out;
}

// The sum of the samples of the family on a text page (over every label
// set); -1 when the page holds none.
inline double SampleSum(const std::string& page, const std::string& name) {
  double sum = -1;
  for (size_t at = page.find(name); at != std::string::npos; at = page.find(name, at + 1)) {
    if (at != 0 && page[at - 1] != '\n') continue;
    const size_t eol = std::min(page.find('\n', at), page.size());
    size_t value = at + name.size();
    if (value < eol && page[value] == '{') value = page.find("} ", value) + 1;
    if (value == 0 || value >= eol || page[value] != ' ') continue;  // another name, or no value
    sum = (sum < 0 ? 0 : sum) + std::strtod(page.c_str() + value + 1, nullptr);
  }
  return sum;
}

// The text page the agent's metrics endpoint on `port` serves ("" unless it
// answers 200), its names in UTF-8 when `utf8_names`, else as a scraper that
// does not ask for them sees them.
inline std::string Scrape(int port, bool utf8_names) {
  httpserver::testing::CurlRequest r{.url = "http://127.0.0.1:" + std::to_string(port) + "/metrics"};
  if (utf8_names) r.headers = {"Accept: text/plain;version=1.0.0;escaping=allow-utf-8"};
  const httpserver::testing::CurlResponse got = httpserver::testing::Perform(r);
  return got.status == 200 ? got.body : "";
}

}  // namespace quarnel::agenttest::selfmetrics
