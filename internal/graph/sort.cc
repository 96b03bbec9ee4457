// Topological sorts and cycle listing. Every walk here is iterative, so deep
// graphs cannot exhaust the call stack.
#include <algorithm>
#include <numeric>

#include "internal/graph/graph.h"

namespace quarnel::graph {
namespace {

using Index = std::size_t;
using Component = std::vector<Index>;

bool HasSelfLoop(const Directed& g, Index v) {
  const auto& succ = g.Successors(v);
  return std::find(succ.begin(), succ.end(), v) != succ.end();
}

// Strongly connected components (Tarjan) of the subgraph induced by the nodes
// with keep[i] set (all nodes when keep is null), reached from `roots` in
// order. A search from one root emits that root's own component last. The
// working arrays are kept between runs, so that a run costs only what it
// visits.
class StrongComponents {
 public:
  explicit StrongComponents(const Directed& g)
      : g_(g), idx_(g.Size(), kUnset), low_(g.Size(), 0), on_stack_(g.Size(), 0) {}

  std::vector<Component> Run(const std::vector<char>* keep, const std::vector<Index>& roots) {
    auto kept = [&](Index i) { return keep == nullptr || (*keep)[i] != 0; };
    std::vector<Component> out;
    Index counter = 0;
    auto enter = [&](Index v) {
      idx_[v] = low_[v] = counter++;
      stack_.push_back(v);
      on_stack_[v] = 1;
      frames_.push_back({v, 0});
      touched_.push_back(v);
    };
    for (Index r : roots) {
      if (!kept(r) || idx_[r] != kUnset) continue;
      enter(r);
      while (!frames_.empty()) {
        const Index v = frames_.back().v;
        const auto& succ = g_.Successors(v);
        if (frames_.back().pos < succ.size()) {
          const Index w = succ[frames_.back().pos++];
          if (!kept(w)) continue;
          if (idx_[w] == kUnset) {
            enter(w);
          } else if (on_stack_[w]) {
            low_[v] = std::min(low_[v], idx_[w]);
          }
          continue;
        }
        frames_.pop_back();
        if (!frames_.empty()) {
          const Index parent = frames_.back().v;
          low_[parent] = std::min(low_[parent], low_[v]);
        }
        if (low_[v] == idx_[v]) {
          Component c;
          Index w;
          do {
            w = stack_.back();
            stack_.pop_back();
            on_stack_[w] = 0;
            c.push_back(w);
          } while (w != v);
          out.push_back(std::move(c));
        }
      }
    }
    for (Index v : touched_) idx_[v] = kUnset;
    touched_.clear();
    return out;
  }

