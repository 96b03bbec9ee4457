#include "service/internal/attribute/attribute.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quarnel::service::attribute {
namespace {

using KVs = std::vector<KeyValue>;

TEST(Attributes, ListsPerKindInOrder) {
  struct Case {
    const char* name;
    Attributes attrs;
    KVs want;
  };
  const Case cases[] = {
      {"receiver",
       Receiver("traces", "otlp"),
       {{"tessark.component.kind", "receiver"}, {"tessark.signal", "traces"}, {"tessark.component.id", "otlp"}}},
      {"processor",
       Processor("metrics/host", "batch/2"),
       {{"tessark.component.kind", "processor"},
        {"tessark.signal", "metrics"},
        {"tessark.pipeline.id", "metrics/host"},
        {"tessark.component.id", "batch/2"}}},
      {"processor in unnamed pipeline",
       Processor("logs", "batch"),
       {{"tessark.component.kind", "processor"},
        {"tessark.signal", "logs"},
        {"tessark.pipeline.id", "logs"},
        {"tessark.component.id", "batch"}}},
      {"exporter",
       Exporter("profiles", "otlp_http/backup"),
       {{"tessark.component.kind", "exporter"},
        {"tessark.signal", "profiles"},
        {"tessark.component.id", "otlp_http/backup"}}},
      {"connector",
       Connector("traces", "metrics", "count"),
       {{"tessark.component.kind", "connector"},
        {"tessark.signal", "traces"},
        {"tessark.signal.output", "metrics"},
        {"tessark.component.id", "count"}}},
      {"extension",
       Extension("health_check"),
       {{"tessark.component.kind", "extension"}, {"tessark.component.id", "health_check"}}},
      {"capabilities",
       Capabilities("traces/in"),
       {{"tessark.component.kind", "capabilities"}, {"tessark.pipeline.id", "traces/in"}}},
      {"fanout", Fanout("traces/in"), {{"tessark.component.kind", "fanout"}, {"tessark.pipeline.id", "traces/in"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.attrs.Set().Pairs(), c.want);
  }
}

TEST(Attributes, NodeIdIsFnv1aOfTheList) {
  // Computed by hand from the standard FNV-1a 64 parameters over
  // "(tessark.component.kind|receiver)(tessark.signal|traces)(tessark.component.id|otlp)".
  EXPECT_EQ(Receiver("traces", "otlp").ID(), 6974118973662844300);
  // The top bit set: the ID is negative.
  EXPECT_EQ(Processor("traces/x", "batch").ID(), -6325222317563496250);
  EXPECT_EQ(Extension("health_check").ID(), -9191659178195535884);
}

TEST(Attributes, IdsSeparateWhatTheGraphMustKeepApart) {
  struct Case {
    const char* name;
    Attributes a, b;
  };
  const Case cases[] = {
      {"signal of a receiver", Receiver("traces", "otlp"), Receiver("metrics", "otlp")},
      {"pipeline of a processor", Processor("traces", "batch"), Processor("traces/x", "batch")},
      {"kind of the internal nodes", Capabilities("traces"), Fanout("traces")},
      {"receiver and exporter", Receiver("logs", "otlp"), Exporter("logs", "otlp")},
      {"connector direction", Connector("traces", "metrics", "count"), Connector("metrics", "traces", "count")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(c.a.ID(), c.b.ID());
    EXPECT_FALSE(c.a.Set() == c.b.Set());
  }
  // The same key gives the same node.
  EXPECT_EQ(Receiver("traces", "otlp").ID(), Receiver("traces", "otlp").ID());
  EXPECT_EQ(Connector("logs", "logs", "fwd").Set(), Connector("logs", "logs", "fwd").Set());
}

TEST(AttributeSet, EqualityIgnoresOrder) {
  const AttributeSet ab({{"a", "1"}, {"b", "2"}});
  EXPECT_EQ(ab, AttributeSet({{"b", "2"}, {"a", "1"}}));
  EXPECT_FALSE(ab == AttributeSet({{"a", "1"}, {"b", "3"}}));
  EXPECT_FALSE(ab == AttributeSet(KVs{{"a", "1"}}));
  EXPECT_FALSE(ab == AttributeSet({{"a", "1"}, {"c", "2"}}));
  EXPECT_EQ(AttributeSet(), AttributeSet(KVs{}));
}

}  // namespace
}  // namespace quarnel::service::attribute
