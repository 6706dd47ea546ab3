// The tagged-variant codec: a sample union with record kinds and a field-less kind, read from text and from a
// Json value with the exact texts of every good and bad form, and written back; numbered field-less kinds.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/tagged_variant.h"
#include "base/json/unit_kind.h"
#include "support/record_cases.h"

namespace travik::json {
namespace {

// --- Sample union ------------------------------------------------------------------------------

struct Circle {
  std::uint32_t radius = 0;
  // The spec is built on the first call and shared from then on, so the returned reference stays
  // valid. Its first string is what length errors quote: `["circle"]` gives "expected struct
  // variant Shape::Circle with 1 element".
  static const RecordSpec& json_spec() {
    static const RecordSpec spec("struct variant Shape::Circle", {field<&Circle::radius>("radius")});
    return spec;
  }
  friend bool operator==(const Circle&, const Circle&) = default;
};

// The order of fields in the spec below is both the order in written text and the order of
// elements in the array form, so moving one changes the format. The optional field still counts
// towards the length quoted on a short array: `["polygon","x"]` is told that 3 elements were
// expected.
struct Polygon {
  std::string name;
  std::vector<std::uint32_t> sides;
  // With kSkipNone an empty optional leaves its key out when written, and an object without the
  // key reads back as nullopt.
  std::optional<std::string> fill;
  static const RecordSpec& json_spec() {
    static const RecordSpec spec("struct variant Shape::Polygon", {
                                                                      field<&Polygon::name>("name"),
                                                                      field<&Polygon::sides>("sides"),
                                                                      field<&Polygon::fill>("fill", kSkipNone),
                                                                  });
    return spec;
  }
  friend bool operator==(const Polygon&, const Polygon&) = default;
};

// Has no json_spec, as there are no fields to describe: the tag alone is written, and on reading
// whatever stands beside the tag is ignored, even a `radius` holding a string.
struct Dot {
  friend bool operator==(const Dot&, const Dot&) = default;
};

// Matched to the variant by position, so name 1, "polygon", must stand where Polygon stands in
// Shape::Value. The same order appears in the "expected one of" errors.
constexpr std::string_view kShapeNames[] = {"circle", "polygon", "dot"};

// Wraps the variant in a type with its own read_json and write_json, which lets the generic calls
// take a Shape directly or as an element of a vector.
struct Shape {
  using Value = std::variant<Circle, Polygon, Dot>;
  Value value;

