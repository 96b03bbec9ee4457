// Scrape errors: a partial scrape error says that part of a scrape failed
// while the rest of its data is still good; ScrapeErrors gathers the
// errors of one scrape.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/base/error.h"

namespace quarnel::scrapererror {

// Its text is the wrapped error's text; Failed() counts the items lost.
class PartialScrapeError final : public ErrorBase {
 public:
  PartialScrapeError(Error err, int64_t failed) : err_(std::move(err)), failed_(failed) {}
  std::string Message() const override { return err_.Message(); }
  std::vector<Error> Unwrap() const override { return {err_}; }
  int64_t Failed() const { return failed_; }

 private:
  Error err_;
  int64_t failed_;
};

Error NewPartialScrapeError(Error err, int64_t failed);

// True when err is or wraps, at any depth, a partial scrape error.
bool IsPartialScrapeError(const Error& err);

// The errors of one scrape. The empty value is ready for use; not locked.
class ScrapeErrors {
 public:
  void Add(Error err) { errs_.push_back(std::move(err)); }
  // Appends a partial scrape error of err and failed and adds failed to the
  // count.
  void AddPartial(int64_t failed, Error err);
  // The errors combined ("; "); partial, with the count of AddPartial, when
  // any of them is partial.
  Error Combine() const;

 private:
  std::vector<Error> errs_;
  int64_t failed_scrape_count_ = 0;
};

}  // namespace quarnel::scrapererror
