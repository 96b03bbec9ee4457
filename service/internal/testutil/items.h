// The data model's batches as the service's tests use them: a batch is a
// list of small integers, one item per integer (a log record, a span, a
// gauge data point, a profile sample), all in the first resource and scope
// entry. Items() reads them back in order, over every entry.
#pragma once

#include <string>
#include <vector>

#include "consumer/tdatabatch/tdatabatch.h"

namespace quarnel::service::testutil {

// A log record whose body is v.
inline void AppendItem(const tlog::Logs& b, int v) {
  if (b.ResourceLogs().Len() == 0) b.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty();
  b.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().AppendEmpty().Body().SetInt(v);
}
// A span named v.
inline void AppendItem(const ttrace::Traces& b, int v) {
  if (b.ResourceSpans().Len() == 0) b.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty();
  b.ResourceSpans().At(0).ScopeSpans().At(0).Spans().AppendEmpty().SetName(std::to_string(v));
}
// A gauge named "g" with one data point of value v.
inline void AppendItem(const tmetric::Metrics& b, int v) {
  if (b.ResourceMetrics().Len() == 0) b.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty();
  auto m = b.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().AppendEmpty();
  m.SetName("g");
  m.SetEmptyGauge().DataPoints().AppendEmpty().SetIntValue(v);
}
// A sample with the one value v, in the first profile.
inline void AppendItem(const tprofile::Profiles& b, int v) {
  if (b.ResourceProfiles().Len() == 0) {
    b.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles().AppendEmpty();
  }
  b.ResourceProfiles().At(0).ScopeProfiles().At(0).Profiles().At(0).Samples().AppendEmpty().Values().Append(int64_t{v});
}

inline std::vector<int> Items(const tlog::Logs& b) {
  std::vector<int> out;
  for (int i = 0; i < b.ResourceLogs().Len(); ++i) {
    auto sls = b.ResourceLogs().At(i).ScopeLogs();
    for (int j = 0; j < sls.Len(); ++j) {
      auto lrs = sls.At(j).LogRecords();
      for (int k = 0; k < lrs.Len(); ++k) out.push_back(static_cast<int>(lrs.At(k).Body().Int()));
    }
  }
  return out;
}
inline std::vector<int> Items(const ttrace::Traces& b) {
  std::vector<int> out;
  for (int i = 0; i < b.ResourceSpans().Len(); ++i) {
    auto sss = b.ResourceSpans().At(i).ScopeSpans();
    for (int j = 0; j < sss.Len(); ++j) {
      auto spans = sss.At(j).Spans();
      for (int k = 0; k < spans.Len(); ++k) out.push_back(std::stoi(std::string(spans.At(k).Name())));
    }
  }
  return out;
}
inline std::vector<int> Items(const tmetric::Metrics& b) {
  std::vector<int> out;
  for (int i = 0; i < b.ResourceMetrics().Len(); ++i) {
    auto sms = b.ResourceMetrics().At(i).ScopeMetrics();
    for (int j = 0; j < sms.Len(); ++j) {
      auto ms = sms.At(j).Metrics();
      for (int k = 0; k < ms.Len(); ++k) {
        auto dps = ms.At(k).Gauge().DataPoints();
        for (int d = 0; d < dps.Len(); ++d) out.push_back(static_cast<int>(dps.At(d).IntValue()));
      }
    }
  }
  return out;
}
inline std::vector<int> Items(const tprofile::Profiles& b) {
  std::vector<int> out;
  for (int i = 0; i < b.ResourceProfiles().Len(); ++i) {
    auto sps = b.ResourceProfiles().At(i).ScopeProfiles();
    for (int j = 0; j < sps.Len(); ++j) {
      auto ps = sps.At(j).Profiles();
      for (int k = 0; k < ps.Len(); ++k) {
        auto samples = ps.At(k).Samples();
        for (int s = 0; s < samples.Len(); ++s) out.push_back(static_cast<int>(samples.At(s).Values().At(0)));
      }
    }
  }
  return out;
}

// A new batch (one reference) holding the items.
template <class B>
B MakeBatch(const std::vector<int>& items = {}) {
  B b = consumer::BatchTraits<B>::New();
  for (int v : items) AppendItem(b, v);
  return b;
}

}  // namespace quarnel::service::testutil
