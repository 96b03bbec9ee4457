/*
 * Keeps a directed graph in numbered slots: nodes_ holds the nodes, index_ maps an ID to its slot,
 * out_ and in_ list neighbour slots in the order set, and edges_ holds the same edges as pairs for
 * quick lookup. These five must change together, which Intern and SetEdge see to; queries turn
 * slots back into node pointers.
 */
#include "internal/graph/graph.h"

#include <utility>

namespace quarnel::graph {

Error Directed::CheckCollision(const NodePtr& n) const {
  if (!n) Misuse("graph: null node");
  auto it = index_.find(n->ID());
  // Nodes are compared by pointer, so a second object with the same ID collides.
  if (it != index_.end() && nodes_[it->second] != n) {
    return Errorf("node ID collision: {}", n->ID());
  }
  return Error();
}

std::ptrdiff_t Directed::Intern(const NodePtr& n) {
  const int64_t id = n->ID();
  auto it = index_.find(id);
  // A known ID gives its slot without comparing objects, so callers run CheckCollision first.
  if (it != index_.end()) return static_cast<std::ptrdiff_t>(it->second);
  const std::size_t i = nodes_.size();
  nodes_.push_back(n);
  out_.emplace_back();
  in_.emplace_back();
  index_.emplace(id, i);
  return static_cast<std::ptrdiff_t>(i);
}

Error Directed::AddNode(NodePtr n) {
  if (Error err = CheckCollision(n)) return err;
  Intern(n);
  return Error();
}

Error Directed::SetEdge(NodePtr from, NodePtr to) {
  if (Error err = CheckCollision(from)) return err;
  // Both ends are checked before either is interned, so a collision at `to` does not leave `from`
  // behind.
  if (Error err = CheckCollision(to)) return err;
  const auto u = static_cast<std::size_t>(Intern(from));
  const auto v = static_cast<std::size_t>(Intern(to));
  // The set guards the lists against duplicates. A self-loop puts the slot into its own out_ and
  // in_.
  if (edges_.insert({u, v}).second) {
    out_[u].push_back(v);
    in_[v].push_back(u);
  }
  return Error();
}

void Directed::RemoveNode(int64_t id) {
  auto it = index_.find(id);
  if (it == index_.end()) return;
  const std::size_t gone = it->second;
  // Edges are saved as node pointers because slots shift: dropping slot 1 of three moves slot 2
  // down to 1.
  std::vector<Edge> kept;
  for (std::size_t u = 0; u < nodes_.size(); ++u) {
    if (u == gone) continue;
    for (std::size_t v : out_[u]) {
      if (v != gone) kept.push_back({nodes_[u], nodes_[v]});
    }
  }
  std::vector<NodePtr> nodes = std::move(nodes_);
  nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(gone));
  nodes_.clear();
  index_.clear();
  out_.clear();
  in_.clear();
  edges_.clear();
  // Nodes go in first, to keep their order. The edges then return grouped by source, so To() may
  // list predecessors in a new order.
  for (const NodePtr& n : nodes) Intern(n);
  for (const Edge& e : kept) (void)SetEdge(e.from, e.to);
}

NodePtr Directed::NodeWithID(int64_t id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : nodes_[it->second];
}

std::vector<NodePtr> Directed::Nodes() const { return nodes_; }

std::vector<Edge> Directed::Edges() const {
  std::vector<Edge> out;
  out.reserve(edges_.size());
  for (std::size_t u = 0; u < nodes_.size(); ++u) {
    for (std::size_t v : out_[u]) out.push_back({nodes_[u], nodes_[v]});
  }
  return out;
}

std::vector<NodePtr> Directed::From(int64_t id) const {
  std::vector<NodePtr> out;
  auto it = index_.find(id);
  if (it == index_.end()) return out;
  for (std::size_t v : out_[it->second]) out.push_back(nodes_[v]);
  return out;
}

std::vector<NodePtr> Directed::To(int64_t id) const {
  std::vector<NodePtr> out;
  auto it = index_.find(id);
  if (it == index_.end()) return out;
  for (std::size_t u : in_[it->second]) out.push_back(nodes_[u]);
  return out;
}

bool Directed::HasEdgeFromTo(int64_t from, int64_t to) const {
  auto a = index_.find(from);
  auto b = index_.find(to);
  if (a == index_.end() || b == index_.end()) return false;
  return edges_.count({a->second, b->second}) != 0;
}

}  // namespace quarnel::graph