  static Status read_json(Decoder& d, Shape& out);
  void write_json(Encoder& e) const;
  friend bool operator==(const Shape&, const Shape&) = default;
};

// The tag's key, the kind names, and the phrase that errors use when the input is neither an
// object nor an array.
constexpr VariantTags<Shape::Value> kShapeTags{"type", kShapeNames, "internally tagged enum Shape"};

Status Shape::read_json(Decoder& d, Shape& out) { return read_tagged_variant(d, kShapeTags, out.value); }
void Shape::write_json(Encoder& e) const { write_tagged_variant(e, kShapeTags, value); }

// --- Reading -----------------------------------------------------------------------------------

struct ReadCase {
  std::string input;
  std::string from_value;  // "ok <written text>" or the display text
  std::string from_text;   // empty: the same as from_value
};

// Reads each input twice, from a Json value and from text. The two differ in two ways: only text
// can give a line and column, and only text reports a repeated key, because a Json value keeps
// just the last one. So `type` given as circle and then dot reads as dot from a value but fails
// from text.
TEST(JsonTaggedVariant, ReadsEveryFormWithTheReadersTexts) {
  const std::string kExpected = "expected one of `circle`, `polygon`, `dot`";
  // Tag errors point at the last character read. In `{"type":"square"}` the closing quote of the
  // tag is column 16, a missing tag is noticed at the closing brace or bracket, and a repeated one
  // at the end of the second key, column 23.
  const std::vector<ReadCase> cases = {
      // Good forms: the tag anywhere, unknown keys skipped, the array form, a field-less kind ignoring the rest.
      {R"({"type":"circle","radius":3})", R"(ok {"type":"circle","radius":3})"},
      {R"({"radius":3,"x":[{}],"type":"circle"})", R"(ok {"type":"circle","radius":3})"},
      {R"({"type":"polygon","name":"tri","sides":[3,4,5]})", R"(ok {"type":"polygon","name":"tri","sides":[3,4,5]})"},
      {R"(["polygon","sq",[1,1,1,1],"red"])", R"(ok {"type":"polygon","name":"sq","sides":[1,1,1,1],"fill":"red"})"},
      {R"({"type":"dot"})", R"(ok {"type":"dot"})"},
      {R"({"radius":"any","type":"dot"})", R"(ok {"type":"dot"})"},
      {R"(["dot",1,[2]])", R"(ok {"type":"dot"})"},
      // The tag: unknown, missing, given twice, of the wrong type.
      {R"({"type":"square"})", "unknown variant `square`, " + kExpected,
       "unknown variant `square`, " + kExpected + " at line 1 column 16"},
      {R"(["Dot"])", "unknown variant `Dot`, " + kExpected,
       "unknown variant `Dot`, " + kExpected + " at line 1 column 6"},
      {R"({"radius":3})", "missing field `type`", "missing field `type` at line 1 column 12"},
      {"[]", "missing field `type`", "missing field `type` at line 1 column 2"},
      {R"({"type":"circle","type":"dot"})", R"(ok {"type":"dot"})", "duplicate field `type` at line 1 column 23"},
      {R"({"type":1,"radius":3})", "invalid type: integer `1`, expected variant identifier",
       "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})", "invalid type: null, expected variant identifier",
       "invalid type: null, expected variant identifier at line 1 column 12"},
      // Not an object or an array.
      {R"("circle")", "invalid type: string \"circle\", expected internally tagged enum Shape",
       "invalid type: string \"circle\", expected internally tagged enum Shape at line 1 column 8"},
      {"7", "invalid type: integer `7`, expected internally tagged enum Shape",
       "invalid type: integer `7`, expected internally tagged enum Shape at line 1 column 1"},
      {"null", "invalid type: null, expected internally tagged enum Shape",
       "invalid type: null, expected internally tagged enum Shape at line 1 column 4"},
      // The kind's own fields, read from the value set aside: no position.
      {R"({"type":"circle"})", "missing field `radius`"},
      {R"({"type":"circle","radius":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"polygon","name":"x","sides":[1,"2"]})", "invalid type: string \"2\", expected u32"},
      {R"({"type":"circle","radius":1,"radius":2})", R"(ok {"type":"circle","radius":2})", "duplicate field `radius`"},
      {R"(["circle"])", "invalid length 0, expected struct variant Shape::Circle with 1 element"},
      {R"(["polygon","x"])", "invalid length 1, expected struct variant Shape::Polygon with 3 elements"},
      {R"(["circle",1,2])", "invalid length 2, expected 1 element in sequence"},
  };
  for (const ReadCase& c : cases) {
    EXPECT_EQ(testing::read_value<Shape>(c.input), c.from_value) << "from a value: " << c.input;
    // An empty from_text falls back to from_value, so a row spells out a second text only where
    // the two readings differ.
    EXPECT_EQ(testing::read_text<Shape>(c.input), c.from_text.empty() ? c.from_value : c.from_text)
        << "from text: " << c.input;
  }
}

TEST(JsonTaggedVariant, InsideARecordTheTagErrorsCarryTheirPosition) {
  // Columns count from the start of the whole text, not of the element: the second object opens at
  // column 17 and its tag "ring" ends at column 30.
  EXPECT_EQ(testing::read_text<std::vector<Shape>>(R"([{"type":"dot"},{"type":"ring"}])"),
            "unknown variant `ring`, expected one of `circle`, `polygon`, `dot` at line 1 column 30");
  EXPECT_EQ(testing::read_text<std::vector<Shape>>(R"([{"type":"dot"}, 5])"),
            "invalid type: integer `5`, expected internally tagged enum Shape at line 1 column 18");
}

// --- Writing -----------------------------------------------------------------------------------

TEST(JsonTaggedVariant, WritesTheTagThenTheFieldsAndReadsThemBack) {
  struct WriteCase {
    Shape shape;
    std::string text;   // written as text: the tag, then the fields in field order
    std::string value;  // written as a Json value: keys sorted
  };
  // Only the empty optional is dropped. The empty name and the empty sides of the third shape are
  // still written, since those fields are required on reading.
  const std::vector<WriteCase> cases = {
      {{Circle{2}}, R"({"type":"circle","radius":2})", R"({"radius":2,"type":"circle"})"},
      {{Polygon{"p", {1, 2}, std::nullopt}},
       R"({"type":"polygon","name":"p","sides":[1,2]})",
       R"({"name":"p","sides":[1,2],"type":"polygon"})"},
      {{Polygon{"", {}, "blue"}},
       R"({"type":"polygon","name":"","sides":[],"fill":"blue"})",
       R"({"fill":"blue","name":"","sides":[],"type":"polygon"})"},
      {{Dot{}}, R"({"type":"dot"})", R"({"type":"dot"})"},
  };
  // Goes both ways through text and through a Json value. Sorted keys put `type` after the fields
  // in the circle and polygon values, so reading them back also shows that the tag need not come
  // first.
  for (const WriteCase& c : cases) {
    EXPECT_EQ(to_json_text(c.shape).value(), c.text);
    Json value;
    ASSERT_TRUE(to_json_value(c.shape, value));
    EXPECT_EQ(write_json_text(value), c.value);
    EXPECT_EQ(from_json_text<Shape>(c.text).value(), c.shape) << c.text;
    EXPECT_EQ(from_json_value<Shape>(value).value(), c.shape) << c.value;
  }
}

// --- Numbered field-less kinds -----------------------------------------------------------------

struct Named {
  std::string name;
  static const RecordSpec& json_spec() {
    static const RecordSpec spec("struct variant Level::Named", {field<&Named::name>("name")});
    return spec;
  }
  friend bool operator==(const Named&, const Named&) = default;
};

using Level = UnitKindsThen<3, Named>;
// Numbering makes the three field-less kinds distinct types, so an index, a type and a name in
// kLevelNames stand for the same kind: 2 is UnitKind<2> and "high".
static_assert(std::is_same_v<Level, std::variant<UnitKind<0>, UnitKind<1>, UnitKind<2>, Named>>);

constexpr std::string_view kLevelNames[] = {"low", "mid", "high", "named"};
constexpr VariantTags<Level> kLevelTags{"level", kLevelNames, "internally tagged enum Level"};

// Level is a bare variant without read or write methods of its own, so the lambdas call the codec
// directly with kLevelTags.
TEST(JsonTaggedVariant, NumberedUnitKindsShareTheCodec) {
  struct Row {
    std::size_t index;
    std::string text;
  };
  const std::vector<Row> rows = {{0, R"({"level":"low"})"},
                                 {1, R"({"level":"mid"})"},
                                 {2, R"({"level":"high"})"},
                                 {3, R"({"level":"named","name":""})"}};
  for (const Row& row : rows) {
    // Starts from a named kind holding text, so a switch that did nothing would show. Row 3
    // selects the same kind again and still expects an empty name: the old content must be
    // replaced by a fresh Named, not kept.
    Level level = Named{"before"};
    // The empty callback leaves the new kind just as it was constructed.
    emplace_by_index(level, row.index, [](auto&) {});
    EXPECT_EQ(level.index(), row.index);
    EXPECT_EQ(write_text([&](Encoder& e) { write_tagged_variant(e, kLevelTags, level); }).value(), row.text);

    // Starts as UnitKind<0>, the first alternative, so the rows after the first pass only if
    // reading really changes the kind.
    Level back;
    auto read = read_text(row.text, [&](Decoder& d) { return read_tagged_variant(d, kLevelTags, back); });
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(back, level) << row.text;
  }
  Level level;
  auto read = read_text(R"({"level":"top"})", [&](Decoder& d) { return read_tagged_variant(d, kLevelTags, level); });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(),
            "unknown variant `top`, expected one of `low`, `mid`, `high`, `named` at line 1 column 14");
}

}  // namespace
}  // namespace travik::json
