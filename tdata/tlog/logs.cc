/*
 * Creates a logs batch over a new request record and its tree, and moves, copies and counts the
 * batch's content.
 */
#include "tdata/tlog/logs.h"

namespace quarnel::tlog {

std::string_view String(SeverityNumber n) {
  static constexpr std::string_view kNames[] = {
      "Unspecified", "Trace",  "Trace2", "Trace3", "Trace4", "Debug",  "Debug2", "Debug3", "Debug4",
      "Info",        "Info2",  "Info3",  "Info4",  "Warn",   "Warn2",  "Warn3",  "Warn4",  "Error",
      "Error2",      "Error3", "Error4", "Fatal",  "Fatal2", "Fatal3", "Fatal4"};
  auto i = static_cast<int32_t>(n);
  // Numbers outside 0 to 24 give an empty view and never index the table.
  return (i >= 0 && i <= 24) ? kNames[i] : std::string_view();
}

Logs NewLogs() {
  auto* root = tdata::NewExportLogsServiceRequest();
  return Logs(root, tdata::MakeTree(root));
}

void Logs::MoveTo(const Logs& dest) const {
  state_->AssertMutable();
  dest.state_->AssertMutable();
  // Copies of a Logs share orig_, so without this check a move onto itself would delete the
  // entries it is about to hand over.
  if (orig_ == dest.orig_) return;
  // Moved entries may point into the source tree's memory, so dest must hold that memory before it
  // takes them.
  tdata::AdoptMemory(dest.state_, state_);
  tdata::ReleaseBlocksExportLogsServiceRequest(dest.orig_, &dest.state_->GetArena());
  tdata::DeleteExportLogsServiceRequest(dest.orig_, false);
  dest.orig_->ResourceLogs = std::move(orig_->ResourceLogs);
  orig_->ResourceLogs.clear();
}

int64_t Logs::LogRecordCount() const {
  int64_t n = 0;
  for (const auto& rl : orig_->ResourceLogs) {
    for (const auto& sl : rl->ScopeLogs) n += static_cast<int64_t>(sl->LogRecords.size());
  }
  return n;
}

void Logs::CopyTo(const Logs& dest) const {
  dest.state_->AssertMutable();
  tdata::CopyExportLogsServiceRequest(dest.orig_, orig_, &dest.state_->GetArena());
}

}  // namespace quarnel::tlog
