// Reading a snapshot from MessagePack, with the decoder's exact messages. Records come as maps (keys by
// name or position) or arrays; text may come as str or as bin holding UTF-8; nesting is limited.
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <limits>

#include "base/json/error.h"
#include "workflow/snapshot_internal.h"
#include "base/msgpack/reader.h"

namespace travik::workflow {

namespace {
using MsgpackStatus = Result<void, std::string>;

// Rust-style description of the first fault in `bytes`, or nullopt when they are UTF-8.
std::optional<std::string> utf8_fault(std::string_view bytes) {
  // Unsigned bytes keep the range tests below right on platforms where char is signed.
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    std::size_t width = 0;
    // Allowed range for the second byte, narrowed below for four lead bytes: e0 and f0 to rule out
    // overlong forms, ed to rule out surrogates, and f4 to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xbf;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xc2 && b <= 0xdf) {
      width = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      width = 3;
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      width = 4;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    } else {
      // Bytes 80 to c1 and f5 to ff cannot start a sequence.
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    for (std::size_t k = 1; k < width; ++k) {
      // The input ends inside a sequence. For 61 e2 82 the sequence starts at 1 and needs three
      // bytes, so k = 2 runs past the end and index 1 is reported.
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const unsigned char c = s[i + k];
      // Only the second byte has the narrowed range; later ones take any continuation byte.
      const unsigned char low = k == 1 ? lo : 0x80, high = k == 1 ? hi : 0xbf;
      // Here k is the number of bytes that were still acceptable: e2 28 fails at k = 1, giving "1
      // bytes from index 0".
      if (c < low || c > high) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += width;
  }
  return std::nullopt;
}

using travik::msgpack::Head;

// The three texts tell apart where the input ran out: in a marker, in a number, or in a payload.
// kRules hands them to the base reader.
constexpr std::string_view kFillMarker = "IO error while reading marker: failed to fill whole buffer";
constexpr std::string_view kFillData = "IO error while reading data: failed to fill whole buffer";
constexpr std::string_view kEof = "IO error while reading data: unexpected end of file";

// A signed form holding v >= 0 reads as unsigned; a payload's length is checked when it is read.
constexpr travik::msgpack::ReaderRules kRules{
    .end_of_marker = kFillMarker,
    .end_of_number = kFillData,
    .end_of_payload = kEof,
    .invalid_marker = "wrong msgpack marker Reserved",
    .payload_checked_at_head = false,
    .signed_nonnegative_as_unsigned = true,
    .max_depth = kMsgpackMaxDepth,
};

class Reader : public travik::msgpack::Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : travik::msgpack::Reader(data, size, kRules) {}

  // What a wrong-kind message says was found (reads a str's text).
  Result<std::string, std::string> describe(const Head& h) {
    switch (h.kind) {
      case Head::Kind::Nil: return std::string("unit value");
      case Head::Kind::Bool: return json::found::boolean(h.flag);
      case Head::Kind::Uint: return json::found::integer(h.u);
      case Head::Kind::Int: return json::found::integer(h.i);
      case Head::Kind::F32:
      case Head::Kind::F64: return json::found::floating(h.f);
      case Head::Kind::Str: {
        // Describing a str consumes its payload, so this is for values about to be refused. If the
        // payload itself cannot be read, that error replaces the wrong-kind message.
        auto text = payload(h.len);
        if (!text) return fail(text.error());
        // A str that is not UTF-8 cannot be quoted in a message, so it is called a byte array.
        if (utf8_fault(*text)) return std::string("byte array");
        return json::found::string(*text);
      }
      case Head::Kind::Bin: return std::string("byte array");
      case Head::Kind::Array: return std::string("sequence");
      case Head::Kind::Map: return std::string("map");
      case Head::Kind::Ext: return std::string("newtype struct");
    }
    return std::string();
  }

  // Fails in every case: with the mismatch message, or with the read error met while describing
  // the value.
  MsgpackStatus wrong_type(const Head& h, std::string_view expected) {
    auto found = describe(h);
    if (!found) return fail(found.error());
    return fail(json::invalid_type(*found, expected).message());
  }

