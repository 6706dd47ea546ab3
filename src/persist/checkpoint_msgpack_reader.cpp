// WorkflowCheckpoint::from_msgpack: a strict reader of the checkpoint map (or its positional array) that
// also takes what other MessagePack writers produce: binary keys and texts, integer field keys, float 32
// values. Declared lengths are checked against the input before anything is read or reserved.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <bit>
#include <cmath>
#include <optional>

#include "base/json/error.h"
#include "base/utf8.h"
#include "persist/checkpoint.h"
#include "persist/msgpack_format.h"

namespace travik::persist {
namespace {

using namespace msgpack;
using Status = Result<void, std::string>;

constexpr std::string_view kCheckpointFields[] = {"workflow_name", "run_id",         "timestamp",
                                                  "state",         "pending_events", "metadata"};
constexpr std::string_view kEventFields[] = {"event_type", "data"};
constexpr std::string_view kCheckpointExpectation = "struct WorkflowCheckpoint";
constexpr std::string_view kEventExpectation = "struct SerializedEvent";

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

enum class Family { nil, boolean, uint, sint, float32, float64, str, bin, array, map, ext, never_used };

struct Head {
  Family family = Family::never_used;
  std::uint64_t length = 0;  // str, bin, ext: bytes; array, map: elements
  std::uint64_t u = 0;       // uint
  std::int64_t i = 0;        // sint
  bool b = false;
};

class Reader {
 public:
  explicit Reader(std::string_view bytes)
      : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  Result<Head, std::string> head() {
    if (p_ == end_) return fail("unexpected end of input");
    const std::uint8_t m = *p_++;
    Head h;
    if (m <= 0x7F) {
      h.family = Family::uint;
      h.u = m;
    } else if (m <= 0x8F) {
      h.family = Family::map;
      h.length = m & 0x0F;
    } else if (m <= 0x9F) {
      h.family = Family::array;
      h.length = m & 0x0F;
    } else if (m <= 0xBF) {
      h.family = Family::str;
      h.length = m & 0x1F;
    } else if (m >= kNegFixIntMin) {
      h.family = Family::sint;
      h.i = static_cast<std::int8_t>(m);
    } else {
      switch (m) {
        case kNil: h.family = Family::nil; break;
        case kFalse:
        case kTrue:
          h.family = Family::boolean;
          h.b = m == kTrue;
          break;
        case kBin8:
        case kBin16:
        case kBin32:
          h.family = Family::bin;
          if (!length(m == kBin8 ? 1 : m == kBin16 ? 2 : 4, h.length)) return eof();
          break;
        case kExt8:
        case kExt16:
        case kExt32:
          h.family = Family::ext;
          if (!length(m == kExt8 ? 1 : m == kExt16 ? 2 : 4, h.length)) return eof();
          h.length += 1;  // the type byte
          break;
        case kFloat32: {
          std::uint64_t bits = 0;
          if (!length(4, bits)) return eof();
          h.family = Family::float32;
          h.u = bits;
          break;
        }
        case kFloat64: {
          std::uint64_t bits = 0;
          if (!length(8, bits)) return eof();
          h.family = Family::float64;
          h.u = bits;
          break;
        }
        case kUint8:
        case kUint16:
        case kUint32:
        case kUint64:
          h.family = Family::uint;
          if (!length(1 << (m - kUint8), h.u)) return eof();
          break;
        case kInt8:
        case kInt16:
        case kInt32:
        case kInt64: {
          const int size = 1 << (m - kInt8);
          std::uint64_t raw = 0;
          if (!length(size, raw)) return eof();
          h.family = Family::sint;
          if (size == 8) h.i = static_cast<std::int64_t>(raw);
          else if (size == 4) h.i = static_cast<std::int32_t>(raw);
          else if (size == 2) h.i = static_cast<std::int16_t>(raw);
          else h.i = static_cast<std::int8_t>(raw);
          break;
        }
        case 0xD4:
        case 0xD5:
        case 0xD6:
        case 0xD7:
        case kFixExt16:
          h.family = Family::ext;
          h.length = (std::uint64_t{1} << (m - 0xD4)) + 1;
          break;
        case kStr8:
        case kStr16:
        case kStr32:
          h.family = Family::str;
          if (!length(m == kStr8 ? 1 : m == kStr16 ? 2 : 4, h.length)) return eof();
          break;
        case kArray16:
        case kArray32:
          h.family = Family::array;
          if (!length(m == kArray16 ? 2 : 4, h.length)) return eof();
          break;
        case kMap16:
        case kMap32:
          h.family = Family::map;
          if (!length(m == kMap16 ? 2 : 4, h.length)) return eof();
          break;
        default: return fail(fmt::format("invalid MessagePack marker 0x{:02x}", m));
      }
    }
    if ((h.family == Family::str || h.family == Family::bin || h.family == Family::ext) &&
        h.length > static_cast<std::uint64_t>(end_ - p_)) {
      return eof();
    }
    return h;
  }

