#pragma once
// One codec for internally tagged unions held in a std::variant: a tag member names the alternative, the
// alternative's own field list gives the rest. Included by the source files that define such unions; their
// headers need only <variant> (and json/unit_kind.h for numbered field-less kinds).
//
// Declaring a tagged union (header: the alternatives and the variant; source file: the names table):
//
//   // shape.h
//   struct Circle {
//     double radius = 0;
//     static const json::RecordSpec& json_spec();
//   };
//   struct Polygon {
//     std::vector<double> sides;
//     static const json::RecordSpec& json_spec();
//   };
//   struct Dot {};  // a kind without fields: its tag alone
//   class Shape {
//    public:
//     using Value = std::variant<Circle, Polygon, Dot>;  // variant order is the wire order
//     static json::Status read_json(json::Decoder& d, Shape& out);
//     void write_json(json::Encoder& e) const;
//    private:
//     Value value_;
//   };
//
//   // shape.cpp
//   #include "base/json/tagged_variant.h"
//   constexpr std::string_view kShapeNames[] = {"circle", "polygon", "dot"};  // one per alternative
//   constexpr json::VariantTags<Shape::Value> kShapeTags{"type", kShapeNames, "internally tagged enum Shape"};
//   const json::RecordSpec& Circle::json_spec() {
//     static const json::RecordSpec spec("struct variant Shape::Circle", {json::field<&Circle::radius>("radius")});
//     return spec;
//   }
//   json::Status Shape::read_json(json::Decoder& d, Shape& out) {
//     return json::read_tagged_variant(d, kShapeTags, out.value_);
//   }
//   void Shape::write_json(json::Encoder& e) const { json::write_tagged_variant(e, kShapeTags, value_); }
//
// A names table of the wrong length does not compile. Every alternative is a record (json_spec()) or an
// empty struct; many numbered field-less kinds plus a few with fields are json::UnitKindsThen<N, ...>.
//
// The forms (the reader's rules are read_internally_tagged's in json/record.h):
//   - Read: an object with the tag anywhere among its keys, or an array [tag, fields...]. Then the chosen
//     alternative is emplaced and its fields are read from the rest with its own spec; a field-less kind
//     ignores the rest. Texts: "missing field `type`", "unknown variant `x`, expected `a` or `b`",
//     "duplicate field `type`" (text only), "invalid type: string \"x\", expected internally tagged enum
//     Shape"; errors inside the fields carry no position, since they are read from a value set aside.
//   - Written: {"type": name, then the alternative's fields in field order}.

#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/json/record.h"

namespace travik::json {

template <class T>
concept FieldlessAlternative = std::is_empty_v<T> && !JsonRecord<T>;

template <class T>
concept TaggedAlternative = JsonRecord<T> || FieldlessAlternative<T>;

// How a tagged union reads and writes: the tag member, one name per alternative in variant order, and the
// expectation its type errors name ("internally tagged enum Shape").
template <class Variant>
struct VariantTags;

template <TaggedAlternative... Alternatives>
struct VariantTags<std::variant<Alternatives...>> {
  std::string_view tag;
  std::span<const std::string_view, sizeof...(Alternatives)> names;
  std::string_view expectation;
};

// Makes `out` hold a default-constructed alternative number `index` and hands it to `then`; an index past
// the end leaves `out` alone.
template <class Variant, class Then>
void emplace_by_index(Variant& out, std::size_t index, Then&& then) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((index == I && (then(out.template emplace<I>()), true)) || ...);
  }(std::make_index_sequence<std::variant_size_v<Variant>>());
}

template <class Variant>
[[nodiscard]] Status read_tagged_variant(Decoder& d, const VariantTags<Variant>& tags, Variant& out) {
  return read_internally_tagged(d, tags.tag, tags.names, tags.expectation, [&](std::size_t index, Decoder& body) {
    Status status;
    emplace_by_index(out, index, [&]<class Alternative>(Alternative& alternative) {
      if constexpr (FieldlessAlternative<Alternative>) {
        status = body.skip();
      } else {
        status = read_record(body, Alternative::json_spec(), &alternative);
      }
    });
    return status;
  });
}

template <class Variant>
void write_tagged_variant(Encoder& e, const VariantTags<Variant>& tags, const Variant& value) {
  const std::string_view name = tags.names[value.index()];
  std::visit(
      [&]<class Alternative>(const Alternative& alternative) {
        if constexpr (FieldlessAlternative<Alternative>) {
          e.begin_object();
          e.key(tags.tag);
          e.write_string(name);
          e.end_object();
        } else {
          write_internally_tagged(e, tags.tag, name, Alternative::json_spec(), &alternative);
        }
      },
      value);
}

}  // namespace travik::json
