/*
 * Decodes MessagePack step by step from the bytes between p_ and end_. head() consumes a marker
 * with its length or number; the caller then takes string, binary or ext bytes with payload(),
 * reads the children of arrays and maps with further head() calls, or drops the item with skip().
 * The remaining bytes are checked before the cursor moves over them, and rules_ supplies the
 * messages for short input along with choices such as the depth limit.
 */
#include "base/msgpack/reader.h"

#include <bit>

#include "base/msgpack/format.h"

namespace travik::msgpack {
namespace {

// Copies the message, so the error does not depend on the lifetime of the view.
std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

Head uint_head(std::uint64_t v) {
  Head h;
  h.kind = Head::Kind::Uint;
  h.u = v;
  return h;
}

Head sized(Head::Kind kind, std::size_t len) {
  Head h;
  h.kind = kind;
  h.len = len;
  return h;
}

}  // namespace

Status Reader::need(std::size_t n, std::string_view message) const {
  // Compares against the bytes left instead of computing p_ + n, which could point past the buffer
  // for a huge length.
  if (static_cast<std::size_t>(end_ - p_) < n) return fail(message);
  return {};
}

Result<std::uint64_t, std::string> Reader::number(int bytes) {
  if (auto st = need(static_cast<std::size_t>(bytes), rules_.end_of_number); !st) return fail(st.error());
  std::uint64_t v = 0;
  // The most significant byte comes first: 0x01 0x2C gives 1 * 256 + 44 = 300.
  for (int k = 0; k < bytes; ++k) v = (v << 8) | *p_++;
  return v;
}

Result<Head, std::string> Reader::sized_read(Head::Kind kind, int width) {
  auto len = number(width);
  if (!len) return fail(len.error());
  return sized(kind, static_cast<std::size_t>(*len));
}

Result<Head, std::string> Reader::head() {
  // The lambda brings its many returns to one place, where the payload check below applies to all
  // of them.
  auto h = [&]() -> Result<Head, std::string> {
    if (p_ == end_) return fail(rules_.end_of_marker);
    const std::uint8_t m = *p_++;
    if (m <= 0x7F) return uint_head(m);
    if (m >= kNegFixIntMin) {
      Head out;
      out.kind = Head::Kind::Int;
      // The marker byte is itself the number: 0xFF is -1 and 0xE0 is -32.
      out.i = static_cast<std::int8_t>(m);
      return out;
    }
    if ((m & 0xF0) == kFixMap) return sized(Head::Kind::Map, m & 0x0F);
    if ((m & 0xF0) == kFixArray) return sized(Head::Kind::Array, m & 0x0F);
    // Strings have five length bits, hence the wider mask: 0xA5 is a string of 5 bytes.
    if ((m & 0xE0) == kFixStr) return sized(Head::Kind::Str, m & 0x1F);
    Head out;
    switch (m) {
      case kNil: out.kind = Head::Kind::Nil; return out;
      case kReserved: return fail(rules_.invalid_marker);
      case kFalse:
      case kTrue:
        out.kind = Head::Kind::Bool;
        out.flag = m == kTrue;
        return out;
      case kBin8:
      case kBin16:
      // Neighbouring markers double the width of the length field, giving 1, 2 or 4 bytes here.
      // Arrays and maps have no 8-bit form, so theirs start at 2.
      case kBin32: return sized_read(Head::Kind::Bin, 1 << (m - kBin8));
      case kStr8:
      case kStr16:
      case kStr32: return sized_read(Head::Kind::Str, 1 << (m - kStr8));
      case kArray16:
      case kArray32: return sized_read(Head::Kind::Array, 2 << (m - kArray16));
      case kMap16:
      case kMap32: return sized_read(Head::Kind::Map, 2 << (m - kMap16));
      case kExt8:
      case kExt16:
      case kExt32: {
        auto ext = sized_read(Head::Kind::Ext, 1 << (m - kExt8));
        if (!ext) return ext;
        // The type byte sits between the length and the data. It is skipped and not reported, so
        // len counts only the data that payload() will return.
        if (auto st = need(1, rules_.end_of_number); !st) return fail(st.error());
        ++p_;  // the type byte
        return ext;
      }
      case kFloat32: {
        auto bits = number(4);
        if (!bits) return fail(bits.error());
        out.kind = Head::Kind::F32;
        out.f = std::bit_cast<float>(static_cast<std::uint32_t>(*bits));
        return out;
      }
      case kFloat64: {
        auto bits = number(8);
        if (!bits) return fail(bits.error());
        out.kind = Head::Kind::F64;
        out.f = std::bit_cast<double>(*bits);
        return out;
      }
      case kUint8:
      case kUint16:
      case kUint32:
      case kUint64: {
        auto v = number(1 << (m - kUint8));
        if (!v) return fail(v.error());
        return uint_head(*v);
      }
      case kInt8:
      case kInt16:
      case kInt32:
      case kInt64: {
        const int width = 1 << (m - kInt8);
        auto v = number(width);
        if (!v) return fail(v.error());
        const int shift = 64 - 8 * width;
        // Moves the number's sign bit to the top and shifts back arithmetically to extend it: for
        // one byte the shift is 56, and 0xFE becomes -2.
        const auto value = static_cast<std::int64_t>(*v << shift) >> shift;
        if (value >= 0 && rules_.signed_nonnegative_as_unsigned) return uint_head(static_cast<std::uint64_t>(value));
        out.kind = Head::Kind::Int;
        out.i = value;
        return out;
      }
      default: {  // fixext 1 to 16
        out.kind = Head::Kind::Ext;
        // The marker alone fixes the length: 0xD4 gives 1 byte and 0xD8 gives 16.
        out.len = std::size_t{1} << (m - kFixExt1);
        if (auto st = need(1, rules_.end_of_number); !st) return fail(st.error());
        ++p_;
        return out;
      }
    }
  }();
  // Reports a cut-off payload early without consuming it. Array and map lengths count items, not
  // bytes, so they are left out.
  if (h && rules_.payload_checked_at_head &&
      (h->kind == Head::Kind::Str || h->kind == Head::Kind::Bin || h->kind == Head::Kind::Ext)) {
    if (auto st = need(h->len, rules_.end_of_payload); !st) return fail(st.error());
  }
  return h;
}

// The view points into the input buffer, so it is valid only as long as that buffer.
Result<std::string_view, std::string> Reader::payload(std::size_t len) {
  if (auto st = need(len, rules_.end_of_payload); !st) return fail(st.error());
  std::string_view out(reinterpret_cast<const char*>(p_), len);
  p_ += len;
  return out;
}

Status Reader::enter() {
  // Checked before counting: with a limit of 2, entering fails once depth_ is 2. This also bounds
  // the recursion in skip().
  if (depth_ >= rules_.max_depth) return fail("depth limit exceeded");
  ++depth_;
  return {};
}

// Expects a head just returned by head(), with the cursor right behind it.
Status Reader::skip(const Head& h) {
  switch (h.kind) {
    case Head::Kind::Str:
    case Head::Kind::Bin:
    case Head::Kind::Ext: {
      auto bytes = payload(h.len);
      if (!bytes) return fail(bytes.error());
      return {};
    }
    case Head::Kind::Array:
    case Head::Kind::Map: {
      if (auto st = enter(); !st) return st;
      // A map's length counts pairs, so 3 entries mean 6 items to skip.
      const std::size_t items = h.kind == Head::Kind::Map ? 2 * h.len : h.len;
      for (std::size_t idx = 0; idx < items; ++idx) {
        auto next = head();
        if (!next) return fail(next.error());
        if (auto st = skip(*next); !st) return st;
      }
      leave();
      return {};
    }
    // head() has already consumed these values whole.
    default: return {};
  }
}

}  // namespace travik::msgpack
