#include "receiver/sqlserverreceiver/topquery.h"

#include <pugixml.hpp>

#include <algorithm>
#include <memory>

#include "internal/common/priorityqueue/heap.h"
#include "internal/common/priorityqueue/priorityqueue.h"
#include "internal/sqlobfuscate/sqlobfuscate.h"

namespace quarnel::sqlserverreceiver {

namespace {

// An empty text is no number here, which lets the segment checks refuse empty parts such as the
// middle of 1::0. The digits are never converted, so a long id cannot overflow.
bool AllDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

constexpr std::string_view kSpace = " \t\n\r\v\f";

std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// (before, after) of the one ":" of s, the part before all digits.
bool SplitTwoSegments(std::string_view s, std::string_view& a, std::string_view& b) {
  const size_t c = s.find(':');
  if (c == std::string_view::npos || c == 0 || c == s.size() - 1 || s.find(':', c + 1) != std::string_view::npos) {
    return false;
  }
  // Both outputs are written before the digit check, so they mean something only after a true
  // result.
  a = s.substr(0, c);
  b = s.substr(c + 1);
  return AllDigits(a);
}

// Drops the leading number: 5:1:104:0 leaves 1:104:0 in rest. The remainder is not checked here,
// and rest stays untouched on false.
bool SplitAfterFirstSegment(std::string_view s, std::string_view& rest) {
  const size_t c = s.find(':');
  if (c == std::string_view::npos || c == 0 || c == s.size() - 1) return false;
  if (!AllDigits(s.substr(0, c))) return false;
  rest = s.substr(c + 1);
  return true;
}

bool IsTwoNumericSegments(std::string_view s) {
  std::string_view a, b;
  return SplitTwoSegments(s, a, b) && AllDigits(b);
}

bool IsThreeNumericSegments(std::string_view s) {
  const size_t c1 = s.find(':');
  if (c1 == std::string_view::npos) return false;
  const size_t c2 = s.find(':', c1 + 1);
  if (c2 == std::string_view::npos || s.find(':', c2 + 1) != std::string_view::npos) return false;
  return AllDigits(s.substr(0, c1)) && AllDigits(s.substr(c1 + 1, c2 - c1 - 1)) && AllDigits(s.substr(c2 + 1));
}

uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  // Bytes are read as unsigned, so one above 127 is not sign-extended into the upper bits of the
  // hash.
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

bool PlanSqlAttribute(std::string_view name) {
  // A namespace prefix is cut off, so p:ParameterCompiledValue matches; the comparison is
  // case-sensitive.
  if (size_t c = name.rfind(':'); c != std::string_view::npos) name = name.substr(c + 1);
  return name == "StatementText" || name == "ConstValue" || name == "ScalarString" || name == "ParameterCompiledValue";
}

// The nesting depth of a plan's elements, read before the plan is parsed
// (so that a deep plan costs no tree); counts past the limit stop early.
// Comments, CDATA, processing instructions and declarations are skipped;
// quoted attribute values may hold ">".
size_t ElementDepth(std::string_view x, size_t limit) {
  size_t depth = 0, deepest = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i] != '<') continue;
    auto skip_to = [&](std::string_view end) {
      size_t e = x.find(end, i);
      // i stops on the last character of the terminator and the loop's increment steps past it;
      // without a terminator the scan ends.
      i = e == std::string_view::npos ? x.size() : e + end.size() - 1;
    };
    std::string_view rest = x.substr(i);
    if (rest.starts_with("<!--")) {
      skip_to("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      skip_to("]]>");
    } else if (rest.starts_with("<?")) {
      skip_to("?>");
    } else if (rest.starts_with("<!")) {
      skip_to(">");
    } else if (rest.starts_with("</")) {
      // A stray closing tag leaves depth at 0, where an unsigned decrement would wrap around.
      if (depth > 0) --depth;
      skip_to(">");
    } else {
      char quote = 0;
      size_t j = i + 1;
      for (; j < x.size(); ++j) {
        if (quote != 0) {
          if (x[j] == quote) quote = 0;
        } else if (x[j] == '"' || x[j] == '\'') {
          quote = x[j];
        } else if (x[j] == '>') {
          break;
        }
      }
      // A self-closed element adds no level, since no closing tag follows to take it off again; an
      // unterminated tag counts as opened.
      if (j >= x.size() || x[j - 1] != '/') {
        deepest = std::max(deepest, ++depth);
        if (deepest > limit) return deepest;
      }
      i = j;
    }
  }
  return deepest;
}

