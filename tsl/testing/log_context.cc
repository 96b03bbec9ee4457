/*
 * Provides a small log-record context for tests: paths that read and write the record, enum
 * symbols, and a set of functions covering many parameter kinds. NewLogParser joins these into a
 * parser. Work is split in two phases: path lookup and argument reading happen while a statement
 * is built, and the accessors and closures made then run later against each LogContext. Those
 * closures keep their arguments by value, so they do not depend on the Arguments object after
 * building. Failures in either phase travel back as Result or Error values.
 */
#include "tsl/testing/log_context.h"

#include <cctype>

#include "component/component.h"
#include "tsl/debug_marshal.h"
#include "tsl/internal/lambda/lambda.h"
#include "tsl/internal/tslcommon/value.h"
#include "tsl/slice_getter.h"

namespace quarnel::tsl::testing {

namespace {

using K = LogContext;

// Wraps a pair of callables as a shared accessor, for the paths that need no state beyond the
// record.
GetSetterPtr<K> Make(typename StandardGetSetter<K>::GetFunc g, typename StandardGetSetter<K>::SetFunc s) {
  return std::make_shared<const StandardGetSetter<K>>(std::move(g), std::move(s));
}

// The paths read per item are classes of their own, as the real contexts'
// accessors are, not callables behind std::function.
class AttributeGetSetter final : public GetSetter<K> {
 public:
  explicit AttributeGetSetter(std::string key) : key_(std::move(key)) {}
  // Looks the key up on each call, since one accessor serves many records. A missing key reads as
  // nil, not as an error.
  Result<Val> Get(const Context&, K* t) const override {
    auto [v, found] = t->record.Attributes().Get(key_);
    if (!found) return Val();
    return tslcommon::GetValue(v);
  }
  // The map is a handle onto the record's attributes, so writes through it reach the record.
  // Strings are put directly and other kinds are converted into a fresh entry.
  Error Set(const Context&, K* t, const Val& v) const override {
    tcommon::Map attrs = t->record.Attributes();
    if (v.Kind() == ValKind::Str) {
      attrs.PutStr(key_, v.AsStr());
      return {};
    }
    // Setting nil leaves the attributes untouched: an existing value stays, and no empty entry is
    // made for a missing key. The test has to come before PutEmpty for that to hold.
    if (v.IsNil()) return {};
    return tslcommon::CopyValueTo(v, attrs.PutEmpty(key_));
  }

 private:
  std::string key_;
};

// Reads and writes the event name. Set takes strings only, so nil is an error here, whereas an
// attribute ignores it.
class EventNameGetSetter final : public GetSetter<K> {
 public:
  Result<Val> Get(const Context&, K* t) const override { return Val::View(t->record.EventName()); }
  Error Set(const Context&, K* t, const Val& v) const override {
    if (v.Kind() != ValKind::Str) return Error::New("event_name takes a string");
    t->record.SetEventName(v.AsStr());
    return {};
  }
};

// Writes an attribute map into a debug log entry, each value in its string form whatever its type.
// DataDeleted reports a map with nothing behind it, which lets a caller ask before walking it.
class AttributesMarshaler final : public ObjectMarshaler, public DeletedData {
 public:
  explicit AttributesMarshaler(tcommon::Map m) : m_(m) {}
  bool DataDeleted() const override { return m_.GetOrig() == nullptr; }
  Error MarshalLogObject(ObjectEncoder& enc) const override {
    m_.Range([&](std::string_view k, tcommon::Value v) {
      enc.AddString(k, v.AsString());
      // True keeps Range going to the next attribute.
      return true;
    });
    return {};
  }

