// Test helpers of the file consumer: a persister in memory, a sink that
// collects what the consumer hands on, and small file helpers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "lumbra/entry/value.h"
#include "lumbra/operator/operator.h"

namespace quarnel::fileconsumer::testing {

class MemPersister final : public operators::Persister {
 public:
  // Applies the operations in order under one lock, so a Get sees a Set made earlier in the same
  // batch: Set k=1 then Get k gives "1". Results of Get are written back into the caller's ops.
  Error Batch(const Context&, std::vector<operators::Operation>& ops) override {
    std::lock_guard lock(mu_);
    ++batches;
    for (auto& op : ops) {
      if (op.kind == operators::Operation::Kind::Set) data[op.key] = op.value;
      if (op.kind == operators::Operation::Kind::Delete) data.erase(op.key);
      if (op.kind == operators::Operation::Kind::Get) op.value = data.count(op.key) ? data[op.key] : "";
    }
    return {};
  }
  Error Delete(const Context&, std::string_view key) override {
    std::lock_guard lock(mu_);
    data.erase(std::string(key));
    return {};
  }
  Result<std::string> Get(const Context&, std::string_view key) override {
    std::lock_guard lock(mu_);
    auto it = data.find(std::string(key));
    // A missing key gives an empty string and no error, as in Batch, so callers can't tell it from
    // a stored empty value.
    return it == data.end() ? std::string() : it->second;
  }
  Error Set(const Context&, std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    data[std::string(key)] = std::string(value);
    return {};
  }
  bool Lasting() const override { return lasting; }
  std::map<std::string, std::string> data;
  // Counts calls of Batch, not the operations in them; the single Get, Set and Delete leave it
  // alone.
  int batches = 0;
  bool lasting = false;  // stands for a storage extension's files

 private:
  std::mutex mu_;
};

// Collects tokens; safe for the reading tasks' concurrent calls.
struct Sink {
  struct Call {
    std::vector<std::string> tokens;
    entry::Map attributes;
    int64_t last_record_num = 0;
    std::vector<int64_t> offsets;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;
  std::vector<std::string> tokens;

  // The returned function keeps a pointer to this Sink, so the Sink must outlive the consumer that
  // calls it. Tokens are copied into strings because the views end with the call.
  auto Callback() {
    return [this](const Context&, std::span<const std::string_view> toks, const entry::Map& attrs, int64_t last,
                  std::span<const int64_t> offsets) {
      std::lock_guard lock(mu);
      // The offsets span is sized for the largest batch, so only the part for this batch is
      // copied: two tokens take three offsets, the last being where the next token would start.
      Call c{{toks.begin(), toks.end()}, attrs, last, {offsets.begin(), offsets.begin() + toks.size() + 1}};
      tokens.insert(tokens.end(), toks.begin(), toks.end());
      calls.push_back(std::move(c));
      cv.notify_all();
      return Error();
    };
  }
  std::vector<std::string> Tokens() {
    std::lock_guard lock(mu);
    return tokens;
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return tokens.size();
  }
  // Waits until at least n tokens came (or the time is up).
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // The result is the condition's final value: true at once if n tokens are already there, false
    // if the time ran out first.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return tokens.size() >= n; });
  }
};

inline void WriteFile(const std::string& path, std::string_view text) {
  // Empties an existing file in place. The stream closes on return, which flushes the text before
  // a test polls.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline void AppendFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

}  // namespace quarnel::fileconsumer::testing
