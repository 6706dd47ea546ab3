#pragma once
// The pull interface every typed JSON reader is written against. Three sources implement it: JSON
// text (positions in errors, duplicate keys detected), an in-memory Json value, and a value set
// aside for a second reading (tagged and untagged enums). Record code never calls these directly in
// the usual case: json/record.h drives them from a record's field list. Implement Decoder to read
// records from another source (such as Python objects) with the same rules and texts.
//
// Every method consumes what it reads. After an error the decoder is finished: the caller only passes
// the error up through the end_* call of each structure it opened (which adds the position), and
// never reads on.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.h"
#include "base/json/fwd.h"
#include "base/result.h"

namespace travik::json {

using Status = Result<void, JsonError>;
using NameList = std::span<const std::string_view>;

// Where `name` stands in `names` (a variant's index), or nullopt.
[[nodiscard]] inline std::optional<std::size_t> find_name(NameList names, std::string_view name) {
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k] == name) return k;
  }
  return std::nullopt;
}

// The form a record was given in.
enum class Form { object, array };

class Decoder;

// A value kept for reading again: each open() gives a fresh decoder over it.
class Captured {
 public:
  virtual ~Captured() = default;
  virtual std::unique_ptr<Decoder> open() const = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;

  // --- Scalars. A value of another kind is consumed and fails with
  //     "invalid type: <what was found>, expected <expectation>".
  virtual Status read_bool(bool& out) = 0;  // expectation "a boolean"
  // Integer in [0, max]; a negative or larger integer gives "invalid value: integer `-1`, expected u32",
  // a fraction gives the invalid-type error. `type_name` is the expectation ("u32", "usize").
  virtual Status read_unsigned(std::uint64_t max, std::string_view type_name, std::uint64_t& out) = 0;
  virtual Status read_signed(std::int64_t min, std::int64_t max, std::string_view type_name, std::int64_t& out) = 0;
  // Any number, integers included.
  virtual Status read_float(std::string_view type_name, double& out) = 0;
  virtual Status read_string(std::string_view expectation, std::string& out) = 0;
  // null only (the payload of a unit variant); anything else fails against `expectation`.
  virtual Status read_unit(std::string_view expectation) = 0;
  // Any JSON value (expectation "any valid JSON value" never fails on well-formed input).
  virtual Status read_value(Json& out) = 0;
  // Consumes one value of any kind.
  virtual Status skip() = 0;
  // Optional values: consumes a null and sets is_null; otherwise consumes nothing.
  virtual Status next_is_null(bool& is_null) = 0;
  // Consumes the next value and returns the invalid-type error describing it.
  virtual Status fail_invalid_type(std::string_view expectation) = 0;

  // --- Structures. begin_struct accepts an object or an array, begin_map only an object,
  //     begin_seq only an array. Each successful begin_* is closed by the matching end_*, passing the
  //     result of reading the inside; end_* returns that result (with the position added where the
  //     source has one) or its own error.
  virtual Status begin_struct(std::string_view expectation, Form& form) = 0;
  virtual Status begin_map(std::string_view expectation) = 0;
  virtual Status begin_seq(std::string_view expectation) = 0;
  // In an object: the next key, valid until the next call; has = false at the end.
  // The member's value must then be read (or skipped) before the next key.
  virtual Status next_key(std::string_view& key, bool& has) = 0;
  // In an array: has = true when another element follows (then read it).
  virtual Status next_element(bool& has) = 0;
  virtual Status end_map(Status inside) = 0;
  virtual Status end_seq(Status inside) = 0;
  // In an array: reads every element left as read_float would, appending each as a 32-bit float, and stops at
  // the first that fails. A source with a faster way than element by element says so with `handled`; this one
  // reads nothing and leaves `handled` false.
  virtual Status read_float_elements(std::string_view type_name, std::vector<float>& out, bool& handled) {
    (void)type_name;
    (void)out;
    handled = false;
    return {};
  }
  Status end_struct(Form form, Status inside) {
    return form == Form::object ? end_map(std::move(inside)) : end_seq(std::move(inside));
  }

  // --- Enums.
  // Externally tagged: a string naming the variant (has_payload = false), or an object whose one
  // key names it (has_payload = true; read the payload next). Close with end_enum.
  virtual Status begin_enum(NameList names, std::size_t& index, bool& has_payload) = 0;
  virtual Status end_enum(Status inside) = 0;
  // Internally tagged: an object holding the tag under `tag` (anywhere among its keys), or an array
  // whose first element is the tag. `body` receives a decoder over the rest (the object without the
  // tag, or the array without its first element), read as a struct variant, a unit variant (skip())
  // or a newtype variant. Missing tag: "missing field `tag`"; other kinds fail against `expectation`
  // ("internally tagged enum Foo").
  virtual Status read_tagged(std::string_view tag, NameList names, std::string_view expectation, std::size_t& index,
                             std::unique_ptr<Decoder>& body) = 0;
  // Sets the next value aside for several attempts (untagged enums).
  virtual Status capture(std::unique_ptr<Captured>& out) = 0;

  // After the top-level value: only whitespace may follow in text ("trailing characters").
  virtual Status finish() = 0;
};

// Whether a value skipped as an unknown member counts against the nesting limit. Most text formats
// skip it freely; some replies (the peer's HTTP/JSON ones) hold skipped values to the same limit.
enum class SkippedDepth { free, counted };

// Decoders over the two ordinary sources. The text and the value must outlive the decoder.
std::unique_ptr<Decoder> make_text_decoder(std::string_view text, SkippedDepth skipped = SkippedDepth::free);
std::unique_ptr<Decoder> make_value_decoder(const Json& value);

// The nesting limit of both sources: deeper input fails with "recursion limit exceeded".
inline constexpr int kMaxDepth = 128;

}  // namespace travik::json