  // The payload of a str, bin or ext head (already checked against the input).
  std::string_view bytes(const Head& h) {
    std::string_view out(reinterpret_cast<const char*>(p_), h.length);
    p_ += h.length;
    return out;
  }

  // Entering a map or array; every open() is matched by close().
  Status open() {
    if (++depth_ > kMaxDepth) return fail("depth limit exceeded");
    return {};
  }
  void close() { --depth_; }

  // Reads and drops the rest of a value whose head was read.
  Status skip(const Head& h) {
    switch (h.family) {
      case Family::str:
      case Family::bin:
      case Family::ext: bytes(h); return {};
      case Family::array:
      case Family::map: {
        if (auto st = open(); !st) return st;
        const std::uint64_t items = h.family == Family::map ? h.length * 2 : h.length;
        for (std::uint64_t k = 0; k < items; ++k) {
          auto inner = head();
          if (!inner) return fail(std::move(inner.error()));
          if (auto st = skip(*inner); !st) return st;
        }
        close();
        return {};
      }
      default: return {};
    }
  }

 private:
  static std::unexpected<std::string> eof() { return fail("unexpected end of input"); }
  bool length(int size, std::uint64_t& out) {
    if (end_ - p_ < size) return false;
    out = 0;
    for (int k = 0; k < size; ++k) out = (out << 8) | *p_++;
    return true;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  int depth_ = 0;
};

// What was found, in the words of the invalid-type message.
std::string found(Reader& r, const Head& h) {
  switch (h.family) {
    case Family::nil: return "unit value";
    case Family::boolean: return json::found::boolean(h.b);
    case Family::uint: return json::found::integer(h.u);
    case Family::sint: return json::found::integer(h.i);
    case Family::float32: return json::found::floating(std::bit_cast<float>(static_cast<std::uint32_t>(h.u)));
    case Family::float64: return json::found::floating(std::bit_cast<double>(h.u));
    case Family::str: return json::found::string(r.bytes(h));
    case Family::bin: r.bytes(h); return "byte array";
    case Family::array: return "sequence";
    case Family::map: return "map";
    case Family::ext: r.bytes(h); return "extension value";
    case Family::never_used: break;
  }
  return "unknown value";
}

// Consumes what is left of a mistyped value and returns the invalid-type error.
std::unexpected<std::string> invalid_type(Reader& r, const Head& h, std::string_view expected) {
  if (h.family == Family::array || h.family == Family::map) {
    if (auto st = r.skip(h); !st) return std::unexpected(std::move(st.error()));
  }
  return fail(json::invalid_type(found(r, h), expected).message());
}

Result<std::string, std::string> read_text(Reader& r) {
  auto h = r.head();
  if (!h) return fail(std::move(h.error()));
  if (h->family != Family::str && h->family != Family::bin) return invalid_type(r, *h, "a string");
  auto text = r.bytes(*h);
  if (!valid_utf8(text)) return fail("invalid UTF-8 in a string");
  return std::string(text);
}

Result<Json, std::string> read_value(Reader& r);

Result<Json, std::string> read_value_after(Reader& r, const Head& h) {
  switch (h.family) {
    case Family::nil: return Json(nullptr);
    case Family::boolean: return Json(h.b);
    case Family::uint: return Json(h.u);
    case Family::sint:
      if (h.i >= 0) return Json(static_cast<std::uint64_t>(h.i));
      return Json(h.i);
    case Family::float32:
    case Family::float64: {
      double v = h.family == Family::float32 ? std::bit_cast<float>(static_cast<std::uint32_t>(h.u))
                                             : std::bit_cast<double>(h.u);
      if (!std::isfinite(v)) return Json(nullptr);
      return Json(v);
    }
    case Family::str: {
      auto text = r.bytes(h);
      if (!valid_utf8(text)) return fail("invalid UTF-8 in a string");
      return Json(std::string(text));
    }
    case Family::array: {
      if (auto st = r.open(); !st) return fail(std::move(st.error()));
      Json out = Json::array();
      for (std::uint64_t k = 0; k < h.length; ++k) {
        auto item = read_value(r);
        if (!item) return item;
        out.push_back(std::move(*item));
      }
      r.close();
      return out;
    }
    case Family::map: {
      if (auto st = r.open(); !st) return fail(std::move(st.error()));
      Json out = Json::object();
      for (std::uint64_t k = 0; k < h.length; ++k) {
        auto key = read_text(r);
        if (!key) return fail(std::move(key.error()));
        auto item = read_value(r);
        if (!item) return item;
        out[std::move(*key)] = std::move(*item);  // a repeated key: the last value wins
      }
      r.close();
      return out;
    }
    case Family::bin:
    case Family::ext:
    case Family::never_used: break;
  }
  return invalid_type(r, h, "any valid JSON value");
}

Result<Json, std::string> read_value(Reader& r) {
  auto h = r.head();
  if (!h) return fail(std::move(h.error()));
  return read_value_after(r, *h);
}

Status read_json_map(Reader& r, JsonMap& out) {
  auto h = r.head();
  if (!h) return fail(std::move(h.error()));
  if (h->family != Family::map) return invalid_type(r, *h, "a map");
  if (auto st = r.open(); !st) return st;
  for (std::uint64_t k = 0; k < h->length; ++k) {
    auto key = read_text(r);
    if (!key) return fail(std::move(key.error()));
    auto item = read_value(r);
    if (!item) return fail(std::move(item.error()));
    out.insert_or_assign(std::move(*key), BoxedJson(std::move(*item)));
  }
  r.close();
  return {};
}

Status read_uuid(Reader& r, Uuid& out) {
  auto h = r.head();
  if (!h) return fail(std::move(h.error()));
  if (h->family == Family::bin) {
    auto raw = r.bytes(*h);
    if (raw.size() != 16)
      return fail(fmt::format("UUID parsing failed: invalid length: expected 16 bytes, found {}", raw.size()));
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t k = 0; k < 16; ++k) bytes[k] = static_cast<std::uint8_t>(raw[k]);
    out = Uuid(bytes);
    return {};
  }
  if (h->family == Family::str) {
    auto parsed = Uuid::parse(r.bytes(*h));
    if (!parsed) return fail("UUID parsing failed: " + parsed.error());
    out = *parsed;
    return {};
  }
  if (h->family == Family::array) {
    if (h->length != 16) {
      auto st = r.skip(*h);
      if (!st) return st;
      return fail(json::invalid_length(h->length, "an array of length 16").message());
    }
    if (auto st = r.open(); !st) return st;
    std::array<std::uint8_t, 16> bytes{};
    for (auto& byte : bytes) {
      auto item = r.head();
      if (!item) return fail(std::move(item.error()));
      if (item->family != Family::uint && item->family != Family::sint) return invalid_type(r, *item, "u8");
      if ((item->family == Family::uint && item->u > 255) ||
          (item->family == Family::sint && (item->i < 0 || item->i > 255))) {
        return fail(json::invalid_value(found(r, *item), "u8").message());
      }
      byte = static_cast<std::uint8_t>(item->family == Family::uint ? item->u : item->i);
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
  if (h->family != Family::str) return invalid_type(r, *h, "an RFC 3339 formatted date and time string");
  auto text = r.bytes(*h);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  auto parsed = parse_rfc3339_wide(text);
  if (!parsed) return fail(std::move(parsed.error()));
  out = *parsed;
  return {};
}

// The field a map key selects: its index, kNone for an ignored key.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

Result<std::size_t, std::string> read_field_key(Reader& r, std::span<const std::string_view> names) {
  auto h = r.head();
  if (!h) return fail(std::move(h.error()));
  if (h->family == Family::str || h->family == Family::bin) {
    auto key = r.bytes(*h);
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] == key) return k;
    }
    return kNone;
  }
  if (h->family == Family::uint) return h->u < names.size() ? static_cast<std::size_t>(h->u) : kNone;
  return invalid_type(r, *h, "field identifier");
}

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
  if (h->family == Family::array) {
    if (auto st = r.open(); !st) return st;
    if (h->length != 2) {
      r.close();
      if (auto st = r.skip(*h); !st) return st;
      return fail(json::invalid_length(h->length, json::with_elements(kEventExpectation, 2)).message());
    }
    for (std::size_t field = 0; field < 2; ++field) {
      if (auto st = read_event_field(r, field, out); !st) return st;
    }
    r.close();
    return {};
  }
  if (h->family != Family::map) return invalid_type(r, *h, kEventExpectation);
  if (auto st = r.open(); !st) return st;
  bool seen[2] = {false, false};
  for (std::uint64_t k = 0; k < h->length; ++k) {
    auto field = read_field_key(r, kEventFields);
    if (!field) return fail(std::move(field.error()));
    if (*field == kNone) {
      auto skipped = r.head();
      if (!skipped) return fail(std::move(skipped.error()));
      if (auto st = r.skip(*skipped); !st) return st;
      continue;
    }
    if (seen[*field]) return fail(json::duplicate_field(kEventFields[*field]).message());
    seen[*field] = true;
    if (auto st = read_event_field(r, *field, out); !st) return st;
  }
  r.close();
  for (std::size_t field = 0; field < 2; ++field) {
    if (!seen[field]) return fail(json::missing_field(kEventFields[field]).message());
  }
  return {};
}