  // Text: a str, or a bin holding UTF-8.
  MsgpackStatus text(const Head& h, std::string& out) {
    if (h.kind == Head::Kind::Str || h.kind == Head::Kind::Bin) {
      auto bytes = payload(h.len);
      if (!bytes) return fail(bytes.error());
      if (auto fault = utf8_fault(*bytes)) {
        // The same fault is worded by kind: a bin is reported as the wrong sort of value, a str as
        // invalid text with the position of the fault.
        if (h.kind == Head::Kind::Bin) return fail(json::invalid_value("byte array", "a string").message());
        return fail("string found to be invalid utf8: " + *fault);
      }
      out.assign(*bytes);
      return {};
    }
    return wrong_type(h, "a string");
  }

  // Turns the value behind an already read head into Json, calling itself for nested arrays and
  // maps.
  MsgpackStatus json_value(const Head& h, Json& out) {
    switch (h.kind) {
      case Head::Kind::Nil: out = nullptr; return {};
      case Head::Kind::Bool: out = h.flag; return {};
      case Head::Kind::Uint: out = h.u; return {};
      case Head::Kind::Int: out = h.i; return {};
      case Head::Kind::F32:
      case Head::Kind::F64:
        // JSON has no NaN or infinity, so those become null.
        if (std::isfinite(h.f)) out = h.f;
        else out = nullptr;
        return {};
      case Head::Kind::Str: {
        std::string s;
        if (auto st = text(h, s); !st) return st;
        out = std::move(s);
        return {};
      }
      case Head::Kind::Bin:
      case Head::Kind::Ext: return wrong_type(h, "any valid JSON value");
      case Head::Kind::Array: {
        // enter() and leave() track the nesting level, which kRules limits, and so bound this
        // recursion. Error returns skip leave() because each error in this reader ends the whole
        // read.
        if (auto st = enter(); !st) return st;
        out = Json::array();
        for (std::size_t idx = 0; idx < h.len; ++idx) {
          auto next = head();
          if (!next) return fail(next.error());
          Json element;
          if (auto st = json_value(*next, element); !st) return st;
          out.push_back(std::move(element));
        }
        leave();
        return {};
      }
      case Head::Kind::Map: {
        if (auto st = enter(); !st) return st;
        out = Json::object();
        for (std::size_t idx = 0; idx < h.len; ++idx) {
          auto key_head = head();
          if (!key_head) return fail(key_head.error());
          // The first key must be a str, while later keys may also be bin. A map whose first key
          // is the bin "a" is therefore refused, yet the same key in second place is accepted if
          // it is UTF-8.
          const bool key_ok = key_head->kind == Head::Kind::Str || (idx > 0 && key_head->kind == Head::Kind::Bin);
          if (!key_ok) return wrong_type(*key_head, "a string key");
          std::string key;
          if (auto st = text(*key_head, key); !st) return st;
          auto value_head = head();
          if (!value_head) return fail(value_head.error());
          Json value;
          if (auto st = json_value(*value_head, value); !st) return st;
          // A repeated key keeps its last value.
          out[key] = std::move(value);
        }
        leave();
        return {};
      }
    }
    return {};
  }
};

// The order matters twice: it is the index that `field` switches on, and a map key may be the
// number itself, so key 2 means run_id.
constexpr std::array<std::string_view, 8> kMsgpackFields = {"version",        "workflow_name", "run_id",
                                                            "timestamp",      "context_state", "collected_events",
                                                            "pending_events", "metadata"};
constexpr std::array<std::string_view, 3> kMsgpackEventFields = {"event_type", "data", "source_step"};
// variant_index returns a position in this table, which state_value casts to StateValue::Kind, so
// the order must match the enum.
constexpr std::array<std::string_view, 3> kMsgpackStateTags = {"Json", "Bytes", "Native"};

std::optional<std::size_t> find(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t idx = 0; idx < names.size(); ++idx) {
    if (names[idx] == name) return idx;
  }
  return std::nullopt;
}

// Builds the snapshot's records on top of Reader. Most methods take a head that has already been
// read and consume the rest of that value; state_value reads its own head. A caller must therefore
// read one head per value and pass it on exactly once, or the stream position slips.
class SnapshotReader {
 public:
  explicit SnapshotReader(Reader& r) : r_(r) {}

