/*
 * Encodes scalars, strings, byte arrays and JSON trees as MessagePack by appending to the caller's
 * buffer. The typed methods choose a marker and pass the number or length to big_endian, while
 * strings, byte arrays and containers go through header first. value walks a JSON tree recursively
 * on top of them. A refusal is recorded by fail and travels up as false, but bytes already
 * appended stay in the buffer.
 */
#include "base/msgpack/writer.h"

#include <nlohmann/json.hpp>

#include <bit>
#include <limits>

#include "base/msgpack/format.h"

namespace travik::msgpack {
namespace {
constexpr std::uint64_t kMaxLength = std::numeric_limits<std::uint32_t>::max();
}  // namespace

template <class Buffer>
void Writer<Buffer>::big_endian(std::uint64_t value, int bytes) {
  // The cast keeps the low 8 bits of each shift, so 0x012C in 2 bytes gives 01 then 2C. Bits above
  // the chosen width are dropped silently, so callers must pick a width that fits.
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) byte(static_cast<std::uint8_t>(value >> shift));
}

template <class Buffer>
bool Writer<Buffer>::fail(std::string message) {
  // Returns false so that callers can refuse and report in one statement.
  if (failure_.empty()) failure_ = std::move(message);
  return false;
}

// m8 == 0: the kind has no 8-bit length form; fix == 0: no fixed form.
template <class Buffer>
bool Writer<Buffer>::header(std::size_t n, std::uint8_t fix, std::size_t fix_limit, std::uint8_t m8, std::uint8_t m16,
                            std::uint8_t m32, const char* what) {
  // Checked before the first byte goes out, so a refused length leaves no partial header.
  if (n > kMaxLength) return fail(std::string(what));
  if (fix != 0 && n <= fix_limit) {
    // The length shares the marker byte, so fix_limit must keep n within the marker's free low
    // bits.
    byte(static_cast<std::uint8_t>(fix + n));
  } else if (m8 != 0 && n <= 0xFF) {
    byte(m8);
    big_endian(n, 1);
  } else if (n <= 0xFFFF) {
    byte(m16);
    big_endian(n, 2);
  } else {
    byte(m32);
    big_endian(n, 4);
  }
  return true;
}

template <class Buffer>
void Writer<Buffer>::nil() {
  byte(kNil);
}

template <class Buffer>
void Writer<Buffer>::boolean(bool value) {
  byte(value ? kTrue : kFalse);
}

template <class Buffer>
void Writer<Buffer>::unsigned_int(std::uint64_t v) {
  if (v <= 0x7F) {
    byte(static_cast<std::uint8_t>(v));
  } else if (v <= 0xFF) {
    byte(kUint8);
    big_endian(v, 1);
  } else if (v <= 0xFFFF) {
    byte(kUint16);
    big_endian(v, 2);
  } else if (v <= 0xFFFFFFFFu) {
    byte(kUint32);
    big_endian(v, 4);
  } else {
    byte(kUint64);
    big_endian(v, 8);
  }
}

template <class Buffer>
void Writer<Buffer>::signed_int(std::int64_t v) {
  // A non-negative value gets the same bytes whichever integer method is called.
  if (v >= 0) return unsigned_int(static_cast<std::uint64_t>(v));
  const auto bits = static_cast<std::uint64_t>(v);
  if (v >= -32) {
    // The low byte of the two's complement is itself the marker: -5 becomes 0xFB.
    byte(static_cast<std::uint8_t>(bits));
  } else if (v >= -128) {
    byte(kInt8);
    big_endian(bits, 1);
  } else if (v >= -32768) {
    byte(kInt16);
    big_endian(bits, 2);
  } else if (v >= std::numeric_limits<std::int32_t>::min()) {
    byte(kInt32);
    big_endian(bits, 4);
  } else {
    byte(kInt64);
    big_endian(bits, 8);
  }
}

template <class Buffer>
void Writer<Buffer>::f64(double value) {
  byte(kFloat64);
  // Going through the integer bits makes the byte order independent of the host.
  big_endian(std::bit_cast<std::uint64_t>(value), 8);
}

template <class Buffer>
bool Writer<Buffer>::str(std::string_view text) {
  if (!header(text.size(), kFixStr, 31, kStr8, kStr16, kStr32, "string longer than 4294967295 bytes")) return false;
  out_.insert(out_.end(), text.begin(), text.end());
  return true;
}

template <class Buffer>
bool Writer<Buffer>::bin(const std::uint8_t* data, std::size_t size) {
  if (!header(size, 0, 0, kBin8, kBin16, kBin32, "byte array longer than 4294967295 bytes")) return false;
  out_.insert(out_.end(), data, data + size);
  return true;
}

template <class Buffer>
bool Writer<Buffer>::array_header(std::size_t count) {
  // With no 8-bit form, 16 elements go straight to kArray16 followed by 00 10.
  return header(count, kFixArray, 15, 0, kArray16, kArray32, "list longer than 4294967295 elements");
}

template <class Buffer>
bool Writer<Buffer>::map_header(std::size_t count) {
  return header(count, kFixMap, 15, 0, kMap16, kMap32, "map longer than 4294967295 elements");
}

template <class Buffer>
bool Writer<Buffer>::value(const Json& v, int depth) {
  switch (v.type()) {
    case Json::value_t::null: nil(); return true;
    case Json::value_t::boolean: boolean(v.get<bool>()); return true;
    case Json::value_t::number_unsigned: unsigned_int(v.get<std::uint64_t>()); return true;
    case Json::value_t::number_integer: signed_int(v.get<std::int64_t>()); return true;
    case Json::value_t::number_float: f64(v.get<double>()); return true;
    case Json::value_t::string: return str(v.get_ref<const std::string&>());
    case Json::value_t::array:
      // A container exactly at max_depth is still written; scalars are not checked.
      if (depth > rules_.max_depth) return fail("depth limit exceeded");
      if (!array_header(v.size())) return false;
      for (const auto& item : v) {
        if (!value(item, depth + 1)) return false;
      }
      return true;
    case Json::value_t::object:
      if (depth > rules_.max_depth) return fail("depth limit exceeded");
      if (!map_header(v.size())) return false;
      for (const auto& [key, item] : v.items()) {
        // The header counted pairs, so each key must be followed directly by its value.
        if (!str(key) || !value(item, depth + 1)) return false;
      }
      return true;
    case Json::value_t::binary:
    case Json::value_t::discarded: break;
  }
  if (!rules_.foreign_as_nil) return fail("value is not JSON data");
  nil();
  return true;
}

// The template bodies live here, so another Buffer type needs its own instantiation to link.
template class Writer<std::string>;
template class Writer<std::vector<std::uint8_t>>;

}  // namespace travik::msgpack
