/*
 * Implements the header list, query lookup and plain error reply that handlers use, and wraps
 * functions as handlers. Header fields stay in one vector in the order added, and lookups scan it
 * ignoring case, so repeated names and their spelling are kept.
 */
#include "internal/httpserver/handler.h"

#include <algorithm>

#include "internal/base/ascii.h"
#include "internal/base/query_escape.h"

namespace quarnel::nethttp {

namespace {

// The never_blocks flag is only the maker's promise; nothing here checks it.
class FuncHandler final : public Handler {
 public:
  FuncHandler(HandlerFunc fn, bool never_blocks) : fn_(std::move(fn)), never_blocks_(never_blocks) {}
  void ServeHTTP(ResponseWriter& w, ServerRequest& r) override { fn_(w, r); }
  bool NeverBlocks() const override { return never_blocks_; }

 private:
  HandlerFunc fn_;
  bool never_blocks_;
};

}  // namespace

// The view points into the stored field and lasts only until the fields change. An empty value
// looks like an absent one; Has tells them apart.
std::string_view HeaderFields::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (AsciiEqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string> HeaderFields::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (AsciiEqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool HeaderFields::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return AsciiEqualFold(f.first, name); });
}

// The new field goes to the end, not to the old one's place. value must not be a view into these
// fields, as Del runs first.
void HeaderFields::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void HeaderFields::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void HeaderFields::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return AsciiEqualFold(f.first, name); });
}

std::map<std::string, std::vector<std::string>> HeaderFields::ToMap() const {
  std::map<std::string, std::vector<std::string>> out;
  // Holds the first spellings, which are the map's keys: "Accept: a" then "accept: b" gives
  // "Accept" with a and b.
  std::vector<std::string> order;
  for (const Field& f : fields_) {
    const std::string& k = f.first;
    const std::string& v = f.second;
    // Group by the first spelling of each name.
    auto it = std::find_if(order.begin(), order.end(), [&](const std::string& n) { return AsciiEqualFold(n, k); });
    if (it == order.end()) {
      order.push_back(k);
      out[k].push_back(v);
    } else {
      out[*it].push_back(v);
    }
  }
  return out;
}

// For "a=1&b&a=2", the name a gives "1" and "2", and b gives one empty value. Names are compared
// after decoding, with regard to case.
std::vector<std::string> ServerRequest::QueryValues(std::string_view name) const {
  std::vector<std::string> out;
  std::string_view q = raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    // Split at the first '=', so "x=1=2" has the value "1=2".
    size_t eq = part.find('=');
    std::string key;
    std::string value;
    // A parameter that cannot be decoded is skipped and the rest are still read.
    if (!QueryUnescape(part.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !QueryUnescape(part.substr(eq + 1), value)) continue;
    if (key == name) out.push_back(std::move(value));
  }
  return out;
}

HandlerPtr MakeHandler(HandlerFunc fn) { return std::make_shared<FuncHandler>(std::move(fn), false); }

HandlerPtr MakeNonBlockingHandler(HandlerFunc fn) { return std::make_shared<FuncHandler>(std::move(fn), true); }

void PlainError(ResponseWriter& w, std::string_view message, int status) {
  HeaderFields& h = w.Headers();
  // A length set earlier would describe another body. The fields must be changed before
  // WriteHeader, which fixes them; if the head has already gone, only the text below is still
  // added to the response.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string text(message);
  text.push_back('\n');
  (void)w.Write(text);  // a gone peer has nobody to tell
}

}  // namespace quarnel::nethttp
