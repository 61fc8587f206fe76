/*
 * Tests the JSON writer. Numbers print in short forms that parse back to the same double, and
 * non-finite values become null. Integers keep their full 64-bit range, object keys sort by byte
 * while ordered values keep insertion order, and strings escape control bytes and repair bad
 * UTF-8. Pretty output indents two spaces per level, and a very deep value still writes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json.h"

namespace {

using core::json::Pretty;
using core::json::Value;

// Each case pairs the JSON form, which keeps a ".0" or an exponent so it reads back as a float,
// with the plain decimal form, which never uses an exponent; nullptr skips the decimal check for
// values whose full decimal would run to hundreds of digits.
TEST(JsonNumber, ShortestRoundTripForms) {
  struct Case {
    double v;
    const char* json;
    const char* decimal;
  };
  // The cases mark the switch points: 1e15 stays positional with ".0" while 1e16 takes an
  // exponent, and 0.00001 stays positional while 1e-6 takes one; the widened 0.1f prints every
  // digit the double holds.
  const Case cases[] = {
      {1.0, "1.0", "1"},
      {0.0, "0.0", "0"},
      {-0.0, "-0.0", "-0"},
      {12.0, "12.0", "12"},
      {0.25, "0.25", "0.25"},
      {-1.5, "-1.5", "-1.5"},
      {0.1, "0.1", "0.1"},
      {static_cast<double>(0.1f), "0.10000000149011612", "0.10000000149011612"},
      {1.0 / 3.0, "0.3333333333333333", "0.3333333333333333"},
      {1e15, "1000000000000000.0", "1000000000000000"},
      {1e16, "1e16", "10000000000000000"},
      {1.5e16, "1.5e16", "15000000000000000"},
      {1234.5678, "1234.5678", "1234.5678"},
      {1e20, "1e20", "100000000000000000000"},
      {1.8446744073709552e19, "1.8446744073709552e19", "18446744073709552000"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "0.00001", "0.00001"},
      {1e-6, "1e-6", "0.000001"},
      {1e-7, "1e-7", "0.0000001"},
      {1.5e-7, "1.5e-7", "0.00000015"},
      {-2.5e-300, "-2.5e-300", nullptr},
      {5e-324, "5e-324", nullptr},
      {1.7976931348623157e308, "1.7976931348623157e308", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::json::format_number(c.v), c.json);
    if (c.decimal != nullptr) {
      EXPECT_EQ(core::json::format_decimal(c.v), c.decimal);
    }
    // Every form reads back as the same double.
    auto back = core::json::parse(c.json);
    ASSERT_TRUE(back.ok()) << c.json;
    // Doubles compare exactly here, and -0.0 == 0.0 is true, so the sign of zero is checked only
    // by the text comparison above.
    EXPECT_EQ(back->get<double>(), c.v) << c.json;
  }
}

TEST(JsonWrite, NonFiniteIsNullAndFloatsWidenExactly) {
  const double inf = std::numeric_limits<double>::infinity();
  // NaN and both infinities, whether stored directly or through from_f32 or from_f64, all write as
  // null, and the expected text also shows the keys sorted.
  Value v = {{"nan", std::nan("")},
             {"inf", -inf},
             {"f32", core::json::from_f32(0.1f)},
             {"f32_nan", core::json::from_f32(std::numeric_limits<float>::quiet_NaN())},
             {"f64_inf", core::json::from_f64(inf)}};
  EXPECT_EQ(core::json::write(v),
            R"({"f32":0.10000000149011612,"f32_nan":null,"f64_inf":null,"inf":null,"nan":null})");
  // from_f64 already turns infinity into a null value, before any writing.
  EXPECT_TRUE(core::json::from_f64(inf).is_null());
}

TEST(JsonWrite, IntegersStayIntegers) {
  // The int64 minimum and uint64 maximum print in full with no ".0", so integers are not routed
  // through doubles.
  Value v = Value::array({0, -1, std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max(), 7u});
  EXPECT_EQ(core::json::write(v), "[0,-1,-9223372036854775808,18446744073709551615,7]");
}

TEST(JsonWrite, KeysInByteOrder) {
  Value v = {{"b", 1}, {"a", 2}, {"B", 3}, {"_", 4}, {"\xc3\xa9", 5}, {"aa", 6}, {"", 7}};
  // Byte order puts the empty key first, then uppercase, underscore and lowercase, and places the
  // key whose first byte is above 0x7F after every ASCII key.
  EXPECT_EQ(core::json::write(v), "{\"\":7,\"B\":3,\"_\":4,\"a\":2,\"aa\":6,\"b\":1,\"\xc3\xa9\":5}");
  // Ordered values keep the order of insertion.
  core::json::OrderedValue o;
  o["error"] = "busy";
  o["retry_after_ms"] = 2000;
  o["a"] = true;
  EXPECT_EQ(core::json::write(o), R"({"error":"busy","retry_after_ms":2000,"a":true})");
}

TEST(JsonWrite, StringEscapes) {
  Value v = std::string("q\" b\\ /\b\f\n\r\t\x01\x1f\x7f \xc3\xa9 \xe2\x80\xa8");
  EXPECT_EQ(core::json::write(v), "\"q\\\" b\\\\ /\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xc3\xa9 \xe2\x80\xa8\"");
  // Invalid UTF-8 cannot reach a reader; it becomes U+FFFD.
  EXPECT_EQ(core::json::write(Value(std::string("a\xff" "b"))), "\"a\xef\xbf\xbd" "b\"");
}

TEST(JsonWrite, PrettyLayout) {
  Value v = {{"b", Value::array({1, Value::object(), Value::array()})},
             {"a", {{"y", 1.5}, {"x", Value::object()}}},
             {"c", Value::array()}};
  // Pretty output sorts keys as compact output does, puts each member on its own line, and writes
  // an empty object or array as {} or [] without a line break.
  EXPECT_EQ(core::json::write(v, Pretty::Yes),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": {},\n"
            "    \"y\": 1.5\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"c\": []\n"
            "}");
  // A top-level scalar or empty container gets no newline at all.
  EXPECT_EQ(core::json::write(Value::object(), Pretty::Yes), "{}");
  EXPECT_EQ(core::json::write(Value("x"), Pretty::Yes), "\"x\"");
  EXPECT_EQ(core::json::write(v), R"({"a":{"x":{},"y":1.5},"b":[1,{},[]],"c":[]})");
}

TEST(JsonWrite, DeepValueDoesNotRecurse) {
  Value v = Value::array();
  // Each pass wraps the previous array in a new one, so 20000 passes plus the innermost array give
  // 20001 levels, each written as "[" and "]": 2 × 20001 bytes.
  for (int i = 0; i < 20000; ++i) v = Value::array({std::move(v)});
  std::string text = core::json::write(v);
  EXPECT_EQ(text.size(), 2u * 20001u);
}

}  // namespace
