// The configuration reference under docs/components/: one page per
// component type and an index, rendered from each factory's default
// configuration (its record's Fields() with their Doc texts), the component's
// generated metric lists (metadatagen's documentation.md) and a
// hand-written paragraph and example configuration.
//
//   std::vector<docgen::Component> all = ...;             // one per type
//   Result<docgen::Pages> pages = docgen::Render(all);     // file name -> text
//   if (Error err = docgen::Check(*pages, "docs/components")) ...  // names each stale page
//
// The log operators (entries of the log receivers' `operators` lists) get
// one page with a section per operator type, its keys rendered as a
// component's (RenderOperators).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "component/config.h"
#include "internal/base/error.h"

namespace quarnel::docgen {

// A signal the component takes, with its stability ("logs", "beta").
struct Signal {
  std::string name;
  std::string stability;
};

// One row of a page's key table.
struct KeyRow {
  std::string path;  // the full key path ("receivers::host_metrics::collection_interval")
  std::string type;
  std::string default_value;  // as written in a configuration; empty when none
  std::string description;
  bool required = false;              // the component refuses it left out: "Required." on the page
  std::vector<std::string> values{};  // the only values it takes, listed on the page
};

// A feature gate that changes what a component does.
struct Gate {
  std::string id;
  std::string stage;  // "alpha", "beta" ...
  bool enabled = false;
  std::string description;
};

// A section whose keys the record cannot declare (an entry of a map of
// configurations decoded by another factory: a scraper of host_metrics).
struct Part {
  std::string path;  // under the component: "scrapers::cpu"
  std::string description;
  component::ConfigPtr config{};  // the entry's default configuration
};

// A configuration for one purpose, shown under the example: a heading, a
// paragraph (what it changes, with its measured effect) and a whole
// configuration, checked as the example is.
struct PageRecipe {
  std::string title;
  std::string about;
  std::string example;
};

// What one page is made from.
struct Component {
  std::string kind;  // "receiver", "processor", "exporter", "extension", "connector"
  std::string type;  // "host_metrics"
  std::vector<Signal> signals{};
  component::ConfigPtr config{};                  // the factory's default configuration
  std::string about{};                            // one paragraph: what the component does
  std::string example{};                          // a whole configuration that uses it
  std::vector<PageRecipe> recipes{};              // components/recipes/<type>-<name>.md and .yaml
  std::vector<std::string> member_docs{};         // documentation.md texts of its metadata tables
  std::string note{};                             // shown under the title (a component outside the factory table)
  std::string example_check{};                    // how the example is checked, when not by `validate`
  std::function<component::ConfigPtr()> fresh{};  // a new default configuration (checks the example)
  std::vector<Part> parts{};
  // Texts of keys a record's own encoding writes (no field declares them), by path under the component.
  std::map<std::string, std::string> encoded_docs{};
  // Keys of a section in another program's format, listed by their shape (paths under the component).
  std::vector<KeyRow> free_rows{};
  // The texts of shared keys where their record's own text is not true of
  // this component (`tls::insecure` of a database client), by path under
  // the component; a path that is no key of the page fails the rendering.
  std::map<std::string, std::string> key_texts{};
  // Shared keys this component refuses left out (a client's `endpoint`,
  // which other users of the record may omit), by path under the
  // component; a path that is no key fails the rendering.
  std::vector<std::string> required_keys{};
  // Other type names the agent accepts for it (deprecated aliases).
  std::vector<std::string> aliases{};
  // The feature gates that change it, listed with its metrics (a gate the
  // member docs already name is left out).
  std::vector<Gate> gates{};
  // What the key paths start with when not "<kind>s::<type>"; empty: the
  // keys themselves (an operator's keys, under its list entry).
  std::optional<std::string> prefix{};
};

// The key rows of a component: every key its record declares, and every key
// the encoded default holds (so every key print-config prints), with the
// component's own texts of shared keys. Fails naming a text given for a
// path that is no key.
Result<std::vector<KeyRow>> KeyRows(const Component& c);

// The rows of a section in another program's format whose keys a table
// lists with their texts (`path` the key alone, its type, default and
// description), each under `at` ("config::scrape_configs[]"). Fails naming
// every key without a description.
Result<std::vector<KeyRow>> ListedRows(const std::string& at, const std::vector<KeyRow>& table);

// The pages by file name: "<type>.md" per component and "README.md".
using Pages = std::map<std::string, std::string>;

// Renders every page. Fails naming each key without a description, and a
// component without a paragraph or example.
Result<Pages> Render(const std::vector<Component>& components);

// operators.md: a section per operator type (kind "operator", `type` its
// type name, `config` its default record, `note` shown under the heading,
// `about` a paragraph under it), in the order given, with its example
// entry (`example`) and the keys of its list entry; the introduction links
// the pages of `users`, the components with an `operators` list. Fails
// naming each type without a record or an example and each key without a
// description.
Result<std::string> RenderOperators(const std::vector<Component>& operators, const std::vector<std::string>& users);

// The repository README's list of components, generated: each kind's types
// linked to their pages under docs/components/, with the signals they take;
// a component with a note (one outside the factory table) is left out.
std::string RenderReadmeList(const std::vector<Component>& components);

// The README text with what stands between the markers "<!-- components:
// begin -->" and "<!-- components: end -->" replaced by list; fails when a
// marker is missing.
Result<std::string> ReplaceReadmeList(const std::string& readme, const std::string& list);

// Compares pages with the files in dir: fails naming every page that
// differs or is missing, and every .md file there that is not generated.
Error Check(const Pages& pages, const std::filesystem::path& dir);

// Writes the pages into dir and removes the .md files there that are not generated.
Error Write(const Pages& pages, const std::filesystem::path& dir);

}  // namespace quarnel::docgen