  // A record (map or array form). `read_field(index, head)` reads one field whose head was read.
  template <class ReadField>
  MsgpackStatus record(std::string_view expecting, std::span<const std::string_view> fields, std::size_t required_from,
                       ReadField read_field, std::vector<bool>& seen) {
    auto h = r_.head();
    if (!h) return fail(h.error());
    // `required_from` affects only the length messages: it is the smallest length they report. The
    // snapshot passes 1, so an empty array is reported as length 1, as in the JSON reader.
    const std::string with = json::with_elements(expecting, fields.size());
    if (h->kind == Head::Kind::Bin) {
      // A bin stands for an array of its bytes, each an unsigned integer.
      auto bytes = r_.payload(h->len);
      if (!bytes) return fail(bytes.error());
      // Stops at whichever ends first, the bytes or the fields. For a snapshot, byte 0 can be the
      // version, but byte 1 meets workflow_name and fails as an integer where text is wanted.
      for (std::size_t idx = 0; idx < bytes->size() && idx < fields.size(); ++idx) {
        Head element{};
        element.kind = Head::Kind::Uint;
        element.u = static_cast<unsigned char>((*bytes)[idx]);
        if (auto st = read_field(idx, element); !st) return st;
        seen[idx] = true;
      }
      if (bytes->size() < fields.size()) {
        return fail(json::invalid_length(std::max(bytes->size(), required_from), with).message());
      }
      if (bytes->size() > fields.size()) {
        return fail(fmt::format("array had incorrect length, expected {}", fields.size()));
      }
      return {};
    }
    if (h->kind == Head::Kind::Array) {
      if (auto st = r_.enter(); !st) return st;
      for (std::size_t idx = 0; idx < fields.size(); ++idx) {
        // The array form needs each field, even those that may be absent from a map: an event of
        // two elements fails although only source_step is missing.
        if (idx >= h->len) return fail(json::invalid_length(std::max(h->len, required_from), with).message());
        auto element = r_.head();
        if (!element) return fail(element.error());
        if (auto st = read_field(idx, *element); !st) return st;
        seen[idx] = true;
      }
      // Surplus elements are refused only after the known fields were read, so a fault in one of
      // those is reported first.
      if (h->len > fields.size()) return fail(fmt::format("array had incorrect length, expected {}", fields.size()));
      r_.leave();
      return {};
    }
    if (h->kind != Head::Kind::Map) return r_.wrong_type(*h, std::string(expecting));
    if (auto st = r_.enter(); !st) return st;
    for (std::size_t entry = 0; entry < h->len; ++entry) {
      auto key = r_.head();
      if (!key) return fail(key.error());
      std::optional<std::size_t> index;
      bool known = true;
      // A field may be named by str, bin or position. Names are compared as raw bytes, and an
      // unknown name or a position past the last field marks the entry as one to skip.
      if (key->kind == Head::Kind::Str || key->kind == Head::Kind::Bin) {
        auto name = r_.payload(key->len);
        if (!name) return fail(name.error());
        index = find(fields, *name);
        known = index.has_value();
      } else if (key->kind == Head::Kind::Uint) {
        if (key->u < fields.size()) index = static_cast<std::size_t>(key->u);
        known = index.has_value();
      } else {
        return r_.wrong_type(*key, "field identifier");
      }
      // The value's head is read before the key is judged, because skipping an unknown entry needs
      // it too.
      auto value = r_.head();
      if (!value) return fail(value.error());
      if (!known) {
        if (auto st = r_.skip(*value); !st) return st;
        continue;
      }
      // `seen` is indexed by field, so giving the same field once by name and once by number also
      // counts as a duplicate.
      if (seen[*index]) return fail(json::duplicate_field(fields[*index]).message());
      seen[*index] = true;
      if (auto st = read_field(*index, *value); !st) return st;
    }
    r_.leave();
    return {};
  }

