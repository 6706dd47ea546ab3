/*
 * Builds the texts of JSON errors. The found helpers word what was read, and the builders set
 * those words into fixed templates. Each builder ends in custom(), which gives an error of kind
 * data without a position. A position set on the error later shows up only in display(), while
 * message() stays as built.
 */
#include "base/json/error.h"

#include "base/debug_text.h"
#include "base/float_text.h"

namespace travik::json {

std::string JsonError::display() const {
  if (line_ == 0) return message_;
  return message_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
}

namespace found {
std::string null() { return "null"; }
std::string boolean(bool value) { return value ? "boolean `true`" : "boolean `false`"; }
std::string integer(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string integer(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }
// json_float_text keeps the ".0" of whole numbers, so 1.0 reads "floating point `1.0`" and can't
// be mistaken for the integer 1.
std::string floating(double value) { return "floating point `" + json_float_text(value) + "`"; }
std::string string(std::string_view value) { return "string " + debug_quoted(value); }
}  // namespace found

namespace {

// Needs at least one name, so callers handle a count of 0 themselves; here it would give a bare
// "one of ". Two names read "`a` or `b`", three read "one of `a`, `b`, `c`".
std::string one_of(const std::string_view* names, std::size_t count) {
  std::string out;
  if (count == 1) return "`" + std::string(names[0]) + "`";
  if (count == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.append(", ");
    out.append("`").append(names[i]).append("`");
  }
  return out;
}

}  // namespace

JsonError invalid_type(std::string_view found, std::string_view expected) {
  return custom("invalid type: " + std::string(found) + ", expected " + std::string(expected));
}

JsonError invalid_value(std::string_view found, std::string_view expected) {
  return custom("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

JsonError invalid_length(std::size_t length, std::string_view expected) {
  return custom("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

JsonError missing_field(std::string_view name) { return custom("missing field `" + std::string(name) + "`"); }

JsonError duplicate_field(std::string_view name) { return custom("duplicate field `" + std::string(name) + "`"); }

JsonError unknown_variant(std::string_view name, const std::string_view* names, std::size_t count) {
  // An empty list gets its own ending, since one_of() has nothing to name.
  if (count == 0) return custom("unknown variant `" + std::string(name) + "`, there are no variants");
  return custom("unknown variant `" + std::string(name) + "`, expected " + one_of(names, count));
}

JsonError unknown_field(std::string_view name, const std::string_view* names, std::size_t count) {
  if (count == 0) return custom("unknown field `" + std::string(name) + "`, there are no fields");
  return custom("unknown field `" + std::string(name) + "`, expected " + one_of(names, count));
}

// The line stays 0 here, which is what display() takes as having no position.
JsonError custom(std::string message) { return JsonError(JsonError::Kind::data, std::move(message)); }

std::string with_elements(std::string_view expecting, std::size_t count) {
  // Only 1 takes the singular; 0 reads "with 0 elements".
  return std::string(expecting) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

}  // namespace travik::json
