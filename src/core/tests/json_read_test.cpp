/*
 * Tests reading JSON into types described by Record and Enum: the object and array forms, defaults
 * for absent members, exact refusal messages with their line and column, depth limits, untyped
 * parse, read_value on an already-parsed Value, and the wording helpers. The sample namespace
 * declares the types, and the json_record and json_enum overloads that take a Tag describe how
 * each type maps to JSON.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace sample {

using core::json::Value;

enum class Mode { Individual, Company };

inline const core::json::Enum<Mode>& json_enum(core::json::Tag<Mode>) {
  // Variant texts are matched exactly, so "Company" is unknown; "Mode" is the name shown in
  // messages such as "expected enum Mode".
  static const core::json::Enum<Mode> e("Mode", {{"individual", Mode::Individual}, {"company", Mode::Company}});
  return e;
}

struct Thresholds {
  double suspicious = 0;
  double dangerous = 0;
};

inline const core::json::Record<Thresholds>& json_record(core::json::Tag<Thresholds>) {
  // Both members are required, so neither the object form nor the array form may leave one out.
  static const auto r = core::json::Record<Thresholds>("Thresholds")
                            .required("suspicious", &Thresholds::suspicious)
                            .required("dangerous", &Thresholds::dangerous);
  return r;
}

struct Sample {
  std::string name;
  uint64_t count = 0;
  // Member initializers are the defaults kept when a member is absent: small stays 7 and tags
  // stays ["default"].
  uint32_t small = 7;
  std::optional<std::string> note;
  std::vector<std::string> tags{"default"};
  std::map<std::string, std::string> files;
  std::optional<Thresholds> thresholds;
  Value extra;
  Mode mode = Mode::Individual;
  float temp = 1.0f;
  int16_t skew = 0;
};

inline const core::json::Record<Sample>& json_record(core::json::Tag<Sample>) {
  // The order of declaration is also the order of the array form and of the search for a missing
  // field; only name and count are required.
  static const auto r = core::json::Record<Sample>("Sample")
                            .required("name", &Sample::name)
                            .required("count", &Sample::count)
                            .optional("small", &Sample::small)
                            .optional("note", &Sample::note)
                            .optional("tags", &Sample::tags)
                            .optional("files", &Sample::files)
                            .optional("thresholds", &Sample::thresholds)
                            .optional("extra", &Sample::extra)
                            .optional("mode", &Sample::mode)
                            .optional("temp", &Sample::temp)
                            .optional("skew", &Sample::skew);
  return r;
}

struct Sites {
  std::vector<std::string> on;
};

inline const core::json::Record<Sites>& json_record(core::json::Tag<Sites>) {
  // With refuse_unknown, an unknown member is an error instead of being skipped as it is for
  // Sample.
  static const auto r = core::json::Record<Sites>("Sites").required("on", &Sites::on).refuse_unknown();
  return r;
}

}  // namespace sample

namespace {

using core::json::Value;
using sample::Mode;
using sample::Sample;
using sample::Sites;
using sample::Thresholds;

// Gives "ok" on success or else the error's message, so each case compares against a single
// string.
template <class T>
std::string error_of(std::string_view text) {
  auto r = core::json::read<T>(text);
  return r.ok() ? "ok" : r.error().message();
}

TEST(JsonRecord, ReadsObjectAndDefaults) {
  // The unknown member and its nested content are skipped, and the members may come in any order.
  auto r = core::json::read<Sample>(R"( {"count": 3, "unknown": {"deep": [1, {"x": null}]}, "name": "n"}
)");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->count, 3u);
  EXPECT_EQ(r->small, 7u);
  EXPECT_FALSE(r->note.has_value());
  EXPECT_EQ(r->tags, std::vector<std::string>{"default"});
  EXPECT_FALSE(r->thresholds.has_value());
  EXPECT_TRUE(r->extra.is_null());
  EXPECT_EQ(r->mode, Mode::Individual);

  // Inside a map the last duplicate key wins (b becomes "3") while a record refuses duplicates; an
  // unknown member inside the nested record is skipped too.
  r = core::json::read<Sample>(
      R"({"name":"n","count":18446744073709551615,"small":4294967295,"note":null,"tags":[],)"
      R"("files":{"b":"1","a":"2","b":"3"},"thresholds":{"dangerous":1,"suspicious":0,"x":[]},)"
      R"("extra":{"k":[1,2.5,"s"]},"mode":{"company":null},"temp":1e39,"skew":-32768})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->count, UINT64_MAX);
  EXPECT_EQ(r->small, UINT32_MAX);
  EXPECT_FALSE(r->note.has_value());
  EXPECT_TRUE(r->tags.empty());
  EXPECT_EQ(r->files, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  ASSERT_TRUE(r->thresholds.has_value());
  EXPECT_EQ(r->thresholds->suspicious, 0.0);
  EXPECT_EQ(r->thresholds->dangerous, 1.0);
  EXPECT_EQ(core::json::write(r->extra), R"({"k":[1,2.5,"s"]})");
  // The object form of an enum, {"company": null}, selects the same variant as the text form.
  EXPECT_EQ(r->mode, Mode::Company);
  // 1e39 lies beyond float but within double, so it reads as infinity instead of failing; 1e400
  // exceeds double and is refused.
  EXPECT_TRUE(std::isinf(r->temp));
  EXPECT_EQ(r->skew, -32768);
}

TEST(JsonRecord, ArrayForm) {
  // Elements fill members in declaration order (name, count, small, note, tags, files,
  // thresholds); members past the last element keep their defaults, so mode stays Individual.
  auto r = core::json::read<Sample>(R"(["n", 2, 3, "note", ["t"], {}, [0.2, 0.8]])");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->small, 3u);
  EXPECT_EQ(r->note, "note");
  ASSERT_TRUE(r->thresholds.has_value());
  // The nested record is read from its own array form, [suspicious, dangerous].
  EXPECT_EQ(r->thresholds->dangerous, 0.8);
  EXPECT_EQ(r->mode, Mode::Individual);

  // The array form is accepted even though Sites refuses unknown members.
  auto s = core::json::read<Sites>(R"([["gmail"]])");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->on, std::vector<std::string>{"gmail"});
}

TEST(JsonRecord, Refusals) {
  // Each case pairs a text with its full expected message, positions included.
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1 and point at the last character read: column 18 in the first case is the
  // closing quote of the second "name", and the 12-element array fails at column 45, its twelfth
  // element, beyond the 11 members of Sample. An integer out of range is an invalid value, but a
  // number written with a fraction or exponent, written as -0, or too big for u64 reads as
  // floating point and is an invalid type.
  const Case sample_cases[] = {
      // Duplicate members, also when the value is equal; placed after the key.
      {R"({"name":"a","name":"a","count":1})", "duplicate field `name` at line 1 column 18"},
      {"{\n  \"count\": 1,\n  \"count\" : 2}", "duplicate field `count` at line 3 column 10"},
      // Missing members: the first in declaration order, placed after the closing brace.
      {R"({})", "missing field `name` at line 1 column 2"},
      {R"({"count":1})", "missing field `name` at line 1 column 11"},
      {R"({"name":"a"})", "missing field `count` at line 1 column 12"},
      // Wrong types name what was found and what was expected.
      {R"({"name":5,"count":1})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":null,"count":1})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":["a"],"count":1})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"name":"a","count":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 23"},
      {R"({"name":"a","count":1,"tags":null})", "invalid type: null, expected a sequence at line 1 column 33"},
      {R"({"name":"a","count":1,"tags":["x",1]})", "invalid type: integer `1`, expected a string at line 1 column 35"},
      {R"({"name":"a","count":1,"files":{"m":true}})",
       "invalid type: boolean `true`, expected a string at line 1 column 39"},
      {R"({"name":"a","count":1,"thresholds":"x"})",
       "invalid type: string \"x\", expected struct Thresholds at line 1 column 38"},
      {R"({"name":"a","count":1,"thresholds":{"dangerous":0.5}})",
       "missing field `suspicious` at line 1 column 52"},
      // Unsigned members take only whole, non-negative numbers in range.
      {R"({"name":"a","count":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 23"},
      {R"({"name":"a","count":1e2})", "invalid type: floating point `100.0`, expected u64 at line 1 column 23"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {R"({"name":"a","count":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 22"},
      {R"({"name":"a","count":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 40"},
      {R"({"name":"a","count":1,"small":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 40"},
      {R"({"name":"a","count":1,"skew":32768})", "invalid value: integer `32768`, expected i16 at line 1 column 34"},
      {R"({"name":"a","count":1,"temp":true})", "invalid type: boolean `true`, expected f32 at line 1 column 33"},
      // Enums: exact text, or a one-member object with null.
      {R"({"name":"a","count":1,"mode":"Company"})",
       "unknown variant `Company`, expected `individual` or `company` at line 1 column 38"},
      {R"({"name":"a","count":1,"mode":{"company":1}})",
       "invalid type: integer `1`, expected unit variant at line 1 column 41"},
      {R"({"name":"a","count":1,"mode":3})", "invalid type: integer `3`, expected enum Mode at line 1 column 30"},
      // The array form: too short, too long.
      {R"(["a"])", "invalid length 1, expected struct Sample with 11 elements at line 1 column 5"},
      {R"(["a",1,2,null,[],{},null,null,"company",1,1,1])", "trailing characters at line 1 column 45"},
      // The whole text is one value.
      {R"({"name":"a","count":1} x)", "trailing characters at line 1 column 24"},
      {R"({"name":"a","count":1}{})", "trailing characters at line 1 column 23"},
      {"\xef\xbb\xbf{\"name\":\"a\",\"count\":1}", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
      {"[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"({"name":"a","count":1)", "EOF while parsing an object at line 1 column 21"},
      // Syntax faults.
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {R"({"name":"a" "count":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({name:"a"})", "key must be a string at line 1 column 2"},
      {R"({"name":"a","count":01})", "invalid number at line 1 column 22"},
      {R"({"name":"a","count":1,"tags":["x",]})", "trailing comma at line 1 column 35"},
      {R"({"name":"a","count":1,"tags":["x" "y"]})", "expected `,` or `]` at line 1 column 35"},
      {R"({"name":"a\q","count":1})", "invalid escape at line 1 column 12"},
      {R"({"name":"\ud800","count":1})", "unexpected end of hex escape at line 1 column 16"},
      {R"({"name":"\udc00","count":1})", "lone leading surrogate in hex escape at line 1 column 15"},
      {"{\"name\":\"a\x01\",\"count\":1}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"name\":\"a\xff\",\"count\":1}", "invalid unicode code point at line 1 column 12"},
      {"{\"name\":\"\xed\xa0\x80\",\"count\":1}", "invalid unicode code point at line 1 column 13"},
      {"{\"name\":\"\xc0\xaf\",\"count\":1}", "invalid unicode code point at line 1 column 12"},
      {R"({"name":"a","count":1,"extra":1e400})", "number out of range at line 1 column 35"},
      {R"({"name":"a","count":1,"extra":nul})", "expected ident at line 1 column 34"},
      {R"({"name":"a","count":1,"extra":-})", "invalid number at line 1 column 32"},
      {R"({"name":"a","count":1,"extra":1.})", "invalid number at line 1 column 33"},
  };
  // Bad UTF-8 bytes and control characters are reported one column past them; a malformed number
  // is reported at the character that ended it.
  for (const auto& c : sample_cases) EXPECT_EQ(error_of<Sample>(c.text), c.error) << c.text;

  // Thresholds on its own: an array must hold both members, and a third element is reported as
  // trailing at column 12, where it starts.
  const Case thresholds_cases[] = {
      {"[0.2, 0.8]", "ok"},
      {"[0.2]", "invalid length 1, expected struct Thresholds with 2 elements at line 1 column 5"},
      {"[0.2, 0.8, 0.9]", "trailing characters at line 1 column 12"},
      {"{}", "missing field `suspicious` at line 1 column 2"},
      {"true", "invalid type: boolean `true`, expected struct Thresholds at line 1 column 4"},
  };
  for (const auto& c : thresholds_cases) EXPECT_EQ(error_of<Thresholds>(c.text), c.error) << c.text;

  // Sites names its single member in the unknown-field message, and the length message uses the
  // singular "element".
  const Case sites_cases[] = {
      {R"({"on":["gmail"]})", "ok"},
      {R"({"on":[],"x":1})", "unknown field `x`, expected `on` at line 1 column 12"},
      {R"({})", "missing field `on` at line 1 column 2"},
      {R"({"on":"gmail"})", "invalid type: string \"gmail\", expected a sequence at line 1 column 13"},
      {R"([])", "invalid length 0, expected struct Sites with 1 element at line 1 column 2"},
  };
  for (const auto& c : sites_cases) EXPECT_EQ(error_of<Sites>(c.text), c.error) << c.text;
}

// 127 levels of arrays and objects pass, the 128th fails, wherever it stands.
TEST(JsonRecord, DepthLimit) {
  // nested(n) builds a record whose extra member holds n-1 nested arrays, so the deepest bracket
  // is at level n.
  auto nested = [](int levels) {
    // The record is level 1; "extra" holds the rest.
    std::string inner;
    for (int i = 1; i < levels; ++i) inner += "[";
    for (int i = 1; i < levels; ++i) inner += "]";
    return R"({"name":"a","count":1,"extra":)" + inner + "}";
  };
  EXPECT_EQ(error_of<Sample>(nested(127)), "ok");
  // The text before extra's value is 30 characters, so the 127 brackets of nested(128) take
  // columns 31 to 157, and the last of them opens level 128.
  EXPECT_EQ(error_of<Sample>(nested(128)), "recursion limit exceeded at line 1 column 157");
  // Skipped members count too.
  std::string skipped = R"({"name":"a","count":1,"zz":)" + std::string(127, '[') + "}";
  // Here the prefix is 27 characters, so the 127th bracket at column 154 opens level 128, though
  // the member is unknown and skipped, and no closing bracket is needed.
  EXPECT_EQ(error_of<Sample>(skipped), "recursion limit exceeded at line 1 column 154");

  // By default, parse admits 127 levels, and max_depth raises that limit.
  EXPECT_TRUE(core::json::parse(std::string(127, '[') + std::string(127, ']')).ok());
  EXPECT_FALSE(core::json::parse(std::string(128, '[') + std::string(128, ']')).ok());
  EXPECT_TRUE(core::json::parse(std::string(128, '[') + std::string(128, ']'), {.max_depth = 128}).ok());
  // A hostile depth ends at the limit instead of exhausting the stack.
  auto deep = core::json::parse(std::string(100'000, '['), {.max_depth = 200'000});
  // The raised limit is never reached, so the failure is the end of input after the 100000th
  // bracket.
  EXPECT_EQ(deep.error().message(), "EOF while parsing a list at line 1 column 100000");
}

TEST(JsonParse, ValuesAndNumbers) {
  // An untyped parse allows duplicate keys and keeps the last one; the written form lists keys in
  // sorted order.
  auto v = core::json::parse(R"({"a":1,"a":2,"n":-5,"z":-0,"f":1.5e3,"big":18446744073709551616,
                                 "u":"\u00e9\ud83d\ude00\/","tiny":1e-400,"l":[true,false,null]})");
  ASSERT_TRUE(v.ok()) << v.error().message();
  // An integer past u64 becomes a double, 1e-400 underflows to 0.0 (while 1e400 is refused
  // elsewhere), -0 is kept as the float -0.0, and \/ reads as /.
  EXPECT_EQ(core::json::write(*v),
            "{\"a\":2,\"big\":1.8446744073709552e19,\"f\":1500.0,\"l\":[true,false,null],\"n\":-5,"
            "\"tiny\":0.0,\"u\":\"\xc3\xa9\xf0\x9f\x98\x80/\",\"z\":-0.0}");
  EXPECT_TRUE((*v)["n"].is_number_integer());
  // A non-negative integer is stored as unsigned, a negative one as signed.
  EXPECT_TRUE((*v)["a"].is_number_unsigned());
  EXPECT_TRUE((*v)["z"].is_number_float());

  auto min = core::json::parse("-9223372036854775808");
  ASSERT_TRUE(min.ok());
  EXPECT_EQ(min->get<int64_t>(), INT64_MIN);
  // INT64_MIN is the lowest value kept as an integer; one below it falls to floating point.
  EXPECT_TRUE(core::json::parse("-9223372036854775809")->is_number_float());
  EXPECT_EQ(core::json::parse("[1] ]").error().message(), "trailing characters at line 1 column 5");
}

TEST(JsonReadValue, SameRulesWithoutPositions) {
  // The Value is built from the double 1.0, so count is refused just as for the text "1.0".
  Value v = {{"name", "a"}, {"count", 1.0}};
  auto r = core::json::read_value<Sample>(v);
  // Messages match those for text, without the " at line … column …" suffix.
  EXPECT_EQ(r.error().message(), "invalid type: floating point `1.0`, expected u64");
  EXPECT_EQ(core::json::read_value<Sample>(Value::object()).error().message(), "missing field `name`");
  EXPECT_EQ(core::json::read_value<Sample>(Value()).error().message(),
            "invalid type: null, expected struct Sample");

  // An optional record takes null as absent and otherwise reads the record, here from its array
  // form, with the integer 1 accepted for a double.
  auto t = core::json::read_value<std::optional<Thresholds>>(Value());
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->has_value());
  t = core::json::read_value<std::optional<Thresholds>>(Value::array({0.3, 1}));
  ASSERT_TRUE(t.ok() && t->has_value());
  EXPECT_EQ((*t)->dangerous, 1.0);

  auto list = core::json::read_value<std::vector<std::string>>(Value::array({"a", 1}));
  EXPECT_EQ(list.error().message(), "invalid type: integer `1`, expected a string");
}

TEST(JsonMessages, Wording) {
  // One name is quoted alone, two are joined by "or", and three or more are listed after "one of".
  EXPECT_EQ(core::json::one_of({"on"}), "`on`");
  EXPECT_EQ(core::json::one_of({"a", "b"}), "`a` or `b`");
  EXPECT_EQ(core::json::one_of({"off", "metadata", "metadata_and_reports"}),
            "one of `off`, `metadata`, `metadata_and_reports`");
  EXPECT_EQ(sample::json_enum(core::json::Tag<Mode>{}).text(Mode::Company), "company");
  EXPECT_EQ(core::json::format_decimal(std::nan("")), "NaN");
  EXPECT_EQ(core::json::format_decimal(-HUGE_VAL), "-inf");

  EXPECT_EQ(core::json::quote_debug("a\"b\\c\n\t\r"), R"("a\"b\\c\n\t\r")");
  EXPECT_EQ(core::json::quote_debug(std::string("x\0\x01\x7f", 4)), R"("x\0\u{1}\u{7f}")");
  EXPECT_EQ(core::json::quote_debug("\xc3\xa9'"), "\"\xc3\xa9'\"");
}

}  // namespace
