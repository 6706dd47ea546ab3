// WorkflowCheckpoint::from_msgpack: a strict reader of the checkpoint map (or its positional array) that
// also takes what other MessagePack writers produce: binary keys and texts, integer field keys, float 32
// values. Declared lengths are checked against the input before anything is read or reserved.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <optional>

#include "base/json/error.h"
#include "base/utf8.h"
#include "persist/checkpoint.h"
#include "base/msgpack/reader.h"
#include "persist/msgpack_format.h"

namespace travik::persist {
namespace {

using namespace msgpack;
using Status = Result<void, std::string>;

// The order is part of the format: a name's index here is also its integer key, its place in the
// array form and its case in read_checkpoint_field. Moving a name means changing that switch too,
// and changes which field existing positional data fills.
constexpr std::string_view kCheckpointFields[] = {"workflow_name", "run_id",         "timestamp",
                                                  "state",         "pending_events", "metadata"};
constexpr std::string_view kEventFields[] = {"event_type", "data"};
constexpr std::string_view kCheckpointExpectation = "struct WorkflowCheckpoint";
constexpr std::string_view kEventExpectation = "struct SerializedEvent";

// Converts to any Result whose error is a string, so a helper can pass on a failure that came from
// a different result type.
std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

using travik::msgpack::Head;
using Kind = Head::Kind;

// A declared length longer than the rest of the input fails at its head; a signed form stays signed, so a
// field key in a signed form is refused.
constexpr travik::msgpack::ReaderRules kRules{
    .end_of_marker = "unexpected end of input",
    .end_of_number = "unexpected end of input",
    .end_of_payload = "unexpected end of input",
    .invalid_marker = "invalid MessagePack marker 0xc1",
    .payload_checked_at_head = true,
    .signed_nonnegative_as_unsigned = false,
    .max_depth = kMaxDepth,
};

// Names the base reader's steps for the functions below. A head is read first, then what follows
// it: bytes() takes the payload of a str, bin or ext and moves past it, so it is called once per
// such head. open() and close() enclose the items of an array or map and count nesting against the
// limit in kRules.
class Reader : public travik::msgpack::Reader {
 public:
  explicit Reader(std::string_view bytes)
      : travik::msgpack::Reader(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), kRules) {}

