/*
 * Creates the root of a batch, moves or copies its whole tree into another batch, and counts
 * profiles and samples by walking the nested lists on each call.
 */
#include "tdata/tprofile/profiles.h"

#include <utility>

namespace quarnel::tprofile {

Profiles NewProfiles() {
  auto* root = tdata::NewExportProfilesServiceRequest();
  return Profiles(root, tdata::MakeTree(root));
}

void Profiles::MoveTo(const Profiles& dest) const {
  state_->AssertMutable();
  dest.state_->AssertMutable();
  // Has to come before the release below, which for a batch moved onto itself would drop the very
  // content being moved.
  if (orig_ == dest.orig_) return;
  tdata::AdoptMemory(dest.state_, state_);
  tdata::ReleaseBlocksExportProfilesServiceRequest(dest.orig_, &dest.state_->GetArena());
  tdata::DeleteExportProfilesServiceRequest(dest.orig_, false);
  // Swaps the records' contents, not the pointers, so each batch keeps its own root and the source
  // receives dest's emptied one.
  std::swap(*orig_, *dest.orig_);
}

void Profiles::CopyTo(const Profiles& dest) const {
  dest.state_->AssertMutable();
  tdata::CopyExportProfilesServiceRequest(dest.orig_, orig_, &dest.state_->GetArena());
}

int64_t Profiles::SampleCount() const {
  int64_t n = 0;
  for (const auto& rp : orig_->ResourceProfiles) {
    for (const auto& sp : rp->ScopeProfiles) {
      for (const auto& p : sp->Profiles) n += static_cast<int64_t>(p->Samples.size());
    }
  }
  return n;
}

int64_t Profiles::ProfileCount() const {
  int64_t n = 0;
  for (const auto& rp : orig_->ResourceProfiles) {
    for (const auto& sp : rp->ScopeProfiles) n += static_cast<int64_t>(sp->Profiles.size());
  }
  return n;
}

}  // namespace quarnel::tprofile
