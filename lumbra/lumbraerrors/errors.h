// AgentError: the log library's error, with a description for the user, an
// optional suggestion and named details (operator id, type, field ...).
//
// Its text is the description, followed by ": " and the details as a JSON
// object with sorted keys when there are any; the suggestion is never part
// of the text. Copies share one details map: a detail added through one copy
// is seen through every other, so details must only be added by the task
// that made the error.
//
//   Error err = NewError("missing required field", "set it", {"operator_id", "x"});
//   return WithDetails(err, {"operator_type", "json_parser"});
#pragma once

#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/log.h"

namespace quarnel::lumbraerrors {

using ErrorDetails = std::map<std::string, std::string, std::less<>>;

class AgentError : public ErrorBase {
 public:
  AgentError(std::string description, std::string suggestion, std::shared_ptr<ErrorDetails> details)
      : description_(std::move(description)), suggestion_(std::move(suggestion)), details_(std::move(details)) {}

  std::string Message() const override;

  const std::string& Description() const { return description_; }
  const std::string& Suggestion() const { return suggestion_; }
  const ErrorDetails& Details() const { return *details_; }

  // Adds key/value pairs to the shared details map (a later pair wins; a
  // last unpaired key is ignored).
  void AddDetails(std::initializer_list<std::string_view> key_values) const;

  // The structured log form: "description", then "suggestion" when not
  // empty, then "details" as an object when there are any.
  Fields LogFields() const;

 private:
  std::string description_;
  std::string suggestion_;
  std::shared_ptr<ErrorDetails> details_;
};

// An AgentError with the details built from key/value texts.
Error NewError(std::string description, std::string suggestion = {},
               std::initializer_list<std::string_view> key_values = {});

// Adds the details to the first AgentError found in err (err itself, then
// what it wraps, depth first) and returns that AgentError alone, without the
// text of the wrappers around it; without one, a new AgentError whose
// description is err's text. err must not be empty.
Error WithDetails(const Error& err, std::initializer_list<std::string_view> key_values);

// The pipeline did not take the entries an input wrote (it refused them
// and a stop ended the wait for room), and the input reads them again: it
// keeps its position before them. Compared with Is().
Error ErrNotTaken();

// ErrNotTaken with the wait the input lets pass before it reads the entries
// again: the pipeline refused them for now (the memory limiter, a full
// queue) and the input let go of them rather than hold them while it waits.
// Its text is the cause's; Is(err, ErrNotTaken()) and Is(err, cause) hold.
Error NotTakenFor(std::chrono::nanoseconds wait, const Error& cause);
// The longest wait of a NotTakenFor error in err; zero when there is none.
std::chrono::nanoseconds ReadAgainAfter(const Error& err);

}  // namespace quarnel::lumbraerrors
