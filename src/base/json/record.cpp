/*
 * Drives typed JSON reading and writing from field lists: a decoder or encoder supplies the
 * primitive steps, and the functions here decide their order and which errors they raise. Readers
 * of structs and enums open the value, keep the outcome of its contents in a local status, and
 * hand that status to the matching end call, so a failure inside still closes what was opened. A
 * failed open returns at once, without an end call. Writers return nothing per step, so the entry
 * points look at the encoder's error once, after the whole write.
 */
#include "base/json/record.h"
#include "base/json/valid_text.h"

#include <nlohmann/json.hpp>

namespace travik::json {
namespace {

Status fail(JsonError e) { return std::unexpected(std::move(e)); }

// Fields are few (rarely more than 15), so a linear scan beats hashing.
const FieldSpec* find_field(std::span<const FieldSpec> fields, std::string_view key, std::size_t& index) {
  for (std::size_t k = 0; k < fields.size(); ++k) {
    // An empty alias means none; without that test, the key "" would match the first field that
    // has no alias.
    if (fields[k].name == key || (!fields[k].alias.empty() && fields[k].alias == key)) {
      index = k;
      return &fields[k];
    }
  }
  return nullptr;
}

Status read_object_fields(Decoder& d, const RecordSpec& spec, void* record) {
  auto fields = spec.fields();
  // Which fields were seen; records have far fewer than 64 fields, larger ones use the vector.
  std::uint64_t seen_bits = 0;
  std::vector<bool> seen_more(fields.size() > 64 ? fields.size() : 0);
  // The split at 64 also keeps the shift defined, since shifting a 64-bit value by 64 or more is
  // not. With 70 fields, field 69 uses seen_more[69] and entries 0 to 63 of the vector stay
  // unused.
  auto seen = [&](std::size_t k) { return k < 64 ? (seen_bits >> k) & 1 : static_cast<bool>(seen_more[k]); };
  auto mark = [&](std::size_t k) {
    if (k < 64) {
      seen_bits |= std::uint64_t{1} << k;
    } else {
      seen_more[k] = true;
    }
  };
  for (;;) {
    std::string_view key;
    bool has = false;
    if (auto st = d.next_key(key, has); !st) return st;
    if (!has) break;
    std::size_t index = 0;
    const FieldSpec* f = find_field(fields, key, index);
    if (!f) {
      // The unknown key's value has to be consumed before next_key can be called again.
      if (auto st = d.skip(); !st) return st;
      continue;
    }
    // Tracked by field index rather than key text, so a key and its alias collide. The check
    // precedes the read, so the second value never reaches the record.
    if (seen(index)) return fail(duplicate_field(f->name));
    mark(index);
    if (auto st = f->read(d, record); !st) return st;
  }
  for (std::size_t k = 0; k < fields.size(); ++k) {
    // Fields passed over here are not touched, so the member keeps whatever the caller put in it.
    if (seen(k) || fields[k].absent_when_missing || (fields[k].flags & kDefault)) continue;
    return fail(missing_field(fields[k].name));
  }
  return {};
}

Status read_array_fields(Decoder& d, const RecordSpec& spec, void* record) {
  auto fields = spec.fields();
  std::size_t elements = 0;
  bool ended = false;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    bool has = false;
    // Once the array has ended, the decoder is not asked again; the remaining fields are only
    // checked for a default.
    if (!ended) {
      if (auto st = d.next_element(has); !st) return st;
      ended = !has;
    }
    if (has) {
      if (auto st = fields[k].read(d, record); !st) return st;
      ++elements;
    } else if (!(fields[k].flags & kDefault)) {
      // The two counts differ when defaulted fields precede the missing one. For fields a
      // (required), b (default), c (required) and the array [1], the failure is at c:
      // elements_read reports 1, first_missing reports 2.
      const std::size_t length = spec.short_array() == ShortArray::elements_read ? elements : k;
      return fail(invalid_length(length, spec.array_expectation()));
    }
  }
  return {};
}

}  // namespace

// The count comes from the parameter because members are initialized in declaration order, and
// fields_ is still unconstructed when array_expectation_ is built.
RecordSpec::RecordSpec(std::string_view expectation, std::initializer_list<FieldSpec> fields, ShortArray short_array)
    : expectation_(expectation),
      array_expectation_(with_elements(expectation, fields.size())),
      fields_(fields),
      short_array_(short_array) {}

Status read_record(Decoder& d, const RecordSpec& spec, void* record) {
  Form form;
  if (auto st = d.begin_struct(spec.expectation(), form); !st) return st;
  Status inside = form == Form::object ? read_object_fields(d, spec, record) : read_array_fields(d, spec, record);
  return d.end_struct(form, std::move(inside));
}

