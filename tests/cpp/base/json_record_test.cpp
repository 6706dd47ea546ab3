// Typed reading and writing of records: the sample records below show the pattern every record
// follows (a plain record, a named enum, an internally tagged enum, an untagged enum), and the tables
// pin the reader's exact texts and positions.

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/record.h"

namespace travik::json {
namespace {

// --- Sample records ------------------------------------------------------------------------------

// A plain record: three required counters, one that defaults to 0 when missing.
struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::uint32_t reasoning_tokens = 0;
  static const RecordSpec& json_spec();
};

const RecordSpec& Usage::json_spec() {
  // Field order matters twice: it is the order of writing and the position in the array form.
  // Reading [3,4,7] gives prompt_tokens 3, completion_tokens 4 and total_tokens 7, and the fourth
  // field keeps 0 because kDefault lets it be absent. [1,2] fails with invalid length 2, since
  // total_tokens has no such flag. The first argument is the name that error texts show.
  static const RecordSpec spec("struct Usage", {
                                                   field<&Usage::prompt_tokens>("prompt_tokens"),
                                                   field<&Usage::completion_tokens>("completion_tokens"),
                                                   field<&Usage::total_tokens>("total_tokens"),
                                                   field<&Usage::reasoning_tokens>("reasoning_tokens", kDefault),
                                               });
  return spec;
}

// The enumerators carry no explicit values, so they run from 0 to 3 and must stay in the same
// order as the names in EnumNames<Role>.
enum class Role { system, user, assistant, tool };

}  // namespace

// The unnamed namespace is closed before this and reopened after it, because a template can't be
// specialized inside a namespace nested within its own. Position is all that ties a name to its
// enumerator: "tool" is entry 3, as Role::tool is value 3.
template <>
struct EnumNames<Role> {
  static constexpr std::string_view names[] = {"system", "user", "assistant", "tool"};
};

namespace {

// An internally tagged enum: {"type": "text", "text": ...} or {"type": "image", "url": ..., ...}.
struct TextPart {
  std::string text;
  static const RecordSpec& json_spec() {
    // The tag is not a field here. Part handles it, so the lengths in error texts leave it out:
    // ["text"] is reported as length 0 against 1 element.
    static const RecordSpec spec("struct variant Part::Text", {field<&TextPart::text>("text")});
    return spec;
  }
};

struct ImagePart {
  std::string url;
  std::optional<std::string> media_type;
  static const RecordSpec& json_spec() {
    // media_type has kSkipNone but not kDefault. As an object, a part without it still reads,
    // because the field is optional; as an array its place must be filled, so ["image","u",null]
    // reads while ["image","u"] fails with invalid length 1.
    static const RecordSpec spec("struct variant Part::Image",
                                 {
                                     field<&ImagePart::url>("url"),
                                     field<&ImagePart::media_type>("media_type", kSkipNone),
                                 });
    return spec;
  }
};

struct Part {
  std::variant<TextPart, ImagePart> value;

  // The index of a name here is the index handed to the callback in read_json, and write_json
  // picks its tag by the same positions. Reordering the names means changing both methods.
  static constexpr std::string_view kNames[] = {"text", "image"};

  static Status read_json(Decoder& d, Part& out) {
    // The tag may come after the other fields, so the variant's fields are set aside until it is
    // known and then offered to the callback as body. The callback emplaces the chosen alternative
    // first and reads straight into it, so after a failed read out may already hold a half-filled
    // variant.
    return read_internally_tagged(d, "type", kNames, "internally tagged enum Part",
                                  [&](std::size_t index, Decoder& body) -> Status {
                                    if (index == 0) return Codec<TextPart>::read(body, out.value.emplace<TextPart>());
                                    return Codec<ImagePart>::read(body, out.value.emplace<ImagePart>());
                                  });
  }
  void write_json(Encoder& e) const {
    // get_if gives null when the other alternative is held, which makes the else branch the image
    // case. The spec and the object pointer are separate arguments and must describe the same
    // type.
    if (auto* text = std::get_if<TextPart>(&value)) {
      write_internally_tagged(e, "type", kNames[0], TextPart::json_spec(), text);
    } else {
      write_internally_tagged(e, "type", kNames[1], ImagePart::json_spec(), &std::get<ImagePart>(value));
    }
  }
};

// An untagged enum: a string, or a list of parts.
struct Content {
  std::variant<std::string, std::vector<Part>> value;