 private:
  tcommon::Map m_;
};

}  // namespace

// Gives the debug view of the record: event name, severity as a number, and attributes as a nested
// object. The body is not part of it, so a change to the body alone does not show up in these
// entries.
Error LogContext::MarshalLogObject(ObjectEncoder& enc) const {
  enc.AddString("event_name", record.EventName());
  enc.AddInt64("severity_number", static_cast<int64_t>(record.SeverityNumber()));
  return enc.AddObject("attributes", AttributesMarshaler(record.Attributes()));
}

// Chooses the accessor for a path once, at parse time, so no name comparison is left for when
// records are processed. An unknown name or an unusable key fails here, before any record is seen.
Result<GetSetterPtr<K>> ParseLogPath(Path<K>& path) {
  const std::string& name = path.Name();
  if (name == "attributes") {
    const std::vector<KeyPtr<K>>& keys = path.Keys();
    // Without a key the path stands for the whole map; with one, for a single entry.
    if (keys.empty()) {
      return Make([](const Context&, K* t) -> Result<Val> { return Val::OfPMap(t->record.Attributes()); },
                  [](const Context&, K* t, const Val& v) -> Error {
                    // An attribute map replaces the record's (the editors of maps write theirs back).
                    if (v.Kind() != ValKind::PMap) return Error::New("cannot set attributes");
                    v.AsPMap().CopyTo(t->record.Attributes());
                    return {};
                  });
    }
    // The key is resolved now, with a null context, because no record exists yet at parse time. It
    // is then stored in the accessor.
    Result<std::optional<std::string>> s = keys[0]->String(BindingContext(), nullptr);
    if (!s.ok()) return s.error();
    // An empty optional without an error means the key is there but is not a string, such as a
    // numeric index.
    if (!*s) return Error::New("attributes take a string key");
    return GetSetterPtr<K>(std::make_shared<const AttributeGetSetter>(std::move(**s)));
  }
  if (name == "body") {
    // Both directions go through the value conversions, so the body can hold any kind they accept.
    // Nil is passed on to CopyValueTo too, instead of being skipped as for an attribute.
    return Make(
        [](const Context&, K* t) -> Result<Val> { return tslcommon::GetValue(t->record.Body()); },
        [](const Context&, K* t, const Val& v) -> Error { return tslcommon::CopyValueTo(v, t->record.Body()); });
  }
  if (name == "event_name") return GetSetterPtr<K>(std::make_shared<const EventNameGetSetter>());
  if (name == "severity_number") {
    // Reads as a plain int, the same form ParseLogEnum yields: a record with severity 9 compares
    // equal to SEVERITY_NUMBER_INFO.
    return Make(
        [](const Context&, K* t) -> Result<Val> { return Val::Int(static_cast<int64_t>(t->record.SeverityNumber())); },
        [](const Context&, K* t, const Val& v) -> Error {
          if (v.Kind() != ValKind::Int) return Error::New("severity_number takes an int");
          t->record.SetSeverityNumber(static_cast<tlog::SeverityNumber>(v.AsInt()));
          return {};
        });
  }
  return Errorf("segment {} from path {} is not a valid path", Quote(name), Quote(path.String()));
}

// Matches the exact spelling, case included. A null symbol and an unknown one give different
// errors, so a test can tell them apart.
Result<int64_t> ParseLogEnum(const std::string* symbol) {
  if (symbol == nullptr) return Error::New("enum symbol not provided");
  if (*symbol == "SEVERITY_NUMBER_UNSPECIFIED") return int64_t{0};
  if (*symbol == "SEVERITY_NUMBER_INFO") return int64_t{9};
  if (*symbol == "SEVERITY_NUMBER_ERROR") return int64_t{17};
  return Errorf("enum symbol, {}, not found", *symbol);
}

// Builds the function table. In each entry the outer lambda runs once per parsed call, reads its
// arguments by position and may refuse them; the lambda it returns runs per evaluation. Positions
// follow the ParamSpec list, so reordering parameters means changing the indexes too. A trailing
// true in a ParamSpec marks an optional parameter. Names are case-sensitive: "fail" and "Fail" are
// separate entries.
FactoryMap<K> LogFunctions() {
  using F = ExprFunc<K>;
  using R = Result<F>;
  std::vector<FactoryPtr<K>> fs;
  fs.push_back(NewFactory<K>("set", std::vector<ParamSpec>{{"Target", "Setter"}, {"Value", "Getter"}},
                             [](const FunctionContext&, Arguments* a) -> R {
                               auto target = a->Get<GetSetterPtr<K>>(0);
                               auto value = a->Get<GetterPtr<K>>(1);
                               // A fixed value is read once, here.
                               if (std::optional<Val> fixed = GetLiteralValue(*value)) {
                                 // The constant moves into the closure, so executions only write
                                 // it and never call the getter.
                                 return F([target, v = std::move(*fixed)](const Context& c, K* t) -> Result<Val> {
                                   if (Error e = target->Set(c, t, v)) return e;
                                   return Val();
                                 });
                               }
                               // The value is read in full before the target is touched, so a
                               // failing getter leaves the target as it was.
                               return F([target, value](const Context& c, K* t) -> Result<Val> {
                                 Result<Val> v = value->Get(c, t);
                                 if (!v.ok()) return v.error();
                                 if (Error e = target->Set(c, t, *v)) return e;
                                 return Val();
                               });
                             }));
  fs.push_back(NewFactory<K>("noop", std::vector<ParamSpec>{}, [](const FunctionContext&, Arguments*) -> R {
    return F([](const Context&, K*) -> Result<Val> { return Val(); });
  }));
  // Builds without trouble and fails on each execution with the given message, which lets tests
  // exercise the error modes.
  fs.push_back(NewFactory<K>("fail", std::vector<ParamSpec>{{"Message", "string"}},
                             [](const FunctionContext&, Arguments* a) -> R {
                               std::string msg = a->Get<std::string>(0);
                               return F([msg](const Context&, K*) -> Result<Val> { return Error::New(msg); });
                             }));
  // Does no replacing: it writes its own arguments into the target, so a test can see how they
  // were bound. Pattern "a", replacement "b" and count 2 without a format give "a->b/2/-".
  fs.push_back(NewFactory<K>("replace",
                             std::vector<ParamSpec>{{"Target", "GetSetter"},
                                                    {"Pattern", "string"},
                                                    {"Replacement", "string"},
                                                    {"Count", "int64", true},
                                                    {"ReplacementFormat", "string", true}},
                             [](const FunctionContext&, Arguments* a) -> R {
                               auto target = a->Get<GetSetterPtr<K>>(0);
                               std::string text = a->Get<std::string>(1) + "->" + a->Get<std::string>(2) + "/" +
                                                  (a->Has(3) ? std::to_string(a->Get<int64_t>(3)) : "-") + "/" +
                                                  a->GetOptional<std::string>(4).value_or("-");
                               return F([target, text](const Context& c, K* t) -> Result<Val> {
                                 if (Error e = target->Set(c, t, Val::Str(text))) return e;
                                 return Val();
                               });
                             }));
  fs.push_back(NewFactory<K>("Upper", std::vector<ParamSpec>{{"Target", "StringGetter"}},
                             [](const FunctionContext&, Arguments* a) -> R {
                               auto g = a->Get<std::shared_ptr<const StringGetter<K>>>(0);
                               return F([g](const Context& c, K* t) -> Result<Val> {
                                 Result<Text> s = g->Get(c, t);
                                 if (!s.ok()) return s.error();
                                 // Copies the text, because the view must not be modified in
                                 // place.
                                 std::string out(s->View());
                                 // Going through unsigned char matters: toupper is undefined for
                                 // negative values, which a plain char can hold for bytes above
                                 // 127.
                                 for (char& ch : out)
                                   ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                                 return Val::Str(std::move(out));
                               });
                             }));
  fs.push_back(NewFactory<K>("Concat", std::vector<ParamSpec>{{"Left", "StringGetter"}, {"Right", "StringGetter"}},
                             [](const FunctionContext&, Arguments* a) -> R {
                               auto l = a->Get<std::shared_ptr<const StringGetter<K>>>(0);
                               auto r = a->Get<std::shared_ptr<const StringGetter<K>>>(1);
                               // Evaluates left before right; if left fails, right is not
                               // evaluated and left's error is the one returned.
                               return F([l, r](const Context& c, K* t) -> Result<Val> {
                                 Result<Text> x = l->Get(c, t);
                                 if (!x.ok()) return x.error();
                                 Result<Text> y = r->Get(c, t);
                                 if (!y.ok()) return y.error();
                                 return Val::Str(std::string(x->View()) + std::string(y->View()));
                               });
                             }));
  fs.push_back(NewFactory<K>(
      "IsEvent", std::vector<ParamSpec>{{"Name", "string"}}, [](const FunctionContext&, Arguments* a) -> R {
        std::string n = a->Get<std::string>(0);
        return F([n](const Context&, K* t) -> Result<Val> { return Val::Bool(t->record.EventName() == n); });
      }));
  // Passes std::nullopt where the other functions without parameters pass an empty list. The
  // result is a constant 42, so tests do not depend on a clock.
  fs.push_back(NewFactory<K>("Now", std::nullopt, [](const FunctionContext&, Arguments*) -> R {
    return F([](const Context&, K*) -> Result<Val> { return Val::Int(42); });
  }));
  fs.push_back(NewFactory<K>("Apply", std::vector<ParamSpec>{{"Function", "FunctionGetter"}, {"Value", "StringGetter"}},
                             [](const FunctionContext&, Arguments* a) -> R {
                               auto fg = a->Get<StandardFunctionGetter<K>>(0);
                               auto v = a->Get<std::shared_ptr<const StringGetter<K>>>(1);
                               return F([fg, v](const Context& c, K* t) -> Result<Val> {
                                 // Builds the inner call on each evaluation, since the function
                                 // arrives as a getter and not as a finished expression. The
                                 // argument is wrapped in std::any under exactly this shared_ptr
                                 // type; std::any matches types exactly, so a pointer to a derived
                                 // getter would not be found by a cast to this one.
                                 Result<Expr<K>> e = fg.Get({std::any(std::shared_ptr<const StringGetter<K>>(v))});
                                 if (!e.ok()) return e.error();
                                 return e->Eval(c, t);
                               });
                             }));
  // Differs from an ordinary converter only in the experimental option, so tests can check how
  // flagged functions are treated.
  fs.push_back(NewFactory<K>("Exp", std::vector<ParamSpec>{},
                             [](const FunctionContext&, Arguments*) -> R {
                               return F([](const Context&, K*) -> Result<Val> { return Val::Bool(true); });
                             },
                             {.experimental = true}));
  // The converter counterpart of "fail": the call parses, and the error appears on evaluation.
  fs.push_back(NewFactory<K>("Fail", std::vector<ParamSpec>{}, [](const FunctionContext&, Arguments*) -> R {
    return F([](const Context&, K*) -> Result<Val> { return Error::New("converter failed"); });
  }));
  // Cuts the text at each delimiter and keeps empty pieces: "a,b," with "," gives "a", "b" and "".
  fs.push_back(NewFactory<K>("Split", std::vector<ParamSpec>{{"Target", "StringGetter"}, {"Delimiter", "string"}},
                             [](const FunctionContext&, Arguments* a) -> R {
                               auto g = a->Get<std::shared_ptr<const StringGetter<K>>>(0);
                               std::string d = a->Get<std::string>(1);
                               return F([g, d](const Context& c, K* t) -> Result<Val> {
                                 Result<Text> s = g->Get(c, t);
                                 if (!s.ok()) return s.error();
                                 TypedList out;
                                 // Marks which of the typed list's arrays holds the elements;
                                 // readers such as RangeListValue choose by it.
                                 out.elem = Num::String;
                                 std::string_view rest = s->View();
                                 // The empty check comes first because find matches an empty
                                 // delimiter at position 0 each time, and the loop would never
                                 // end. With an empty delimiter the whole text becomes the single
                                 // element.
                                 for (size_t at; !d.empty() && (at = rest.find(d)) != std::string_view::npos;) {
                                   out.strings.emplace_back(rest.substr(0, at));
                                   rest.remove_prefix(at + d.size());
                                 }
                                 // What follows the last delimiter is always added, so even an
                                 // empty text yields one element.
                                 out.strings.emplace_back(rest);
                                 return Val::OfTypedList(std::move(out));
                               });
                             }));
  // Returns a fixed nested document, a map holding a map holding a mixed list, plus a bytes value,
  // for tests that index into or convert results. It is rebuilt on each call, so changing one
  // result does not affect the next.
  fs.push_back(NewFactory<K>("Doc", std::vector<ParamSpec>{}, [](const FunctionContext&, Arguments*) -> R {
    return F([](const Context&, K*) -> Result<Val> {
      ValMap inner;
      inner["b"] = Val::OfList({Val::Int(1), Val::Str("two")});
      ValMap m;
      m["a"] = Val::OfMap(std::move(inner));
      m["bin"] = Val::Bytes({0xff, 0x01});
      return Val::OfMap(std::move(m));
    });
  }));
  // Join(Values, Separator optional string): the texts joined; Sum(Numbers
  // []int64, Scale optional []float64); Hex(Data []uint8); First(Values
  // []Getter) -> the first value.
  fs.push_back(NewFactory<K>("Join",
                             std::vector<ParamSpec>{{"Values", "[]StringGetter"}, {"Separator", "[]string", true}},
                             [](const FunctionContext&, Arguments* a) -> R {
                               auto vals = a->Get<std::vector<std::shared_ptr<const StringGetter<K>>>>(0);
                               auto sep = a->GetOptional<std::vector<std::string>>(1);
                               // Only the first separator counts. A missing argument and an empty
                               // list both fall back to a comma.
                               std::string d = sep && !sep->empty() ? sep->front() : ",";
                               return F([vals, d](const Context& c, K* t) -> Result<Val> {
                                 std::string out;
                                 for (size_t i = 0; i < vals.size(); ++i) {
                                   Result<Text> s = vals[i]->Get(c, t);
                                   if (!s.ok()) return s.error();
                                   // Skips the separator before the first element, so "x" and "y"
                                   // give "x,y" and a single text comes out unchanged.
                                   if (i) out += d;
                                   out += s->View();
                                 }
                                 return Val::Str(std::move(out));
                               });
                             }));
  // Computes everything while the call is built, since both lists are literal numbers. Numbers 1,
  // 2, 3 with scales 2 and 3 give 6 * 6 = 36, returned as a float. Without scales the factor stays
  // 1, and an empty number list sums to 0.
  fs.push_back(NewFactory<K>("Sum", std::vector<ParamSpec>{{"Numbers", "[]int64"}, {"Scale", "[]float64", true}},
                             [](const FunctionContext&, Arguments* a) -> R {
                               int64_t sum = 0;
                               for (int64_t n : a->Get<std::vector<int64_t>>(0)) sum += n;
                               double scale = 1;
                               if (auto s = a->GetOptional<std::vector<double>>(1)) {
                                 for (double f : *s) scale *= f;
                               }
                               return F([v = static_cast<double>(sum) * scale](const Context&, K*) -> Result<Val> {
                                 return Val::Float(v);
                               });
                             }));
  // Returns the number of bytes as an int, not a hex text, which is enough to check that the byte
  // list was bound.
  fs.push_back(
      NewFactory<K>("Hex", std::vector<ParamSpec>{{"Data", "[]uint8"}}, [](const FunctionContext&, Arguments* a) -> R {
        auto b = a->Get<std::vector<uint8_t>>(0);
        return F([b](const Context&, K*) -> Result<Val> { return Val::Int(static_cast<int64_t>(b.size())); });
      }));
  // Evaluates only the first getter, so an error in a later one does not surface. An empty list
  // gives nil.
  fs.push_back(NewFactory<K>("First", std::vector<ParamSpec>{{"Values", "[]Getter"}},
                             [](const FunctionContext&, Arguments* a) -> R {
                               auto vals = a->Get<std::vector<GetterPtr<K>>>(0);
                               return F([vals](const Context& c, K* t) -> Result<Val> {
                                 if (vals.empty()) return Val();
                                 return vals.front()->Get(c, t);
                               });
                             }));
  fs.push_back(
      NewFactory<K>("Flags", std::vector<ParamSpec>{{"Values", "[]bool"}}, [](const FunctionContext&, Arguments*) -> R {
        return F([](const Context&, K*) -> Result<Val> { return Val(); });
      }));
  // Keys(Values SliceGetter[StringGetter]) -> the texts joined with "|";
  // ExpKeys the same, experimental.
  auto keys = [](const FunctionContext&, Arguments* a) -> R {
    auto sg = a->Get<SliceGetter<K, StringGetter<K>>>(0);
    return F([sg](const Context& c, K* t) -> Result<Val> {
      // A runtime source is resolved again for each record, so the number of texts can vary
      // between calls. Getting the list and reading its elements can fail separately, hence the
      // two checks.
      Result<std::vector<std::shared_ptr<const StringGetter<K>>>> l = sg.Get(c, t);
      if (!l.ok()) return l.error();
      std::string out;
      for (const auto& g : *l) {
        Result<Text> s = g->Get(c, t);
        if (!s.ok()) return s.error();
        // The bar follows each text, including the last: "a" and "b" give "a|b|", and an absent or
        // empty list gives an empty string.
        out += std::string(s->View()) + "|";
      }
      return Val::Str(std::move(out));
    });
  };
  fs.push_back(NewFactory<K>("Keys", std::vector<ParamSpec>{{"Values", "SliceGetter[StringGetter]"}}, keys));
  fs.push_back(NewFactory<K>("ExpKeys", std::vector<ParamSpec>{{"Values", "SliceGetter[StringGetter]"}}, keys,
                             {.experimental = true}));
  fs.push_back(NewFactory<K>("Each", std::vector<ParamSpec>{{"Target", "Getter"}, {"Function", "LambdaExpression"}},
                             [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
                               GetterPtr<K> target = a->Get<GetterPtr<K>>(0);
                               auto fn = a->Get<lambda::LambdaExpressionPtr<K>>(1);
                               // Checked while the call is built, so a lambda with the wrong
                               // number of parameters is refused at parse time and not on the
                               // first record.
                               if (Error e = fn->ValidateArity(1)) return e;
                               return ExprFunc<K>([target, fn](const Context& ctx, K* t) -> Result<Val> {
                                 Result<Val> list = target->Get(ctx, t);
                                 if (!list.ok()) return list.error();
                                 // Attribute slices are turned into plain lists so that the loop
                                 // handles one form. The check after it covers a failure of this
                                 // conversion.
                                 if (list->Kind() == ValKind::PSlice) list = AsRaw(list->AsPSlice());
                                 if (!list.ok()) return list.error();
                                 // Typed lists are refused as well, so the result of Split cannot
                                 // be passed here directly.
                                 if (list->Kind() != ValKind::List) return Error::New("not a list");
                                 // One activation serves the whole walk; argument 0 is overwritten
                                 // before each evaluation. The first failing element ends the walk
                                 // and its partial results are dropped.
                                 Result<lambda::ActivationPtr<K>> act = fn->Activate(ctx);
                                 if (!act.ok()) return act.error();
                                 ValList out;
                                 for (const Val& e : *list->AsList()) {
                                   if (Error err = (*act)->SetArg(0, e)) return err;
                                   Result<Val> r = (*act)->Eval(t);
                                   if (!r.ok()) return r.error();
                                   out.push_back(std::move(*r));
                                 }
                                 return Val::OfList(std::move(out));
                               });
                             }));
  fs.push_back(
      NewFactory<K>("Pair", std::vector<ParamSpec>{{"A", "Getter"}, {"B", "Getter"}, {"Function", "LambdaExpression"}},
                    [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
                      GetterPtr<K> x = a->Get<GetterPtr<K>>(0);
                      GetterPtr<K> y = a->Get<GetterPtr<K>>(1);
                      auto fn = a->Get<lambda::LambdaExpressionPtr<K>>(2);
                      // The loop below fills exactly two arguments, so any other arity has to be
                      // refused here.
                      if (Error e = fn->ValidateArity(2)) return e;
                      return ExprFunc<K>([x, y, fn](const Context& ctx, K* t) -> Result<Val> {
                        Result<lambda::ActivationPtr<K>> act = fn->Activate(ctx);
                        if (!act.ok()) return act.error();
                        const GetterPtr<K>* args[] = {&x, &y};
                        for (int64_t i = 0; i < 2; ++i) {
                          // Both getters run even when the lambda does not use their argument, so
                          // an error in an unused one still ends the call.
                          Result<Val> v = (*args[i])->Get(ctx, t);
                          if (!v.ok()) return v.error();
                          // An argument the lambda does not bind is set to nil instead of its
                          // value.
                          if (Error e = (*act)->SetArg(i, (*act)->IsArgBound(static_cast<size_t>(i)) ? *v : Val()))
                            return e;
                        }
                        return (*act)->Eval(t);
                      });
                    }));
  return CreateFactoryMap<K>(std::move(fs));
}

Result<Parser<K>> NewLogParser(const component::TelemetrySettings& settings, ParserOptions opts) {
  // Fills in the enum parser only when the caller gave none, so a test can supply its own. The
  // options were taken by value, so the caller's copy stays unchanged.
  if (!opts.enum_parser) opts.enum_parser = ParseLogEnum;
  return NewParser<K>(LogFunctions(), ParseLogPath, settings, opts);
}

}  // namespace quarnel::tsl::testing

QUARNEL_TSL_INSTANTIATE_CONTEXT(quarnel::tsl::testing::LogContext);
