#include "base/json.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

struct Inner {
  std::string name;
  int64_t size = 0;
};
void decodeFields(json::Fields& f, Inner& r) { f("name", r.name)("size", r.size); }

struct Record {
  std::string text;
  int count = 0;
  uint16_t port = 0;
  int64_t big = 0;
  double ratio = 0;
  bool flag = false;
  Inner inner;
  std::optional<bool> maybe;
  std::optional<Inner> maybeInner;
  std::vector<std::string> list;
  std::vector<Inner> records;
  std::map<std::string, int> counts;
  json::Json raw;
};
void decodeFields(json::Fields& f, Record& r) {
  f("text", r.text)("count", r.count)("port", r.port)("big", r.big)("ratio", r.ratio)("flag", r.flag);
  f("inner", r.inner)("maybe", r.maybe)("maybe_inner", r.maybeInner)("list", r.list)("records", r.records);
  f("counts", r.counts)("raw", r.raw);
}

TEST(JsonDecode, AcceptsAndLeavesZeroValues) {
  Record r;
  ASSERT_EQ(json::decode(R"({
      "text": "hi", "count": -3, "port": 443, "big": 9007199254740993, "ratio": 2, "flag": true,
      "inner": {"name": "n", "size": 5, "extra": [1, 2]},
      "maybe": false, "maybe_inner": {"name": "m"},
      "list": ["a", null, "c"], "records": [{"name": "x"}, null],
      "counts": {"a": 1, "b": null}, "raw": {"any": [true]},
      "unknown": {"deep": [1, "x"]}
    })",
                         r),
            "");
  EXPECT_EQ(r.text, "hi");
  EXPECT_EQ(r.count, -3);
  EXPECT_EQ(r.port, 443);
  EXPECT_EQ(r.big, 9007199254740993);
  EXPECT_EQ(r.ratio, 2.0);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.inner.name, "n");
  EXPECT_EQ(r.inner.size, 5);
  EXPECT_EQ(r.maybe, false);
  ASSERT_TRUE(r.maybeInner.has_value());
  EXPECT_EQ(r.maybeInner->name, "m");
  EXPECT_EQ(r.list, (std::vector<std::string>{"a", "", "c"}));
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[0].name, "x");
  EXPECT_EQ(r.records[1].name, "");
  EXPECT_EQ(r.counts, (std::map<std::string, int>{{"a", 1}, {"b", 0}}));
  EXPECT_EQ(r.raw["any"][0], true);

  // Missing keys and nulls leave zero values; a fresh record is filled, not the old one.
  Record z;
  z.text = "old";
  z.maybe = true;
  ASSERT_EQ(json::decode(R"({"text": null, "inner": null, "maybe": null, "list": null, "counts": null})", z),
            "");
  EXPECT_EQ(z.text, "");
  EXPECT_EQ(z.inner.name, "");
  EXPECT_FALSE(z.maybe.has_value());
  EXPECT_FALSE(z.maybeInner.has_value());
  EXPECT_TRUE(z.list.empty());
  EXPECT_TRUE(z.counts.empty());

  Record t;
  t.text = "old";
  ASSERT_EQ(json::decode("null", t), "");
  EXPECT_EQ(t.text, "");
  ASSERT_EQ(json::decode(" {} ", t), "");
}

TEST(JsonDecode, WrongTypesFail) {
  const char* bad[] = {
      R"({"text": 5})",
      R"({"text": ["a"]})",
      R"({"count": 1.5})",
      R"({"count": 1.0})",
      R"({"count": "1"})",
      R"({"count": true})",
      R"({"count": 2147483648})",
      R"({"port": -1})",
      R"({"port": 65536})",
      R"({"big": 18446744073709551615})",
      R"({"ratio": "1"})",
      R"({"flag": 1})",
      R"({"flag": "true"})",
      R"({"inner": []})",
      R"({"inner": {"size": 1.5}})",
      R"({"maybe": "yes"})",
      R"({"maybe_inner": 3})",
      R"({"list": "a"})",
      R"({"list": [1]})",
      R"({"records": [{"name": 1}]})",
      R"({"counts": [1]})",
      R"({"counts": {"a": "1"}})",
      R"([])",
      R"("text")",
      R"(5)",
  };
  for (const char* text : bad) {
    Record r;
    r.text = "kept";
    EXPECT_NE(json::decode(text, r), "") << text;
    EXPECT_EQ(r.text, "kept") << "a failed decode must not touch the record: " << text;
  }
}

TEST(JsonDecode, ErrorsNameTheKeyAndInvalidText) {
  Record r;
  std::string err = json::decode(R"({"inner": {"size": 1.5}})", r);
  EXPECT_NE(err.find("size"), std::string::npos) << err;
  EXPECT_NE(err.find("integer"), std::string::npos) << err;
  EXPECT_EQ(json::decode("", r), "unexpected end of JSON input");
  EXPECT_EQ(json::decode("{", r), "invalid JSON");
  EXPECT_EQ(json::decode("{} trailing", r), "invalid JSON");
  EXPECT_FALSE(json::parse("nope").has_value());
  EXPECT_EQ(json::parse(R"({"a":1})")->at("a"), 1);
}