Status read_events(Reader& r, std::vector<SerializedEvent>& out) {
  auto h = r.head();
  if (!h) return fail(std::move(h.error()));
  if (h->family != Family::array) return invalid_type(r, *h, "a sequence");
  if (auto st = r.open(); !st) return st;
  for (std::uint64_t k = 0; k < h->length; ++k) {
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
    default: return read_json_map(r, out.metadata);
  }
}

Status read_checkpoint(Reader& r, WorkflowCheckpoint& out) {
  auto h = r.head();
  if (!h) return fail(std::move(h.error()));
  if (h->family == Family::array) {
    if (h->length != 6) {
      return fail(json::invalid_length(h->length, json::with_elements(kCheckpointExpectation, 6)).message());
    }
    if (auto st = r.open(); !st) return st;
    for (std::size_t field = 0; field < 6; ++field) {
      if (auto st = read_checkpoint_field(r, field, out); !st) return st;
    }
    return {};
  }
  if (h->family != Family::map) return invalid_type(r, *h, kCheckpointExpectation);
  if (auto st = r.open(); !st) return st;
  bool seen[6] = {};
  for (std::uint64_t k = 0; k < h->length; ++k) {
    auto field = read_field_key(r, kCheckpointFields);
    if (!field) return fail(std::move(field.error()));
    if (*field == kNone) {
      auto skipped = r.head();
      if (!skipped) return fail(std::move(skipped.error()));
      if (auto st = r.skip(*skipped); !st) return st;
      continue;
    }
    if (seen[*field]) return fail(json::duplicate_field(kCheckpointFields[*field]).message());
    seen[*field] = true;
    if (auto st = read_checkpoint_field(r, *field, out); !st) return st;
  }
  for (std::size_t field = 0; field < 6; ++field) {
    if (!seen[field]) return fail(json::missing_field(kCheckpointFields[field]).message());
  }
  return {};
}

}  // namespace

Result<WorkflowCheckpoint, std::string> WorkflowCheckpoint::from_msgpack(std::string_view bytes) {
  Reader reader(bytes);
  WorkflowCheckpoint out;
  if (auto st = read_checkpoint(reader, out); !st) return std::unexpected(std::move(st.error()));
  return out;  // bytes after a complete checkpoint are ignored
}

}  // namespace travik::persist
