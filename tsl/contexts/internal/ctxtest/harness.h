// The table-driven test of a context's paths: each row names a path, sets up
// a small fixture, and states what reading the path gives and what writing a
// value to it does, down to the exact error.
//
//   struct Fixture {                      // one per row
//     using K = tsllog::TransformContext;
//     static Result<Parser<K>> NewParser(FactoryMap<K> f, const component::TelemetrySettings& s);
//     K* Item();                           // the record the row runs on
//     Context RequestContext();            // optional: the call context
//   };
//   std::vector<PathCase<Fixture>> cases = {
//     {"flags low bits", "flags", nullptr, Want::Value(Val::Int(0)), Val::Int(4294967297), Want::Value(Val::Int(1))},
//     {"unknown", "nam", nullptr, Want::BindError("segment \"nam\" from path")},
//   };
//   RunPathCases(cases);
//
// Reads go through a value expression of the path; writes through the
// statement set(<path>, Given()), where Given() yields the row's value, and
// are then read back through the path (or checked by the row's `check`).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "component/component.h"
#include "internal/base/context.h"
#include "tsl/contexts/internal/ctxtest/functions.h"
#include "tsl/functions.h"
#include "tsl/parser.h"
#include "tsl/path_doc.h"

namespace quarnel::tsl::ctxtest {

// What a read or a write must give.
struct Want {
  enum class Kind { kNothing, kValue, kError, kBindError };
  Kind kind = Kind::kNothing;
  Val value = {};
  std::string text = {};

  // The value, compared by type name and text form.
  static Want Value(Val v) { return Want{Kind::kValue, std::move(v), {}}; }
  // A run-time failure with exactly this message.
  static Want Error(std::string message) { return Want{Kind::kError, {}, std::move(message)}; }
  // Anything (the row checks the result itself).
  static Want Nothing() { return Want{}; }
  // A failure to bind the path, whose message contains this text.
  static Want BindError(std::string part) { return Want{Kind::kBindError, {}, std::move(part)}; }
};

template <class Fixture>
struct PathCase {
  std::string name = {};
  std::string path = {};
  std::function<void(Fixture&)> setup = {};
  Want read = {};
  std::optional<Val> write = {};
  Want after = {};
  // Further checks after the write (fields the path does not read back).
  std::function<void(Fixture&)> check = {};
};

// Same type name and text form: the way the rows compare values.
inline bool SameVal(const Val& a, const Val& b) { return a.TypeName() == b.TypeName() && a.String() == b.String(); }
inline std::string Describe(const Val& v) { return v.TypeName() + " " + v.String(); }

template <class Fixture>
Context RequestContextOf(Fixture& f) {
  if constexpr (requires { f.RequestContext(); }) {
    return f.RequestContext();
  } else {
    return Context::Background();
  }
}

// Checks a result against what the row wants.
inline void Expect(const Want& want, const Result<Val>& got, const std::string& what) {
  switch (want.kind) {
    case Want::Kind::kNothing: return;
    case Want::Kind::kValue:
      if (!got.ok()) {
        ADD_FAILURE() << what << ": failed: " << got.error().Message();
        return;
      }
      EXPECT_TRUE(SameVal(*got, want.value)) << what << ": got " << Describe(*got) << ", want " << Describe(want.value);
      return;
    case Want::Kind::kError:
      if (got.ok()) {
        ADD_FAILURE() << what << ": got " << Describe(*got) << ", want the error " << want.text;
        return;
      }
      EXPECT_EQ(got.error().Message(), want.text) << what;
      return;
    case Want::Kind::kBindError: ADD_FAILURE() << what << ": bind errors are for the read of a row"; return;
  }
}

template <class Fixture>
void RunPathCase(const PathCase<Fixture>& c) {
  using K = typename Fixture::K;
  SCOPED_TRACE(c.name + ": " + c.path);
  auto given = std::make_shared<Val>();
  Result<Parser<K>> parser = Fixture::NewParser(HarnessFunctions<K>(given), Settings());
  ASSERT_TRUE(parser.ok()) << parser.error().Message();
  Fixture f;
  if (c.setup) c.setup(f);
  Context ctx = RequestContextOf(f);

  auto read = parser->ParseValueExpression(c.path);
  if (c.read.kind == Want::Kind::kBindError) {
    ASSERT_FALSE(read.ok()) << "the path bound";
    EXPECT_NE(read.error().Message().find(c.read.text), std::string::npos)
        << read.error().Message() << "\nwant a part: " << c.read.text;
    return;
  }
  ASSERT_TRUE(read.ok()) << read.error().Message();
  Expect(c.read, (*read)->Eval(ctx, f.Item()), "read");

  if (!c.write) return;
  *given = *c.write;
  auto set = parser->ParseStatement("set(" + c.path + ", Given())");
  ASSERT_TRUE(set.ok()) << set.error().Message();
  StatementResult<K> r = (*set)->Execute(ctx, f.Item());
  if (c.after.kind == Want::Kind::kError) {
    ASSERT_TRUE(r.error) << "the write succeeded";
    EXPECT_EQ(r.error.Message(), c.after.text);
  } else {
    ASSERT_FALSE(r.error) << r.error.Message();
    Expect(c.after, (*read)->Eval(ctx, f.Item()), "read after the write");
  }
  if (c.check) c.check(f);
}

template <class Fixture>
void RunPathCases(const std::vector<PathCase<Fixture>>& cases) {
  for (const auto& c : cases) RunPathCase(c);
}

// Every path of a context's reference table, written under prefix
// ("resource." for the resource's paths in a log statement), binds in the
// fixture's parser and reads without a crash; a name of no table does not
// bind, so a table row the code lost fails here.
template <class Fixture>
void ExpectPathsBind(std::span<const PathDoc> paths, const std::string& prefix = "") {
  using K = typename Fixture::K;
  Result<Parser<K>> parser = Fixture::NewParser({}, Settings());
  ASSERT_TRUE(parser.ok()) << parser.error().Message();
  Fixture f;
  for (const PathDoc& p : paths) {
    const std::string path = prefix + std::string(p.path);
    auto read = parser->ParseValueExpression(path);
    ASSERT_TRUE(read.ok()) << path << ": " << read.error().Message();
    (void)(*read)->Eval(RequestContextOf(f), f.Item());
  }
  EXPECT_FALSE(parser->ParseValueExpression(prefix + "no_such_path").ok()) << prefix;
}

}  // namespace quarnel::tsl::ctxtest
