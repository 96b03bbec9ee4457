// Inference of the transform context of texts that name none: the context
// with the highest priority among the context names their paths begin
// with, provided its parser knows every function and enum symbol they use;
// otherwise a lower context that does. Parses the texts, binds nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"

namespace quarnel::tsl {

// What inference asks of one registered context.
struct InferenceCandidate {
  std::function<bool(std::string_view symbol)> has_enum_symbol;
  std::function<bool(std::string_view function)> has_function_name;
  // The other registered contexts whose parsers accept `name` as a path
  // context name, in registration order.
  std::function<std::vector<std::string>(std::string_view name)> get_lower_contexts;
};

// Context name to candidate; filled by the collection as it registers
// contexts, only read here.
using InferenceCandidates = std::map<std::string, std::shared_ptr<const InferenceCandidate>, std::less<>>;

class ContextInferrer {
 public:
  // An empty priority table takes the default order: log, exemplar,
  // datapoint, metric, spanevent, span, profile, scope,
  // instrumentation_scope, resource.
  ContextInferrer(Logger logger, std::shared_ptr<const InferenceCandidates> candidates,
                  std::map<std::string, int64_t, std::less<>> priority = {});

  // A context name, or empty when no path names one; the first parse error
  // of the texts, or the validation error of the chosen name.
  Result<std::string> Infer(const std::vector<std::string>& statements, const std::vector<std::string>& conditions,
                            const std::vector<std::string>& value_expressions) const;
  Result<std::string> InferFromStatements(const std::vector<std::string>& statements) const {
    return Infer(statements, {}, {});
  }
  Result<std::string> InferFromConditions(const std::vector<std::string>& conditions) const {
    return Infer({}, conditions, {});
  }

 private:
  int64_t Priority(std::string_view name) const;
  Error Validate(const std::string& name, const std::vector<std::string>& functions,
                 const std::vector<std::string>& enums) const;
  Result<std::string> FromLowerContexts(const std::string& name, const std::vector<std::string>& functions,
                                        const std::vector<std::string>& enums) const;

  Logger logger_;
  std::shared_ptr<const InferenceCandidates> candidates_;
  std::map<std::string, int64_t, std::less<>> priority_;
};

}  // namespace quarnel::tsl
