/*
 * Builds the errors of the log library and reads facts back out of wrapped ones. AgentError
 * renders its description and details either as text or as log fields, both from the same shared
 * map. NotTakenError pairs a cause with a wait; it stays private here, so other code makes one
 * through NotTakenFor and gets the wait back through ReadAgainAfter.
 */
#include "lumbra/lumbraerrors/errors.h"

#include <algorithm>
#include <cstdint>

#include "internal/base/plain.h"

namespace quarnel::lumbraerrors {

namespace {

void AddPairs(ErrorDetails& details, std::initializer_list<std::string_view> key_values) {
  const std::string_view* kv = key_values.begin();
  // Testing i + 1 keeps both reads in range: {"k", "v", "x"} stores k=v at i = 0 and stops at i =
  // 2, since 3 < 3 is false. An empty list stops at once.
  for (size_t i = 0; i + 1 < key_values.size(); i += 2) details.insert_or_assign(std::string(kv[i]), kv[i + 1]);
}

}  // namespace

std::string AgentError::Message() const {
  if (details_->empty()) return description_;
  std::string out = description_;
  out += ": {";
  bool first = true;
  for (const auto& [k, v] : *details_) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, k, kJsonWebStyle);
    out.push_back(':');
    AppendJsonString(out, v, kJsonWebStyle);
  }
  out.push_back('}');
  return out;
}

// Can be const because constness covers the shared pointer and not the map it points to.
void AgentError::AddDetails(std::initializer_list<std::string_view> key_values) const {
  AddPairs(*details_, key_values);
}

Fields AgentError::LogFields() const {
  Fields out;
  out.push_back({"description", description_});
  if (!suggestion_.empty()) out.push_back({"suggestion", suggestion_});
  if (!details_->empty()) {
    Plain::Map m;
    for (const auto& [k, v] : *details_) m.emplace(k, v);
    out.push_back({"details", std::move(m)});
  }
  return out;
}

Error NewError(std::string description, std::string suggestion, std::initializer_list<std::string_view> key_values) {
  auto details = std::make_shared<ErrorDetails>();
  AddPairs(*details, key_values);
  return Error::Make<AgentError>(std::move(description), std::move(suggestion), std::move(details));
}

Error WithDetails(const Error& err, std::initializer_list<std::string_view> key_values) {
  if (const AgentError* found = As<AgentError>(err)) {
    found->AddDetails(key_values);
    // The copy takes the same details pointer, so the new pairs also appear in the error passed
    // in.
    return Error::Make<AgentError>(*found);
  }
  return NewError(err.Message(), {}, key_values);
}

Error ErrNotTaken() {
  static const Error err = Error::Sentinel("the pipeline did not take the entries: they are read again");
  return err;
}

namespace {

class NotTakenError final : public ErrorBase {
 public:
  NotTakenError(std::chrono::nanoseconds wait, Error cause) : wait_(wait), cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  // Lists the sentinel beside the cause, so a search through the wrapped errors reaches both.
  std::vector<Error> Unwrap() const override { return {ErrNotTaken(), cause_}; }
  std::chrono::nanoseconds Wait() const { return wait_; }

 private:
  std::chrono::nanoseconds wait_;
  Error cause_;
};

// Walks the whole error tree and keeps the maximum: a 2s error around a 5s one gives 5s. An empty
// error ends its branch.
void LongestWait(const Error& err, std::chrono::nanoseconds& longest) {
  if (!err) return;
  if (const auto* n = dynamic_cast<const NotTakenError*>(err.get())) longest = std::max(longest, n->Wait());
  for (const Error& child : err.get()->Unwrap()) LongestWait(child, longest);
}

}  // namespace

Error NotTakenFor(std::chrono::nanoseconds wait, const Error& cause) {
  // An empty cause is replaced by the sentinel, because Message() takes its text from the cause.
  return Error::Make<NotTakenError>(wait, cause ? cause : ErrNotTaken());
}

std::chrono::nanoseconds ReadAgainAfter(const Error& err) {
  std::chrono::nanoseconds longest{0};
  LongestWait(err, longest);
  return longest;
}

}  // namespace quarnel::lumbraerrors
