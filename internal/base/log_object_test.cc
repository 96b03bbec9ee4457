#include "internal/base/log_object.h"

#include <gtest/gtest.h>

#include <functional>

namespace quarnel {
namespace {

class Obj final : public ObjectMarshaler {
 public:
  explicit Obj(std::function<Error(ObjectEncoder&)> f) : f_(std::move(f)) {}
  Error MarshalLogObject(ObjectEncoder& enc) const override { return f_(enc); }

 private:
  std::function<Error(ObjectEncoder&)> f_;
};

class Arr final : public ArrayMarshaler {
 public:
  explicit Arr(std::function<Error(ArrayEncoder&)> f) : f_(std::move(f)) {}
  Error MarshalLogArray(ArrayEncoder& enc) const override { return f_(enc); }

 private:
  std::function<Error(ArrayEncoder&)> f_;
};

std::string Json(const Fields& fields) {
  std::string line = EncodeEntry(Encoding::Json, Entry{}, fields);
  // {"level":...,"msg":"",<fields>}\n -> {<fields>}
  size_t at = line.find("\"msg\":\"\"") + 9;
  std::string out(1, '{');
  out.append(line, at, line.size() - at - 1);
  return out;
}

TEST(LogObjects, NestedObjectsArraysAndFailures) {
  Arr numbers([](ArrayEncoder& a) {
    a.AppendInt64(-1);
    a.AppendUint64(2);
    a.AppendString("three");
    return a.AppendArray(Arr([](ArrayEncoder& b) {
      b.AppendBool(false);
      return Error();
    }));
  });
  Obj failing([](ObjectEncoder& o) {
    o.AddString("before", "x");
    return Error::New("broken");
  });
  Obj peer([&](ObjectEncoder& o) {
    o.AddString("host", "h");
    o.AddFloat64("load", 0.5);
    o.AddReflected("plain", Plain(Plain::List{1, "a"}));
    if (Error e = o.AddArray("numbers", numbers)) return e;
    (void)o.AddObject("sub", failing);  // the marshaller goes on without it
    return Error();
  });
  struct Case {
    std::string name;
    Fields fields;
    std::string want;
  };
  Fields inline_fields{{"first", 1}};
  AddInlineFields(inline_fields, peer);
  const std::vector<Case> cases = {
      {"object",
       {ObjectField("peer", peer)},
       R"({"peer":{"host":"h","load":0.5,"numbers":[-1,2,"three",[false]],"plain":[1,"a"],"subError":"broken"}})"},
      {"failed object", {ObjectField("bad", failing)}, R"({"badError":"broken"})"},
      {"array", {ArrayField("list", numbers)}, R"({"list":[-1,2,"three",[false]]})"},
      {"inline", inline_fields,
       R"({"first":1,"host":"h","load":0.5,"plain":[1,"a"],"numbers":[-1,2,"three",[false]],"subError":"broken"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Json(c.fields), c.want) << c.name;
}

}  // namespace
}  // namespace quarnel
