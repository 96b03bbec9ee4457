/*
 * Compiles short expressions and runs them against a small fixed environment, checking results by
 * text and type and errors by their exact message. The fixture builds host maps, a string and a
 * function, and gives the environment pointers to the maps and the function, so a run reads the
 * fixture's own members in place. Its Eval helper keeps the compiled program and the scratch space
 * in the fixture, because a result may be a view into either. Table tests cover results, compile
 * errors and run errors; the remaining tests cover bool checking, renamed calls, the nesting bound
 * and reuse of one program.
 */
#include "internal/expr/expr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace quarnel::expr {
namespace {

// A host map for tests: members in order.
using TestMap = std::vector<std::pair<std::string, Value>>;
// Pair this only with a pointer to a TestMap, since both callbacks cast the object blindly. The
// index callback stays null, so Value::At must not be called on these values.
const HostType kTestMap{
    .shape = HostType::Shape::Map,
    .member =
        [](const void* obj, std::string_view key, bool* found) {
          // A linear scan, so the first of two equal keys wins. On a miss the flag is left
          // untouched and nil is returned, so the caller has to start with it false; the flag is
          // what tells an absent key from one holding nil, such as "empty" in attributes.
          for (const auto& [k, v] : *static_cast<const TestMap*>(obj)) {
            if (k == key) {
              *found = true;
              return v;
            }
          }
          return Value();
        },
    .len = [](const void* obj) { return static_cast<const TestMap*>(obj)->size(); },
};

// A default-made value reads as empty text and null pointers, whatever the
// memory held before.
TEST(ExprValue, ADefaultMadeValueSetsEveryByte) {
  alignas(Value) unsigned char mem[sizeof(Value)];
  // A non-zero fill, so that a byte the constructor fails to set cannot pass as zero by luck.
  std::memset(mem, 0xa5, sizeof(mem));
  // Writing Value() here would zero the storage first, because the defaulted constructor is not
  // user-provided, and would hide a missing initialiser.
  Value* v = new (mem) Value;  // default-initialised, as a local `Value v;` is
  EXPECT_TRUE(v->IsNil());
  EXPECT_TRUE(v->AsString().empty());
  EXPECT_EQ(v->AsString().data(), nullptr);
  EXPECT_EQ(v->HostObject(), nullptr);
  // The type pointer shares its bytes with the text's length, so this checks the second half of
  // the union, beyond the first pointer.
  EXPECT_EQ(v->Type(), nullptr);
  EXPECT_EQ(v->AsInt(), 0);
  v->~Value();
}

class ExprTest : public ::testing::Test {
 protected:
  ExprTest() {
    // Filled in place; body_ below stores the address of nested_, not its contents.
    nested_ = {{"code", Value::Int(503)}, {"msg", Value::String("GET /index")}, {"ratio", Value::Float(0.5)}};
    attrs_ = {{"level", Value::String("warn")}, {"host", Value::String("web-1")}, {"empty", Value::Nil()}};
    body_ = {
        {"code", Value::Int(503)}, {"msg", Value::String("GET /index")}, {"inner", Value::Host(&nested_, &kTestMap)}};
    // Any name but HOST gives empty text rather than nil. The literals returned have static
    // storage, so the views stay valid after the call.
    env_fn_ = [](std::span<const Value> args, Scratch&) -> Result<Value> {
      if (args.size() == 1 && args[0].kind() == Value::Kind::String && args[0].AsString() == "HOST") {
        return Value::String("box");
      }
      return Value::String("");
    };
    env_.Set("body", Value::Host(&body_, &kTestMap));
    env_.Set("attributes", Value::Host(&attrs_, &kTestMap));
    env_.Set("line", Value::String("ERR disk full"));
    env_.Set("os_env_func", Value::Func(&env_fn_));
  }

  // Compile and run errors come back through the same Result. Each successful compile replaces
  // prog_, so text from an earlier result may dangle afterwards. The scratch space is not reset
  // here; callers that loop may do so themselves.
  Result<Value> Eval(std::string_view src, const CompileOptions& opts = {}) {
    auto prog = Compile(src, opts);
    if (!prog.ok()) return prog.error();
    prog_ = std::move(prog).value();  // results may point into the program
    return prog_.Run(env_, scratch_);
  }

  Program prog_;