  // The payload of a str, bin or ext head, already checked against the input at the head.
  std::string_view bytes(const Head& h) { return payload(h.len).value(); }
  Status open() { return enter(); }
  void close() { leave(); }
};

// What was found, in the words of the invalid-type message.
std::string found(Reader& r, const Head& h) {
  switch (h.kind) {
    case Kind::Nil: return "unit value";
    case Kind::Bool: return json::found::boolean(h.flag);
    case Kind::Uint: return json::found::integer(h.u);
    case Kind::Int: return json::found::integer(h.i);
    // The value was widened to double at the head. Going back to float keeps a float 32 of 0.1
    // from being shown as 0.10000000149011612.
    case Kind::F32: return json::found::floating(static_cast<float>(h.f));
    case Kind::F64: return json::found::floating(h.f);
    case Kind::Str: return json::found::string(r.bytes(h));
    // The payload is read only to move past it; the message does not show its contents.
    case Kind::Bin: r.bytes(h); return "byte array";
    case Kind::Array: return "sequence";
    case Kind::Map: return "map";
    case Kind::Ext: r.bytes(h); return "extension value";
  }
  return "unknown value";
}

// Consumes what is left of a mistyped value and returns the invalid-type error.
std::unexpected<std::string> invalid_type(Reader& r, const Head& h, std::string_view expected) {
  // Only arrays and maps still have items to pass over, since found() takes the payload of the
  // other kinds. If skipping fails, as on truncated input, that error is returned in place of the
  // type mismatch.
  if (h.kind == Kind::Array || h.kind == Kind::Map) {
    if (auto st = r.skip(h); !st) return std::unexpected(std::move(st.error()));
  }
  return fail(json::invalid_type(found(r, h), expected).message());
}

// Reads map keys, names and event types. Binary is taken as text for writers that have no separate
// string form.
Result<std::string, std::string> read_text(Reader& r) {
  auto h = r.head();
  if (!h) return fail(std::move(h.error()));
  if (h->kind != Kind::Str && h->kind != Kind::Bin) return invalid_type(r, *h, "a string");
  auto text = r.bytes(*h);
  // Checked here because the JSON library throws when it later has to write out a string that is
  // not UTF-8.
  if (!valid_utf8(text)) return fail("invalid UTF-8 in a string");
  return std::string(text);
}

// Declared ahead because arrays and maps recurse: read_value_after calls it for each item, and it
// calls read_value_after in turn.
Result<Json, std::string> read_value(Reader& r);

// Builds the JSON value for a head that has already been read. Recursion depth is bounded by
// open(), which each array and map must pass before its items are read.
Result<Json, std::string> read_value_after(Reader& r, const Head& h) {
  switch (h.kind) {
    case Kind::Nil: return Json(nullptr);
    case Kind::Bool: return Json(h.flag);
    case Kind::Uint: return Json(h.u);
    case Kind::Int:
      // A signed form can hold a non-negative number. The bytes d0 05 (int 8, value 5) become an
      // unsigned 5, the type the JSON library also gives a 5 parsed from text.
      if (h.i >= 0) return Json(static_cast<std::uint64_t>(h.i));
      return Json(h.i);
    case Kind::F32:
    case Kind::F64: {
      const double v = h.f;
      // JSON has no NaN or infinity, so these become null instead of failing the whole checkpoint.
      if (!std::isfinite(v)) return Json(nullptr);
      return Json(v);
    }
    case Kind::Str: {
      auto text = r.bytes(h);
      if (!valid_utf8(text)) return fail("invalid UTF-8 in a string");
      return Json(std::string(text));
    }
    case Kind::Array: {
      if (auto st = r.open(); !st) return fail(std::move(st.error()));
      Json out = Json::array();
      for (std::uint64_t k = 0; k < h.len; ++k) {
        auto item = read_value(r);
        if (!item) return item;
        out.push_back(std::move(*item));
      }
      // The level is given back only on success; an error travels up to from_msgpack, which drops
      // the reader with it.
      r.close();
      return out;
    }
    case Kind::Map: {
      if (auto st = r.open(); !st) return fail(std::move(st.error()));
      Json out = Json::object();
      for (std::uint64_t k = 0; k < h.len; ++k) {
        auto key = read_text(r);
        if (!key) return fail(std::move(key.error()));
        auto item = read_value(r);
        if (!item) return item;
        out[std::move(*key)] = std::move(*item);  // a repeated key: the last value wins
      }
      r.close();
      return out;
    }
    // Binary is accepted as a key but not as a value, because JSON has no counterpart for it.
    case Kind::Bin:
    case Kind::Ext: break;
  }
  return invalid_type(r, h, "any valid JSON value");
}

Result<Json, std::string> read_value(Reader& r) {
  auto h = r.head();
  if (!h) return fail(std::move(h.error()));
  return read_value_after(r, *h);
}

// Fills state or metadata. An empty map is fine, but nil is refused as a type mismatch, and for a
// repeated key the last value wins, as in nested maps.
Status read_json_map(Reader& r, JsonMap& out) {
  auto h = r.head();
  if (!h) return fail(std::move(h.error()));
  if (h->kind != Kind::Map) return invalid_type(r, *h, "a map");
  if (auto st = r.open(); !st) return st;
  for (std::uint64_t k = 0; k < h->len; ++k) {
    auto key = read_text(r);
    if (!key) return fail(std::move(key.error()));
    auto item = read_value(r);
    if (!item) return fail(std::move(item.error()));
    out.insert_or_assign(std::move(*key), BoxedJson(std::move(*item)));
  }
  r.close();
  return {};
}

// Accepts three forms: 16 raw bytes, which is what to_msgpack writes, UUID text, and an array of
// 16 integers. The output is assigned only once the whole id has been read.
Status read_uuid(Reader& r, Uuid& out) {
  auto h = r.head();
  if (!h) return fail(std::move(h.error()));
  if (h->kind == Kind::Bin) {
    auto raw = r.bytes(*h);
    if (raw.size() != 16)
      return fail(fmt::format("UUID parsing failed: invalid length: expected 16 bytes, found {}", raw.size()));
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t k = 0; k < 16; ++k) bytes[k] = static_cast<std::uint8_t>(raw[k]);
    out = Uuid(bytes);
    return {};
  }
  if (h->kind == Kind::Str) {
    auto parsed = Uuid::parse(r.bytes(*h));
    if (!parsed) return fail("UUID parsing failed: " + parsed.error());
    out = *parsed;
    return {};
  }
  if (h->kind == Kind::Array) {
    // The wrong length is reported after the items have been passed over, so damage inside them is
    // reported first.
    if (h->len != 16) {
      auto st = r.skip(*h);
      if (!st) return st;
      return fail(json::invalid_length(h->len, "an array of length 16").message());
    }
    if (auto st = r.open(); !st) return st;
    std::array<std::uint8_t, 16> bytes{};
    for (auto& byte : bytes) {
      auto item = r.head();
      if (!item) return fail(std::move(item.error()));
      if (item->kind != Kind::Uint && item->kind != Kind::Int) return invalid_type(r, *item, "u8");
      // Both integer kinds occur because kRules leaves signed forms signed: 5 written as int 8
      // arrives as Int and is accepted. 256 or -1 has the right type but the wrong range, so it
      // gets an invalid-value error and not an invalid-type one.
      if ((item->kind == Kind::Uint && item->u > 255) || (item->kind == Kind::Int && (item->i < 0 || item->i > 255))) {
        return fail(json::invalid_value(found(r, *item), "u8").message());
      }
      byte = static_cast<std::uint8_t>(item->kind == Kind::Uint ? item->u : item->i);
    }
    r.close();
    out = Uuid(bytes);
    return {};
  }
  return invalid_type(r, *h, "a formatted UUID string");
}

