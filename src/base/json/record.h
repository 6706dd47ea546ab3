#pragma once
// Typed JSON reading and writing for records: one field list per record gives reading from JSON text,
// reading from a Json value, and writing (text, Json value, or any Encoder) with the reader's exact
// texts.
//
// Declaring a record (header: the struct and one declaration; source file: the field list):
//
//   // usage.h
//   struct TokenUsage {
//     std::uint32_t prompt_tokens = 0;
//     std::uint32_t reasoning_tokens = 0;
//     std::optional<std::string> note;
//     std::vector<std::string> tags;
//     static const json::RecordSpec& json_spec();
//   };
//
//   // usage.cpp
//   #include "base/json/record.h"
//   const json::RecordSpec& TokenUsage::json_spec() {
//     static const json::RecordSpec spec("struct TokenUsage", {
//         json::field<&TokenUsage::prompt_tokens>("prompt_tokens"),              // required
//         json::field<&TokenUsage::reasoning_tokens>("reasoning_tokens", json::kDefault),
//         json::field<&TokenUsage::note>("note", json::kSkipNone),
//         json::field<&TokenUsage::tags>("tags", json::kDefault | json::kSkipEmpty),
//     });
//     return spec;
//   }
//
//   // anywhere
//   Result<TokenUsage, json::JsonError> usage = json::from_json_text<TokenUsage>(body);
//   std::string text = json::to_json_text(*usage).value();
//
// Rules a field list gives (the strict reader's):
//   - An object: keys matched exactly (a field may accept a second key, json::with_alias); unknown
//     keys skipped; a key given twice fails with "duplicate field `x`" (from a value only through an
//     alias); after the last key the first missing required
//     field, in field order, fails with "missing field `x`". A std::optional member reads as absent
//     when its key is missing or null. kDefault keeps the member's initial value when missing.
//   - An array (the array form): field values in field order. A missing element fails with
//     "invalid length N, expected struct Foo with K elements" unless the field is kDefault;
//     extra elements fail ("fewer elements in array" from a value; "trailing characters" in text).
//   - Anything else: "invalid type: <found>, expected struct Foo".
//   - Writing: an object in field order; kSkipNone leaves out an absent optional (otherwise null),
//     kSkipEmpty leaves out an empty list or map.
//
// Member types with a Codec: bool, the fixed-width integers (range-checked: "invalid value: integer
// `300`, expected u8"), float (f32, widened to f64 on writing) and double, std::string, Json,
// BoxedJson, std::optional, std::vector, std::map<std::string, T>, records (json_spec()), enums
// (EnumNames<E>), and any type with `static Status read_json(Decoder&, T&)` and
// `void write_json(Encoder&) const` (tagged and untagged enums, built with the helpers at the end of
// this file; a std::variant of records through json/tagged_variant.h). A field may name another codec:
// json::field<&T::path, PathCodec>("path").
//
// Reading from a Json value gives messages without a position; reading text adds
// " at line L column C" where the reader can place the fault. Nesting deeper than 128 fails with
// "recursion limit exceeded".

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json/boxed_json.h"
#include "base/function_ref.h"
#include "base/json/decoder.h"
#include "base/json/writer.h"

namespace travik::json {

// Codec<T>: static Status read(Decoder&, T&); static void write(Encoder&, const T&).
template <class T>
struct Codec;

// ---------------------------------------------------------------------------------------------
// Field lists

enum FieldFlags : unsigned {
  kRequired = 0,
  kDefault = 1u << 0,    // missing (object or array form): the member keeps its initial value
  kSkipNone = 1u << 1,   // writing: an absent std::optional is left out instead of written as null
  kSkipEmpty = 1u << 2,  // writing: an empty container is left out
};

struct FieldSpec {
  std::string_view name;
  std::string_view alias;  // a second key accepted for the field; empty: none. Written under `name`.
  unsigned flags = kRequired;
  bool absent_when_missing = false;  // std::optional members
  Status (*read)(Decoder&, void* record) = nullptr;
  void (*write)(Encoder&, const void* record) = nullptr;
  bool (*omit)(const void* record) = nullptr;  // true: leave out when writing
};

// The number a short array form reports in "invalid length {}, expected {}": the position of the first
// missing field without a default (the usual rule), or how many elements the array held.
enum class ShortArray { first_missing, elements_read };

class RecordSpec {
 public:
  // `expectation` names the record in messages: "struct Foo" or "struct variant Foo::Bar".
  RecordSpec(std::string_view expectation, std::initializer_list<FieldSpec> fields,
             ShortArray short_array = ShortArray::first_missing);

