// WorkflowCheckpoint::to_msgpack: one pass into one growing buffer.

#include <nlohmann/json.hpp>

#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "persist/checkpoint.h"
#include "persist/msgpack_format.h"

namespace travik::persist {
namespace {

using namespace msgpack;

constexpr std::uint64_t kMaxLength = std::numeric_limits<std::uint32_t>::max();

class Writer {
 public:
  std::string take() { return std::move(out_); }
  const std::string& failure() const { return failure_; }

  void byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
  template <class T>
  void big_endian(T value) {
    for (int shift = (sizeof(T) - 1) * 8; shift >= 0; shift -= 8) byte(static_cast<std::uint8_t>(value >> shift));
  }

  bool str(std::string_view text) {
    const std::size_t n = text.size();
    if (n > kMaxLength) return fail("string longer than 4294967295 bytes");
    if (n <= 31) {
      byte(kFixStr + n);
    } else if (n <= 0xFF) {
      byte(kStr8);
      byte(static_cast<std::uint8_t>(n));
    } else if (n <= 0xFFFF) {
      byte(kStr16);
      big_endian(static_cast<std::uint16_t>(n));
    } else {
      byte(kStr32);
      big_endian(static_cast<std::uint32_t>(n));
    }
    out_.append(text);
    return true;
  }

  bool array_header(std::size_t n) { return header(n, kFixArray, kArray16, kArray32, "list"); }
  bool map_header(std::size_t n) { return header(n, kFixMap, kMap16, kMap32, "map"); }

  void unsigned_int(std::uint64_t v) {
    if (v <= 127) {
      byte(static_cast<std::uint8_t>(v));
    } else if (v <= 0xFF) {
      byte(kUint8);
      byte(static_cast<std::uint8_t>(v));
    } else if (v <= 0xFFFF) {
      byte(kUint16);
      big_endian(static_cast<std::uint16_t>(v));
    } else if (v <= 0xFFFFFFFFu) {
      byte(kUint32);
      big_endian(static_cast<std::uint32_t>(v));
    } else {
      byte(kUint64);
      big_endian(v);
    }
  }

  void negative_int(std::int64_t v) {
    if (v >= -32) {
      byte(static_cast<std::uint8_t>(v));
    } else if (v >= -128) {
      byte(kInt8);
      byte(static_cast<std::uint8_t>(v));
    } else if (v >= -32768) {
      byte(kInt16);
      big_endian(static_cast<std::uint16_t>(v));
    } else if (v >= std::numeric_limits<std::int32_t>::min()) {
      byte(kInt32);
      big_endian(static_cast<std::uint32_t>(v));
    } else {
      byte(kInt64);
      big_endian(static_cast<std::uint64_t>(v));
    }
  }

  // `depth`: the nesting level a container written here would have.
  bool value(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::null: byte(kNil); return true;
      case Json::value_t::boolean: byte(v.get<bool>() ? kTrue : kFalse); return true;
      case Json::value_t::number_unsigned: unsigned_int(v.get<std::uint64_t>()); return true;
      case Json::value_t::number_integer: {
        auto i = v.get<std::int64_t>();
        if (i >= 0) unsigned_int(static_cast<std::uint64_t>(i));
        else negative_int(i);
        return true;
      }
      case Json::value_t::number_float:
        byte(kFloat64);
        big_endian(std::bit_cast<std::uint64_t>(v.get<double>()));
        return true;
      case Json::value_t::string: return str(v.get_ref<const std::string&>());
      case Json::value_t::array:
        if (depth > kMaxDepth) return fail("depth limit exceeded");
        if (!array_header(v.size())) return false;
        for (const auto& item : v) {
          if (!value(item, depth + 1)) return false;
        }
        return true;
      case Json::value_t::object:
        if (depth > kMaxDepth) return fail("depth limit exceeded");
        if (!map_header(v.size())) return false;
        for (const auto& [key, item] : v.items()) {
          if (!str(key) || !value(item, depth + 1)) return false;
        }
        return true;
      case Json::value_t::binary:
      case Json::value_t::discarded: return fail("value is not JSON data");
    }
    return fail("value is not JSON data");
  }

  bool json_map(const JsonMap& entries, int depth) {
    if (!map_header(entries.size())) return false;
    for (const auto& [key, item] : entries) {
      if (!str(key) || !value(item.get(), depth + 1)) return false;
    }
    return true;
  }

 private:
  bool header(std::size_t n, std::uint8_t fix, std::uint8_t mid, std::uint8_t wide, const char* what) {
    if (n > kMaxLength) return fail(std::string(what) + " longer than 4294967295 elements");
    if (n <= 15) {
      byte(fix + n);
    } else if (n <= 0xFFFF) {
      byte(mid);
      big_endian(static_cast<std::uint16_t>(n));
    } else {
      byte(wide);
      big_endian(static_cast<std::uint32_t>(n));
    }
    return true;
  }
  bool fail(std::string message) {
    if (failure_.empty()) failure_ = std::move(message);
    return false;
  }

  std::string out_;
  std::string failure_;
};

bool write_checkpoint(Writer& w, const WorkflowCheckpoint& c) {
  w.byte(kFixMap + 6);
  if (!w.str("workflow_name") || !w.str(c.workflow_name)) return false;
  if (!w.str("run_id")) return false;
  w.byte(kBin8);
  w.byte(16);
  for (auto b : c.run_id.bytes()) w.byte(b);
  if (!w.str("timestamp") || !w.str(format_rfc3339(c.timestamp))) return false;
  if (!w.str("state") || !w.json_map(c.state, 2)) return false;
  if (!w.str("pending_events") || !w.array_header(c.pending_events.size())) return false;
  for (const auto& event : c.pending_events) {
    w.byte(kFixMap + 2);
    if (!w.str("event_type") || !w.str(event.event_type)) return false;
    if (!w.str("data") || !w.value(event.data.get(), 4)) return false;
  }
  return w.str("metadata") && w.json_map(c.metadata, 2);
}

}  // namespace

PersistResult<std::string> WorkflowCheckpoint::to_msgpack() const {
  try {
    Writer w;
    if (!write_checkpoint(w, *this)) return std::unexpected(PersistError::binary_serialization(w.failure()));
    return w.take();
  } catch (const std::bad_alloc&) {
    return std::unexpected(PersistError::binary_serialization("out of memory"));
  } catch (const std::length_error&) {
    return std::unexpected(PersistError::binary_serialization("out of memory"));
  }
}

}  // namespace travik::persist
