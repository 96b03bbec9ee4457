/*
 * Runs expressions over log entries and turns the results into entry values, booleans or text.
 * Fill points the slots of an environment at one entry, a compiled program runs against them with
 * a per-thread scratch, and the result is converted before the scratch is used again. Environments
 * come from a shared pool through GetExprEnv and go back through PutExprEnv, while EvalBool keeps
 * one per thread. Containers are seen through pointers into the entry, so it must stay alive and
 * in place during a run.
 */
#include "lumbra/operator/helper/expr.h"

#include <cstdlib>
#include <mutex>

#include "internal/base/kept.h"

namespace quarnel::helper {

namespace {

constexpr std::string_view kToken = "EXPR(";
constexpr size_t kEnvPoolLimit = 256;

// The host types let a program read an entry's containers in place through an untyped pointer.
// Their addresses also serve as type tags: FromExprValue compares Type() with them before it casts
// the pointer back, so each container type needs a host of its own.
const expr::HostType kMapHost{
    .shape = expr::HostType::Shape::Map,
    .member =
        [](const void* obj, std::string_view key, bool* found) {
          const entry::Value* v = static_cast<const entry::Map*>(obj)->Find(key);
          *found = v != nullptr;
          return v != nullptr ? ToExprValue(*v) : expr::Value();
        },
    .len = [](const void* obj) { return static_cast<const entry::Map*>(obj)->size(); },
    .index = nullptr,
};

const expr::HostType kListHost{
    .shape = expr::HostType::Shape::List,
    .member = nullptr,
    .len = [](const void* obj) { return static_cast<const entry::List*>(obj)->size(); },
    .index = [](const void* obj, size_t i) { return ToExprValue((*static_cast<const entry::List*>(obj))[i]); },
};

const expr::HostType kStringListHost{
    .shape = expr::HostType::Shape::List,
    .member = nullptr,
    .len = [](const void* obj) { return static_cast<const entry::StringList*>(obj)->size(); },
    .index = [](const void* obj,
                size_t i) { return expr::Value::String((*static_cast<const entry::StringList*>(obj))[i]); },
};

const expr::HostType kIntListHost{
    .shape = expr::HostType::Shape::List,
    .member = nullptr,
    .len = [](const void* obj) { return static_cast<const entry::IntList*>(obj)->size(); },
    .index = [](const void* obj, size_t i) { return expr::Value::Int((*static_cast<const entry::IntList*>(obj))[i]); },
};

const expr::HostType kStringMapHost{
    .shape = expr::HostType::Shape::Map,
    .member =
        [](const void* obj, std::string_view key, bool* found) {
          const auto& m = *static_cast<const entry::StringMap*>(obj);
          auto it = m.find(key);
          *found = it != m.end();
          return *found ? expr::Value::String(it->second) : expr::Value();
        },
    .len = [](const void* obj) { return static_cast<const entry::StringMap*>(obj)->size(); },
    .index = nullptr,
};

const entry::Map kEmptyMap;

// Integers in expressions are signed 64-bit, so a value above INT64_MAX becomes a float and may
// lose its low digits: 9223372036854775807 stays an integer, 9223372036854775809 becomes
// 9223372036854775808.0.
expr::Value UnsignedValue(uint64_t u) {
  if (u > static_cast<uint64_t>(INT64_MAX)) return expr::Value::Float(static_cast<double>(u));
  return expr::Value::Int(static_cast<int64_t>(u));
}

Result<expr::Value> LookupEnv(std::span<const expr::Value> args, expr::Scratch& scratch) {
  if (args.size() != 1 || args[0].kind() != expr::Value::Kind::String) {
    return Error::New("env takes one text argument");
  }
  // getenv needs a terminated name, which a string_view does not promise.
  std::string& name = scratch.NewString();
  name.assign(args[0].AsString());
  const char* v = std::getenv(name.c_str());
  // An unset variable gives the empty text, the same as one set to nothing.
  return expr::Value::String(v != nullptr ? std::string_view(v) : std::string_view());
}

const expr::Function kEnvFunction = LookupEnv;

// A value that is not a map reads as an empty one, so a lookup in attributes or resource finds
// nothing instead of meeting another kind.
expr::Value MapOrEmpty(const entry::Value& v) {
  const entry::Map* m = v.AsMap();
  return expr::Value::Host(m != nullptr ? m : &kEmptyMap, &kMapHost);
}

struct EnvPool {
  std::mutex mu;
  std::vector<ExprEnvPtr> idle;
};

EnvPool& ThePool() {
  static EnvPool* pool = new EnvPool();  // never destroyed: environments may come back during exit
  return *pool;
}

// The texts of one run; given back after a run that made large ones.
Kept<expr::Scratch>::Use ThreadScratch() {
  thread_local Kept<expr::Scratch> scratch;
  return scratch.Take();
}

Result<std::map<std::string, ExprString>> BuildAll(const std::map<std::string, ExprStringConfig>& cfg) {
  std::map<std::string, ExprString> out;
  for (const auto& [k, text] : cfg) {
    auto built = BuildExprString(text);
    if (!built.ok()) return built.error();
    out.emplace(k, std::move(built).value());
  }
  return out;
}

// Renders in key order and puts each text into the map at root. The environment is filled once,
// before the first Put: if root held no map then, the expressions see kEmptyMap for the whole run.
// On a failure the keys already put stay, and the loop breaks instead of returning so that the
// environment still goes back to the pool.
Error RenderAll(const std::map<std::string, ExprString>& exprs, entry::Entry& e, entry::Value entry::Entry::*root) {
  if (exprs.empty()) return {};
  ExprEnvPtr env = GetExprEnv(e);
  Error err;
  for (const auto& [k, s] : exprs) {
    auto text = s.Render(*env);
    if (!text.ok()) {
      err = text.error();
      break;
    }
    entry::Entry::Ensure(e.*root).Put(k, std::move(text).value());
  }
  PutExprEnv(std::move(env));
  return err;
}

// The slots of the entry's names in every environment made here:
// "os_env_func" comes first, then these in order.
enum Slot : size_t { kDollar = 1, kBody, kAttributes, kResource, kTimestamp, kSlots };

// The order of the names must match Slot, since Fill writes by index. A name added here without a
// slot there would also make PutExprEnv drop every environment.
ExprEnvPtr NewEnv() {
  auto env = std::make_unique<expr::Env>();
  env->Set("os_env_func", expr::Value::Func(&kEnvFunction));
  for (std::string_view name : {"$", "body", "attributes", "resource", "timestamp"}) env->Set(name, expr::Value());
  return env;
}

// Writes every slot but that of the function, so nothing is left of the entry a reused environment
// showed before.
void Fill(expr::Env& env, const entry::Entry& e) {
  expr::Value body = ToExprValue(e.body);
  env.SetAt(kDollar, body);
  env.SetAt(kBody, body);
  env.SetAt(kAttributes, MapOrEmpty(e.attributes));
  env.SetAt(kResource, MapOrEmpty(e.resource));
  env.SetAt(kTimestamp, expr::Value::Time(e.timestamp.time_since_epoch().count()));
}

}  // namespace

// Maps and lists become views that borrow from v. Sized integers widen to one kind and bytes
// become text, so a value that merely passes through an expression may come back from
// FromExprValue as another kind: an Int8 of 5 returns as a plain integer 5.
expr::Value ToExprValue(const entry::Value& v) {
  using K = entry::Value::Kind;
  switch (v.kind()) {
    case K::Null: return expr::Value();
    case K::String: return expr::Value::String(*v.AsString());
    case K::Bytes: return expr::Value::String(v.If<entry::Bytes>()->data);
    case K::Bool: return expr::Value::Bool(*v.If<bool>());
    case K::Int: return expr::Value::Int(*v.If<int64_t>());
    case K::Int8: return expr::Value::Int(v.If<entry::Int8>()->v);
    case K::Int16: return expr::Value::Int(v.If<entry::Int16>()->v);
    case K::Int32: return expr::Value::Int(v.If<entry::Int32>()->v);
    case K::Int64: return expr::Value::Int(v.If<entry::Int64>()->v);
    case K::Uint: return UnsignedValue(v.If<entry::Uint>()->v);
    case K::Uint8: return expr::Value::Int(v.If<entry::Uint8>()->v);
    case K::Uint16: return expr::Value::Int(v.If<entry::Uint16>()->v);
    case K::Uint32: return expr::Value::Int(v.If<entry::Uint32>()->v);
    case K::Uint64: return UnsignedValue(v.If<entry::Uint64>()->v);
    case K::Float32: return expr::Value::Float(v.If<entry::Float32>()->v);
    case K::Float64: return expr::Value::Float(*v.If<double>());
    case K::Map: return expr::Value::Host(v.AsMap(), &kMapHost);
    case K::List: return expr::Value::Host(v.If<entry::List>(), &kListHost);
    case K::StringList: return expr::Value::Host(v.If<entry::StringList>(), &kStringListHost);
    case K::IntList: return expr::Value::Host(v.If<entry::IntList>(), &kIntListHost);
    case K::StringMap: return expr::Value::Host(v.If<entry::StringMap>(), &kStringMapHost);
    case K::Time: return expr::Value::Time(v.If<entry::Time>()->time.time_since_epoch().count());
    case K::AnyKeyMap: return expr::Value();  // not reachable by name
  }
  return expr::Value();
}

entry::Value FromExprValue(const expr::Value& v) {
  using K = expr::Value::Kind;
  switch (v.kind()) {
    case K::Nil:
    case K::Func: return entry::Value();
    case K::Bool: return v.AsBool();
    case K::Int: return v.AsInt();
    case K::Float: return v.AsFloat();
    case K::String: return v.AsString();
    case K::Time: return entry::Time{entry::TimePoint(std::chrono::nanoseconds(v.AsTime())), 0};
    case K::Map:
      if (v.Type() == &kMapHost) return *static_cast<const entry::Map*>(v.HostObject());
      if (v.Type() == &kStringMapHost) return *static_cast<const entry::StringMap*>(v.HostObject());
      return entry::Value();
    case K::List:
      if (v.Type() == &kListHost) return *static_cast<const entry::List*>(v.HostObject());
      if (v.Type() == &kStringListHost) return *static_cast<const entry::StringList*>(v.HostObject());
      if (v.Type() == &kIntListHost) return *static_cast<const entry::IntList*>(v.HostObject());
      {
        // A list with none of the hosts above is converted item by item, and lists within it by
        // the same recursion.
        entry::List out;
        out.reserve(v.Len());
        for (size_t i = 0; i < v.Len(); ++i) out.push_back(FromExprValue(v.At(i)));
        return out;
      }
  }
  return entry::Value();
}

Result<entry::Value> Eval(const expr::Program& prog, entry::Entry& e) {
  ExprEnvPtr env = GetExprEnv(e);
  const Kept<expr::Scratch>::Use scratch_use = ThreadScratch();
  expr::Scratch& scratch = *scratch_use;
  scratch.Reset();
  auto got = prog.Run(*env, scratch);
  // Converted while the scratch is still held, because a text result may live in it and the next
  // run on this thread resets it.
  Result<entry::Value> out = got.ok() ? Result<entry::Value>(FromExprValue(got.value()))
                                      : Result<entry::Value>(got.error());
  PutExprEnv(std::move(env));
  return out;
}

// A call written env("HOME") is compiled as os_env_func("HOME"), the name under which NewEnv
// stores LookupEnv.
Result<expr::Program> ExprCompile(std::string_view text) {
  return expr::Compile(text, {.rename_calls = {{"env", "os_env_func"}}});
}

Result<expr::Program> ExprCompileBool(std::string_view text) {
  return expr::Compile(text, {.expect_bool = true, .rename_calls = {{"env", "os_env_func"}}});
}

// The lock covers only the pop; making and filling an environment happen outside it. Give the
// result back with PutExprEnv once the run is over.
ExprEnvPtr GetExprEnv(entry::Entry& e) {
  ExprEnvPtr env;
  {
    EnvPool& pool = ThePool();
    std::lock_guard lock(pool.mu);
    if (!pool.idle.empty()) {
      env = std::move(pool.idle.back());
      pool.idle.pop_back();
    }
  }
  if (!env) env = NewEnv();
  Fill(*env, e);
  return env;
}

void PutExprEnv(ExprEnvPtr env) {
  // An environment that was given a further name has more than kSlots slots and is dropped, so
  // that the name does not turn up in a later run.
  if (!env || env->size() != kSlots) return;  // only environments made here
  EnvPool& pool = ThePool();
  std::lock_guard lock(pool.mu);
  if (pool.idle.size() < kEnvPoolLimit) pool.idle.push_back(std::move(env));
}

// prog is to come from ExprCompileBool: the result is read with AsBool and its kind is not checked
// here.
Result<bool> EvalBool(const expr::Program& prog, entry::Entry& e) {
  // One environment per task, refilled for every entry: no pool lock on
  // the path of every condition.
  thread_local ExprEnvPtr env = NewEnv();
  Fill(*env, e);
  const Kept<expr::Scratch>::Use scratch_use = ThreadScratch();
  expr::Scratch& scratch = *scratch_use;
  scratch.Reset();
  auto got = prog.Run(*env, scratch);
  if (!got.ok()) return got.error();
  return got.value().AsBool();
}

// Splits text into literal pieces and compiled expressions. For "a EXPR(b) c", s is 2 and close is
// 8, so the pieces "a " and " c" surround the expression "b". There is one more piece than there
// are expressions, empty pieces included, and Render relies on that.
Result<ExprString> BuildExprString(std::string_view text) {
  ExprString out;
  size_t p = 0;
  while (true) {
    size_t s = text.find(kToken, p);
    if (s == std::string_view::npos) break;
    size_t next = text.find(kToken, s + kToken.size());
    size_t range_end = next == std::string_view::npos ? text.size() : next;
    // The last ')' before the next token ends the expression, so calls inside it keep their
    // parentheses: "EXPR(f(x))" gives "f(x)".
    size_t close = text.substr(0, range_end).rfind(')');
    // A token with no ')' of its own ends the search, and everything from p on stays literal text,
    // later tokens included.
    if (close == std::string_view::npos || close < s + kToken.size()) break;
    out.sub_strings.emplace_back(text.substr(p, s - p));
    auto prog = ExprCompile(text.substr(s + kToken.size(), close - s - kToken.size()));
    if (!prog.ok()) return Errorf("compile embedded expression: {}", prog.error());
    out.sub_exprs.push_back(std::move(prog).value());
    p = close + 1;
  }
  out.sub_strings.emplace_back(text.substr(p));
  return out;
}

// Needs an ExprString from BuildExprString, since front() and back() expect at least one piece.
Result<std::string> ExprString::Render(const expr::Env& env) const {
  if (sub_exprs.empty()) return sub_strings.front();
  const Kept<expr::Scratch>::Use scratch_use = ThreadScratch();
  expr::Scratch& scratch = *scratch_use;
  std::string out;
  for (size_t i = 0; i < sub_exprs.size(); ++i) {
    out += sub_strings[i];
    scratch.Reset();
    auto got = sub_exprs[i].Run(env, scratch);
    if (!got.ok()) return Errorf("render embedded expression: {}", got.error());
    // Results are not converted to text: an expression that gives the integer 5 is an error, not
    // "5".
    if (got.value().kind() != expr::Value::Kind::String) {
      return Errorf("embedded expression returned non-string {}", expr::Format(got.value()));
    }
    out += got.value().AsString();
  }
  out += sub_strings.back();
  return out;
}

// Compiles all expressions up front, so a bad one fails here, the first in key order, and not when
// an entry arrives.
Result<Attributer> Attributer::Build(const AttributerConfig& cfg) {
  auto built = BuildAll(cfg.attributes);
  if (!built.ok()) return built.error();
  Attributer a;
  a.attributes_ = std::move(built).value();
  return a;
}

Error Attributer::Attribute(entry::Entry& e) const { return RenderAll(attributes_, e, &entry::Entry::attributes); }

Result<Identifier> Identifier::Build(const IdentifierConfig& cfg) {
  auto built = BuildAll(cfg.resource);
  if (!built.ok()) return built.error();
  Identifier id;
  id.resource_ = std::move(built).value();
  return id;
}

// With no expressions configured the entry is left untouched, and no resource map is made for it.
Error Identifier::Identify(entry::Entry& e) const { return RenderAll(resource_, e, &entry::Entry::resource); }

}  // namespace quarnel::helper