// pugixml may hand over the output in several chunks, so each one is appended.
struct StringWriter final : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

}  // namespace

std::string HexBytes(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

Delta CacheAndDiff(lru::Cache<std::string, int64_t>& cache, std::string_view query_hash, std::string_view plan_hash,
                   std::string_view procedure_id, std::string_view column, int64_t value) {
  if (value < 0) return {};
  std::string key;
  // Procedure "0" gets no prefix: the key is 01ab-02-execution_count, but
  // 1234-01ab-02-execution_count for procedure 1234.
  if (procedure_id != "0") key = std::string(procedure_id) + "-";
  key += HexBytes(query_hash) + "-" + HexBytes(plan_hash) + "-" + std::string(column);
  return CacheAndDiffKey(cache, key, value);
}

Delta CacheAndDiffKey(lru::Cache<std::string, int64_t>& cache, const std::string& key, int64_t value) {
  if (value < 0) return {};
  // The old value must be read before Add replaces it. Readings of 100, 250, 40 and 50 give
  // (false, 100), (true, 150), (true, 0) and (true, 10), because the drop to 40 becomes the new
  // base. A key the cache no longer holds counts as new.
  std::optional<int64_t> old = cache.Get(key);
  cache.Add(key, value);
  if (!old) return {false, value};
  if (*old < value) return {true, value - *old};
  return {true, 0};
}

std::vector<sqlquery::StringMap> SortRows(std::vector<sqlquery::StringMap> rows, const std::vector<int64_t>& priorities,
                                          uint64_t maximum) {
  std::vector<sqlquery::StringMap> out;
  if (rows.empty() || priorities.empty() || rows.size() != priorities.size() || maximum == 0) return out;
  using Item = priorityqueue::QueueItem<size_t, int64_t>;
  priorityqueue::PriorityQueue<size_t, int64_t> q;
  // The queue orders row indexes, so a row is moved only when it is picked. Init must order the
  // heap before the first Pop. Priorities 5, 40, 0, 7 with a maximum of 2 pick rows 1 and 3.
  for (size_t i = 0; i < rows.size(); ++i) q.items.push_back(std::make_shared<Item>(i, priorities[i], i));
  priorityqueue::heap::Init(q);
  while (q.Len() > 0 && out.size() < maximum) out.push_back(std::move(rows[priorityqueue::heap::Pop(q)->value]));
  return out;
}

Result<std::string> ObfuscateSQLString(std::string_view text) {
  sqlobfuscate::Options opts;
  opts.dialect = sqlobfuscate::Dialect::kMSSQL;
  opts.mode = sqlobfuscate::Mode::kObfuscateAndNormalize;
  opts.remove_format_chars = true;
  return sqlobfuscate::Obfuscate(text, opts);
}

Fields FailedTextFields(std::string_view text, const Error& err) {
  // Room for sixteen zero-padded hex digits and the terminating NUL.
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a(text)));
  return {{"length", std::to_string(text.size())}, {"fnv1a", std::string(hash)}, ErrorField(err)};
}