// Printing or copying a value recurses once per level: text nested deeper than the limit is
// refused before it is parsed, brackets inside strings do not count.
TEST(JsonDecode, NestingBeyondTheLimitIsRefused) {
  auto nested = [](int depth) {
    return R"({"raw":)" + std::string(static_cast<size_t>(depth - 1), '[') +
           std::string(static_cast<size_t>(depth - 1), ']') + "}";
  };
  Record r;
  EXPECT_EQ(json::decode(nested(json::maxNesting), r), "");
  EXPECT_TRUE(json::parse(nested(json::maxNesting)).has_value());

  r.text = "kept";
  const std::string deep = nested(300'000);
  EXPECT_EQ(json::decode(deep, r), "JSON nested too deeply");
  EXPECT_EQ(r.text, "kept");
  EXPECT_FALSE(json::parse(deep).has_value());
  EXPECT_EQ(json::objectDecodeError(json::parseText(deep)), "JSON nested too deeply");

  const std::string quoted = R"({"text":")" + std::string(5000, '[') + R"(\"{"})";
  EXPECT_EQ(json::decode(quoted, r), "");
  EXPECT_EQ(r.text.size(), 5002u);
}

// Every null, bool, number, text, object and list counts once against the budget of values, the
// bytes of texts, keys and numbers (as written) against the budget of text.
TEST(JsonDecode, BudgetOfValuesTextAndDepth) {
  const json::Budget small{.values = 5, .textBytes = 8, .depth = 3};
  struct Case {
    const char* text;
    std::string error;
  };
  const Case cases[] = {
      {"[1,2,3,4]", ""},
      {R"({"a":null,"b":[true,"x"]})", ""},
      {"[1,2,3,4,5]", json::tooManyValuesError(5)},
      {R"({"a":{},"b":{},"c":{},"d":{},"e":{}})", json::tooManyValuesError(5)},
      {"[[[]]]", ""},
      {"[[[[]]]]", json::tooDeepError},
      {R"({"a":{"b":{"c":1}}})", ""},
      {R"({"a":{"b":{"c":[]}}})", json::tooDeepError},
      {"[1,2,3,4,5,", json::tooManyValuesError(5)},  // the parse stops before the damage
      {"[1,2,", "invalid JSON"},
      {R"(["abcd","efgh"])", ""},
      {R"({"abcd":"efgh"})", ""},
      {R"(["abcd","efghi"])", json::tooMuchTextError(8)},
      {R"({"abcd":{"efghi":1}})", json::tooMuchTextError(8)},
      {"[12345678]", ""},
      {"[-1234567.5e3]", json::tooMuchTextError(8)},
      {R"(["abcdefghijklmnop)", json::tooMuchTextError(8)},  // stopped inside the text
      {R"(["abcdefg\"xyz"])", json::tooMuchTextError(8)},
      {R"(["abcdefg\u0041xyz"])", json::tooMuchTextError(8)},
      {R"(["abcdef\ud83d\ude00xyz"])", json::tooMuchTextError(8)},
      {"", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    const json::Parsed p = json::parseText(c.text, small);
    EXPECT_EQ(p.error, c.error) << c.text;
    EXPECT_EQ(p.value.is_discarded(), !c.error.empty()) << c.text;
  }

  // The default budget, just under and just over: an object and a list hold the numbers.
  auto numbers = [](size_t n) {
    std::string text = R"({"raw":[)";
    for (size_t i = 0; i < n; ++i) text += i ? ",0" : "0";
    return text + "]}";
  };
  Record r;
  r.text = "kept";
  EXPECT_EQ(json::decode(numbers(json::maxValues - 2), r), "");
  EXPECT_EQ(r.raw.size(), json::maxValues - 2);
  EXPECT_TRUE(json::parse(numbers(json::maxValues - 2)).has_value());

  r.text = "kept";
  const std::string over = numbers(json::maxValues - 1);
  EXPECT_EQ(json::decode(over, r), "JSON holds more than 10000 values");
  EXPECT_EQ(r.text, "kept") << "a document over budget is refused like a malformed one";
  EXPECT_FALSE(json::parse(over).has_value());
  EXPECT_TRUE(json::parseValue(over).is_discarded());
  EXPECT_EQ(json::objectDecodeError(json::parseText(over)), json::tooManyValuesError(json::maxValues));

  // The key counts too. One long text, unfinished: refused as too long, not as cut off, so it
  // was never gathered whole.
  const std::string longText(json::maxTextBytes, 'x');
  EXPECT_EQ(json::decode(R"({"text":")" + longText.substr(4) + R"("})", r), "");
  EXPECT_EQ(json::decode(R"({"text":")" + longText + R"(x)" + std::string(1 << 20, 'x'), r),
            "JSON holds more than 524288 bytes of text");
  EXPECT_EQ(r.text.size(), json::maxTextBytes - 4);
}