Status read_timestamp(Reader& r, WideInstant& out) {
  auto h = r.head();
  if (!h) return fail(std::move(h.error()));
  if (h->kind != Kind::Str) return invalid_type(r, *h, "an RFC 3339 formatted date and time string");
  auto text = r.bytes(*h);
  // Trimming shortens only this view; the reader has already moved past the full payload. The JSON
  // form drops the same four characters.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  auto parsed = parse_rfc3339_wide(text);
  if (!parsed) return fail(std::move(parsed.error()));
  out = *parsed;
  return {};
}

// The field a map key selects: its index, kNone for an ignored key.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Turns a key into a field index. With the six checkpoint names, the text "timestamp" and the
// integer 2 both give 2, while the integer 6 gives kNone. Text keys are compared as bytes without
// a UTF-8 check, so a malformed one counts as unknown.
Result<std::size_t, std::string> read_field_key(Reader& r, std::span<const std::string_view> names) {
  auto h = r.head();
  if (!h) return fail(std::move(h.error()));
  if (h->kind == Kind::Str || h->kind == Kind::Bin) {
    auto key = r.bytes(*h);
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] == key) return k;
    }
    return kNone;
  }
  if (h->kind == Kind::Uint) return h->u < names.size() ? static_cast<std::size_t>(h->u) : kNone;
  return invalid_type(r, *h, "field identifier");
}

// The fields of a record written as a map whose head `h` has been read: each known key once, in any order,
// unknown keys skipped, every field present. `read_field(r, index)` reads one field's value.
template <std::size_t N, class ReadField>
Status read_record_map(Reader& r, const Head& h, const std::string_view (&names)[N], ReadField read_field) {
  // Opens the level but leaves closing it to the caller, which read_event does after success.
  if (auto st = r.open(); !st) return st;
  bool seen[N] = {};
  for (std::uint64_t k = 0; k < h.len; ++k) {
    auto field = read_field_key(r, names);
    if (!field) return fail(std::move(field.error()));
    if (*field == kNone) {
      // The value of an unknown key must still be consumed, or it would be taken for the next key.
      auto skipped = r.head();
      if (!skipped) return fail(std::move(skipped.error()));
      if (auto st = r.skip(*skipped); !st) return st;
      continue;
    }
    // Tracking goes by index, so "workflow_name" and the integer key 0 in one map count as
    // duplicates.
    if (seen[*field]) return fail(json::duplicate_field(names[*field]).message());
    seen[*field] = true;
    if (auto st = read_field(r, *field); !st) return st;
  }
  for (std::size_t field = 0; field < N; ++field) {
    // Reports the first absent field in declared order: an empty checkpoint map names
    // workflow_name.
    if (!seen[field]) return fail(json::missing_field(names[field]).message());
  }
  return {};
}