Status read_fields(Decoder& d, std::string_view expectation, NameList names, std::span<const bool> required,
                   std::size_t array_min, FunctionRef<Status(std::size_t, Decoder&)> read_field) {
  Form form;
  if (auto st = d.begin_struct(expectation, form); !st) return st;
  // Wrapped in a lambda so that its early returns still lead to end_struct below.
  Status inside = [&]() -> Status {
    if (form == Form::array) {
      for (std::size_t index = 0; index < names.size(); ++index) {
        bool has = false;
        if (auto st = d.next_element(has); !st) return st;
        if (!has) {
          // With four names and array_min 2, two elements are accepted and read_field is not
          // called for the rest; one element fails with length 1. The array form does not consult
          // `required`.
          if (index >= array_min) return {};
          return fail(invalid_length(index, with_elements(expectation, names.size())));
        }
        if (auto st = read_field(index, d); !st) return st;
      }
      return {};
    }
    std::vector<bool> seen(names.size(), false);
    for (;;) {
      std::string_view key;
      bool has = false;
      if (auto st = d.next_key(key, has); !st) return st;
      if (!has) break;
      auto index = find_name(names, key);
      if (!index) {
        if (auto st = d.skip(); !st) return st;
        continue;
      }
      if (seen[*index]) return fail(duplicate_field(names[*index]));
      seen[*index] = true;
      if (auto st = read_field(*index, d); !st) return st;
    }
    for (std::size_t index = 0; index < names.size(); ++index) {
      // Indexed without a bounds check, so `required` needs an entry for each name.
      if (required[index] && !seen[index]) return fail(missing_field(names[index]));
    }
    return {};
  }();
  return d.end_struct(form, std::move(inside));
}

void write_record_fields(Encoder& e, const RecordSpec& spec, const void* record) {
  for (const FieldSpec& f : spec.fields()) {
    // omit is null unless the field's flags asked for skipping and its type supports it.
    if (f.omit && f.omit(record)) continue;
    e.key(f.name);
    f.write(e, record);
  }
}

void write_record(Encoder& e, const RecordSpec& spec, const void* record) {
  e.begin_object();
  write_record_fields(e, spec, record);
  e.end_object();
}

Status read_unit_enum(Decoder& d, NameList names, std::size_t& index) {
  bool has_payload = false;
  if (auto st = d.begin_enum(names, index, has_payload); !st) return st;
  Status inside;
  // A payload, as in {"name": null}, must be read as a unit; the bare string form leaves `inside`
  // as success.
  if (has_payload) inside = d.read_unit("unit");
  return d.end_enum(std::move(inside));
}

Status read_external_enum(Decoder& d, NameList names, std::span<const VariantShape> shapes,
                          FunctionRef<Status(std::size_t, Decoder&)> read_payload) {
  std::size_t index = 0;
  bool has_payload = false;
  if (auto st = d.begin_enum(names, index, has_payload); !st) return st;
  // A shape list shorter than the names is allowed: variants past its end count as unit.
  VariantShape shape = index < shapes.size() ? shapes[index] : VariantShape::unit;
  Status inside;
  if (shape == VariantShape::unit) {
    if (has_payload) inside = d.read_unit("unit");
  } else if (!has_payload) {
    std::string_view expected = shape == VariantShape::newtype ? "newtype variant"
                                : shape == VariantShape::tuple ? "tuple variant"
                                                               : "struct variant";
    inside = fail(invalid_type("unit variant", expected));
  } else {
    inside = read_payload(index, d);
  }
  return d.end_enum(std::move(inside));
}

Status read_internally_tagged(Decoder& d, std::string_view tag, NameList names, std::string_view expectation,
                              FunctionRef<Status(std::size_t, Decoder&)> read_variant) {
  std::size_t index = 0;
  std::unique_ptr<Decoder> body;
  if (auto st = d.read_tagged(tag, names, expectation, index, body); !st) return st;
  // The body decoder is owned by this call, so read_variant must not keep a reference to it.
  return read_variant(index, *body);
}

void write_internally_tagged(Encoder& e, std::string_view tag, std::string_view name, const RecordSpec& spec,
                             const void* record) {
  e.begin_object();
  e.key(tag);
  e.write_string(name);
  write_record_fields(e, spec, record);
  e.end_object();
}

Status read_untagged(Decoder& d, std::string_view enum_name,
                     std::initializer_list<FunctionRef<Status(Decoder&)>> alternatives) {
  std::unique_ptr<Captured> captured;
  // Captured first because an attempt consumes its decoder; each alternative then opens a new one
  // from the start of the value.
  if (auto st = d.capture(captured); !st) return st;
  for (const auto& alternative : alternatives) {
    auto attempt = captured->open();
    // A failed alternative's error is dropped, and nothing here undoes what it stored before
    // failing.
    if (alternative(*attempt)) return {};
  }
  return fail(custom("data did not match any variant of untagged enum " + std::string(enum_name)));
}

Status read_text(std::string_view text, FunctionRef<Status(Decoder&)> read, SkippedDepth skipped) {
  return read_text(text, skipped, Utf8Check::checked, read);
}

Status read_json_value(const Json& value, FunctionRef<Status(Decoder&)> read) {
  auto d = make_value_decoder(value);
  return read(*d);
}

Result<std::string, JsonError> write_text(FunctionRef<void(Encoder&)> write) {
  std::string out;
  TextEncoder e(out);
  write(e);
  // On error the text written so far is discarded with `out`.
  if (e.error()) return std::unexpected(*e.error());
  return out;
}

Status write_json_value(Json& out, FunctionRef<void(Encoder&)> write) {
  ValueEncoder e;
  write(e);
  if (e.error()) return std::unexpected(*e.error());
  // Reached only without an error, so a failed write leaves the caller's value as it was.
  e.take(out);
  return {};
}

Status parse_json(std::string_view text, Json& out) {
  return read_text(text, [&](Decoder& d) { return d.read_value(out); });
}

}  // namespace travik::json
