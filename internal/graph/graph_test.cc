/*
 * Tests the graph container, both topological sorts and the cycle listing. Builder makes graphs
 * from bare IDs and the IDs helpers turn results back into numbers, so cases can be written as
 * integer tables. Where several orders are valid, ExpectTopological checks the property instead of
 * one order; the stabilised sort is also compared with exact orders. Random tests use fixed seeds,
 * and cycles are compared with a slow reference enumeration.
 */
#include "internal/graph/graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

namespace quarnel::graph {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The ID is fixed by the test, and the receiver flag is read by StartLess alone.
struct TestNode final : Node {
  TestNode(int64_t id, bool receiver = false) : id(id), receiver(receiver) {}
  int64_t ID() const override { return id; }
  int64_t id;
  bool receiver;
};

std::shared_ptr<TestNode> N(int64_t id, bool receiver = false) { return std::make_shared<TestNode>(id, receiver); }

std::vector<int64_t> IDs(const std::vector<NodePtr>& nodes) {
  std::vector<int64_t> out;
  for (const auto& n : nodes) out.push_back(n->ID());
  return out;
}

std::vector<std::vector<int64_t>> IDs(const std::vector<std::vector<NodePtr>>& lists) {
  std::vector<std::vector<int64_t>> out;
  for (const auto& l : lists) out.push_back(IDs(l));
  return out;
}

// Builds a graph from edges between nodes named by ID (nodes created on use).
struct Builder {
  Directed g;
  // Keeps the object made for each ID, since handing the graph a fresh object with a used ID would
  // be a collision.
  std::map<int64_t, std::shared_ptr<TestNode>> nodes;
  std::shared_ptr<TestNode> Get(int64_t id, bool receiver = false) {
    auto& n = nodes[id];
    // The receiver flag counts only when the node is first made, so receivers must be added with
    // Add before an edge names them.
    if (!n) n = N(id, receiver);
    return n;
  }
  Builder& Edge(int64_t a, int64_t b) {
    // An Error converts to true when it holds a failure, so EXPECT_FALSE means success.
    EXPECT_FALSE(g.SetEdge(Get(a), Get(b)));
    return *this;
  }
  Builder& Add(int64_t a, bool receiver = false) {
    EXPECT_FALSE(g.AddNode(Get(a, receiver)));
    return *this;
  }
};

void ExpectTopological(const Directed& g, const std::vector<NodePtr>& order) {
  ASSERT_EQ(order.size(), g.Size());
  std::map<int64_t, std::size_t> pos;
  for (std::size_t i = 0; i < order.size(); ++i) pos[order[i]->ID()] = i;
  // Equal length together with distinct IDs shows that no node is missing or repeated.
  ASSERT_EQ(pos.size(), order.size()) << "a node appears twice";
  for (const Edge& e : g.Edges()) {
    // The comparison is strict, so a graph with a cycle or a self-loop could not pass.
    EXPECT_LT(pos[e.from->ID()], pos[e.to->ID()]) << e.from->ID() << " -> " << e.to->ID();
  }
}

TEST(Directed, NodesEdgesAndQueries) {
  Directed g;
  auto a = N(1), b = N(-2), c = N(3);
  EXPECT_FALSE(g.AddNode(a));
  EXPECT_FALSE(g.AddNode(a));  // the same node again changes nothing
  EXPECT_FALSE(g.SetEdge(a, b));
  EXPECT_FALSE(g.SetEdge(a, b));  // an existing edge changes nothing
  EXPECT_FALSE(g.SetEdge(c, b));
  EXPECT_FALSE(g.SetEdge(a, c));

  // Node -2 comes before 3 because the first SetEdge added it.
  EXPECT_THAT(IDs(g.Nodes()), ElementsAre(1, -2, 3));
  EXPECT_EQ(g.Size(), 3u);
  // Four SetEdge calls leave three edges, as one was a repeat.
  EXPECT_EQ(g.Edges().size(), 3u);
  EXPECT_THAT(IDs(g.From(1)), ElementsAre(-2, 3));
  EXPECT_THAT(IDs(g.To(-2)), ElementsAre(1, 3));
  EXPECT_TRUE(g.From(-2).empty());
  EXPECT_TRUE(g.From(42).empty());
  EXPECT_TRUE(g.HasEdgeFromTo(1, -2));
  EXPECT_FALSE(g.HasEdgeFromTo(-2, 1));
  EXPECT_FALSE(g.HasEdgeFromTo(1, 42));
  EXPECT_EQ(g.NodeWithID(3), c);
  EXPECT_EQ(g.NodeWithID(4), nullptr);
  EXPECT_TRUE(g.Has(-2));
}

TEST(Directed, IdCollisionIsRefusedAndChangesNothing) {
  Directed g;
  // Two separate objects share the ID 7; the graph tells them apart by pointer.
  auto a = N(7), other = N(7), b = N(8);
  ASSERT_FALSE(g.AddNode(a));
  Error err = g.AddNode(other);
  EXPECT_EQ(err.Message(), "node ID collision: 7");

  // Either end of an edge may collide; b must not be added on the way.
  EXPECT_TRUE(g.SetEdge(b, other));
  EXPECT_TRUE(g.SetEdge(other, b));
  // Still one node: b was new and valid, yet neither failed SetEdge left it in the graph.
  EXPECT_EQ(g.Size(), 1u);
  EXPECT_EQ(g.NodeWithID(7), a);
  EXPECT_TRUE(g.Edges().empty());
}

TEST(Directed, RemoveNodeDropsItsEdgesAndKeepsTheRest) {
  Builder b;
  // Nodes enter in the order 1, 2, 3, 4, so taking out 2 moves the positions of 3 and 4. The edges
  // that survive are 1 -> 3 and 3 -> 1.
  b.Edge(1, 2).Edge(2, 3).Edge(4, 2).Edge(1, 3).Edge(3, 1);
  b.g.RemoveNode(2);
  b.g.RemoveNode(99);  // not held: nothing changes
  EXPECT_THAT(IDs(b.g.Nodes()), ElementsAre(1, 3, 4));
  EXPECT_FALSE(b.g.Has(2));
  EXPECT_THAT(IDs(b.g.From(1)), ElementsAre(3));
  EXPECT_THAT(IDs(b.g.From(3)), ElementsAre(1));
  // Node 4 stays although its single edge led to the removed node.
  EXPECT_TRUE(b.g.From(4).empty());
  EXPECT_THAT(IDs(b.g.To(3)), ElementsAre(1));
  EXPECT_FALSE(b.g.HasEdgeFromTo(4, 2));
  // The index stays consistent: the node can come back with new edges.
  EXPECT_FALSE(b.g.SetEdge(b.Get(2), b.Get(4)));
  EXPECT_THAT(IDs(b.g.From(2)), ElementsAre(4));
  // The same object is still held under its ID after the rebuild, not a copy.
  EXPECT_EQ(b.g.NodeWithID(4), b.Get(4));
}

TEST(Directed, NullNodeIsMisuse) {
  Directed g;
  EXPECT_THROW((void)g.AddNode(nullptr), MisuseError);
  // A null at the second end is caught as well, by an exception and not by a returned Error.
  EXPECT_THROW((void)g.SetEdge(N(1), nullptr), MisuseError);
}

TEST(Sort, OrdersEveryAcyclicGraph) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> edges;
  };
  // Several edge lists name late nodes first, so returning the nodes in insertion order would not
  // pass.
  const Case cases[] = {
      {"chain", {{1, 2}, {2, 3}, {3, 4}}},
      {"chain added backwards", {{3, 4}, {2, 3}, {1, 2}}},
      {"diamond", {{4, 3}, {4, 2}, {3, 1}, {2, 1}}},
      {"two roots share a sink", {{10, 30}, {20, 30}, {30, 40}, {20, 40}}},
      {"negative ids", {{-5, -9}, {-9, 0}, {-5, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    for (auto [u, v] : c.edges) b.Edge(u, v);
    auto plain = Sort(b.g);
    ASSERT_TRUE(plain.ok()) << plain.error().Message();
    ExpectTopological(b.g, *plain);
    // Both sorts are held to the same property; how they break ties is tested further down.
    auto stable = SortStabilized(b.g, [](const Node& x, const Node& y) { return x.ID() < y.ID(); });
    ASSERT_TRUE(stable.ok()) << stable.error().Message();
    ExpectTopological(b.g, *stable);
  }
  Directed empty;
  auto r = Sort(empty);
  // An empty graph sorts successfully into an empty list.
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

TEST(Sort, CycleGivesUnorderableWithCyclicComponents) {
  Builder b;
  // Components {1,2,3} and {5} (self-loop); 4 and 6 are on no cycle.
  b.Edge(3, 1).Edge(1, 2).Edge(2, 3).Edge(3, 4).Edge(5, 5).Edge(4, 6);
  // Both sorts must report the same components for the same graph.
  for (bool stabilized : {false, true}) {
    SCOPED_TRACE(stabilized);
    auto r = stabilized ? SortStabilized(b.g, [](const Node& x, const Node& y) { return x.ID() < y.ID(); }) : Sort(b.g);
    ASSERT_FALSE(r.ok());
    // Still recognisable once wrapped.
    Error wrapped = Errorf("failed: {}", r.error());
    const auto* u = As<Unorderable>(wrapped);
    ASSERT_NE(u, nullptr);
    // Insertion began with node 3, so the ascending IDs show that the component was sorted.
    EXPECT_THAT(IDs(u->Components()), ElementsAre(ElementsAre(1, 2, 3), ElementsAre(5)));
    EXPECT_EQ(r.error().Message(), "toposort: no topological ordering: cyclic components: [[1 2 3] [5]]");
  }
}

TEST(Sort, UnorderableTextSummarisesMoreThanTenNodes) {
  struct Case {
    // With the pair 100 and 101 added, a ring of 8 makes 10 nodes, still listed in full, and a
    // ring of 9 makes 11, which are summarised.
    int ring;  // nodes in one ring, beside a two-node cycle
    const char* text;
  };
  const Case cases[] = {
      {8, "toposort: no topological ordering: cyclic components: [[0 1 2 3 4 5 6 7] [100 101]]"},
      {9, "toposort: no topological ordering: 11 nodes in 2 cyclic components"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ring);
    Builder b;
    // The modulo closes the ring: the last node points back to 0.
    for (int i = 0; i < c.ring; ++i) b.Edge(i, (i + 1) % c.ring);
    b.Edge(100, 101).Edge(101, 100);
    auto r = Sort(b.g);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.text);
  }
}

// Receiver nodes before all others, else ascending signed ID: the ordering
// the pipeline graph uses to start its components (walking the result from
// its last element to its first).
bool StartLess(const Node& a, const Node& b) {
  // The cast holds because the graphs sorted with this ordering contain TestNode objects only.
  const auto& x = static_cast<const TestNode&>(a);
  const auto& y = static_cast<const TestNode&>(b);
  if (x.receiver != y.receiver) return x.receiver;
  return x.id < y.id;
}

std::vector<int64_t> StartOrder(const Directed& g) {
  auto r = SortStabilized(g, StartLess);
  EXPECT_TRUE(r.ok());
  // EXPECT_TRUE does not stop the function, so this return keeps a failed result from being
  // dereferenced.
  if (!r.ok()) return {};
  std::vector<int64_t> ids = IDs(*r);
  // The sort is the reverse of the order in which the walk finishes nodes, so reversing it again
  // gives that finishing order: successors come before the nodes that feed them.
  std::reverse(ids.begin(), ids.end());
  return ids;
}

TEST(SortStabilized, ReceiversStartLastByDescendingId) {
  Builder b;
  b.Add(5, true).Add(-3, true).Add(9, true);
  // Each receiver feeds its own pipeline entry.
  b.Edge(5, 50).Edge(-3, 30).Edge(9, 90);
  // The walk takes its roots from the reversed ordering: 90, 50, 30, then the receivers 9, 5, -3.
  // The first three have no successors and finish at once; each receiver then finds its successor
  // already visited.
  EXPECT_THAT(StartOrder(b.g), ElementsAre(90, 50, 30, 9, 5, -3));
}

TEST(SortStabilized, PipelineStartsDownstreamFirstWhateverTheIds) {
  // receiver -> capabilities -> p1 -> p2 -> fan-out -> {e1, e2}; the higher of
  // the two exporter IDs starts first, whatever IDs the other nodes have.
  struct Ids {
    int64_t r, cap, p1, p2, fan, e1, e2;
  };
  const Ids cases[] = {
      {1, 2, 3, 4, 5, 6, 7},          {7, 6, 5, 4, 3, 2, 1},
      {0, 100, -50, 60, -70, 20, 90}, {-1, -100, 50, -60, 70, 90, -20},
      {1000, 1, 2, 3, 4, 500, 400},
  };
  for (const Ids& c : cases) {
    SCOPED_TRACE(testing::Message() << "e1=" << c.e1 << " e2=" << c.e2);
    Builder b;
    // Added ahead of the edges, so that the node is made with its receiver flag set.
    b.Add(c.r, true);
    b.Edge(c.r, c.cap).Edge(c.cap, c.p1).Edge(c.p1, c.p2).Edge(c.p2, c.fan);
    b.Edge(c.fan, c.e1).Edge(c.fan, c.e2);
    // The exporters are leaves below the same node and are visited by descending ID, which makes
    // the higher one finish first.
    const int64_t hi = std::max(c.e1, c.e2), lo = std::min(c.e1, c.e2);
    EXPECT_THAT(StartOrder(b.g), ElementsAre(hi, lo, c.fan, c.p2, c.p1, c.cap, c.r));
  }
}

TEST(SortStabilized, ConnectorBetweenPipelines) {
  // Pipeline A: rA(1) -> capA(10) -> pA(11) -> fanA(12) -> connector(20)
  // Pipeline B: connector(20) -> capB(30) -> pB(31) -> fanB(32) -> eB(33); rB(2) -> capB
  Builder b;
  b.Add(1, true).Add(2, true);
  b.Edge(1, 10).Edge(10, 11).Edge(11, 12).Edge(12, 20);
  b.Edge(20, 30).Edge(2, 30).Edge(30, 31).Edge(31, 32).Edge(32, 33);
  // The connector 20 comes after 30 to 33, which it feeds, and before 12, which feeds it. Receiver
  // 2 belongs to the second pipeline but still comes near the end, since receivers order before
  // other nodes and are walked last.
  EXPECT_THAT(StartOrder(b.g), ElementsAre(33, 32, 31, 30, 20, 12, 11, 10, 2, 1));
}

TEST(SortStabilized, DoesNotDependOnInsertionOrder) {
  const std::vector<std::pair<int64_t, int64_t>> edges = {{1, 10},  {2, 10},  {3, 11},  {10, 20}, {11, 20},
                                                          {20, 30}, {20, 31}, {20, -5}, {11, 40}, {40, -7},
                                                          {-7, 31}, {3, 10},  {50, 51}};
  std::vector<int64_t> expected;
  // A fixed seed gives the same generator sequence on each run, so a failing round can be
  // repeated.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    auto shuffled = edges;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    Builder b;
    // The receivers go in first, in the same order each round; only the edges, and with them the
    // other nodes, arrive shuffled.
    for (int64_t r : {3, 1, 2}) b.Add(r, true);
    for (auto [u, v] : shuffled) b.Edge(u, v);
    auto r = SortStabilized(b.g, StartLess);
    ASSERT_TRUE(r.ok());
    ExpectTopological(b.g, *r);
    // The first round sets the expected order, and the later rounds must reproduce it exactly.
    if (round == 0) {
      expected = IDs(*r);
    } else {
      EXPECT_EQ(IDs(*r), expected) << "round " << round;
    }
  }
}

TEST(SortStabilized, UnrelatedNodesFollowTheOrdering) {
  Builder b;
  for (int64_t id : {4, -1, 3, 0}) b.Add(id);
  auto r = SortStabilized(b.g, [](const Node& x, const Node& y) { return x.ID() < y.ID(); });
  ASSERT_TRUE(r.ok());
  // Added as 4, -1, 3, 0 with no edges, the nodes come out purely by the given ordering.
  EXPECT_THAT(IDs(*r), ElementsAre(-1, 0, 3, 4));
}

TEST(ElementaryCycles, ListsCyclesStartingAtTheirLowestNode) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> edges;
    std::vector<std::vector<int64_t>> cycles;
  };
  // In "ring entered late", node 9 leads into the ring but lies on no cycle, so the listing starts
  // at 3. In "full triangle", the pair 2 and 3 comes last because its lowest node is 2.
  const Case cases[] = {
      {"acyclic", {{1, 2}, {2, 3}, {1, 3}}, {}},
      {"self-loop", {{4, 4}, {4, 5}}, {{4, 4}}},
      {"two nodes", {{2, 1}, {1, 2}}, {{1, 2, 1}}},
      {"ring entered late", {{9, 3}, {3, 5}, {5, 7}, {7, 3}}, {{3, 5, 7, 3}}},
      {"chord", {{1, 2}, {2, 3}, {3, 1}, {1, 3}}, {{1, 2, 3, 1}, {1, 3, 1}}},
      {"negative ids", {{0, -4}, {-4, 0}, {0, 8}, {8, 0}}, {{-4, 0, -4}, {0, 8, 0}}},
      {"full triangle",
       {{1, 2}, {2, 1}, {2, 3}, {3, 2}, {1, 3}, {3, 1}},
       {{1, 2, 1}, {1, 2, 3, 1}, {1, 3, 1}, {1, 3, 2, 1}, {2, 3, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    for (auto [u, v] : c.edges) b.Edge(u, v);
    // ElementsAreArray also compares positions, so the order of the cycles is tested along with
    // their content.
    EXPECT_THAT(IDs(ElementaryCycles(b.g)), ElementsAreArray(c.cycles));
  }
}

// Reference enumeration: every simple path from the lowest node of the cycle.
std::set<std::vector<int64_t>> BruteForceCycles(const Builder& b) {
  std::set<std::vector<int64_t>> out;
  std::vector<int64_t> ids;
  for (const auto& [id, n] : b.nodes) ids.push_back(id);
  // Each ID serves as the start once, and the walk from it finds the cycles whose lowest node it
  // is.
  for (int64_t s : ids) {
    std::vector<int64_t> path{s};
    std::function<void(int64_t)> walk = [&](int64_t v) {
      for (const NodePtr& w : b.g.From(v)) {
        // Reaching the start closes a cycle. A self-loop does so on the first step and gives the
        // path s, s.
        if (w->ID() == s) {
          auto cycle = path;
          cycle.push_back(s);
          out.insert(cycle);
        } else if (w->ID() > s && std::find(path.begin(), path.end(), w->ID()) == path.end()) {
          path.push_back(w->ID());
          walk(w->ID());
          // Undoes the push, so that the next neighbour is tried from the same path.
          path.pop_back();
        }
      }
    };
    walk(s);
  }
  return out;
}

TEST(ElementaryCycles, AgreesWithBruteForceOnRandomGraphs) {
  std::mt19937 rng(777);
  for (int round = 0; round < 200; ++round) {
    Builder b;
    // Gives 2 to 7 possible nodes and fewer than n * n edges, small enough for the reference to
    // try each path.
    const int n = 2 + static_cast<int>(rng() % 6);
    const int m = static_cast<int>(rng() % (n * n));
    for (int i = 0; i < m; ++i) {
      // Subtracting 2 brings in negative IDs: with n = 7 they run from -2 to 4. Repeated pairs
      // collapse into one edge, and equal ends make self-loops.
      b.Edge(static_cast<int64_t>(rng() % n) - 2, static_cast<int64_t>(rng() % n) - 2);
    }
    auto got = IDs(ElementaryCycles(b.g));
    std::set<std::vector<int64_t>> got_set(got.begin(), got.end());
    // The set drops duplicates, so a smaller set than list means some cycle was listed twice.
    EXPECT_EQ(got_set.size(), got.size()) << "a cycle is listed twice, round " << round;
    EXPECT_EQ(got_set, BruteForceCycles(b)) << "round " << round;
    // Listed by ascending start node.
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LE(got[i - 1][0], got[i][0]);
    // The sort fails exactly when there is a cycle.
    EXPECT_EQ(Sort(b.g).ok(), got.empty()) << "round " << round;
  }
}

TEST(ElementaryCycles, DeepChainDoesNotExhaustTheStack) {
  Builder b;
  // One ring of 100000 nodes: a walk that recursed once per node would need that many stack
  // frames.
  constexpr int kNodes = 100000;
  for (int i = 0; i < kNodes - 1; ++i) b.Edge(i, i + 1);
  b.Edge(kNodes - 1, 0);
  auto cycles = ElementaryCycles(b.g);
  ASSERT_EQ(cycles.size(), 1u);
  // The first node is repeated at the end, hence one more entry than there are nodes.
  EXPECT_EQ(cycles[0].size(), static_cast<std::size_t>(kNodes + 1));
  auto sorted = Sort(b.g);
  // The sort is run on the same ring, so its search for components has to cope with the same
  // depth.
  ASSERT_FALSE(sorted.ok());
  EXPECT_THAT(sorted.error().Message(), HasSubstr("100000 nodes in 1 cyclic components"));
}

}  // namespace
}  // namespace quarnel::graph