// Serves both the map and the array form, which pass index 0 for the type name and 1 for the
// payload.
Status read_event_field(Reader& r, std::size_t field, SerializedEvent& out) {
  if (field == 0) {
    auto text = read_text(r);
    if (!text) return fail(std::move(text.error()));
    out.event_type = std::move(*text);
    return {};
  }
  auto value = read_value(r);
  if (!value) return fail(std::move(value.error()));
  out.data = std::move(*value);
  return {};
}

Status read_event(Reader& r, SerializedEvent& out) {
  auto h = r.head();
  if (!h) return fail(std::move(h.error()));
  if (h->kind == Kind::Array) {
    if (auto st = r.open(); !st) return st;
    if (h->len != 2) {
      // The level is given back first because skip() takes the whole array from its head.
      r.close();
      if (auto st = r.skip(*h); !st) return st;
      return fail(json::invalid_length(h->len, json::with_elements(kEventExpectation, 2)).message());
    }
    for (std::size_t field = 0; field < 2; ++field) {
      if (auto st = read_event_field(r, field, out); !st) return st;
    }
    r.close();
    return {};
  }
  if (h->kind != Kind::Map) return invalid_type(r, *h, kEventExpectation);
  auto read_field = [&out](Reader& r, std::size_t field) { return read_event_field(r, field, out); };
  if (auto st = read_record_map(r, *h, kEventFields, read_field); !st) return st;
  r.close();
  return {};
}

Status read_events(Reader& r, std::vector<SerializedEvent>& out) {
  auto h = r.head();
  if (!h) return fail(std::move(h.error()));
  if (h->kind != Kind::Array) return invalid_type(r, *h, "a sequence");
  if (auto st = r.open(); !st) return st;
  for (std::uint64_t k = 0; k < h->len; ++k) {
    // A fresh event for each item, so nothing carries over from the one before; a single bad event
    // fails the whole checkpoint.
    SerializedEvent event;
    if (auto st = read_event(r, event); !st) return st;
    out.push_back(std::move(event));
  }
  r.close();
  return {};
}

Status read_checkpoint_field(Reader& r, std::size_t field, WorkflowCheckpoint& out) {
  switch (field) {
    case 0: {
      auto text = read_text(r);
      if (!text) return fail(std::move(text.error()));
      out.workflow_name = std::move(*text);
      return {};
    }
    case 1: return read_uuid(r, out.run_id);
    case 2: return read_timestamp(r, out.timestamp);
    case 3: return read_json_map(r, out.state);
    case 4: return read_events(r, out.pending_events);
    // Index 5, since callers pass only 0 to 5.
    default: return read_json_map(r, out.metadata);
  }
}

Status read_checkpoint(Reader& r, WorkflowCheckpoint& out) {
  auto h = r.head();
  if (!h) return fail(std::move(h.error()));
  if (h->kind == Kind::Array) {
    // The items are not skipped here, because nothing is read after a failed checkpoint.
    if (h->len != 6) {
      return fail(json::invalid_length(h->len, json::with_elements(kCheckpointExpectation, 6)).message());
    }
    if (auto st = r.open(); !st) return st;
    for (std::size_t field = 0; field < 6; ++field) {
      if (auto st = read_checkpoint_field(r, field, out); !st) return st;
    }
    return {};
  }
  if (h->kind != Kind::Map) return invalid_type(r, *h, kCheckpointExpectation);
  auto read_field = [&out](Reader& r, std::size_t field) { return read_checkpoint_field(r, field, out); };
  return read_record_map(r, *h, kCheckpointFields, read_field);
}

}  // namespace

Result<WorkflowCheckpoint, std::string> WorkflowCheckpoint::from_msgpack(std::string_view bytes) {
  Reader reader(bytes);
  WorkflowCheckpoint out;
  // A failure may leave some fields filled, so the partial checkpoint is dropped and only the
  // message is returned.
  if (auto st = read_checkpoint(reader, out); !st) return std::unexpected(std::move(st.error()));
  return out;  // bytes after a complete checkpoint are ignored
}

}  // namespace travik::persist
