// The indented JSON encoder: layout at each indent, float exponents, Json values and laid-out inserts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "base/json/writer.h"

namespace travik::json {
namespace {

// {"a": [1, 1e16, {}], "b": {"x": null}, "c": [], "d": <laid-out text>}
std::string written(PrettyTextEncoder::Layout layout) {
  std::string out;
  PrettyTextEncoder e(out, layout);
  e.begin_object();
  e.key("a");
  e.write_value(Json::parse(R"([1, 1e16, {}])"));
  e.key("b");
  e.begin_object();
  e.key("x");
  e.write_null();
  e.end_object();
  e.key("c");
  e.begin_array();
  e.end_array();
  e.key("d");
  // The inserted text is laid out as if it stood at the top level, and the encoder shifts its
  // later lines to the current depth: at indent 2 the line holding 2.5 goes from two spaces to
  // four, and the closing bracket from none to two. At indent 0 a compact text is passed, so the
  // result stays on one line.
  e.write_laid_out(layout.indent ? "[\n  2.5\n]" : "[2.5]");
  e.end_object();
  return out;
}

TEST(PrettyTextEncoder, LayoutsAndExponents) {
  struct Case {
    PrettyTextEncoder::Layout layout;
    std::string text;
  } cases[] = {
      {{0, false}, R"({"a":[1,1e16,{}],"b":{"x":null},"c":[],"d":[2.5]})"},
      {{0, true}, R"({"a":[1,1e+16,{}],"b":{"x":null},"c":[],"d":[2.5]})"},
      {{2, false},
       "{\n  \"a\": [\n    1,\n    1e16,\n    {}\n  ],\n  \"b\": {\n    \"x\": null\n  },\n  \"c\": [],\n"
       "  \"d\": [\n    2.5\n  ]\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.layout), c.text) << c.layout.indent << c.layout.signed_exponent;
}

TEST(PrettyTextEncoder, CompactTextMatchesTheTextEncoder) {
  const Json value = Json::parse(R"({"k": [1.5e-7, -2, "é\n", true, null, {"z": {}}]})");
  std::string pretty, compact;
  // Layout {0, false} must give the same bytes as TextEncoder, so both have to agree on escapes,
  // exponents and empty containers.
  PrettyTextEncoder p(pretty, {0, false});
  p.write_value(value);
  TextEncoder t(compact);
  t.write_value(value);
  EXPECT_EQ(pretty, compact);
}

}  // namespace
}  // namespace travik::json
