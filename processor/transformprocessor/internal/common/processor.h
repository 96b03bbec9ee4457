// What the four signal processors share: parsing their groups in order,
// the contexts that get a shared cache, and running the groups over a batch.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "processor/transformprocessor/internal/common/collections.h"

namespace quarnel::transformprocessor::common {

template <class Ptr>
struct ParsedContextStatements {
  Ptr consumer;
  bool shared_cache = false;
};

template <class Ptr>
struct ParsedGroups {
  std::vector<ParsedContextStatements<Ptr>> contexts;
  std::vector<ContextID> shared_cache_contexts;  // in first-use order, no repeats
};

// Every group parsed in order; the failures joined with "; ".
template <class Ptr>
Result<ParsedGroups<Ptr>> ParseGroups(const tsl::ParserCollection<Ptr>& pc,
                                      const std::vector<ContextStatements>& groups) {
  ParsedGroups<Ptr> out;
  std::vector<Error> errs;
  for (const ContextStatements& g : groups) {
    Result<Ptr> parsed = ParseContextStatements(pc, g);
    if (!parsed.ok()) {
      errs.push_back(parsed.error());
      continue;
    }
    out.contexts.push_back({std::move(parsed).value(), g.shared_cache});
  }
  if (!errs.empty()) return Join(errs, "; ");
  for (const auto& c : out.contexts) {
    if (!c.shared_cache) continue;
    ContextID id = c.consumer->Context();
    bool seen = false;
    for (const ContextID& s : out.shared_cache_contexts) seen = seen || s == id;
    if (!seen) out.shared_cache_contexts.push_back(std::move(id));
  }
  return out;
}

// A map per shared-cache context, made for one batch.
class SharedCaches {
 public:
  explicit SharedCaches(const std::vector<ContextID>& contexts);
  // The map of `context`; null when the context has none.
  tcommon::Map* For(const ContextID& context);

 private:
  struct Entry {
    std::string context;
    tdata::Owned<tcommon::Map> owner;
    tcommon::Map view;
  };
  std::vector<Entry> maps_;
};

// Runs the groups in order; the first failure is logged at error level as
// `failure` with the field "error" and returned, later groups not run.
template <class Ptr, class Consume>
Error RunGroups(const ParsedGroups<Ptr>& groups, const Logger& logger, std::string_view failure, Consume consume) {
  SharedCaches caches(groups.shared_cache_contexts);
  for (const auto& c : groups.contexts) {
    tcommon::Map* cache = c.shared_cache ? caches.For(c.consumer->Context()) : nullptr;
    if (Error err = consume(*c.consumer, cache)) {
      logger.Error(failure, {ErrorField(err)});
      return err;
    }
  }
  return {};
}

}  // namespace quarnel::transformprocessor::common