Result<std::string> ObfuscateXMLPlan(std::string_view plan, const Logger& logger) {
  if (plan.size() > kMaxPlanBytes)
    return Errorf("query plan of {} bytes is above the limit of {}", plan.size(), kMaxPlanBytes);
  if (ElementDepth(plan, kMaxPlanDepth) > kMaxPlanDepth) {
    return Errorf("query plan nested deeper than {} levels", kMaxPlanDepth);
  }
  pugi::xml_document doc;
  // The default flags drop comments, processing instructions, the declaration and the doctype, so
  // each is asked for to survive into the output.
  const unsigned opts = pugi::parse_default | pugi::parse_declaration | pugi::parse_comments | pugi::parse_pi |
                        pugi::parse_doctype;
  pugi::xml_parse_result parsed = doc.load_buffer(plan.data(), plan.size(), opts, pugi::encoding_auto);
  if (!parsed) return Errorf("query plan: {} at offset {}", parsed.description(), parsed.offset);
  // Iterative walk: depth bound, attributes rewritten, text trimmed.
  std::vector<std::pair<pugi::xml_node, size_t>> stack{{doc, 0}};
  std::vector<pugi::xml_node> empty;
  while (!stack.empty()) {
    // An explicit stack keeps the walk off the call stack. The document node is level 0 and the
    // root element level 1.
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (depth > kMaxPlanDepth) return Errorf("query plan nested deeper than {} levels", kMaxPlanDepth);
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      std::string_view v = Trim(node.value());
      if (v.empty()) {
        // Removed only after the walk, so the tree keeps its shape while the stack holds handles
        // into it.
        empty.push_back(node);
      } else {
        // v points into the node's own value and has no NUL at its trimmed end, so a terminated
        // copy is passed.
        node.set_value(std::string(v).c_str());
      }
      continue;
    }
    if (node.type() == pugi::node_element) {
      for (pugi::xml_attribute a : node.attributes()) {
        if (!PlanSqlAttribute(a.name()) || *a.value() == '\0') continue;
        Result<std::string> clean = ObfuscateSQLString(a.value());
        if (!clean.ok()) {
          logger.Warn("Unable to obfuscate SQL statement in query plan, redacting attribute",
                      {{"attr", std::string(a.name())}, ErrorField(clean.error())});
          a.set_value("?");
        } else {
          a.set_value(clean->c_str());
        }
      }
    }
    // Pushed last to first, so that nodes are popped in document order.
    for (pugi::xml_node c = node.last_child(); c; c = c.previous_sibling()) stack.emplace_back(c, depth + 1);
  }
  for (pugi::xml_node n : empty) n.parent().remove_child(n);
  StringWriter w;
  // format_no_declaration only suppresses a generated declaration; one parsed from the plan is a
  // node of the tree and is still written.
  doc.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return std::move(w.out);
}

std::pair<std::string, std::string> ParseWaitResource(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return {};
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view type = text.substr(0, colon);
  std::string_view rest = Trim(text.substr(colon + 1));
  // Cuts off what follows the first space: "5:720 (8194443284a0)" becomes "5:720".
  if (size_t blank = rest.find(' '); blank != std::string_view::npos) rest = rest.substr(0, blank);
  if (rest.empty()) return {};
  std::string_view id;
  // The leading number must be digits but is not returned, except for DATABASE, where it is the
  // id. KEY and FILE keep one number, RID three, PAGE and OBJECT two. Types match
  // case-sensitively.
  if (type == "KEY" || type == "FILE") {
    std::string_view a, b;
    if (!SplitTwoSegments(rest, a, b) || !AllDigits(b)) return {};
    id = b;
  } else if (type == "RID") {
    std::string_view r;
    if (!SplitAfterFirstSegment(rest, r) || !IsThreeNumericSegments(r)) return {};
    id = r;
  } else if (type == "PAGE" || type == "OBJECT") {
    std::string_view r;
    if (!SplitAfterFirstSegment(rest, r) || !IsTwoNumericSegments(r)) return {};
    id = r;
  } else if (type == "DATABASE") {
    if (!AllDigits(rest)) return {};
    id = rest;
  } else {
    return {};
  }
  return {std::string(type), std::string(id)};
}

std::string FormatSessionIDsParam(const std::set<int64_t>& ids) {
  std::string out;
  // The set iterates in ascending order without duplicates. An id is never an empty text, so out
  // is empty only before the first one.
  for (int64_t id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
  return out;
}

}  // namespace quarnel::sqlserverreceiver