  MsgpackStatus snapshot(WorkflowSnapshot& s) {
    // The array and bin forms fill all flags or fail, so the checks after `record` matter for the
    // map form, where entries can be missing.
    std::vector<bool> seen(kMsgpackFields.size(), false);
    auto st = record(
        "struct WorkflowSnapshot", kMsgpackFields, 1,
        [&](std::size_t index, const Head& h) { return field(index, h, s); }, seen);
    if (!st) return st;
    if (!seen[0]) s.version = 1;
    // Starts after the version, which defaults to 1, and names the first missing field in table
    // order.
    for (std::size_t idx = 1; idx < kMsgpackFields.size(); ++idx) {
      if (!seen[idx]) return fail(json::missing_field(kMsgpackFields[idx]).message());
    }
    return {};
  }

 private:
  MsgpackStatus field(std::size_t index, const Head& h, WorkflowSnapshot& s) {
    switch (index) {
      case 0: {
        if (h.kind == Head::Kind::Uint) {
          if (h.u > std::numeric_limits<std::uint32_t>::max()) {
            return fail(json::invalid_value(json::found::integer(h.u), "u32").message());
          }
          s.version = static_cast<std::uint32_t>(h.u);
          return {};
        }
        // Non-negative signed numbers arrive as Uint under kRules, so an Int here is negative and
        // cannot be a u32.
        if (h.kind == Head::Kind::Int) return fail(json::invalid_value(json::found::integer(h.i), "u32").message());
        return r_.wrong_type(h, "u32");
      }
      case 1: return r_.text(h, s.workflow_name);
      case 2: return run_id(h, s.run_id);
      case 3: return timestamp(h, s.timestamp);
      case 4:
        return keyed(h, [&](std::string key) -> MsgpackStatus {
          StateValue value;
          if (auto st = state_value(value); !st) return st;
          // The last value wins for a repeated key, as in the JSON reader; this holds for
          // collected_events and metadata as well.
          s.context_state.insert_or_assign(std::move(key), std::move(value));
          return {};
        });
      case 5:
        return keyed(h, [&](std::string key) -> MsgpackStatus {
          auto list_head = r_.head();
          if (!list_head) return fail(list_head.error());
          std::vector<Json> list;
          if (auto st = json_list(*list_head, list); !st) return st;
          s.collected_events.insert_or_assign(std::move(key), std::move(list));
          return {};
        });
      case 6: return events(h, s.pending_events);
      default:
        return keyed(h, [&](std::string key) -> MsgpackStatus {
          auto value_head = r_.head();
          if (!value_head) return fail(value_head.error());
          Json value;
          if (auto st = r_.json_value(*value_head, value); !st) return st;
          s.metadata.insert_or_assign(std::move(key), std::move(value));
          return {};
        });
    }
  }

  // Takes the id as 16 raw bytes, not as the text used in the JSON form.
  MsgpackStatus run_id(const Head& h, Uuid& out) {
    if (h.kind == Head::Kind::Bin || h.kind == Head::Kind::Str) {
      auto bytes = r_.payload(h.len);
      if (!bytes) return fail(bytes.error());
      // A str that is valid UTF-8 is treated as text and refused, even when it is 16 bytes long. A
      // str that is not UTF-8 goes on to the length check like a bin.
      if (h.kind == Head::Kind::Str && !utf8_fault(*bytes)) {
        return fail(json::invalid_type(json::found::string(*bytes), "a 16 byte array").message());
      }
      if (bytes->size() != 16) {
        return fail(fmt::format("UUID parsing failed: invalid length: expected 16 bytes, found {}", bytes->size()));
      }
      std::array<std::uint8_t, 16> raw{};
      std::memcpy(raw.data(), bytes->data(), 16);
      out = Uuid(raw);
      return {};
    }
    return r_.wrong_type(h, "a 16 byte array");
  }

  MsgpackStatus timestamp(const Head& h, WideInstant& out) {
    // Only a str will do here; unlike workflow_name, a bin holding the same text is refused.
    if (h.kind != Head::Kind::Str) return r_.wrong_type(h, "an RFC 3339 formatted date and time string");
    std::string text;
    if (auto st = r_.text(h, text); !st) return st;
    auto parsed = parse_rfc3339_wide(text);
    if (!parsed) return fail(parsed.error());
    out = *parsed;
    return {};
  }

