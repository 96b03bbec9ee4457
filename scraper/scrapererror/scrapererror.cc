/*
 * Builds and recognises partial scrape errors, and folds the errors of one scrape into a single
 * error that stays partial if a member was.
 */
#include "scraper/scrapererror/scrapererror.h"

namespace quarnel::scrapererror {

Error NewPartialScrapeError(Error err, int64_t failed) {
  return Error::Make<PartialScrapeError>(std::move(err), failed);
}

bool IsPartialScrapeError(const Error& err) { return As<PartialScrapeError>(err) != nullptr; }

void ScrapeErrors::AddPartial(int64_t failed, Error err) {
  errs_.push_back(NewPartialScrapeError(std::move(err), failed));
  failed_scrape_count_ += failed;
}

Error ScrapeErrors::Combine() const {
  bool partial = false;
  for (const Error& e : errs_) partial = IsPartialScrapeError(e) || partial;
  Error combined = Join(errs_, kErrorListSeparator);
  // The count sums only what AddPartial was given: 2 and 5 give 7, while a partial error passed to
  // Add contributes nothing.
  if (partial) return NewPartialScrapeError(combined, failed_scrape_count_);
  return combined;
}

}  // namespace quarnel::scrapererror
