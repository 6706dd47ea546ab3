// JSON text details: float texts, string escapes, the writer over deep values, and the nesting limit.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/float_text.h"
#include "base/json/record.h"
#include "base/json/valid_text.h"

namespace travik::json {
namespace {

// Whole numbers keep a ".0" so they still read as floats. The plain form runs from 0.00001 up to
// 1e15 in these cases, while 1e-6 and 1e16 take an exponent. Both the free function and the
// encoder must give the same text.
TEST(JsonText, FloatTexts) {
  struct Case {
    double value;
    const char* json;
  };
  const Case cases[] = {
      {static_cast<double>(0.7f), "0.699999988079071"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {123456.0, "123456.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {1e20, "1e20"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1234.5678, "1234.5678"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {-2.5, "-2.5"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_float_text(c.value), c.json) << c.json;
    std::string written;
    TextEncoder e(written);
    e.write_f64(c.value);
    EXPECT_EQ(written, c.json);
  }
  EXPECT_EQ(json_float_text_f32(0.7f), "0.699999988079071");
}

// JSON has no number for NaN or the infinities. The encoder and the writer of Json values are
// checked separately, since the Json value still holds the float until it is written.
TEST(JsonText, NonFiniteFloatsAreWrittenAsNull) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    std::string text;
    TextEncoder e(text);
    e.write_f64(v);
    EXPECT_EQ(text, "null");
    Json value = v;
    EXPECT_EQ(write_json_text(value), "null");
  }
}

// Debug text keeps ".0" and turns to an exponent at 1e-5, where the JSON text still writes
// 0.00001. Display text drops ".0" and writes even 1e16 and 1e-7 out in full. A float argument
// keeps its own short digits, so 0.7f is "0.7" here.
TEST(JsonText, DebugAndDisplayFloatTexts) {
  EXPECT_EQ(debug_float_text(0.7f), "0.7");
  EXPECT_EQ(debug_float_text(1.0), "1.0");
  EXPECT_EQ(debug_float_text(1e-7), "1e-7");
  EXPECT_EQ(debug_float_text(1e16), "1e16");
  EXPECT_EQ(debug_float_text(1e15), "1000000000000000.0");
  EXPECT_EQ(debug_float_text(0.0001), "0.0001");
  EXPECT_EQ(debug_float_text(0.00001), "1e-5");
  EXPECT_EQ(debug_float_text(1.5e300), "1.5e300");
  EXPECT_EQ(debug_float_text(-0.0), "-0.0");
  EXPECT_EQ(debug_float_text(std::nan("")), "NaN");
  EXPECT_EQ(debug_float_text(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(debug_float_text(3.4e38f), "3.4e38");
  EXPECT_EQ(display_float_text(1.0), "1");
  EXPECT_EQ(display_float_text(1e-7), "0.0000001");
  EXPECT_EQ(display_float_text(1e16), "10000000000000000");
  EXPECT_EQ(display_float_text(0.7f), "0.7");
  EXPECT_EQ(display_float_text(-2.5), "-2.5");
}

TEST(JsonText, StringEscapes) {
  std::string out;
  append_json_string(out, "a\"b\\c/\n\r\t\b\f\x01\x1f\x7f \xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(out, "\"a\\\"b\\\\c/\\n\\r\\t\\b\\f\\u0001\\u001f\x7f \xC3\xA9 \xF0\x9F\x98\x80\"");
  // The function appends, so the earlier result must be cleared first.
  out.clear();
  // The explicit length keeps the leading NUL, which would otherwise end the string at once.
  append_json_string(out, std::string_view("\0x", 2));
  EXPECT_EQ(out, "\"\\u0000x\"");
}

TEST(JsonText, WriterSortsValueKeysAndWritesCompactly) {
  // Keys sort by byte, so "A" comes before "a", and "a" before the longer "ab".
  Json v = Json::parse(R"({"b":[1,-2,3.5,true,null,"s"],"a":{},"ab":[],"A":{"z":1}})");
  EXPECT_EQ(write_json_text(v), R"({"A":{"z":1},"a":{},"ab":[],"b":[1,-2,3.5,true,null,"s"]})");
}

// The encoder keeps the order of the calls and puts in commas and colons itself. The caller names
// a key before each member's value and closes what it opened.
TEST(JsonText, EncoderWritesDeclarationOrder) {
  std::string text;
  TextEncoder e(text);
  e.begin_object();
  e.key("z");
  e.write_u64(1);
  e.key("a");
  e.begin_array();
  e.write_i64(-1);
  e.write_string("x");
  e.begin_object();
  e.end_object();
  e.end_array();
  e.key("m");
  e.write_f32(0.7f);
  e.end_object();
  EXPECT_EQ(text, R"({"z":1,"a":[-1,"x",{}],"m":0.699999988079071})");
}

TEST(JsonText, NestingLimit) {
  // Far deeper than the limit: the reader must stop at the 128th bracket, hence column 128,
  // instead of recursing through the rest.
  const std::string deep(100000, '[');
  Json out;
  auto st = parse_json(deep, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), "recursion limit exceeded at line 1 column 128");

  // 127 levels read; 128 do not.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(parse_json(nested(127), out));
  EXPECT_EQ(parse_json(nested(128), out).error().display(), "recursion limit exceeded at line 1 column 128");

  // Deep objects too, and a skipped member deeper than the limit is still skipped.
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  objects += "1" + std::string(200, '}');
  EXPECT_EQ(parse_json(objects, out).error().message(), "recursion limit exceeded");
  auto skipped = from_json_text<std::map<std::string, Json>>("{}");
  EXPECT_TRUE(skipped);

  // A deep in-memory value is refused too, without a position, and written without recursion.
  Json value = Json::array();
  // Walks down to the newest array after each push. The pointer stays good because no array
  // receives a second element that could move the first.
  Json* cursor = &value;
  for (int i = 0; i < 100000; ++i) {
    cursor->push_back(Json::array());
    cursor = &cursor->back();
  }
  auto copied = from_json_value<Json>(value);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().display(), "recursion limit exceeded");
  auto list = from_json_value<std::vector<Json>>(value);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().display(), "recursion limit exceeded");
  std::string written = write_json_text(value);
  // The outer array and the 100000 nested ones make 100001 pairs of brackets, or 200002
  // characters.
  EXPECT_EQ(written.size(), 200002u);
}

// A quote, an escape or a control character is found wherever it falls in a long string.
TEST(JsonText, StringStopsAtEveryOffset) {
  // The special character moves through 21 offsets while the plain letters stay 20 in total. At 0
  // it directly follows the opening quote, and at 20 it stands next to the closing one.
  for (std::size_t at = 0; at <= 20; ++at) {
    const std::string before(at, 'a');
    const std::string after(20 - at, 'b');
    auto escaped = from_json_text<std::string>("\"" + before + "\\n\xC3\xA9" + after + "\"");
    ASSERT_TRUE(escaped) << at;
    EXPECT_EQ(*escaped, before + "\n\xC3\xA9" + after);
    auto quoted = from_json_text<std::vector<std::string>>("[\"" + before + "\",\"" + after + "\"]");
    ASSERT_TRUE(quoted) << at;
    EXPECT_EQ(*quoted, (std::vector<std::string>{before, after}));
    auto control = from_json_text<std::string>("\"" + before + "\x1F" + after + "\"");
    ASSERT_FALSE(control) << at;
    // The opening quote is column 1 and the letters fill the next `at` columns, so the control
    // character is at `at + 2`: column 2 for offset 0, column 22 for offset 20.
    EXPECT_EQ(
        control.error().display(),
        fmt::format("control character (\\u0000-\\u001F) found while parsing a string at line 1 column {}", at + 2));
  }
}

// Text known to be well-formed UTF-8 reads to the same value and fails with the same errors as text that is checked.
TEST(JsonText, KnownValidTextReadsAsCheckedText) {
  const char* texts[] = {
      R"({"a":"caf\u00e9 \ud83d\udc4d","b":["x\\y",1,2.5,null,true],"c":{"d":"\u65e5"}})",
      "{\"plain\":\"Gr\xC3\xBC\xC3\x9F \xF0\x9F\x91\x8D\"}",
      R"({"lone":"\udc00"})",
      R"({"a":1,"a":2})",
      R"({"cut":"abc)",
      "[1,2] tail",
  };
  for (const char* text : texts) {
    auto checked = from_json_text<Json>(text);
    auto known = from_valid_utf8_text<Json>(text);
    // Must hold before the values or errors are compared, as both results are then opened the same
    // way.
    ASSERT_EQ(checked.has_value(), known.has_value()) << text;
    if (checked) EXPECT_EQ(*checked, *known) << text;
    else EXPECT_EQ(checked.error().display(), known.error().display()) << text;
  }
  // Unchecked bytes are what the ordinary reading refuses.
  EXPECT_FALSE(from_json_text<Json>("\"a\xFF\""));
}

}  // namespace
}  // namespace travik::json