  const std::string& expectation() const { return expectation_; }
  const std::string& array_expectation() const { return array_expectation_; }  // "... with N elements"
  std::span<const FieldSpec> fields() const { return fields_; }
  ShortArray short_array() const { return short_array_; }

 private:
  std::string expectation_;
  std::string array_expectation_;
  std::vector<FieldSpec> fields_;
  ShortArray short_array_;
};

// Reads a record (object or array form) into `record`, whose members hold their initial values.
[[nodiscard]] Status read_record(Decoder& d, const RecordSpec& spec, void* record);
// Writes {"field": value, ...} in field order.
void write_record(Encoder& e, const RecordSpec& spec, const void* record);
// Writes only the members, into an object the caller has opened (a tag first, for instance).
void write_record_fields(Encoder& e, const RecordSpec& spec, const void* record);

namespace detail {
template <class T>
struct MemberPointer;
template <class R, class M>
struct MemberPointer<M R::*> {
  using Record = R;
  using Member = M;
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
concept HasEmpty = requires(const T& t) {
  { t.empty() } -> std::convertible_to<bool>;
};
}  // namespace detail

template <auto Member, class C = Codec<typename detail::MemberPointer<decltype(Member)>::Member>>
FieldSpec field(std::string_view name, unsigned flags = kRequired) {
  using Record = typename detail::MemberPointer<decltype(Member)>::Record;
  using M = typename detail::MemberPointer<decltype(Member)>::Member;
  FieldSpec spec;
  spec.name = name;
  spec.flags = flags;
  spec.absent_when_missing = detail::IsOptional<M>::value;
  spec.read = [](Decoder& d, void* record) -> Status { return C::read(d, static_cast<Record*>(record)->*Member); };
  spec.write = [](Encoder& e, const void* record) { C::write(e, static_cast<const Record*>(record)->*Member); };
  if constexpr (detail::IsOptional<M>::value) {
    if (flags & kSkipNone) {
      spec.omit = [](const void* record) { return !(static_cast<const Record*>(record)->*Member).has_value(); };
    }
  } else if constexpr (detail::HasEmpty<M>) {
    if (flags & kSkipEmpty) {
      spec.omit = [](const void* record) { return (static_cast<const Record*>(record)->*Member).empty(); };
    }
  }
  return spec;
}

// The field also read under `alias`. The key and its alias together count as a duplicate, reported
// under the field's own name.
inline FieldSpec with_alias(FieldSpec spec, std::string_view alias) {
  spec.alias = alias;
  return spec;
}

// ---------------------------------------------------------------------------------------------
// Codecs

template <class T>
concept JsonRecord = requires {
  { T::json_spec() } -> std::same_as<const RecordSpec&>;
};

template <class T>
concept JsonCustom = requires(Decoder& d, T& t, Encoder& e, const T& c) {
  { T::read_json(d, t) } -> std::same_as<Status>;
  c.write_json(e);
};

// Names of a plain enum (an enum class whose values are 0..N-1), in value order:
//   template <> struct json::EnumNames<Role> {
//     static constexpr std::string_view names[] = {"system", "user", "assistant", "tool"};
//   };
template <class E>
struct EnumNames;

template <class E>
concept JsonNamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

template <>
struct Codec<bool> {
  static Status read(Decoder& d, bool& out) { return d.read_bool(out); }
  static void write(Encoder& e, bool v) { e.write_bool(v); }
};

namespace detail {
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  return "integer";
}
}  // namespace detail

template <class T>
  requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static Status read(Decoder& d, T& out) {
    std::uint64_t v = 0;
    auto st = d.read_unsigned(std::numeric_limits<T>::max(), detail::integer_name<T>(), v);
    if (st) out = static_cast<T>(v);
    return st;
  }
  static void write(Encoder& e, T v) { e.write_u64(v); }
};

template <class T>
  requires(std::is_integral_v<T> && std::is_signed_v<T>)