// Blanks carry no meaning between tokens: however many there are, the document reads the same.
TEST(JsonDecode, LongRunsOfBlanksReadAsOne) {
  const std::string blanks(300'000, ' '), lines(300'000, '\n');
  EXPECT_EQ(json::parseValue("[1," + blanks + "2," + lines + R"("a b")" + blanks + "]"),
            json::Json::array({1, 2, "a b"}));
  EXPECT_EQ(json::parseValue(blanks + "[true," + blanks + "false]" + lines),
            json::Json::array({true, false}));
  EXPECT_EQ(json::parseText("1" + blanks + "2").error, "invalid JSON");
  EXPECT_EQ(json::parseText("1" + blanks + "2", {}, json::Rest::Ignored).value, 1);
  EXPECT_EQ(json::parseText("tru" + blanks + "e").error, "invalid JSON");
}

TEST(JsonDecode, ParseTextReportsTheParsersWordsAndMayLeaveTheRest) {
  json::Parsed p = json::parseText("<html>");
  EXPECT_EQ(p.error, "invalid JSON");
  EXPECT_NE(p.parserMessage.find("syntax error while parsing value"), std::string::npos) << p.parserMessage;
  EXPECT_EQ(json::parseText("[1e400]").error, "invalid JSON");

  EXPECT_EQ(json::parseText("[1] trailing").error, "invalid JSON");
  p = json::parseText("[1] trailing", {}, json::Rest::Ignored);
  ASSERT_TRUE(p.ok()) << p.error;
  EXPECT_EQ(p.value, json::Json::array({1}));

  // The decoder takes texts, lists and values over from the parsed document.
  const std::string longText(256 << 10, 'x');
  Record r;
  ASSERT_EQ(json::decode(R"({"text":")" + longText + R"(","list":["a"],"raw":{"k":"v"}})", r), "");
  EXPECT_EQ(r.text, longText);
  EXPECT_EQ(r.list, std::vector<std::string>{"a"});
  EXPECT_EQ(r.raw, json::Json({{"k", "v"}}));
  // ... at their length, not at the size the parser's buffer grew to while it read them.
  EXPECT_LT(r.text.capacity(), longText.size() + 4096);
  ASSERT_EQ(json::decodeOwned(R"({"list":[")" + longText + R"("]})", r), "");
  EXPECT_LT(r.list.at(0).capacity(), longText.size() + 4096);
}

// A reader of the parse's events gets the document's parts in order, within the same budget and
// with the same errors as a parse into a value, and may stop the parse with its own.
TEST(JsonEvents, PartsInOrderWithinTheSameBudget) {
  struct Recorder final : json::Events {
    std::string seen;
    int stopAfter = -1;  // calls before the reader refuses one
    bool step(const std::string& what) {
      seen += what + " ";
      if (stopAfter-- != 0) return true;
      error = "the reader stops";
      return false;
    }
    bool value(json::Json&& v) override { return step(v.dump()); }
    bool key(std::string&& k) override { return step(k + ":"); }
    bool open(json::Json::value_t kind) override {
      return step(kind == json::Json::value_t::object ? "{" : "[");
    }
    bool close() override { return step("end"); }
  };
  Recorder all;
  EXPECT_EQ(json::parseEvents(R"({"a":[1,"x",null,{}],"b":true})", {}, all), "");
  EXPECT_EQ(all.seen, R"({ a: [ 1 "x" null { end end b: true end )");

  const json::Budget small{.values = 5, .textBytes = 8, .depth = 3};
  for (const char* text : {"[1,2,3,4]", "[1,2,3,4,5]", "[[[[]]]]", R"(["abcd","efghi"])",
                           R"(["abcdefghijklmnop)", "[1,2,", "", "[1] trailing"}) {
    Recorder any;
    EXPECT_EQ(json::parseEvents(text, small, any), json::parseText(text, small).error) << text;
  }

  Recorder stopping;
  stopping.stopAfter = 2;
  EXPECT_EQ(json::parseEvents("[1,2,3]", {}, stopping), "the reader stops");
  EXPECT_EQ(stopping.seen, "[ 1 2 ");
}

TEST(JsonEncode, OrderedKeepsInsertionOrder) {
  json::OrderedJson o;
  o["zeta"] = 1;
  o["alpha"] = "x";
  o["mid"] = nullptr;
  EXPECT_EQ(o.dump(), R"({"zeta":1,"alpha":"x","mid":null})");
}

}  // namespace
}  // namespace vt
