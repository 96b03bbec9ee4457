// Any sequence of records, flushes, reads and deletes of checkpoints keeps
// storage equal to a plain model: a flush writes, per key, the highest
// version recorded since the last flush unless the key was deleted after
// it was recorded; only decimal versions are ever stored.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/k8sinventory/checkpoint.h"

namespace inv = quarnel::k8sinventory;

namespace {

// In-memory storage whose calls all succeed, so an error from the checkpointer can't come from
// storage. The map is public because the fuzz loop compares its whole content with the model.
// Batch stores nothing, so a write sent through it would show up as a mismatch.
class MapClient final : public quarnel::storage::Client {
 public:
  std::map<std::string, std::string, std::less<>> data;
  quarnel::Error Batch(const quarnel::Context&, std::vector<quarnel::storage::Operation>&) override { return {}; }
  quarnel::Error Close(const quarnel::Context&) override { return {}; }
  quarnel::Error Delete(const quarnel::Context&, std::string_view key) override {
    data.erase(std::string(key));
    return {};
  }
  quarnel::Result<std::string> Get(const quarnel::Context&, std::string_view key) override {
    auto it = data.find(key);
    // A missing key reads as an empty string, not an error; the read step below expects the same.
    return it == data.end() ? std::string() : it->second;
  }
  quarnel::Error Set(const quarnel::Context&, std::string_view key, std::string_view value) override {
    data[std::string(key)] = std::string(value);
    return {};
  }
};

// The whole text must be one int64: "-5" passes, while "", "+5", "12a" and an overflowing number
// give nullopt.
std::optional<int64_t> Parse(std::string_view v) {
  int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto client = std::make_shared<MapClient>();
  inv::Checkpointer cp(client, quarnel::Logger::Nop());
  const quarnel::Context ctx = quarnel::Context::Background();
  const char* namespaces[] = {"", "default", "a.b"};
  std::map<std::string, std::string> pending, stored;
  // Two bytes must remain, so the length byte of a record is always in bounds; a lone last byte is
  // ignored.
  for (size_t i = 0; i + 1 < size;) {
    const uint8_t op = data[i++];
    const std::string ns = namespaces[op % 3];
    const std::string key = inv::CheckpointKey(ns, "events");
    // For example, op 7 picks "default" (7 % 3 = 1) and a read (7 / 3 = 2).
    switch ((op / 3) % 4) {
      case 0: {  // record a version of up to 8 bytes
        const size_t want = data[i++] % 9;
        size_t n = std::min<size_t>(want, size - i);
        std::string v(reinterpret_cast<const char*>(data + i), n);
        i += n;
        quarnel::Error err = cp.SetCheckpoint(ctx, ns, "events", v);
        std::optional<int64_t> parsed = Parse(v);
        // Aborts when both accept or both refuse: an error must come exactly with unparsable text.
        if (static_cast<bool>(err) == parsed.has_value()) std::abort();
        if (!parsed) break;
        auto it = pending.find(key);
        // Compared as numbers, so "10" replaces "9"; on a tie the first text stays, "7" over a
        // later "07".
        if (it == pending.end() || *Parse(it->second) < *parsed) pending[key] = v;
        break;
      }
      case 1:
        if (cp.Flush(ctx)) std::abort();
        // Overwrites even a higher stored version, since the maximum is kept only between flushes.
        for (auto& [k, v] : pending) stored[k] = v;
        pending.clear();
        break;
      case 2: {
        quarnel::Result<std::string> got = cp.GetCheckpoint(ctx, ns, "events");
        // Reads see flushed versions only, never pending ones.
        if (!got.ok() || *got != (stored.contains(key) ? stored[key] : "")) std::abort();
        break;
      }
      default:
        if (cp.DeleteCheckpoint(ctx, ns, "events")) std::abort();
        // Without this, the model's next flush would bring the deleted key back.
        pending.erase(key);
        stored.erase(key);
    }
    // Copied because the two maps' comparators differ, which makes them different types.
    std::map<std::string, std::string> have(client->data.begin(), client->data.end());
    if (have != stored) std::abort();
  }
  return 0;
}
