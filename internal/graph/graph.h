// A small directed graph whose nodes are keyed by signed 64-bit IDs, with a
// topological sort (plain and stabilised by an ordering function) and the
// listing of elementary cycles.
//
// Nodes are caller-defined objects implementing Node; the graph holds them by
// shared pointer, so a caller gets its own node back (and may downcast it)
// from every query. Self-loops are allowed and count as cycles.
//
// Iteration order: Nodes() yields nodes in the order they were first added
// (by AddNode or SetEdge); From() and To() yield neighbours in the order their
// edges were set. Nothing outside this library should rely on that order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/error.h"

namespace quarnel::graph {

// A graph node; its ID is its key in the graph and must not change while the
// node is held by a graph.
class Node {
 public:
  virtual ~Node() = default;
  virtual int64_t ID() const = 0;
};

using NodePtr = std::shared_ptr<Node>;

struct Edge {
  NodePtr from;
  NodePtr to;
};

class Directed {
 public:
  // Adds n. Adding a node the graph already holds (the same object) changes
  // nothing; a different node with an ID already in use is refused with
  // "node ID collision: <id>". A null node is a misuse.
  Error AddNode(NodePtr n);

  // Sets the edge from -> to, adding either end that is not held yet. Setting
  // an edge that exists changes nothing. Fails, changing nothing, when either
  // end collides with a different node of the same ID. from == to sets a
  // self-loop.
  Error SetEdge(NodePtr from, NodePtr to);

  // Removes the node with the given ID and every edge to or from it; nothing
  // when the graph does not hold it. Other nodes keep their relative order.
  void RemoveNode(int64_t id);

  // The node with the given ID, or null.
  NodePtr NodeWithID(int64_t id) const;
  bool Has(int64_t id) const { return index_.count(id) != 0; }

  std::size_t Size() const { return nodes_.size(); }
  std::vector<NodePtr> Nodes() const;
  std::vector<Edge> Edges() const;

  // The direct successors (From) and predecessors (To) of the node with the
  // given ID; empty when the node is not held.
  std::vector<NodePtr> From(int64_t id) const;
  std::vector<NodePtr> To(int64_t id) const;
  bool HasEdgeFromTo(int64_t from, int64_t to) const;

  // Index-based view used by the algorithms of this library.
  const NodePtr& At(std::size_t i) const { return nodes_[i]; }
  const std::vector<std::size_t>& Successors(std::size_t i) const { return out_[i]; }

 private:
  // Returns the index of n, adding it if needed; -1 on an ID collision.
  std::ptrdiff_t Intern(const NodePtr& n);
  Error CheckCollision(const NodePtr& n) const;

  std::vector<NodePtr> nodes_;
  std::unordered_map<int64_t, std::size_t> index_;
  std::vector<std::vector<std::size_t>> out_;
  std::vector<std::vector<std::size_t>> in_;
  struct PairHash {
    std::size_t operator()(const std::pair<std::size_t, std::size_t>& p) const {
      return std::hash<std::size_t>()(p.first * 0x9E3779B97F4A7C15ULL ^ p.second);
    }
  };
  std::unordered_set<std::pair<std::size_t, std::size_t>, PairHash> edges_;
};

// The error of a sort over a graph that cannot be ordered. It holds the
// graph's cyclic components: the strongly connected components with more
// than one node, and single nodes with a self-loop. Each component lists its
// nodes by ascending ID; components are ordered by their first node's ID.
//
// Text: "toposort: no topological ordering: cyclic components: [[1 2] [7]]"
// when the components hold 10 nodes or fewer in all, else
// "toposort: no topological ordering: <n> nodes in <k> cyclic components".
class Unorderable final : public ErrorBase {
 public:
  explicit Unorderable(std::vector<std::vector<NodePtr>> components) : components_(std::move(components)) {}
  std::string Message() const override;
  const std::vector<std::vector<NodePtr>>& Components() const { return components_; }

 private:
  std::vector<std::vector<NodePtr>> components_;
};

// Orders all nodes so that every node comes before its successors. Where the
// edges leave the order open the result follows the graph's iteration order.
// A graph with a cycle gives an Unorderable error.
Result<std::vector<NodePtr>> Sort(const Directed& g);

// A strict weak ordering of nodes.
using Less = std::function<bool(const Node&, const Node&)>;

// Like Sort, with a reproducible order: the result is the reverse of the
// order in which a depth-first walk finishes its nodes, where the walk takes
// its roots from the node list sorted by `less` and reversed, and visits the
// successors of each node sorted by `less` and reversed (skipping visited
// nodes). Nodes that no edge relates therefore come out in `less` order.
Result<std::vector<NodePtr>> SortStabilized(const Directed& g, const Less& less);

// Lists every elementary cycle of g. Each cycle lists its nodes along the
// edges and repeats its first node at the end ([a b a]; a self-loop is
// [a a]). Each cycle starts at its node with the lowest ID, and the cycles
// are listed by ascending start node, so the list is the same on every run.
// The number of elementary cycles can grow exponentially with the number of
// edges inside one strongly connected component.
std::vector<std::vector<NodePtr>> ElementaryCycles(const Directed& g);

}  // namespace quarnel::graph