  // Reads a map with free keys. `read_value` gets the key before the value's head has been read,
  // so it must read exactly one complete value, head included.
  template <class ReadValue>
  MsgpackStatus keyed(const Head& h, ReadValue read_value) {
    if (h.kind != Head::Kind::Map) return r_.wrong_type(h, "a map");
    if (auto st = r_.enter(); !st) return st;
    for (std::size_t idx = 0; idx < h.len; ++idx) {
      auto key_head = r_.head();
      if (!key_head) return fail(key_head.error());
      std::string key;
      // Any key may be str or bin here, the first one too, which is looser than the maps inside
      // json_value.
      if (auto st = r_.text(*key_head, key); !st) return st;
      if (auto st = read_value(std::move(key)); !st) return st;
    }
    r_.leave();
    return {};
  }

  MsgpackStatus json_list(const Head& h, std::vector<Json>& out) {
    if (h.kind == Head::Kind::Bin) {
      auto bytes = r_.payload(h.len);
      if (!bytes) return fail(bytes.error());
      // A bin stands for a list of its bytes, so 01 ff gives [1, 255]. The cast to unsigned char
      // comes first because a negative char would otherwise widen to a huge number.
      for (char b : *bytes) out.emplace_back(static_cast<std::uint64_t>(static_cast<unsigned char>(b)));
      return {};
    }
    if (h.kind != Head::Kind::Array) return r_.wrong_type(h, "a sequence");
    if (auto st = r_.enter(); !st) return st;
    // The length comes from the input and may claim far more elements than follow, so the
    // reservation is capped at 4096; a longer list simply grows as it is read.
    out.reserve(std::min<std::size_t>(h.len, 4096));
    for (std::size_t idx = 0; idx < h.len; ++idx) {
      auto element = r_.head();
      if (!element) return fail(element.error());
      Json value;
      if (auto st = r_.json_value(*element, value); !st) return st;
      out.push_back(std::move(value));
    }
    r_.leave();
    return {};
  }

  MsgpackStatus events(const Head& h, std::vector<SerializedEvent>& out) {
    std::size_t count = 0;
    if (h.kind == Head::Kind::Bin) {
      auto bytes = r_.payload(h.len);
      if (!bytes) return fail(bytes.error());
      // An empty bin counts as an empty list. With content, its first byte is what stands in place
      // of an event, so a leading 05 is reported as the integer 5.
      if (bytes->empty()) return {};
      return fail(json::invalid_type(json::found::integer(std::uint64_t{static_cast<unsigned char>((*bytes)[0])}),
                                     "struct SerializedEvent")
                      .message());
    }
    if (h.kind != Head::Kind::Array) return r_.wrong_type(h, "a sequence");
    count = h.len;
    if (auto st = r_.enter(); !st) return st;
    for (std::size_t idx = 0; idx < count; ++idx) {
      SerializedEvent event;
      // New flags for each event, or the second event would fail with a duplicate field.
      std::vector<bool> seen(3, false);
      auto st = record(
          "struct SerializedEvent", kMsgpackEventFields, 0,
          [&](std::size_t index, const Head& field_head) -> MsgpackStatus {
            switch (index) {
              case 0: return r_.text(field_head, event.event_type);
              case 1: return r_.json_value(field_head, event.data.get());
              default:
                // Nil means no source step; anything else must be text.
                if (field_head.kind == Head::Kind::Nil) {
                  event.source_step.reset();
                  return {};
                }
                event.source_step.emplace();
                return r_.text(field_head, *event.source_step);
            }
          },
          seen);
      if (!st) return st;
      // Catches event maps that lack a required key. source_step is not tested and stays unset
      // when absent.
      if (!seen[0]) return fail(json::missing_field("event_type").message());
      if (!seen[1]) return fail(json::missing_field("data").message());
      out.push_back(std::move(event));
    }
    r_.leave();
    return {};
  }

