#pragma once
// The error of every JSON read and write: a message in the reader's own words and, when the input was
// text, the position of the fault. Builders for the message templates live here too, so every record
// reports the same texts.

#include <cstdint>
#include <string>
#include <string_view>

namespace travik::json {

class JsonError {
 public:
  enum class Kind {
    syntax,  // the text is not well-formed JSON (also the recursion limit)
    eof,     // the text ended early
    data,    // well-formed JSON of the wrong shape for the target
  };

  JsonError() = default;
  JsonError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // Line counted from 1; 0 when the error has no position (every read from a JSON value).
  std::size_t line() const { return line_; }
  // Bytes consumed on that line when the fault was found.
  std::size_t column() const { return column_; }
  bool has_position() const { return line_ != 0; }
  void set_position(std::size_t line, std::size_t column) {
    line_ = line;
    column_ = column;
  }

  // The message, followed by " at line L column C" when there is a position.
  std::string display() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;

 private:
  Kind kind_ = Kind::data;
  std::string message_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

// What a reader found, in the words of its messages: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"" (the text in debug form), "sequence", "map", or a fixed
// word such as "unit variant".
namespace found {
std::string null();
std::string boolean(bool value);
std::string integer(std::uint64_t value);
std::string integer(std::int64_t value);
std::string floating(double value);
std::string string(std::string_view value);
inline std::string sequence() { return "sequence"; }
inline std::string map() { return "map"; }
}  // namespace found

// "invalid type: {found}, expected {expected}"
JsonError invalid_type(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
JsonError invalid_value(std::string_view found, std::string_view expected);
// "invalid length {length}, expected {expected}"
JsonError invalid_length(std::size_t length, std::string_view expected);
// "missing field `{name}`"
JsonError missing_field(std::string_view name);
// "duplicate field `{name}`"
JsonError duplicate_field(std::string_view name);
// "unknown variant `{name}`, expected one of `a`, `b`, `c`" ("expected `a`", "expected `a` or `b`").
JsonError unknown_variant(std::string_view name, const std::string_view* names, std::size_t count);
// "unknown field `{name}`, expected ..." (same list rules), or ", there are no fields".
JsonError unknown_field(std::string_view name, const std::string_view* names, std::size_t count);
// Any other message, verbatim.
JsonError custom(std::string message);

// "struct Foo with 3 elements" / "struct variant Foo::Bar with 1 element".
std::string with_elements(std::string_view expecting, std::size_t count);

}  // namespace travik::json
