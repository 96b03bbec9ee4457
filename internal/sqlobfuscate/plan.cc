#include <simdjson.h>

#include <string>
#include <unordered_set>

#include "internal/base/plain.h"
#include "internal/sqlobfuscate/sqlobfuscate.h"

namespace quarnel::sqlobfuscate {
namespace {

class PlanWriter {
 public:
  explicit PlanWriter(const PlanOptions& opts)
      : opts_(opts),
        keep_(opts.keep_keys.begin(), opts.keep_keys.end()),
        sql_(opts.sql_keys.begin(), opts.sql_keys.end()) {}

  // Recursion is bounded by the parser's depth limit.
  void Write(simdjson::dom::element e) {
    switch (e.type()) {
      case simdjson::dom::element_type::ARRAY: {
        out_.push_back('[');
        bool first = true;
        const simdjson::dom::array items = e.get_array().value_unsafe();
        for (simdjson::dom::element child : items) {
          if (!first) out_.push_back(',');
          first = false;
          Write(child);
        }
        out_.push_back(']');
        return;
      }
      case simdjson::dom::element_type::OBJECT: {
        out_.push_back('{');
        bool first = true;
        const simdjson::dom::object fields = e.get_object().value_unsafe();
        for (simdjson::dom::key_value_pair field : fields) {
          if (!first) out_.push_back(',');
          first = false;
          AppendJsonString(out_, field.key);
          out_.push_back(':');
          // Keep keys win over SQL keys. With walk_kept_containers set, {"table": {"rows": 10}}
          // under keep key "table" is not flat and comes out as {"rows":"?"}; without it the
          // object is copied.
          if (keep_.contains(field.key) && (!opts_.walk_kept_containers || Flat(field.value))) {
            out_.append(simdjson::minify(field.value));
          } else if (sql_.contains(field.key) && field.value.is_string()) {
            auto sql = Obfuscate(field.value.get_string().value_unsafe(), opts_.sql);
            AppendJsonString(out_, sql.ok() ? std::string_view(*sql) : std::string_view("?"));
          } else {
            // An array under a SQL key also lands here, so its strings become "?" without being
            // read as SQL.
            Write(field.value);
          }
        }
        out_.push_back('}');
        return;
      }
      default: out_.append("\"?\"");
    }
  }

  // Moves the buffer out, so call it once, after Write.
  std::string Take() { return std::move(out_); }

  // A scalar, or an array of scalars.
  static bool Flat(simdjson::dom::element e) {
    if (e.is_object()) return false;
    if (!e.is_array()) return true;
    const simdjson::dom::array items = e.get_array().value_unsafe();
    for (simdjson::dom::element child : items) {
      if (child.is_object() || child.is_array()) return false;
    }
    return true;
  }

 private:
  const PlanOptions& opts_;
  // Both sets view strings owned by the PlanOptions, which must outlive the writer.
  std::unordered_set<std::string_view> keep_;
  std::unordered_set<std::string_view> sql_;
  std::string out_;
};

}  // namespace

Result<std::string> ObfuscatePlan(std::string_view json, const PlanOptions& opts) {
  if (json.empty()) return std::string();
  simdjson::dom::parser parser;
  // Sets the depth limit before parsing, which is what bounds the recursion in Write.
  if (auto err = parser.allocate(json.size(), kMaxPlanDepth); err != simdjson::SUCCESS) {
    return Errorf("malformed JSON plan: {}", simdjson::error_message(err));
  }
  // simdjson reads past the end of its input, so it needs a padded copy.
  const simdjson::padded_string padded(json);
  simdjson::dom::element root;
  if (auto err = parser.parse(padded).get(root); err != simdjson::SUCCESS) {
    if (err == simdjson::DEPTH_ERROR) return Errorf("JSON plan nested deeper than {} levels", kMaxPlanDepth);
    return Errorf("malformed JSON plan: {}", simdjson::error_message(err));
  }
  PlanWriter w(opts);
  w.Write(root);
  return w.Take();
}

}  // namespace quarnel::sqlobfuscate
