// Kinds of consumer errors, recognised through wrapping and joins:
//   permanent            retrying cannot succeed ("Permanent error: " + text)
//   downstream           arose further down the pipeline (text unchanged)
//   retryable with data  carries the part of the batch that failed
#pragma once

#include <utility>

#include "consumer/batch.h"
#include "internal/base/error.h"

namespace quarnel::consumererror {

class Permanent final : public ErrorBase {
 public:
  explicit Permanent(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return "Permanent error: " + err_.Message(); }
  std::vector<Error> Unwrap() const override { return {err_}; }

 private:
  Error err_;
};

class Downstream final : public ErrorBase {
 public:
  explicit Downstream(Error inner) : inner_(std::move(inner)) {}
  std::string Message() const override { return inner_.Message(); }
  std::vector<Error> Unwrap() const override { return {inner_}; }

 private:
  Error inner_;
};

// err must not be empty (MisuseError otherwise).
Error NewPermanent(Error err);
bool IsPermanent(const Error& err);
// err must not be empty (MisuseError otherwise).
Error NewDownstream(Error err);
bool IsDownstream(const Error& err);

// An error carrying the batch that failed.
template <typename B>
class Retryable final : public ErrorBase {
 public:
  Retryable(Error err, B value) : err_(std::move(err)), value_(std::move(value)) {}
  // The batch the error was made with (the same view, not a copy).
  const B& Data() const { return value_; }
  const Error& Err() const { return err_; }
  std::string Message() const override { return err_.Message(); }
  std::vector<Error> Unwrap() const override { return {err_}; }

 private:
  Error err_;
  B value_;
};

using Logs = Retryable<tlog::Logs>;
using Metrics = Retryable<tmetric::Metrics>;
using Traces = Retryable<ttrace::Traces>;
using Profiles = Retryable<tprofile::Profiles>;

template <typename B>
Error NewRetryable(Error err, B data) {
  if (!err) Misuse("consumererror: retryable error made without an error");
  return Error::Make<Retryable<B>>(std::move(err), std::move(data));
}
template <typename B = tlog::Logs>
Error NewLogs(Error err, std::type_identity_t<B> data) {
  return NewRetryable<B>(std::move(err), std::move(data));
}
template <typename B = tmetric::Metrics>
Error NewMetrics(Error err, std::type_identity_t<B> data) {
  return NewRetryable<B>(std::move(err), std::move(data));
}
template <typename B = ttrace::Traces>
Error NewTraces(Error err, std::type_identity_t<B> data) {
  return NewRetryable<B>(std::move(err), std::move(data));
}
template <typename B = tprofile::Profiles>
Error NewProfiles(Error err, std::type_identity_t<B> data) {
  return NewRetryable<B>(std::move(err), std::move(data));
}

}  // namespace quarnel::consumererror
