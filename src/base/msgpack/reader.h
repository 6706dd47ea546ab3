#pragma once
// Reading MessagePack one header at a time: a value's head (kind, number, length), its payload, skipping
// a value, and the nesting guard. Records and their messages stay with each format; what differs between
// formats at this level (the end-of-input and bad-marker texts, when a payload's length is checked, how a
// non-negative number in a signed form reads) is a ReaderRules value. Declared lengths are never trusted:
// a payload is compared with the remaining input before it is read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace travik::msgpack {

struct Head {
  enum class Kind { Nil, Bool, Uint, Int, F32, F64, Str, Bin, Array, Map, Ext };
  Kind kind = Kind::Nil;
  bool flag = false;    // Bool
  std::uint64_t u = 0;  // Uint
  std::int64_t i = 0;   // Int
  double f = 0;         // F32 (widened, exact) and F64
  std::size_t len = 0;  // Str, Bin, Ext: payload bytes (an ext's type byte is read with the head); Array, Map: entries
};

struct ReaderRules {
  std::string_view end_of_marker;               // the input ends where a head begins
  std::string_view end_of_number;               // ... inside a head's length, number or ext type byte
  std::string_view end_of_payload;              // ... inside a payload
  std::string_view invalid_marker;              // the one marker the format never uses (0xC1)
  bool payload_checked_at_head = false;         // a short payload fails at its head (with end_of_payload)
  bool signed_nonnegative_as_unsigned = false;  // int 8..64 holding v >= 0 reads as Uint
  int max_depth = 1023;                         // maps and arrays entered at once, at most
};

using Status = Result<void, std::string>;

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size, ReaderRules rules) : p_(data), end_(data + size), rules_(rules) {}

  Result<Head, std::string> head();
  // The payload of a Str, Bin or Ext head.
  Result<std::string_view, std::string> payload(std::size_t len);
  // Entering a map or array ("depth limit exceeded" past the rules' limit); every enter() is matched by leave().
  Status enter();
  void leave() { --depth_; }
  // Reads and drops the rest of a value whose head was read.
  Status skip(const Head& h);

 private:
  Status need(std::size_t n, std::string_view message) const;
  Result<std::uint64_t, std::string> number(int bytes);
  Result<Head, std::string> sized_read(Head::Kind kind, int width);

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  ReaderRules rules_;
  int depth_ = 0;
};

}  // namespace travik::msgpack