  // A part read through here may give its tag as an index: type 1 selects image, and type 2 is out
  // of range and matches nothing. The same integer tag in a Part read directly is an invalid type,
  // expected variant identifier.
  static Status read_json(Decoder& d, Content& out) {
    // The alternatives are tried in the order listed, and each emplaces its own type before
    // reading, so a failed string attempt is replaced by the list attempt. For 5 both fail, and
    // their own errors give way to one text that names Content.
    return read_untagged(d, "Content",
                         {
                             [&](Decoder& a) { return Codec<std::string>::read(a, out.value.emplace<0>()); },
                             [&](Decoder& a) { return Codec<std::vector<Part>>::read(a, out.value.emplace<1>()); },
                         });
  }
  void write_json(Encoder& e) const {
    // The value is written bare, with nothing to say which alternative it was. Reading it back
    // works because a string and a list can't be mistaken for each other.
    if (auto* text = std::get_if<std::string>(&value)) {
      e.write_string(*text);
    } else {
      Codec<std::vector<Part>>::write(e, std::get<1>(value));
    }
  }
};

struct Message {
  Role role = Role::user;
  Content content;
  std::optional<std::string> name;
  std::vector<std::string> tags;
  BoxedJson metadata;
  static const RecordSpec& json_spec();
};

const RecordSpec& Message::json_spec() {
  // kDefault covers a missing key, not a null one: "tags":null is still an invalid type, while
  // "name":null reads because the field is optional. The last three fields have the flag, so the
  // array form ["user","x"] is enough and ["user"] is not. The kSkip flags act on writing;
  // metadata has neither, so an unset one is written as null.
  static const RecordSpec spec("struct Message", {
                                                     field<&Message::role>("role"),
                                                     field<&Message::content>("content"),
                                                     field<&Message::name>("name", kDefault | kSkipNone),
                                                     field<&Message::tags>("tags", kDefault | kSkipEmpty),
                                                     field<&Message::metadata>("metadata", kDefault),
                                                 });
  return spec;
}

// --- Helpers -------------------------------------------------------------------------------------

enum class Target { usage, role, part, content, message, json, u8, i32, f32, string, vec_u32 };

// Reduces a result to one comparable string. The value read is dropped, so "ok" says that reading
// succeeded and nothing about what was read. display() includes the line and column when the error
// has them, unlike message().
template <class T>
std::string outcome_of(Result<T, JsonError> r) {
  return r ? std::string("ok") : r.error().display();
}

std::string read_text_as(Target target, std::string_view text) {
  switch (target) {
    case Target::usage: return outcome_of(from_json_text<Usage>(text));
    case Target::role: return outcome_of(from_json_text<Role>(text));
    case Target::part: return outcome_of(from_json_text<Part>(text));
    case Target::content: return outcome_of(from_json_text<Content>(text));
    case Target::message: return outcome_of(from_json_text<Message>(text));
    case Target::json: return outcome_of(from_json_text<Json>(text));
    case Target::u8: return outcome_of(from_json_text<std::uint8_t>(text));
    case Target::i32: return outcome_of(from_json_text<std::int32_t>(text));
    case Target::f32: return outcome_of(from_json_text<float>(text));
    case Target::string: return outcome_of(from_json_text<std::string>(text));
    case Target::vec_u32: return outcome_of(from_json_text<std::vector<std::uint32_t>>(text));
  }
  // Reached only by a Target without a case above. The text equals no expected outcome, so such an
  // entry fails its row.
  return "unreachable";
}

// Reads from a parsed tree instead of text. There are no positions to report, so the expected
// texts end without a line and column.
std::string read_value_as(Target target, const Json& value) {
  switch (target) {
    case Target::usage: return outcome_of(from_json_value<Usage>(value));
    case Target::role: return outcome_of(from_json_value<Role>(value));
    case Target::part: return outcome_of(from_json_value<Part>(value));
    case Target::content: return outcome_of(from_json_value<Content>(value));
    case Target::message: return outcome_of(from_json_value<Message>(value));
    case Target::json: return outcome_of(from_json_value<Json>(value));
    case Target::u8: return outcome_of(from_json_value<std::uint8_t>(value));
    case Target::i32: return outcome_of(from_json_value<std::int32_t>(value));
    case Target::f32: return outcome_of(from_json_value<float>(value));
    case Target::string: return outcome_of(from_json_value<std::string>(value));
    case Target::vec_u32: return outcome_of(from_json_value<std::vector<std::uint32_t>>(value));
  }
  return "unreachable";
}

struct Case {
  Target target;
  std::string input;
  std::string expected;  // "ok" or the exact display text
};

// --- Tables --------------------------------------------------------------------------------------

TEST(JsonRecord, TextReadingTextsAndPositions) {
  // Lines count from 1, and the column is how far reading has gone on that line. A scalar of the
  // wrong type is reported at its last byte: in {"prompt_tokens":"5"} the colon is column 17 and
  // the string ends at 20. A list or object of the wrong type is reported before its opening
  // bracket is consumed, so [1] in the same place gives 17, and {} read as a list gives column 0.
  const std::vector<Case> cases = {
      // Syntax and end of input.
      {Target::usage, "", "EOF while parsing a value at line 1 column 0"},
      {Target::usage, "   ", "EOF while parsing a value at line 1 column 3"},
      {Target::json, "x", "expected value at line 1 column 1"},
      {Target::json, "\x86", "expected value at line 1 column 1"},
      {Target::json, "[1,2", "EOF while parsing a list at line 1 column 4"},
      {Target::json, "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {Target::json, "\"abc", "EOF while parsing a string at line 1 column 4"},
      {Target::json, "[1,]", "trailing comma at line 1 column 4"},
      {Target::json, "{\"a\":1,}", "trailing comma at line 1 column 8"},
      {Target::json, "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {Target::json, "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {Target::json, "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {Target::json, "{1:2}", "key must be a string at line 1 column 2"},
      {Target::json, "tru", "EOF while parsing a value at line 1 column 3"},
      {Target::json, "trux", "expected ident at line 1 column 4"},
      {Target::json, "01", "invalid number at line 1 column 2"},
      {Target::json, "-x", "invalid number at line 1 column 2"},
      {Target::json, "1.", "EOF while parsing a value at line 1 column 2"},
      {Target::json, "1.x", "invalid number at line 1 column 3"},
      {Target::json, "1e", "EOF while parsing a value at line 1 column 2"},
      {Target::json, "1e400", "number out of range at line 1 column 5"},
      {Target::json, "\"\\x\"", "invalid escape at line 1 column 3"},
      {Target::json, "\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {Target::json, "\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {Target::json, "\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {Target::json, "\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {Target::json, "{} x", "trailing characters at line 1 column 4"},
      {Target::json, "1\n\n  2", "trailing characters at line 3 column 3"},
      {Target::json, "[1e-400, -0, 18446744073709551616, \"\\ud83d\\ude00\"]", "ok"},
      // Records: missing, duplicate and wrong-typed fields.
      {Target::usage, "{}", "missing field `prompt_tokens` at line 1 column 2"},
      {Target::usage, "{\"prompt_tokens\":1,\"completion_tokens\":2}",
       "missing field `total_tokens` at line 1 column 41"},
      {Target::usage, "{\"prompt_tokens\":1,\"completion_tokens\":2,\"total_tokens\":3}", "ok"},
      {Target::usage, "{\"prompt_tokens\":1,\"completion_tokens\":2,\"total_tokens\":3} x",
       "trailing characters at line 1 column 60"},
      {Target::usage, "{\"prompt_tokens\":1,\"prompt_tokens\":2}",
       "duplicate field `prompt_tokens` at line 1 column 34"},
      {Target::usage, "{\"prompt_tokens\":\"5\"}", "invalid type: string \"5\", expected u32 at line 1 column 20"},
      {Target::usage, "{\"prompt_tokens\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {Target::usage, "{\"prompt_tokens\":1.5}",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 20"},
      {Target::usage, "{\"prompt_tokens\":1e2}",
       "invalid type: floating point `100.0`, expected u32 at line 1 column 20"},
      {Target::usage, "{\"prompt_tokens\":4294967296}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {Target::usage, "{\"prompt_tokens\":null}", "invalid type: null, expected u32 at line 1 column 21"},
      {Target::usage, "{\"prompt_tokens\":[1]}", "invalid type: sequence, expected u32 at line 1 column 17"},
      {Target::usage, "{\"prompt_tokens\":{}}", "invalid type: map, expected u32 at line 1 column 17"},
      {Target::usage, "{\n  \"prompt_tokens\": true\n}",
       "invalid type: boolean `true`, expected u32 at line 2 column 23"},
      {Target::usage, "{\"prompt_tokens\" 1}", "expected `:` at line 1 column 18"},
      {Target::usage, "{\"x\":tru}", "expected ident at line 1 column 9"},
      {Target::usage, "{\"x\":[[[", "EOF while parsing a list at line 1 column 8"},
      {Target::usage, "{\"x\":[1,{\"a\":[]}],\"prompt_tokens\":1,\"completion_tokens\":2,\"total_tokens\":3}", "ok"},
      {Target::usage, "\"x\"", "invalid type: string \"x\", expected struct Usage at line 1 column 3"},
      {Target::usage, "null", "invalid type: null, expected struct Usage at line 1 column 4"},
      // Array form.
      {Target::usage, "[1,2,3]", "ok"},
      {Target::usage, "[1,2]", "invalid length 2, expected struct Usage with 4 elements at line 1 column 5"},
      {Target::usage, "[1,2,3,4,5]", "trailing characters at line 1 column 10"},
      // Integers and floats on their own.
      {Target::u8, "300", "invalid value: integer `300`, expected u8 at line 1 column 3"},
      {Target::u8, "255", "ok"},
      {Target::i32, "-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
      {Target::i32, "2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {Target::i32, "-0", "invalid type: floating point `-0.0`, expected i32 at line 1 column 2"},
      {Target::f32, "7", "ok"},
      {Target::f32, "\"7\"", "invalid type: string \"7\", expected f32 at line 1 column 3"},
      {Target::string, "5", "invalid type: integer `5`, expected a string at line 1 column 1"},
      {Target::string, "\"a\\\"b\\n\"", "ok"},
      {Target::vec_u32, "{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {Target::vec_u32, "[1,\"x\"]", "invalid type: string \"x\", expected u32 at line 1 column 6"},
      // Named enum.
      {Target::role, "\"tool\"", "ok"},
      {Target::role, "{\"tool\":null}", "ok"},
      {Target::role, "\"System\"",
       "unknown variant `System`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 8"},
      {Target::role, "5", "expected value at line 1 column 1"},
      {Target::role, "{\"tool\":1}", "invalid type: integer `1`, expected unit at line 1 column 9"},
      // Internally tagged enum.
      {Target::part, "{\"type\":\"text\",\"text\":\"hi\"}", "ok"},
      {Target::part, "{\"text\":\"hi\",\"type\":\"text\"}", "ok"},
      {Target::part, "[\"image\",\"u\",null]", "ok"},
      {Target::part, "{\"text\":\"hi\"}", "missing field `type` at line 1 column 13"},
      {Target::part, "{\"type\":\"Text\"}", "unknown variant `Text`, expected `text` or `image` at line 1 column 14"},
      {Target::part, "{\"type\":\"text\",\"type\":\"image\"}", "duplicate field `type` at line 1 column 21"},
      // The variant's own fields are read from the set-aside value: no position at the top level.
      {Target::part, "{\"type\":\"text\"}", "missing field `text`"},
      {Target::part, "{\"type\":\"text\",\"text\":\"a\",\"text\":\"b\"}", "duplicate field `text`"},
      {Target::part, "{\"type\":0,\"text\":\"a\"}",
       "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      {Target::part, "[]", "missing field `type` at line 1 column 2"},
      {Target::part, "[\"text\"]", "invalid length 0, expected struct variant Part::Text with 1 element"},
      {Target::part, "[\"text\",\"a\",\"b\"]", "invalid length 2, expected 1 element in sequence"},
      {Target::part, "\"text\"",
       "invalid type: string \"text\", expected internally tagged enum Part at line 1 column 6"},
      // Untagged enum and errors inside a record.
      {Target::content, "\"hi\"", "ok"},
      {Target::content, "[{\"type\":1,\"url\":\"u\"}]", "ok"},
      {Target::content, "[{\"type\":2,\"url\":\"u\"}]", "data did not match any variant of untagged enum Content"},
      {Target::content, "5", "data did not match any variant of untagged enum Content"},
      {Target::message, "{\"role\":\"user\",\"content\":5}",
       "data did not match any variant of untagged enum Content at line 1 column 27"},
      {Target::message, "{\"content\":\"x\",\"role\":\"User\"}",
       "unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 28"},
      {Target::message, "{\"role\":\"user\",\"content\":\"x\",\"tags\":null}",
       "invalid type: null, expected a sequence at line 1 column 40"},
      {Target::message, "{\"role\":\"user\",\"content\":\"x\",\"name\":null,\"metadata\":{\"k\":[1]}}", "ok"},
      {Target::message, "{\"content\":\"x\"}", "missing field `role` at line 1 column 15"},
      {Target::message, "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"a\"}],\"x\":1}", "ok"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the input is
  // printed because the rows have no names.
  for (const Case& c : cases) {
    EXPECT_EQ(read_text_as(c.target, c.input), c.expected) << "input: " << c.input;
  }
}

// The text decoder is not incremental, so prefixes are the split that matters: every proper prefix of a valid
// document ends early. Whatever the reader, it reports the end of input at the prefix's own end, in the words
// the untyped parse uses, and never succeeds.
TEST(JsonRecord, EveryPrefixOfADocumentFailsAtItsEnd) {
  // Each document ends with its closing bracket, which the test relies on: a bare number such as
  // 12 has the valid prefix 1, and trailing whitespace could be cut off without making the
  // document incomplete. Between them they cover the object and array forms, a tag placed last,
  // line breaks, escapes and a character of more than one byte.
  const std::vector<std::pair<Target, std::string>> documents = {
      {Target::usage, "{\"prompt_tokens\":1,\n \"completion_tokens\":22 ,\"total_tokens\":333}"},
      {Target::usage, " [1, 2,\t3]"},
      {Target::part, "[\"text\", \"h\u00e9llo \\\" \\u00e9 \\ud83d\\ude00\"]"},
      {Target::message, R"({"role":"tool","content":[{"type":"text","text":"a"},["image","u",null]],"name":null,)"
                        R"("tags":["x"],"metadata":{"k":[true,false,null,-1.5e-3,0,12]}})"},
      {Target::content, "[{\"url\":\"u\",\r\n\"type\":\"image\"}]"},
      {Target::json, R"({"a":[{},[],"",-0.0,1E+2,"\t"],"b":{"c":{}}})"},
  };
  for (const auto& [target, document] : documents) {
    // The whole document must read first, or its prefixes could fail for a reason other than being
    // cut short.
    ASSERT_EQ(read_text_as(target, document), "ok") << document;
    // The cut moves byte by byte, from the empty prefix to one byte short of the end. It therefore
    // also lands inside literals, numbers, escapes, surrogate pairs and the two bytes of é, and
    // each of these must count as an early end, not as bad syntax.
    for (std::size_t cut = 0; cut < document.size(); ++cut) {
      const std::string prefix = document.substr(0, cut);
      Json untyped;
      auto parsed = parse_json(prefix, untyped);
      ASSERT_FALSE(parsed) << "prefix: " << prefix;
      const std::size_t line_start = prefix.rfind('\n') == std::string::npos ? 0 : prefix.rfind('\n') + 1;
      const std::string end = " at line " + std::to_string(1 + std::count(prefix.begin(), prefix.end(), '\n')) +
                              " column " + std::to_string(prefix.size() - line_start);
      const std::string& text = parsed.error().display();
      EXPECT_TRUE(text.starts_with("EOF while parsing ") && text.ends_with(end)) << text << " | prefix: " << prefix;
      // The typed reader must give the same text as the untyped parse. This holds for Part and
      // Content too: running out of input has to surface as itself, not as a missing tag or as
      // data that matched no variant.
      EXPECT_EQ(read_text_as(target, prefix), text) << "prefix: " << prefix;
    }
  }
}

TEST(JsonRecord, ValueReadingTexts) {
  // Some outcomes differ from the text reader by more than the position. Five elements for Usage
  // are an invalid length here and trailing characters there, because a tree knows its size in
  // advance. Likewise 5 read as a Role is an invalid type here, but "expected value" in text.
  const std::vector<std::pair<Target, std::pair<const char*, const char*>>> cases = {
      {Target::usage, {R"({"prompt_tokens":1})", "missing field `completion_tokens`"}},
      {Target::usage, {R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"x":[]})", "ok"}},
      {Target::usage,
       {R"({"prompt_tokens":-1,"completion_tokens":2,"total_tokens":3})", "invalid value: integer `-1`, expected u32"}},
      {Target::usage, {R"({"prompt_tokens":1.5})", "invalid type: floating point `1.5`, expected u32"}},
      {Target::usage, {"[1,2,3,4,5]", "invalid length 5, expected fewer elements in array"}},
      {Target::usage, {"[1]", "invalid length 1, expected struct Usage with 4 elements"}},
      {Target::usage, {"[1,2,3]", "ok"}},
      {Target::usage, {"\"x\"", "invalid type: string \"x\", expected struct Usage"}},
      {Target::usage, {"true", "invalid type: boolean `true`, expected struct Usage"}},
      {Target::role, {"\"System\"", "unknown variant `System`, expected one of `system`, `user`, `assistant`, `tool`"}},
      {Target::role, {R"({"tool":null})", "ok"}},
      {Target::role, {R"({"tool":null,"user":null})", "invalid value: map, expected map with a single key"}},
      {Target::role, {"{}", "invalid value: map, expected map with a single key"}},
      {Target::role, {"5", "invalid type: integer `5`, expected string or map"}},
      {Target::part, {R"({"text":"hi"})", "missing field `type`"}},
      {Target::part, {R"({"type":"Text"})", "unknown variant `Text`, expected `text` or `image`"}},
      {Target::part, {R"({"type":"text"})", "missing field `text`"}},
      {Target::part, {R"({"type":1,"url":"u"})", "invalid type: integer `1`, expected variant identifier"}},
      {Target::part, {"[]", "missing field `type`"}},
      {Target::part, {R"(["text"])", "invalid length 0, expected struct variant Part::Text with 1 element"}},
      {Target::part, {R"(["text","a","b"])", "invalid length 2, expected 1 element in sequence"}},
      {Target::part, {R"(["image","u"])", "invalid length 1, expected struct variant Part::Image with 2 elements"}},
      {Target::part, {"null", "invalid type: null, expected internally tagged enum Part"}},
      {Target::content, {"5", "data did not match any variant of untagged enum Content"}},
      {Target::content, {R"([{"type":1,"url":"u"},{"type":"text","text":"t"}])", "ok"}},
      {Target::content, {R"([{"type":2,"url":"u"}])", "data did not match any variant of untagged enum Content"}},
      {Target::message, {R"({"role":"user","content":"x","tags":null})", "invalid type: null, expected a sequence"}},
      {Target::message, {R"(["user","x"])", "ok"}},
      {Target::message, {R"(["user"])", "invalid length 1, expected struct Message with 5 elements"}},
      {Target::f32, {"18446744073709551615", "ok"}},
      {Target::u8, {"-1", "invalid value: integer `-1`, expected u8"}},
  };
  for (const auto& [target, io] : cases) {
    // Json::parse throws on malformed text, so the inputs here must be valid JSON; syntax errors
    // belong in the table for text.
    Json value = Json::parse(io.first);
    EXPECT_EQ(read_value_as(target, value), io.second) << "input: " << io.first;
  }
}

TEST(JsonRecord, ReadsFieldsAndWritesThemBackInDeclarationOrder) {
  // The input puts the keys out of declaration order, one tag after its text and the metadata keys
  // unsorted, so the output below can match only if writing follows the specs and not the input.
  auto message =
      from_json_text<Message>(R"({"metadata":{"b":1,"a":2},"tags":["t"],"content":[{"text":"hi","type":"text"},)"
                              R"({"type":"image","url":"u"}],"role":"tool","name":null})");
  ASSERT_TRUE(message) << message.error().display();
  EXPECT_EQ(message->role, Role::tool);
  EXPECT_FALSE(message->name.has_value());
  // std::get<1> is the list alternative and throws if the content was read as a string. The size
  // is asserted before anything is compared with the written text.
  ASSERT_EQ(std::get<1>(message->content.value).size(), 2u);
  // name is gone because null read as an absent optional, and the image part has no media_type for
  // the same kind of reason. Record fields follow their specs, but metadata is a Json object,
  // which keeps its keys sorted, so a comes before b.
  EXPECT_EQ(to_json_text(*message).value(),
            R"({"role":"tool","content":[{"type":"text","text":"hi"},{"type":"image","url":"u"}],)"
            R"("tags":["t"],"metadata":{"a":2,"b":1}})");

  // Through a Json value the keys come out sorted.
  Json value;
  ASSERT_TRUE(to_json_value(*message, value));
  EXPECT_EQ(write_json_text(value),
            R"({"content":[{"text":"hi","type":"text"},{"type":"image","url":"u"}],"metadata":{"a":2,"b":1},)"
            R"("role":"tool","tags":["t"]})");
  // Closes the loop: the sorted tree has type after text in the first part, and reading it must
  // still give a message that writes the same text as the original.
  auto again = from_json_value<Message>(value);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(to_json_text(*again).value(), to_json_text(*message).value());

  // Empty lists and absent optionals are left out; the JSON-valued field writes null.
  Message plain;
  // Everything else stays at its initial value: role is user, name is absent, tags is empty and
  // metadata is unset.
  plain.content.value = std::string("x");
  EXPECT_EQ(to_json_text(plain).value(), R"({"role":"user","content":"x","metadata":null})");
}

TEST(JsonRecord, UsageDefaultsAndArrayForm) {
  auto usage = from_json_value<Usage>(Json::parse("[3,4,7]"));
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->total_tokens, 7u);
  EXPECT_EQ(usage->reasoning_tokens, 0u);
  // The array form is for reading; writing gives an object. reasoning_tokens appears although it
  // was absent from the input, because kDefault does not leave out a zero on writing.
  EXPECT_EQ(to_json_text(*usage).value(),
            R"({"prompt_tokens":3,"completion_tokens":4,"total_tokens":7,"reasoning_tokens":0})");
}

TEST(JsonRecord, ParseJsonKeepsNumberKindsAndLastDuplicate) {
  Json v;
  // Integers without a sign are kept as unsigned, up to 18446744073709551615, the largest 64-bit
  // value, and negative ones as signed. -0 becomes a float because an integer can't hold a
  // negative zero. The second "a" replaces the first, where a record would report a duplicate
  // field.
  ASSERT_TRUE(parse_json(R"({"b":1,"a":-1,"c":1.0,"a":-2,"big":18446744073709551615,"neg0":-0})", v));
  EXPECT_TRUE(v["b"].is_number_unsigned());
  EXPECT_EQ(v["a"].get<std::int64_t>(), -2);
  EXPECT_TRUE(v["c"].is_number_float());
  EXPECT_TRUE(v["big"].is_number_unsigned());
  EXPECT_TRUE(v["neg0"].is_number_float());
  // Floats keep their ".0" in the text, so 1.0 and -0.0 read back as floats and not as integers.
  EXPECT_EQ(write_json_text(v), R"({"a":-2,"b":1,"big":18446744073709551615,"c":1.0,"neg0":-0.0})");
}

TEST(JsonRecord, SameOutcomeWhateverTheWhitespace) {
  const std::string compact = R"({"role":"user","content":[{"type":"text","text":"a"}],"tags":["x"]})";
  // Uses all four JSON whitespace characters, around each kind of punctuation and at both ends.
  // The trailing ones matter as well: they must not count as trailing characters.
  const std::string spaced =
      " {\n\t\"role\" : \"user\" ,\r\n \"content\" : [ { \"type\" : \"text\" , \"text\" : \"a\" } ] ,"
      " \"tags\" : [ \"x\" ] } \n";
  auto a = from_json_text<Message>(compact);
  auto b = from_json_text<Message>(spaced);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(to_json_text(*a).value(), to_json_text(*b).value());
}

// A record holding records of its own kind: each level opens an object and an array.
struct Nest {
  std::uint32_t n = 0;
  std::vector<Nest> inner;
  static const RecordSpec& json_spec() {
    // Neither field has kDefault, so even the innermost record must carry an empty inner list;
    // {"n":1} alone is a missing field.
    static const RecordSpec spec("struct Nest", {field<&Nest::n>("n"), field<&Nest::inner>("inner")});
    return spec;
  }
};

// {"n":levels,"inner":[{"n":levels-1,"inner":[ ... {"n":1,"inner":[]} ... ]}]}, with `last` as the innermost text.
std::string nest_text(int levels, const std::string& last = R"({"n":1,"inner":[]})") {
  std::string text = last;
  // Wraps from the inside out. For levels 3 the text starts as the record with n 1, is wrapped by
  // n 2 and then by n 3, so the outermost n equals levels. For levels 1 the loop does not run and
  // the result is `last` itself.
  for (int n = 2; n <= levels; ++n) text = R"({"n":)" + std::to_string(n) + R"(,"inner":[)" + text + "]}";
  return text;
}

TEST(JsonRecord, RecordsNestedDeepReadLikeShallowOnes) {
  // 63 is the deepest level that reads. Each level opens an object and an array, the innermost
  // empty list included, so 63 levels nest 126 deep.
  for (int levels : {1, 5, 6, 7, 20, 63}) {
    auto nest = from_json_text<Nest>(nest_text(levels));
    ASSERT_TRUE(nest) << levels << ": " << nest.error().display();
    int seen = 0;
    // Follows the first element of each inner list and stops at an empty one. With levels 5 the
    // values of n must run 5, 4, 3, 2, 1 while seen goes from 0 to 4.
    for (const Nest* at = &*nest; at != nullptr; at = at->inner.empty() ? nullptr : &at->inner.front()) {
      EXPECT_EQ(at->n, static_cast<std::uint32_t>(levels - seen));
      ++seen;
    }
    // Without this count, a chain cut short would pass, since the loop checks only the records it
    // finds.
    EXPECT_EQ(seen, levels);
  }
  // Faults at the bottom of a deep text come out as they do at the top.
  struct Fault {
    std::string innermost;
    std::string message;
  };
  for (const Fault& fault :
       {Fault{R"({"n":1,"inner":[],"n":2})", "duplicate field `n`"}, Fault{R"({"n":1})", "missing field `inner`"},
        Fault{R"({"n":-1,"inner":[]})", "invalid value: integer `-1`, expected u32"}}) {
    for (int levels : {1, 10, 40}) {
      auto nest = from_json_text<Nest>(nest_text(levels, fault.innermost));
      ASSERT_FALSE(nest) << levels;
      // message() leaves out the position, which shifts with the depth of the surrounding text, so
      // one expected string serves for 1, 10 and 40 levels.
      EXPECT_EQ(nest.error().message(), fault.message) << levels;
    }
  }
  // One level more than the deepest that reads: 64 levels nest 128 deep. The reader must return an
  // error here instead of recursing further.
  auto too_deep = from_json_text<Nest>(nest_text(64));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message(), "recursion limit exceeded");
}

}  // namespace
}  // namespace travik::json