 private:
  static constexpr Index kUnset = static_cast<Index>(-1);
  struct Frame {
    Index v;
    Index pos;
  };
  const Directed& g_;
  std::vector<Index> idx_, low_;
  std::vector<char> on_stack_;
  std::vector<Index> stack_, touched_;
  std::vector<Frame> frames_;
};

std::vector<Index> AllIndices(const Directed& g) {
  std::vector<Index> all(g.Size());
  std::iota(all.begin(), all.end(), Index{0});
  return all;
}

// The cyclic components of g, nodes by ascending ID, components by their
// first node's ID.
std::vector<std::vector<NodePtr>> CyclicComponents(const Directed& g) {
  std::vector<std::vector<NodePtr>> cyclic;
  for (Component& c : StrongComponents(g).Run(nullptr, AllIndices(g))) {
    if (c.size() == 1 && !HasSelfLoop(g, c.front())) continue;
    std::vector<NodePtr> nodes;
    nodes.reserve(c.size());
    for (Index i : c) nodes.push_back(g.At(i));
    std::sort(nodes.begin(), nodes.end(), [](const NodePtr& a, const NodePtr& b) { return a->ID() < b->ID(); });
    cyclic.push_back(std::move(nodes));
  }
  std::sort(cyclic.begin(), cyclic.end(),
            [](const auto& a, const auto& b) { return a.front()->ID() < b.front()->ID(); });
  return cyclic;
}

Result<std::vector<NodePtr>> DepthFirstOrder(const Directed& g, const Less* less) {
  if (auto cyclic = CyclicComponents(g); !cyclic.empty()) {
    return Error::Make<Unorderable>(std::move(cyclic));
  }
  auto arrange = [&](std::vector<Index> list) {
    if (less != nullptr) {
      std::stable_sort(list.begin(), list.end(), [&](Index a, Index b) { return (*less)(*g.At(a), *g.At(b)); });
      std::reverse(list.begin(), list.end());
    }
    return list;
  };

  const Index n = g.Size();
  std::vector<char> visited(n, 0);
  std::vector<Index> finished;
  finished.reserve(n);
  struct Frame {
    Index v;
    std::vector<Index> next;
    Index pos;
  };
  std::vector<Frame> frames;
  auto enter = [&](Index v) {
    visited[v] = 1;
    frames.push_back({v, arrange(g.Successors(v)), 0});
  };

  for (Index r : arrange(AllIndices(g))) {
    if (visited[r]) continue;
    enter(r);
    while (!frames.empty()) {
      Frame& f = frames.back();
      if (f.pos < f.next.size()) {
        const Index w = f.next[f.pos++];
        if (!visited[w]) enter(w);  // may invalidate f
        continue;
      }
      finished.push_back(f.v);
      frames.pop_back();
    }
  }

  std::vector<NodePtr> out;
  out.reserve(n);
  for (auto it = finished.rbegin(); it != finished.rend(); ++it) out.push_back(g.At(*it));
  return out;
}

}  // namespace

std::string Unorderable::Message() const {
  std::size_t nodes = 0;
  for (const auto& c : components_) nodes += c.size();
  if (nodes > 10) {
    return fmt::format("toposort: no topological ordering: {} nodes in {} cyclic components", nodes,
                       components_.size());
  }
  std::string text = "toposort: no topological ordering: cyclic components: [";
  for (std::size_t i = 0; i < components_.size(); ++i) {
    if (i > 0) text += ' ';
    text += '[';
    for (std::size_t j = 0; j < components_[i].size(); ++j) {
      if (j > 0) text += ' ';
      text += std::to_string(components_[i][j]->ID());
    }
    text += ']';
  }
  text += ']';
  return text;
}

Result<std::vector<NodePtr>> Sort(const Directed& g) { return DepthFirstOrder(g, nullptr); }

Result<std::vector<NodePtr>> SortStabilized(const Directed& g, const Less& less) {
  if (!less) return DepthFirstOrder(g, nullptr);
  return DepthFirstOrder(g, &less);
}

// Johnson's algorithm. The cycles whose lowest node is s lie in the strong
// component of s within the subgraph of nodes whose ID is not below s's.
// Each strong component of the whole graph is searched on its own; inside
// one, the next start node is the lowest node of a cyclic component of what
// is left, so nodes on no remaining cycle cost nothing more.
std::vector<std::vector<NodePtr>> ElementaryCycles(const Directed& g) {
  std::vector<std::vector<NodePtr>> cycles;
  std::vector<Index> start_rank;  // rank of each cycle's start node
  const Index n = g.Size();
  std::vector<Index> by_id = AllIndices(g);
  std::sort(by_id.begin(), by_id.end(), [&](Index a, Index b) { return g.At(a)->ID() < g.At(b)->ID(); });
  std::vector<Index> rank(n);
  for (Index k = 0; k < n; ++k) rank[by_id[k]] = k;
  auto by_rank = [&](Index a, Index b) { return rank[a] < rank[b]; };

  std::vector<char> keep(n, 0);
  std::vector<char> in_comp(n, 0);
  std::vector<char> blocked(n, 0);
  std::vector<std::vector<Index>> b_lists(n);
  std::vector<std::vector<Index>> adj(n);

  auto unblock = [&](Index u) {
    std::vector<Index> work{u};
    blocked[u] = 0;
    while (!work.empty()) {
      Index x = work.back();
      work.pop_back();
      for (Index w : b_lists[x]) {
        if (blocked[w]) {
          blocked[w] = 0;
          work.push_back(w);
        }
      }
      b_lists[x].clear();
    }
  };

  // Lists the cycles through s inside comp (which holds s).
  auto circuits = [&](Index s, const Component& comp) {
    for (Index v : comp) in_comp[v] = 1;
    for (Index v : comp) {
      adj[v].clear();
      for (Index w : g.Successors(v)) {
        if (in_comp[w]) adj[v].push_back(w);
      }
      std::sort(adj[v].begin(), adj[v].end(), by_rank);
      blocked[v] = 0;
      b_lists[v].clear();
    }
    struct Frame {
      Index v;
      Index pos;
      bool found;
    };
    std::vector<Frame> frames{{s, 0, false}};
    std::vector<Index> path{s};
    blocked[s] = 1;
    while (!frames.empty()) {
      const Index v = frames.back().v;
      if (frames.back().pos < adj[v].size()) {
        const Index w = adj[v][frames.back().pos++];
        if (w == s) {
          std::vector<NodePtr> cycle;
          cycle.reserve(path.size() + 1);
          for (Index p : path) cycle.push_back(g.At(p));
          cycle.push_back(g.At(s));
          cycles.push_back(std::move(cycle));
          start_rank.push_back(rank[s]);
          frames.back().found = true;
        } else if (!blocked[w]) {
          blocked[w] = 1;
          path.push_back(w);
          frames.push_back({w, 0, false});
        }
        continue;
      }
      const bool found = frames.back().found;
      if (found) {
        unblock(v);
      } else {
        for (Index w : adj[v]) {
          auto& bl = b_lists[w];
          if (std::find(bl.begin(), bl.end(), v) == bl.end()) bl.push_back(v);
        }
      }
      frames.pop_back();
      path.pop_back();
      if (found && !frames.empty()) frames.back().found = true;
    }
    for (Index v : comp) in_comp[v] = 0;
  };

  StrongComponents scc(g);
  for (Component& top : scc.Run(nullptr, AllIndices(g))) {
    if (top.size() == 1 && !HasSelfLoop(g, top.front())) continue;
    std::sort(top.begin(), top.end(), by_rank);
    for (Index v : top) keep[v] = 1;
    while (true) {
      // The cyclic component of the remaining nodes with the lowest node.
      const Component* best = nullptr;
      Index best_start = 0;
      std::vector<Component> parts = scc.Run(&keep, top);
      for (const Component& c : parts) {
        if (c.size() == 1 && !HasSelfLoop(g, c.front())) continue;
        Index low = *std::min_element(c.begin(), c.end(), by_rank);
        if (best == nullptr || rank[low] < rank[best_start]) {
          best = &c;
          best_start = low;
        }
      }
      if (best == nullptr) break;
      circuits(best_start, *best);
      // Every node up to the start is on no further cycle.
      for (Index v : top) {
        if (rank[v] <= rank[best_start]) keep[v] = 0;
      }
    }
    for (Index v : top) keep[v] = 0;
  }

  // Components were searched one at a time: merge by start node.
  std::vector<Index> order(cycles.size());
  std::iota(order.begin(), order.end(), Index{0});
  std::stable_sort(order.begin(), order.end(), [&](Index a, Index b) { return start_rank[a] < start_rank[b]; });
  std::vector<std::vector<NodePtr>> out;
  out.reserve(cycles.size());
  for (Index i : order) out.push_back(std::move(cycles[i]));
  return out;
}

}  // namespace quarnel::graph