  MsgpackStatus state_value(StateValue& out) {
    auto h = r_.head();
    if (!h) return fail(h.error());
    if (h->kind != Head::Kind::Map) {
      // A bare tag: a variant named without its payload.
      auto variant = variant_index(*h);
      if (!variant) return fail(variant.error());
      return fail(json::invalid_type("unit variant", "newtype variant").message());
    }
    // Exactly one entry is accepted, the tag with its payload. This map is read without enter(),
    // so the tag adds nothing to the nesting level.
    if (h->len != 1) return fail(fmt::format("array had incorrect length, expected {}", h->len));
    auto key = r_.head();
    if (!key) return fail(key.error());
    auto variant = variant_index(*key);
    if (!variant) return fail(variant.error());
    // variant_index returns only 0, 1 or 2, so the cast gives a real kind.
    out.kind = static_cast<StateValue::Kind>(*variant);
    auto payload_head = r_.head();
    if (!payload_head) return fail(payload_head.error());
    if (*variant == 0) return r_.json_value(*payload_head, out.json.get());
    return bytes(*payload_head, out.bytes);
  }

  Result<std::size_t, std::string> variant_index(const Head& h) {
    if (h.kind == Head::Kind::Str || h.kind == Head::Kind::Bin) {
      auto name = r_.payload(h.len);
      if (!name) return fail(name.error());
      if (auto index = find(kMsgpackStateTags, *name)) return *index;
      return fail(json::unknown_variant(*name, kMsgpackStateTags.data(), kMsgpackStateTags.size()).message());
    }
    if (h.kind == Head::Kind::Uint) {
      // A tag may also be given by position, so {1: payload} reads as Bytes.
      if (h.u < 3) return static_cast<std::size_t>(h.u);
      return fail(json::invalid_value(json::found::integer(h.u), "variant index 0 <= i < 3").message());
    }
    // wrong_type always fails; its message is passed on under this method's own result type.
    auto st = r_.wrong_type(h, "variant identifier");
    return fail(st.error());
  }

  MsgpackStatus bytes(const Head& h, std::vector<std::uint8_t>& out) {
    // Both forms are taken as raw bytes with no UTF-8 check, so a str payload may hold any
    // content.
    if (h.kind == Head::Kind::Bin || h.kind == Head::Kind::Str) {
      auto raw = r_.payload(h.len);
      if (!raw) return fail(raw.error());
      out.assign(raw->begin(), raw->end());
      return {};
    }
    if (h.kind != Head::Kind::Array) return r_.wrong_type(h, "byte array");
    if (auto st = r_.enter(); !st) return st;
    // Capped for the same reason as in json_list: the claimed length is not yet backed by data.
    out.reserve(std::min<std::size_t>(h.len, 4096));
    for (std::size_t idx = 0; idx < h.len; ++idx) {
      auto element = r_.head();
      if (!element) return fail(element.error());
      if (element->kind == Head::Kind::Uint) {
        if (element->u > 255) return fail(json::invalid_value(json::found::integer(element->u), "u8").message());
        out.push_back(static_cast<std::uint8_t>(element->u));
      } else if (element->kind == Head::Kind::Int) {
        return fail(json::invalid_value(json::found::integer(element->i), "u8").message());
      } else {
        return r_.wrong_type(*element, "u8");
      }
    }
    r_.leave();
    return {};
  }

  // Not owned; it carries the read position and nesting level shared by all methods here, and must
  // outlive this object.
  Reader& r_;
};
}  // namespace

Result<WorkflowSnapshot, WorkflowError> WorkflowSnapshot::from_msgpack(const std::uint8_t* data, std::size_t size) {
  Reader reader(data, size);
  SnapshotReader snapshot_reader(reader);
  WorkflowSnapshot snapshot;
  if (auto st = snapshot_reader.snapshot(snapshot); !st) return fail(WorkflowError::binary_serialization(st.error()));
  // Runs only after a complete read, so a malformed snapshot gives a serialization error whatever
  // its version. Older versions are accepted as they are.
  if (snapshot.version > SNAPSHOT_VERSION) {
    return fail(WorkflowError::snapshot_version_mismatch(snapshot.version, SNAPSHOT_VERSION));
  }
  return snapshot;
}

}  // namespace travik::workflow