struct Codec<T> {
  static Status read(Decoder& d, T& out) {
    std::int64_t v = 0;
    auto st = d.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), detail::integer_name<T>(), v);
    if (st) out = static_cast<T>(v);
    return st;
  }
  static void write(Encoder& e, T v) { e.write_i64(v); }
};

template <>
struct Codec<double> {
  static Status read(Decoder& d, double& out) { return d.read_float("f64", out); }
  static void write(Encoder& e, double v) { e.write_f64(v); }
};

template <>
struct Codec<float> {
  static Status read(Decoder& d, float& out) {
    double v = 0;
    auto st = d.read_float("f32", v);
    if (st) out = static_cast<float>(v);
    return st;
  }
  static void write(Encoder& e, float v) { e.write_f32(v); }
};

template <>
struct Codec<std::string> {
  static Status read(Decoder& d, std::string& out) { return d.read_string("a string", out); }
  static void write(Encoder& e, const std::string& v) { e.write_string(v); }
};

template <>
struct Codec<Json> {
  static Status read(Decoder& d, Json& out) { return d.read_value(out); }
  static void write(Encoder& e, const Json& v) { e.write_value(v); }
};

template <>
struct Codec<BoxedJson> {
  static Status read(Decoder& d, BoxedJson& out) { return d.read_value(out.get()); }
  static void write(Encoder& e, const BoxedJson& v) { e.write_value(v.get()); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Status read(Decoder& d, std::optional<T>& out) {
    bool is_null = false;
    if (auto st = d.next_is_null(is_null); !st) return st;
    if (is_null) {
      out.reset();
      return {};
    }
    T value{};
    if (auto st = Codec<T>::read(d, value); !st) return st;
    out = std::move(value);
    return {};
  }
  static void write(Encoder& e, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(e, *v);
    } else {
      e.write_null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Status read(Decoder& d, std::vector<T>& out) {
    if (auto st = d.begin_seq("a sequence"); !st) return st;
    out.clear();
    Status inside;
    bool handled = false;
    // Vectors of floats (embeddings) are read in one call where the source allows it, with the result and the
    // errors of the element-by-element read.
    if constexpr (std::is_same_v<T, float>) inside = d.read_float_elements("f32", out, handled);
    while (!handled && inside) {
      bool has = false;
      if (inside = d.next_element(has); !inside || !has) break;
      T item{};
      if (inside = Codec<T>::read(d, item); !inside) break;
      out.push_back(std::move(item));
    }
    return d.end_seq(std::move(inside));
  }
  static void write(Encoder& e, const std::vector<T>& v) {
    e.begin_array();
    for (const T& item : v) Codec<T>::write(e, item);
    e.end_array();
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Status read(Decoder& d, std::map<std::string, T>& out) {
    if (auto st = d.begin_map("a map"); !st) return st;
    out.clear();
    Status inside;
    for (;;) {
      std::string_view key;
      bool has = false;
      if (inside = d.next_key(key, has); !inside || !has) break;
      std::string owned(key);
      T item{};
      if (inside = Codec<T>::read(d, item); !inside) break;
      out.insert_or_assign(std::move(owned), std::move(item));
    }
    return d.end_map(std::move(inside));
  }
  static void write(Encoder& e, const std::map<std::string, T>& v) {
    e.begin_object();
    for (const auto& [key, item] : v) {
      e.key(key);
      Codec<T>::write(e, item);
    }
    e.end_object();
  }
};

template <JsonRecord T>
  requires(!JsonCustom<T>)
struct Codec<T> {
  static Status read(Decoder& d, T& out) { return read_record(d, T::json_spec(), &out); }
  static void write(Encoder& e, const T& v) { write_record(e, T::json_spec(), &v); }
};

template <JsonCustom T>
struct Codec<T> {
  static Status read(Decoder& d, T& out) { return T::read_json(d, out); }
  static void write(Encoder& e, const T& v) { v.write_json(e); }
};

// ---------------------------------------------------------------------------------------------
// Enums

// A plain enum: the variant's name as a string, or an object {"name": null}. Unknown names fail with
// "unknown variant `x`, expected one of `a`, `b`, ...". Text accepts only those two forms ("expected
// value" otherwise); a value fails with "invalid type: ..., expected string or map" or, for an object
// with another number of keys, "invalid value: map, expected map with a single key".
[[nodiscard]] Status read_unit_enum(Decoder& d, NameList names, std::size_t& index);

template <JsonNamedEnum E>
struct Codec<E> {
  static Status read(Decoder& d, E& out) {
    std::size_t index = 0;
    auto st = read_unit_enum(d, EnumNames<E>::names, index);
    if (st) out = static_cast<E>(index);
    return st;
  }
  static void write(Encoder& e, E v) { e.write_string(EnumNames<E>::names[static_cast<std::size_t>(v)]); }
};

// A record whose members need readers of their own, read field by field with a field list's rules:
// an object by name (unknown keys skipped, "duplicate field `x`", then the first missing field whose
// `required` is set, in field order) or an array in field order, where the elements from `array_min` on
// may be left out ("invalid length N, expected <expectation> with K elements" before that).
// `read_field(index, d)` reads one field with the decoder at its value.
[[nodiscard]] Status read_fields(Decoder& d, std::string_view expectation, NameList names,
                                 std::span<const bool> required, std::size_t array_min,
                                 FunctionRef<Status(std::size_t index, Decoder& value)> read_field);

enum class VariantShape { unit, newtype, tuple, record };

// An externally tagged enum: "name" for a unit variant, {"name": payload} otherwise. read_payload is
// called for the variants that carry one, with the decoder positioned at the payload.
[[nodiscard]] Status read_external_enum(Decoder& d, NameList names, std::span<const VariantShape> shapes,
                                        FunctionRef<Status(std::size_t index, Decoder& payload)> read_payload);

// An internally tagged enum: an object with the tag under `tag` anywhere among its keys, or an array
// whose first element is the tag. read_variant gets the variant's index and a decoder over the rest,
// usually read with read_record(body, VariantSpec, &out) (a unit variant: body.skip()); for a
// std::variant, read_tagged_variant (json/tagged_variant.h) does both. Inside an
// enclosing tagged or untagged value, the tag may also be given as the variant's index.
// `expectation`: "internally tagged enum Foo".
[[nodiscard]] Status read_internally_tagged(Decoder& d, std::string_view tag, NameList names,
                                            std::string_view expectation,
                                            FunctionRef<Status(std::size_t index, Decoder& body)> read_variant);
// Writes {"tag": name, fields...}.
void write_internally_tagged(Encoder& e, std::string_view tag, std::string_view name, const RecordSpec& spec,
                             const void* record);

// An untagged enum: each alternative is tried, in order, on its own fresh reading of the value; the
// first that succeeds wins. When none does: "data did not match any variant of untagged enum Foo".
[[nodiscard]] Status read_untagged(Decoder& d, std::string_view enum_name,
                                   std::initializer_list<FunctionRef<Status(Decoder&)>> alternatives);

// ---------------------------------------------------------------------------------------------
// Entry points

[[nodiscard]] Status read_text(std::string_view text, FunctionRef<Status(Decoder&)> read,
                               SkippedDepth skipped = SkippedDepth::free);
[[nodiscard]] Status read_json_value(const Json& value, FunctionRef<Status(Decoder&)> read);
[[nodiscard]] Result<std::string, JsonError> write_text(FunctionRef<void(Encoder&)> write);
[[nodiscard]] Status write_json_value(Json& out, FunctionRef<void(Encoder&)> write);

// Parses JSON text into a Json value (later duplicate keys replace earlier ones).
[[nodiscard]] Status parse_json(std::string_view text, Json& out);

template <class T>
[[nodiscard]] Result<T, JsonError> from_json_text(std::string_view text, SkippedDepth skipped = SkippedDepth::free) {
  T out{};
  if (auto st = read_text(text, [&](Decoder& d) { return Codec<T>::read(d, out); }, skipped); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return out;
}

template <class T>
[[nodiscard]] Result<T, JsonError> from_json_value(const Json& value) {
  T out{};
  if (auto st = read_json_value(value, [&](Decoder& d) { return Codec<T>::read(d, out); }); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return out;
}

template <class T>
[[nodiscard]] Result<std::string, JsonError> to_json_text(const T& value) {
  return write_text([&](Encoder& e) { Codec<T>::write(e, value); });
}

template <class T>
[[nodiscard]] Status to_json_value(const T& value, Json& out) {
  return write_json_value(out, [&](Encoder& e) { Codec<T>::write(e, value); });
}

}  // namespace travik::json