  // Declared before env_, so they are destroyed after the environment that points at them.
  TestMap nested_, attrs_, body_;
  Function env_fn_;
  Env env_;
  Scratch scratch_;
};

TEST_F(ExprTest, Results) {
  struct Case {
    const char* src;
    // For example, env("UNSET_X") wants " string" because its text is empty. The length case gives
    // 5 + 3 = 8: "héllo" counts as five characters although it takes six bytes in UTF-8, and
    // attributes has three members, the nil one included.
    std::string want;  // Format of the result, then its type
  } cases[] = {
      {R"(line matches "^ERR")", "true bool"},
      {R"(line matches "^WARN")", "false bool"},
      {R"(attributes["level"] == "warn" and body.code >= 500)", "true bool"},
      {R"(attributes.level == "warn" && body.code < 500)", "false bool"},
      {R"("level" in attributes)", "true bool"},
      {R"("empty" in attributes)", "true bool"},
      {R"("nope" in attributes)", "false bool"},
      {R"("nope" not in attributes)", "true bool"},
      {R"(attributes.level in ["warn", "error"])", "true bool"},
      {R"(body.code in [200, 503.0])", "true bool"},
      {R"(env("HOST"))", "box string"},
      {R"(env("UNSET_X"))", " string"},
      {R"(body.msg startsWith "GET")", "true bool"},
      {R"(body.msg endsWith "index")", "true bool"},
      {R"(body.msg contains " /")", "true bool"},
      {R"(type(body))", "map string"},
      {R"(type(body.inner.ratio))", "float string"},
      {R"(type(nil))", "nil string"},
      {R"(body.code >= 500 ? "server" : "client")", "server string"},
      {R"(body.missing ?? "fallback")", "fallback string"},
      {R"(body.missing == nil)", "true bool"},
      {R"(body.missing.deeper)", "<nil> nil"},
      {R"(undefined_name)", "<nil> nil"},
      {R"(1 + 2 * 3 - 4 % 3)", "6 int"},
      {R"(7 / 2)", "3.5 float"},
      {R"(-body.code + 3)", "-500 int"},
      {R"("a" + "b" + attributes.host)", "abweb-1 string"},
      {R"(body.inner.code == body.code)", "true bool"},
      {R"(body.inner.ratio * 4)", "2 float"},
      {R"(not (1 > 2) and !false)", "true bool"},
      {R"(1 == 1.0)", "true bool"},
      {R"("b" > "a")", "true bool"},
      {R"(len("héllo") + len(attributes))", "8 int"},
      {R"(lower("AbC") + upper("x") + trim("  y "))", "abcXy string"},
      {R"(int("42") + int(2.9))", "44 int"},
      {R"(float("1.5"))", "1.5 float"},
      {R"(string(12) + string(true))", "12true string"},
      {R"(line[0] + line[-1])", "El string"},
      {R"(0x1f)", "31 int"},
      {R"('single' + "\u00e9\n")", "singleé\n string"},
      {R"(false or nil == nil)", "true bool"},
      {R"(nil matches "x")", "false bool"},
      {R"(body["inner"]["msg"])", "GET /index string"},
      {"1 +\n 2", "3 int"},
  };
  for (const auto& c : cases) {
    // Reusing the buffers is fine here because the previous result was already formatted into a
    // string of its own.
    scratch_.Reset();
    auto got = Eval(c.src, {.rename_calls = {{"env", "os_env_func"}}});
    ASSERT_TRUE(got.ok()) << c.src << ": " << got.error().Message();
    EXPECT_EQ(Format(got.value()) + " " + std::string(got.value().TypeName()), c.want) << c.src;
  }
}

// Positions are line and column counted from 1, and the caret follows column - 1 dots. "body =="
// has 7 characters, so the end of input is 1:8 and 7 dots precede the caret. For multi-line source
// only the failing line is quoted.
TEST_F(ExprTest, CompileErrors) {
  struct Case {
    const char* src;
    const char* want;
    // Set only for the last two cases, whose constant type is already known to the compiler; that
    // error carries no position.
    CompileOptions opts;
  } cases[] = {
      {"body ==", "unexpected end of input (1:8)\n | body ==\n | .......^", {}},
      {"1 + )", "unexpected token \")\" (1:5)\n | 1 + )\n | ....^", {}},
      {"body.\n  code ==", "unexpected end of input (2:10)\n |   code ==\n | .........^", {}},
      {R"("abc)", "unterminated string (1:1)\n | \"abc\n | ^", {}},
      {R"("a\q")", "invalid escape \"\\\\q\" in string (1:3)\n | \"a\\q\"\n | ..^", {}},
      {"body matches \"(\"", "error parsing regexp: missing ): ( (1:14)\n | body matches \"(\"\n | .............^", {}},
      {"1 + true", "invalid operation: + (mismatched types number and bool) (1:3)\n | 1 + true\n | ..^", {}},
      {"\"a\" - \"b\"",
       "invalid operation: - (mismatched types string and string) (1:5)\n | \"a\" - \"b\"\n | ....^",
       {}},
      {"1 and true", "invalid operation: and (non-bool operand number) (1:3)\n | 1 and true\n | ..^", {}},
      {"1 matches \"x\"",
       "invalid operation: matches (non-string operand number) (1:3)\n | 1 matches \"x\"\n | ..^",
       {}},
      {"len(1, 2)", "wrong number of arguments for len: want 1, got 2 (1:1)\n | len(1, 2)\n | ^", {}},
      {"[body]", "list elements must be constants (1:2)\n | [body]\n | .^", {}},
      {"a # b", "unexpected character \"#\" (1:3)\n | a # b\n | ..^", {}},
      {"12abc", "invalid number \"12a\" (1:3)\n | 12abc\n | ..^", {}},
      {"body.", "expected name after \".\", found \"end of input\" (1:6)\n | body.\n | .....^", {}},
      {"a not b", "expected \"in\" after \"not\", found \"b\" (1:7)\n | a not b\n | ......^", {}},
      {"\"x\"", "expected bool, but got string", {.expect_bool = true}},
      {"1 + 2", "expected bool, but got number", {.expect_bool = true}},
  };
  for (const auto& c : cases) {
    auto got = Compile(c.src, c.opts);
    ASSERT_FALSE(got.ok()) << c.src;
    EXPECT_EQ(got.error().Message(), c.want) << c.src;
  }
}

