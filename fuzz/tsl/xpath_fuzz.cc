// XPath over arbitrary XML: the first line is a query, the rest a document.
// Whatever parses is selected from, written, edited (nested selections
// removed together) and written again, within the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "tsl/tslfuncs/internal/xpath/xpath.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarnel::tsl::xpath;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view query = in.substr(0, nl);
  const std::string_view text = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  const Limits limits{.max_depth = 200, .max_bytes = 1 << 20};
  std::unique_ptr<Query> q;
  std::unique_ptr<Document> d;
  if (Query::Compile(query, q) || Document::Parse(text, limits, d)) return 0;
  std::vector<Node> nodes;
  if (d->Select(*q, nodes)) return 0;
  std::string out;
  (void)d->WriteChildren(d->Root(), out);
  if (out.size() > limits.max_bytes + 64 * 1024) std::abort();
  for (const Node& n : nodes) {
    if (n.kind() == Kind::kElement || n.kind() == Kind::kDocument) (void)d->AppendCopies(n, *d);
  }
  if (!d->Select(*q, nodes)) d->RemoveAll(nodes);
  out.clear();
  (void)d->WriteChildren(d->Root(), out);
  return 0;
}