// The failing operands mostly come from the environment, so their types are known only when
// running; messages then say "int" where the compiler says "number", and carry no position. "ERR
// disk full" has 13 characters, hence the length reported for line[100].
TEST_F(ExprTest, RunErrors) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"body.code + body.msg", "invalid operation: + (mismatched types int and string)"},
      {"body.code matches \"5\"", "invalid operation: matches (mismatched types int and string)"},
      {"body.code and true", "invalid operation: and (non-bool operand int)"},
      {"body.msg.x", "cannot fetch x from string"},
      {"body.code % 0", "integer divide by zero"},
      {"9223372036854775807 + body.code", "integer overflow: 9223372036854775807 + 503"},
      {"line[100]", "index out of range: 100 (length 13)"},
      {"body.code < \"a\"", "invalid operation: < (mismatched types int and string)"},
      {"line matches body.msg + \"(\"", "error parsing regexp: missing ): GET /index("},
      {"int(line)", "cannot convert \"ERR disk full\" to int"},
      {"nofunc(1)", "nofunc is not a function"},
      {"body.code ? 1 : 2", "non-bool int used as condition"},
      {"body.code in line", "invalid operation: in (mismatched types int and string)"},
  };
  for (const auto& c : cases) {
    auto got = Eval(c.src);
    // The streamed text is evaluated only when the assertion fails, that is, when there is a value
    // to format.
    ASSERT_FALSE(got.ok()) << c.src << " gave " << Format(got.value());
    EXPECT_EQ(got.error().Message(), c.want) << c.src;
  }
}

TEST_F(ExprTest, ExpectBoolChecksTheRunResult) {
  // The type of a host member is unknown at compile time, so compiling succeeds and the check
  // falls to Run.
  auto prog = Compile("body.code", {.expect_bool = true});
  ASSERT_TRUE(prog.ok());
  auto got = prog.value().Run(env_, scratch_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "expected bool, but got int");
  auto ok = Compile("body.code == 503", {.expect_bool = true});
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok.value().Run(env_, scratch_).value().AsBool());
}

TEST_F(ExprTest, RenamedCallOnlyForPlainCallee) {
  // Without the rename `env` is an ordinary (missing) function; with it,
  // a variable named env is still read as a variable.
  EXPECT_EQ(Eval("env(\"HOST\")").error().Message(), "env is not a function");
  // Set only after the call above, which needs env to be missing.
  env_.Set("env", Value::String("var"));
  auto got = Eval("env", {.rename_calls = {{"env", "os_env_func"}}});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().AsString(), "var");
}

TEST_F(ExprTest, NestingIsBounded) {
  std::string deep(1000, '(');
  deep += "1";
  deep += std::string(1000, ')');
  EXPECT_TRUE(Compile(deep).error().Message().starts_with("expression nested too deeply"));
  // A flat chain without parentheses is refused as well, so the bound is not only on brackets.
  std::string chain = "1";
  for (int i = 0; i < 1000; ++i) chain += " + 1";
  EXPECT_TRUE(Compile(chain).error().Message().starts_with("expression nested too deeply"));
  std::string ok = "1";
  // A hundred additions must still compile and run: 1 + 100 * 1 = 101.
  for (int i = 0; i < 100; ++i) ok += " + 1";
  EXPECT_EQ(Eval(ok).value().AsInt(), 101);
}

TEST_F(ExprTest, ProgramIsReusableAndScratchKeepsBuffers) {
  auto prog = Compile(R"(attributes.host + "-" + body.msg)");
  ASSERT_TRUE(prog.ok());
  for (int i = 0; i < 3; ++i) {
    // Invalidates the text of the previous pass, which is why each result is checked inside the
    // loop.
    scratch_.Reset();
    auto got = prog.value().Run(env_, scratch_);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value().AsString(), "web-1-GET /index");
  }
  // Entry 1 is "host". The environment points at attrs_, so the same compiled program sees the new
  // text without another Set, which shows that members are looked up on each run.
  attrs_[1].second = Value::String("web-2");
  scratch_.Reset();
  EXPECT_EQ(prog.value().Run(env_, scratch_).value().AsString(), "web-2-GET /index");
}

}  // namespace
}  // namespace quarnel::expr
